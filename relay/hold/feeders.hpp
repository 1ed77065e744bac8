// The viewer hold's two feeders: ffmpeg children that send the hold transport stream (H.264 and AAC
// stereo 48 kHz in MPEG-TS, 1316-byte datagrams, wall-clock timestamps) to a loopback UDP transport.
// The fallback feeder generates a solid picture in the hold colour with silence, without end; the live
// feeder re-encodes the relay's own HLS output and runs only while RTMP ingest is live.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/udp.hpp"
#include "relay/core/state.hpp"
#include "relay/hold/settings.hpp"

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
// The 59 arguments of the fallback feeder's ffmpeg (program not included). Given a local port, ffmpeg sends
// from it, the one port its transport takes datagrams from.
std::vector<std::string> fallback_feeder_args(const ViewerHoldSettings& settings,
                                              const boost::asio::ip::udp::endpoint& transport,
                                              std::optional<std::uint16_t> local_port = std::nullopt);
// The 50 arguments of the live feeder's ffmpeg.
std::vector<std::string> live_feeder_args(const ViewerHoldSettings& settings,
                                          const boost::asio::ip::udp::endpoint& transport,
                                          std::optional<std::uint16_t> local_port = std::nullopt);
// Fits the picture inside width x height on bars in the hold colour, forces frame rate and pixel
// format, resamples the audio to 48 kHz stereo.
std::string live_filter_graph(const ViewerHoldSettings& settings);

// Returns once ingest_live equals `wanted`, reading it at once and then every 100 ms.
boost::asio::awaitable<void> wait_for_ingest_state(std::shared_ptr<AppState> state, bool wanted);

// One feeder loop: start ffmpeg, wait, log its end, wait the restart delay, start again. The fallback
// kind (no state handle) ends only when its task is cancelled; the live kind returns once ingest is no
// longer live, after killing its ffmpeg. Cancelling the task kills the running ffmpeg. Given an output port,
// every ffmpeg of the feeder sends from it, and the port is held for it between runs.
using SharedOutputPort = std::shared_ptr<platform::HeldLoopbackPort>;
boost::asio::awaitable<void> run_feeder(FeederKind kind, ViewerHoldSettings settings,
                                        boost::asio::ip::udp::endpoint transport,
                                        std::shared_ptr<AppState> state,
                                        SharedOutputPort output_port = nullptr);

// Runs the live feeder whenever ingest has been live for the settle time; ends only when cancelled.
boost::asio::awaitable<void> run_live_feeder_controller(ViewerHoldSettings settings,
                                                        std::shared_ptr<AppState> state,
                                                        boost::asio::ip::udp::endpoint live_transport,
                                                        SharedOutputPort output_port = nullptr);

}  // namespace velmora::relay
