// The viewer-hold publisher: one long-running task that repeats publisher attempts. An attempt starts the
// two feeders and the destination ffmpeg, which copies the stream forwarded to its standard input to the
// destination until it exits, and the transport sender between them.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/readable_pipe.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/core/state.hpp"
#include "relay/hold/settings.hpp"

namespace velmora::relay {

inline constexpr std::string_view kDestinationRedacted = "<destination-redacted>";
inline constexpr std::string_view kRelayInputRedacted = "<relay-input>";

// The destination URL carries the platform's stream key: every text that is logged or stored goes
// through this, which replaces the destination URL and then the input URL, and each line of one that holds
// a line feed.
std::string redact(std::string_view text, const ViewerHoldSettings& settings);

// How long the destination may take no byte before its ffmpeg gives up, in microseconds.
inline constexpr unsigned destination_io_timeout_us = 10'000'000;

// The destination ffmpeg's arguments: 27 for rtmp/rtmps (FLV), 25 for srt (MPEG-TS). Its input is its
// standard input, a pipe only the transport sender writes.
std::vector<std::string> hold_publisher_args(const ViewerHoldSettings& settings);

// How long the destination may take none of the data it is handed, once its output is open, before the
// attempt ends (until then ffmpeg's own I/O timeout covers a connection or handshake that is never answered);
// the fallback feeder may deliver nothing for as long while it is the source.
inline constexpr std::chrono::seconds destination_stall_limit{10};
inline constexpr std::chrono::seconds destination_watch_period{1};
std::string destination_stall_reason();
std::string fallback_stall_reason();
// A fallback feeder whose ffmpeg started and delivered nothing for as long.
std::string fallback_silent_reason();

// One look at the attempt, as the watch takes it every period.
struct WatchSample {
  // What the destination has taken so far: a byte count that grows while data goes out (what it acknowledged,
  // or the output size ffmpeg reports), or nothing while neither is known; only a change counts as progress.
  std::optional<std::uint64_t> taken;
  bool output_open = false;
  // Counts of the sender's: packets handed to the destination's ffmpeg, and received from the fallback.
  std::uint64_t handed = 0;
  std::uint64_t fallback_delivered = 0;
  bool fallback_is_source = true;
  // Whether a fallback ffmpeg has started (its pipe was taken up) in this attempt.
  bool fallback_started = false;
};

enum class WatchVerdict { Fine, DestinationStalled, FallbackStalled, FallbackSilent };

// Decides from the samples which part stopped: the destination is blamed only for time during which it was
// handed new datagrams and took none, so a source that goes quiet is never taken for a stalled destination;
// the fallback feeder is blamed for time during which it was the source and delivered nothing, once its
// ffmpeg has started (before its first packet, with a reason of its own).
class DestinationWatch {
 public:
  using Clock = std::chrono::steady_clock;
  explicit DestinationWatch(Clock::time_point start) : last_sample_(start) {}
  WatchVerdict sample(Clock::time_point now, const WatchSample& sample);

 private:
  Clock::time_point last_sample_;
  WatchSample last_;
  std::optional<std::uint64_t> last_taken_;  // the last count known
  Clock::duration destination_idle_{};
  Clock::duration fallback_idle_{};
};

// The output size in bytes of one of ffmpeg's progress lines ("... size=    1024kB time=..."), if it has one.
std::optional<std::uint64_t> reported_output_size(std::string_view line);

// A task of an attempt that the attempt can abort. Start it, and abort it, from the attempt's strand.
struct HoldTaskHandle {
  struct Shared {
    boost::asio::cancellation_signal signal;
    bool done = false;
  };
  std::shared_ptr<Shared> shared;
};
using HoldTaskList = std::vector<HoldTaskHandle>;

HoldTaskHandle spawn_hold_task(boost::asio::any_io_executor strand, boost::asio::awaitable<void> task);
// Aborts every task of the list, in order, and leaves it empty. A cancelled task ends at its next
// suspension, and the ffmpeg child it owns is killed as its frame unwinds.
void abort_tasks(HoldTaskList& tasks);

// What the destination ffmpeg's standard error told: whether its output is open, and the output size it
// last reported. Written by its reader, read by the watch of the destination.
struct DestinationReport {
  std::atomic<bool> output_open{false};
  std::atomic<std::uint64_t> output_size{0};
};
using SharedDestinationReport = std::shared_ptr<DestinationReport>;

// Whether one of ffmpeg's lines tells that its connection to the destination broke.
bool is_broken_connection_line(std::string_view line);

// Reads the destination ffmpeg's standard error: marks the publisher connected on each "Output #0" line,
// logs every line redacted at DEBUG, keeps the output size its progress lines report, and returns, once the
// pipe ends, the first line that told of a broken connection, else the last error-looking line (redacted).
boost::asio::awaitable<std::optional<std::string>> read_publisher_stderr(
    std::unique_ptr<boost::asio::readable_pipe> stderr_pipe, ViewerHoldSettings settings,
    std::shared_ptr<AppState> state, SharedDestinationReport report = nullptr);

// One attempt, on a strand; gives the reason it ended (unredacted).
boost::asio::awaitable<std::string> publish_once(ViewerHoldSettings settings,
                                                 std::shared_ptr<AppState> state);

// Runs attempts forever, recording each end in the hold status and pausing the restart delay between.
// Start it on a strand: each attempt's tasks run on it, so aborting them never races with their running.
boost::asio::awaitable<void> run_hold_publisher(ViewerHoldSettings settings, std::shared_ptr<AppState> state);

}  // namespace velmora::relay
