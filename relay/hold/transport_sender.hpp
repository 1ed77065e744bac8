// The viewer hold's transport sender: forwards the fallback or the live feeder's stream, read from that
// feeder's ffmpeg's standard output, to the destination ffmpeg's standard input, and records each change of
// source in the hold status. Pipes, not sockets: no other process can write into them or take them.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "platform/pipe.hpp"
#include "relay/core/state.hpp"
#include "relay/hold/stream_clock.hpp"

namespace velmora::relay {

// MPEG-TS packets, and the unit the sender hands on: seven packets, the 1316 bytes of a feeder datagram.
inline constexpr std::size_t kTsPacket = 188;
inline constexpr std::size_t kTsUnit = 7 * kTsPacket;

// Cuts a pipe's byte stream into whole TS packets, handed on in units of up to seven. Bytes out of step are
// skipped, and counted, until a sync byte followed by another one a packet later shows the step again.
class TsAligner {
 public:
  static constexpr std::uint8_t kSync = 0x47;
  static constexpr std::size_t kRead = 64 * 1024;

  // Where the next read goes, at most kRead bytes.
  std::span<std::uint8_t> space() { return {buffer_.data() + have_, kRead}; }
  // `count` bytes were read into space(): `emit` is called with each unit they complete, in order.
  template <typename Emit>
  void commit(std::size_t count, Emit&& emit) {
    have_ += count;
    std::size_t at = 0;
    while (have_ - at >= kTsPacket) {
      if (!in_step_) {
        if (buffer_[at] != kSync) {
          ++at, ++skipped_;
          continue;
        }
        if (have_ - at <= kTsPacket) break;  // the next sync byte decides
        if (buffer_[at + kTsPacket] != kSync) {
          ++at, ++skipped_;
          continue;
        }
        in_step_ = true;
      }
      std::size_t packets = 0;
      while (packets < kTsUnit / kTsPacket && have_ - at - packets * kTsPacket >= kTsPacket &&
             buffer_[at + packets * kTsPacket] == kSync)
        ++packets;
      if (packets == 0) {
        in_step_ = false;
        continue;
      }
      emit(std::span<const std::uint8_t>(buffer_.data() + at, packets * kTsPacket));
      at += packets * kTsPacket;
    }
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(at),
              buffer_.begin() + static_cast<std::ptrdiff_t>(have_), buffer_.begin());
    have_ -= at;
  }
  // A new pipe: what is left of the old one's last packet is dropped.
  void reset() {
    have_ = 0;
    in_step_ = true;
  }
  std::uint64_t skipped() const { return skipped_; }

 private:
  // Room for one read beside a partial packet, or beside a packet kept to look at the next sync byte.
  std::array<std::uint8_t, kRead + 2 * kTsPacket> buffer_{};
  std::size_t have_ = 0;
  bool in_step_ = true;
  std::uint64_t skipped_ = 0;
};

// A feeder's standard output, handed from the feeder (each run of its ffmpeg has a new pipe) to the sender's
// forwarding thread, which takes it in place of the one before. Any thread.
class PipeHandover {
 public:
  PipeHandover();  // throws std::system_error when no event descriptor can be had
  void offer(platform::Fd pipe);
  std::optional<platform::Fd> take();
  // Readable while a pipe waits to be taken.
  int ready_fd() const { return ready_.get(); }

 private:
  std::mutex mutex_;
  std::optional<platform::Fd> pending_;
  platform::Fd ready_;
};
using SharedPipeHandover = std::shared_ptr<PipeHandover>;

// What to do with one event: switch the source first (when set), then forward the unit (when true).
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
  std::atomic<std::uint64_t> handed{0};              // packets released to the destination's input
  std::atomic<std::uint64_t> fallback_delivered{0};  // packets read from the fallback feeder
  std::atomic<std::uint64_t> fallback_pipes{0};      // runs of the fallback feeder's ffmpeg taken up
  std::atomic<bool> fallback_is_source{true};
  // What the hop itself lost: bytes out of step on the feeders' pipes, and packets the destination's input
  // had no room for (it took nothing while the write buffer filled).
  std::atomic<std::uint64_t> skipped_bytes{0};
  std::atomic<std::uint64_t> dropped_packets{0};
};
using SharedSenderReport = std::shared_ptr<SenderReport>;

// Records the new source in the hold status and logs it, under the hold-status lock.
void set_forwarding_source(AppState& state, bool live);

// Runs until cancelled. The stream is forwarded on a thread of the sender's own, which waits for both
// feeders' pipes, a new pipe of either, room in the destination's pipe and the next unit due at once, and
// drains what is ready before it waits again, looking at its stop between reads; what it forwards goes out
// on the stream's one clock, written without ever blocking (what the destination's pipe cannot take yet waits
// in a bounded buffer). The task itself only waits for its cancellation, which stops and joins that thread
// and closes the destination's pipe. `destination` is the write end of the destination ffmpeg's standard
// input, non-blocking.
boost::asio::awaitable<void> run_transport_sender(SharedPipeHandover fallback, SharedPipeHandover live,
                                                  std::shared_ptr<AppState> state, platform::Fd destination,
                                                  SharedSenderReport report = nullptr);

}  // namespace velmora::relay
