// The WHEP egress: viewer sessions, each with its own UDP socket and one forwarder task, fed from one media
// broadcast channel. Knows nothing of the relay.
#pragma once
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/broadcast.hpp"
#include "platform/udp.hpp"
#include "platform/uuid.hpp"
#include "platform/wake.hpp"

namespace velmora::whep {

inline constexpr std::string_view kLogTarget = "velmora_whep";
inline constexpr std::size_t kMediaChannelCapacity = 256;
inline constexpr std::size_t kDefaultMaxSessions = 100;

// One H.264 NAL unit (header byte first, no start code) or one AAC access unit. Receivers share the bytes.
struct MediaFrame {
  std::shared_ptr<const std::vector<std::uint8_t>> payload;
  bool is_video = false;
};

using MediaChannel = platform::BroadcastChannel<MediaFrame>;

struct WhepSession {
  std::chrono::steady_clock::time_point created;
  std::optional<platform::UdpEndpoint> viewer_addr;
  platform::UdpSocket rtp_socket;  // the only handle: removing the session closes it
  platform::Uuid session_id{};
  std::uint64_t rtp_packets_sent = 0;
  std::uint16_t video_seq = 0;
  std::uint16_t audio_seq = 0;
  // Wakes the session's forwarder when the session is deleted, so it does not wait for a frame that may
  // never come while holding its receiver.
  std::shared_ptr<platform::Wake> forwarder_stop;
};

// Held only for short sections that never suspend; forwarders hold it across one frame's sends, which never
// wait (the sockets are non-blocking).
struct SessionMap {
  std::mutex mutex;
  std::unordered_map<platform::Uuid, WhepSession, platform::UuidHash> map;
};

struct WhepState {
  std::shared_ptr<SessionMap> session_map;
  MediaChannel media_tx;
  // Every session costs a socket and a task, and any client that reaches the port can make one.
  std::size_t max_sessions = kDefaultMaxSessions;
};

// The state, and a second sending handle of its media channel for a producer.
std::pair<std::shared_ptr<WhepState>, MediaChannel> new_whep_state(
    std::size_t max_sessions = kDefaultMaxSessions);

}  // namespace velmora::whep
