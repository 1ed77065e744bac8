// RTP for the WHEP viewers: H.264 (single NAL unit packets and FU-A) and AAC with one AU header.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "whep/state.hpp"

namespace velmora::whep {

inline constexpr std::size_t kRtpHeaderSize = 12;
inline constexpr std::size_t kMaxRtpPayload = 1200;
inline constexpr std::uint8_t kVideoPayloadType = 96;
inline constexpr std::uint8_t kAudioPayloadType = 97;
// The AU-size field has 13 bits; larger access units are dropped.
inline constexpr std::size_t kMaxAacAccessUnit = 8191;

// Packets of one frame in one buffer, in sending order.
class PacketList {
 public:
  std::size_t size() const { return ends_.size(); }
  std::span<const std::uint8_t> operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return {bytes_.data() + begin, ends_[i] - begin};
  }
  // Starts a packet with its RTP header; the payload is appended with append().
  void begin_packet(bool marker, std::uint8_t payload_type, std::uint16_t seq, std::uint32_t timestamp,
                    std::uint32_t ssrc);
  void append(std::span<const std::uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  void append(std::uint8_t byte) { bytes_.push_back(byte); }
  void end_packet() { ends_.push_back(bytes_.size()); }
  void reserve(std::size_t packets, std::size_t bytes) {
    ends_.reserve(packets);
    bytes_.reserve(bytes);
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> ends_;
};

// Advances `seq` by one per packet (wrapping); every packet carries `timestamp` and `ssrc`.
PacketList packetize_h264(std::span<const std::uint8_t> nal_unit, std::uint16_t& seq, std::uint32_t timestamp,
                          std::uint32_t ssrc);

// One packet with the AU-header section (one AU header); nothing when the unit does not fit AU-size.
// Advances `seq` only when a packet is made.
PacketList packetize_aac(std::span<const std::uint8_t> access_unit, std::uint16_t& seq,
                         std::uint32_t timestamp, std::uint32_t ssrc);

// elapsed × clock rate, held at 0 and 2^32 - 1 instead of wrapping.
std::uint32_t rtp_timestamp(double elapsed_seconds, double clock_rate);

// The last four bytes of the id, big-endian; the audio stream uses it with its lowest bit flipped.
std::uint32_t session_ssrc(const platform::Uuid& session_id);

// Sends every frame of `receiver` to the session's viewer until the session is gone (deleted, noticed at
// once through `stop`) or the receiver fails (lagged).
boost::asio::awaitable<void> forward_media(MediaChannel::Receiver receiver,
                                           std::shared_ptr<SessionMap> session_map, platform::Uuid session_id,
                                           std::uint32_t ssrc, std::shared_ptr<platform::Wake> stop);

}  // namespace velmora::whep
