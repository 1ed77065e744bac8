// The viewer hold's two feeders: ffmpeg children that write the hold transport stream (H.264 and AAC
// stereo 48 kHz in MPEG-TS, wall-clock timestamps) to their standard output, a pipe the transport sender reads.
// The fallback feeder generates a solid picture in the hold colour with silence, without end; the live
// feeder re-encodes the relay's own HLS output and runs only while RTMP ingest is live.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/core/state.hpp"
#include "relay/hold/settings.hpp"
#include "relay/hold/transport_sender.hpp"

namespace velmora::relay {

enum class FeederKind { Live, Fallback };

// "live" / "fallback", as the log lines name the feeders.
std::string_view feeder_kind_text(FeederKind kind);

// Each frame's time is its time since the feeder's start plus the wall clock at that start, so the two
// feeders' streams lie on one time scale and the destination sees no jump when the source switches.
inline constexpr std::string_view kWallClockTimestamps = "PTS-STARTPTS+RTCSTART/(TB*1000000)";

// Ingest is given this long to settle before the live feeder starts.
inline constexpr std::chrono::milliseconds kLiveFeederSettle{2250};
// How often the pollers read ingest_live.
inline constexpr std::chrono::milliseconds kIngestPollPeriod{100};

// The 30 encoder arguments both feeders share.
std::vector<std::string> hold_encoder_args(const ViewerHoldSettings& settings);
// The muxer arguments both feeders end with: one AAC frame per audio PES and a 50 ms mux delay, so a cut
// between the sources keeps or drops little sound; each packet flushed to the pipe as it is made, so the
// stream keeps its pace; MPEG-TS to standard output.
std::vector<std::string> hold_muxer_args();
// The 65 arguments of the fallback feeder's ffmpeg (program not included).
std::vector<std::string> fallback_feeder_args(const ViewerHoldSettings& settings);
// The 56 arguments of the live feeder's ffmpeg.
std::vector<std::string> live_feeder_args(const ViewerHoldSettings& settings);
// Fits the picture inside width x height on bars in the hold colour, forces frame rate and pixel
// format, resamples the audio to 48 kHz stereo.
std::string live_filter_graph(const ViewerHoldSettings& settings);

// Returns once ingest_live equals `wanted`, reading it at once and then every 100 ms.
boost::asio::awaitable<void> wait_for_ingest_state(std::shared_ptr<AppState> state, bool wanted);

// One feeder loop: start ffmpeg, hand its standard output to `output`, wait, log its end (and the last line
// of its standard error, which says why), wait the restart delay, start again. The fallback kind (no state
// handle) ends only when its task is cancelled; the live kind returns once ingest is no longer live, after
// killing its ffmpeg. Cancelling the task kills the running ffmpeg.
boost::asio::awaitable<void> run_feeder(FeederKind kind, ViewerHoldSettings settings, SharedPipeHandover output,
                                        std::shared_ptr<AppState> state);

// Runs the live feeder whenever ingest has been live for the settle time; ends only when cancelled.
boost::asio::awaitable<void> run_live_feeder_controller(ViewerHoldSettings settings,
                                                        std::shared_ptr<AppState> state,
                                                        SharedPipeHandover output);

// Reads a child's standard error to its end and gives its last line, if any.
boost::asio::awaitable<std::optional<std::string>> last_stderr_line(
    std::unique_ptr<boost::asio::readable_pipe> pipe);

}  // namespace velmora::relay
