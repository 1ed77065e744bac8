// The viewer hold's transport sender: forwards the fallback or the live feeder's datagrams, in batches, to
// the destination ffmpeg's input, and records each change of source in the hold status.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/udp.hpp"
#include "relay/core/state.hpp"
#include "relay/hold/stream_clock.hpp"

namespace velmora::relay {

// What to do with one event: switch the source first (when set), then forward the datagram (when true).
struct TransportAction {
  std::optional<MediaSource> switch_to = std::nullopt;
  bool forward = false;
  bool operator==(const TransportAction&) const = default;
};

// The switching rules, apart from sockets and clock: the caller passes the arrival instants.
class TransportSwitch {
 public:
  using Clock = std::chrono::steady_clock;

  TransportAction on_fallback(Clock::time_point now);
  TransportAction on_live(Clock::time_point now);
  // `ingest_live` as just read from the hold status.
  TransportAction on_tick(bool ingest_live);

  MediaSource source() const { return source_; }
  bool live_enabled() const { return live_enabled_; }
  std::optional<Clock::time_point> last_live_arrival() const { return last_live_arrival_; }

 private:
  MediaSource source_ = MediaSource::Fallback;
  bool live_enabled_ = false;
  std::optional<Clock::time_point> last_live_arrival_;
};

// What the sender has done so far, written by its forwarding thread and read by the watch of the destination:
// whether the destination's ffmpeg was handed anything to take, and whether the fallback feeder delivers.
struct SenderReport {
  std::atomic<std::uint64_t> handed{0};              // datagrams sent to the destination's input
  std::atomic<std::uint64_t> fallback_delivered{0};  // datagrams received from the fallback feeder
  std::atomic<bool> fallback_is_source{true};
};
using SharedSenderReport = std::shared_ptr<SenderReport>;

// Records the new source in the hold status and logs it, under the hold-status lock.
void set_forwarding_source(AppState& state, bool live);

// Runs until cancelled; ends at once when its own socket cannot be bound. It is the transports' only reader
// and keeps them open while it runs. The datagrams are forwarded on a thread of the sender's own, which
// waits for all three sources and the next datagram due at once and drains what is ready before it waits
// again, looking at its stop between batches; what it forwards goes out on the stream's one clock; the task
// itself only waits for its cancellation, which stops and joins that thread. It sends from `own` when given
// (bound before, so the destination can be told the sender's address before the sender runs), else from a
// socket it binds itself.
boost::asio::awaitable<void> run_transport_sender(std::shared_ptr<platform::UdpSocket> fallback_transport,
                                                  std::shared_ptr<platform::UdpSocket> live_transport,
                                                  std::shared_ptr<AppState> state,
                                                  boost::asio::ip::udp::endpoint publisher_transport,
                                                  std::optional<platform::UdpSocket> own = std::nullopt,
                                                  SharedSenderReport report = nullptr);

}  // namespace velmora::relay
