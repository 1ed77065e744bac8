// The viewer-hold publisher: one long-running task that repeats publisher attempts. An attempt binds
// the loopback transports, starts the two feeders and the transport sender, and runs the destination
// ffmpeg, which copies the forwarded stream to the destination until it exits.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/readable_pipe.hpp>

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

// The destination ffmpeg's arguments: 25 for rtmp/rtmps (FLV), 23 for srt (MPEG-TS).
std::vector<std::string> hold_publisher_args(const ViewerHoldSettings& settings,
                                             const boost::asio::ip::udp::endpoint& publisher_transport);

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

// Reads the destination ffmpeg's standard error: marks the publisher connected on each "Output #0" line,
// logs every line redacted at DEBUG, and returns the last error-looking line (redacted) once the pipe
// ends.
boost::asio::awaitable<std::optional<std::string>> read_publisher_stderr(
    std::unique_ptr<boost::asio::readable_pipe> stderr_pipe, ViewerHoldSettings settings,
    std::shared_ptr<AppState> state);

// One attempt, on a strand; gives the reason it ended (unredacted).
boost::asio::awaitable<std::string> publish_once(ViewerHoldSettings settings,
                                                 std::shared_ptr<AppState> state);

// Runs attempts forever, recording each end in the hold status and pausing the restart delay between.
// Start it on a strand: each attempt's tasks run on it, so aborting them never races with their running.
boost::asio::awaitable<void> run_hold_publisher(ViewerHoldSettings settings, std::shared_ptr<AppState> state);

}  // namespace velmora::relay
