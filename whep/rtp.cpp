/*
 * Turns media frames into RTP packets and sends them to WHEP viewers. H.264 NAL units go out whole
 * when they fit kMaxRtpPayload and as FU-A fragments otherwise. AAC access units go out one per
 * packet, behind a single AU header. One forward_media coroutine per session waits on its media
 * receiver or its stop Wake. send_frame packetizes and sends each frame under the session map's
 * lock, using the session's own socket, sequence counters and creation time. The loop ends when
 * the session has left the map or the receiver reports a lag.
 */
#include "whep/rtp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <variant>

#include "platform/log.hpp"

namespace velmora::whep {
namespace {

namespace asio = boost::asio;
namespace log = platform::log;

constexpr std::size_t kFuChunk = kMaxRtpPayload - 2;  // FU indicator and FU header come first
// NAL unit type 28 marks an FU-A fragment.
constexpr std::uint8_t kFuA = 28;
// Clock rates matching the rtpmap lines of the SDP answer: H264/90000 and mpeg4-generic/44100.
constexpr double kVideoClock = 90000.0;
constexpr double kAudioClock = 44100.0;

void put_be16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// A frame without a payload is packetized as empty: one header-only H.264 packet, or an AAC packet
// with an AU size of zero.
std::span<const std::uint8_t> payload_of(const MediaFrame& frame) {
  if (!frame.payload) return {};
  return *frame.payload;
}

// Sends one frame to the session's viewer under the map lock. False when the session is gone.
bool send_frame(SessionMap& sessions, const platform::Uuid& id, std::uint32_t ssrc, const MediaFrame& frame) {
  std::lock_guard lock(sessions.mutex);
  const auto it = sessions.map.find(id);
  if (it == sessions.map.end()) return false;
  auto& session = it->second;
  // Without a viewer the frame is skipped and uses no sequence number, but the forwarder goes on.
  if (!session.viewer_addr) return true;
  const auto viewer = *session.viewer_addr;
  // Timestamps come from the time since the session was created, not from the frame, so both
  // streams start near 0.
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - session.created).count();
  // Video and audio keep separate sequence counters and SSRCs; audio's SSRC has its low bit
  // flipped.
  const auto packets = frame.is_video ? packetize_h264(payload_of(frame), session.video_seq,
                                                       rtp_timestamp(elapsed, kVideoClock), ssrc)
                                      : packetize_aac(payload_of(frame), session.audio_seq,
                                                      rtp_timestamp(elapsed, kAudioClock), ssrc ^ 1);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // A full send buffer or an unreachable viewer loses this packet only; nobody else waits for it.
    (void)session.rtp_socket.send_to(packets[i], viewer);
    // Counted even when send_to fails.
    ++session.rtp_packets_sent;
  }
  return true;
}

bool session_exists(SessionMap& sessions, const platform::Uuid& id) {
  std::lock_guard lock(sessions.mutex);
  return sessions.map.contains(id);
}

}  // namespace

void PacketList::begin_packet(bool marker, std::uint8_t payload_type, std::uint16_t seq,
                              std::uint32_t timestamp, std::uint32_t ssrc) {
  // 0x80 is version 2 with no padding, extension or CSRCs. Timestamp and SSRC each go out as two
  // big-endian halves, giving 12 bytes in all.
  bytes_.push_back(0x80);
  bytes_.push_back(static_cast<std::uint8_t>((marker ? 0x80 : 0x00) | payload_type));
  put_be16(bytes_, seq);
  put_be16(bytes_, static_cast<std::uint16_t>(timestamp >> 16));
  put_be16(bytes_, static_cast<std::uint16_t>(timestamp));
  put_be16(bytes_, static_cast<std::uint16_t>(ssrc >> 16));
  put_be16(bytes_, static_cast<std::uint16_t>(ssrc));
}

PacketList packetize_h264(std::span<const std::uint8_t> nal_unit, std::uint16_t& seq, std::uint32_t timestamp,
                          std::uint32_t ssrc) {
  PacketList packets;
  // A unit that fits, including an empty one, goes in one packet without the marker.
  if (nal_unit.size() <= kMaxRtpPayload) {
    packets.reserve(1, kRtpHeaderSize + nal_unit.size());
    packets.begin_packet(false, kVideoPayloadType, seq++, timestamp, ssrc);
    packets.append(nal_unit);
    packets.end_packet();
    return packets;
  }
  const std::uint8_t header = nal_unit[0];
  auto rest = nal_unit.subspan(1);
  // Ceiling division: a 1201-byte unit leaves 1200 bytes after its header, which makes 2 chunks of
  // at most 1198.
  const std::size_t count = (rest.size() + kFuChunk - 1) / kFuChunk;
  // Exact size: each packet has a header and two FU bytes, and the chunks add up to the rest.
  packets.reserve(count, count * (kRtpHeaderSize + 2) + rest.size());
  for (std::size_t i = 0; i < count; ++i) {
    const bool first = i == 0;
    const bool last = i + 1 == count;
    const auto chunk = rest.subspan(0, std::min(kFuChunk, rest.size()));
    rest = rest.subspan(chunk.size());
    packets.begin_packet(last, kVideoPayloadType, seq++, timestamp, ssrc);
    // FU indicator: F cleared, NRI kept, type 28.
    packets.append(static_cast<std::uint8_t>((header & 0x60) | kFuA));
    // FU header: S on the first fragment, E on the last, and the original type in the low bits;
    // only the last packet gets the marker.
    packets.append(static_cast<std::uint8_t>((header & 0x1F) | (first ? 0x80 : 0) | (last ? 0x40 : 0)));
    packets.append(chunk);
    packets.end_packet();
  }
  return packets;
}

PacketList packetize_aac(std::span<const std::uint8_t> access_unit, std::uint16_t& seq,
                         std::uint32_t timestamp, std::uint32_t ssrc) {
  PacketList packets;
  // Larger units cannot be described by the 13-bit AU-size, and are dropped before a sequence
  // number is taken.
  if (access_unit.size() > kMaxAacAccessUnit) return packets;
  packets.reserve(1, kRtpHeaderSize + 4 + access_unit.size());
  packets.begin_packet(true, kAudioPayloadType, seq++, timestamp, ssrc);
  packets.append(0x00);
  packets.append(0x10);  // AU-headers-length: 16 bits, one AU header
  const auto au_header = static_cast<std::uint16_t>(access_unit.size() << 3);  // AU-size, AU-Index 0
  packets.append(static_cast<std::uint8_t>(au_header >> 8));
  packets.append(static_cast<std::uint8_t>(au_header));
  packets.append(access_unit);
  packets.end_packet();
  return packets;
}

std::uint32_t rtp_timestamp(double elapsed_seconds, double clock_rate) {
  const double ticks = elapsed_seconds * clock_rate;
  // Negative and NaN ticks fail this comparison and give 0.
  if (!(ticks > 0.0)) return 0;
  // Clamped at the largest 32-bit value instead of wrapping; below it, the fraction is cut off.
  if (ticks >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(ticks);
}

std::uint32_t session_ssrc(const platform::Uuid& session_id) {
  // Bytes 12 to 15 of the id, read big-endian.
  const auto* bytes = session_id.data;
  return (std::uint32_t{bytes[12]} << 24) | (std::uint32_t{bytes[13]} << 16) |
         (std::uint32_t{bytes[14]} << 8) | std::uint32_t{bytes[15]};
}

asio::awaitable<void> forward_media(MediaChannel::Receiver receiver, std::shared_ptr<SessionMap> session_map,
                                    platform::Uuid session_id, std::uint32_t ssrc,
                                    std::shared_ptr<platform::Wake> stop) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    // The operators flatten the receiver's variant: a frame, a lag, or the stop signal.
    const auto next = co_await (receiver.recv() || stop->async_wait(asio::as_tuple(asio::use_awaitable)));
    if (const auto* frame = std::get_if<MediaFrame>(&next)) {
      // A frame that finds the session gone ends the forwarder.
      if (!send_frame(*session_map, session_id, ssrc, *frame)) break;
      continue;
    }
    // A lagged receiver has lost frames for good: its viewer could not decode what follows anyway.
    if (std::holds_alternative<platform::Lagged>(next)) break;
    // Any other outcome, such as the stop Wake completing, ends the loop only when the session has
    // left the map; otherwise the wait starts again.
    if (!session_exists(*session_map, session_id)) break;
  }
  log::debug(kLogTarget, "WHEP: media forwarder for session {} exited", platform::uuid_text(session_id));
}

}  // namespace velmora::whep
