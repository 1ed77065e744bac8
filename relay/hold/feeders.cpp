/*
 * Builds the ffmpeg argument lists for the hold's two feeders and runs them as restarting child
 * processes. run_feeder spawns ffmpeg with both output pipes and offers its standard output to the
 * handover. It then waits for both the exit and the end of standard error, logs, sleeps the
 * restart delay and starts again. The live kind checks ingest before each start and races its run
 * against ingest going down. run_live_feeder_controller waits for ingest, lets it settle and
 * checks again before each run. ingest_live is read under the hold status mutex.
 */
#include "relay/hold/feeders.hpp"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>

#include "platform/coro.hpp"
#include "platform/line_reader.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "relay/hold/publisher.hpp"

namespace velmora::relay {

namespace asio = boost::asio;
namespace log = platform::log;

namespace {

constexpr std::string_view kLogTarget = kHoldLogTarget;

// Multiplies in 64 bits and clamps to the 32-bit maximum. Example: 2500 times 6 is 15000, and
// 15000 / 5 gives a 3000k maxrate; a bitrate near the limit stays at the maximum instead of
// wrapping.
std::uint32_t saturating_times(std::uint32_t value, std::uint32_t factor) {
  const auto product = static_cast<std::uint64_t>(value) * factor;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(product, std::numeric_limits<std::uint32_t>::max()));
}

std::string kbps(std::uint32_t value) {
  return fmt::format("{}k", value);
}

// The inputs and mapping come first and the encoder options next; the muxer list goes last because
// it ends with the output pipe:1.
std::vector<std::string> joined(std::vector<std::string> head, const std::vector<std::string>& encoder) {
  head.insert(head.end(), encoder.begin(), encoder.end());
  const auto muxer = hold_muxer_args();
  head.insert(head.end(), muxer.begin(), muxer.end());
  return head;
}

bool read_ingest_live(AppState& state) {
  std::lock_guard lock(state.hold_status.mutex);
  return state.hold_status.status.ingest_live;
}

// Ingest stopped under a running live ffmpeg: kill it and reap it before the run ends.
asio::awaitable<void> stop_live_feeder(platform::ChildProcess& child) {
  // Kill comes before the wait, so the child is reaped; a failed wait is only logged at debug
  // level.
  child.kill();
  if (auto exit = co_await child.wait(); !exit)
    log::debug(kLogTarget, "Viewer hold live feeder stop raced with exit: {}", exit.error());
}

}  // namespace

std::string_view feeder_kind_text(FeederKind kind) {
  return kind == FeederKind::Live ? "live" : "fallback";
}

std::vector<std::string> hold_encoder_args(const ViewerHoldSettings& s) {
  // -g and -keyint_min both take the frame rate, and -sc_threshold 0 disables scene-cut keyframes,
  // so keyframes come exactly one second apart; repeat-headers puts the stream headers before each
  // keyframe.
  const auto fps = std::to_string(unsigned{s.fps});
  return {"-c:v",
          "libx264",
          "-preset",
          "veryfast",
          "-tune",
          "zerolatency",
          "-pix_fmt",
          "yuv420p",
          "-b:v",
          kbps(s.video_bitrate_kbps),
          "-maxrate",
          kbps(saturating_times(s.video_bitrate_kbps, 6) / 5),
          "-bufsize",
          kbps(saturating_times(s.video_bitrate_kbps, 2)),
          "-g",
          fps,
          "-keyint_min",
          fps,
          "-sc_threshold",
          "0",
          "-x264-params",
          "repeat-headers=1",
          "-c:a",
          "aac",
          "-ar",
          "48000",
          "-ac",
          "2",
          "-b:a",
          kbps(s.audio_bitrate_kbps)};
}

std::vector<std::string> hold_muxer_args() {
  // -pat_period 0.1 repeats the program tables every tenth of a second.
  return {"-pes_payload_size", "0", "-max_delay", "50000", "-flush_packets", "1", "-mpegts_flags",
          "+resend_headers+initial_discontinuity", "-pat_period", "0.1", "-f", "mpegts", "pipe:1"};
}

std::vector<std::string> fallback_feeder_args(const ViewerHoldSettings& s) {
  // Input 0 is a real-time solid colour at the hold size and frame rate, and input 1 is real-time
  // silent 48 kHz stereo. Both are retimed by the wall-clock expression, and only their first
  // video and audio streams are mapped.
  return joined({"-nostdin",
                 "-hide_banner",
                 "-loglevel",
                 "warning",
                 "-re",
                 "-f",
                 "lavfi",
                 "-i",
                 fmt::format("color=c={}:s={}x{}:r={}", s.color, s.width, s.height, unsigned{s.fps}),
                 "-re",
                 "-f",
                 "lavfi",
                 "-i",
                 "anullsrc=r=48000:cl=stereo",
                 "-vf",
                 fmt::format("{}={}", "setpts", kWallClockTimestamps),
                 "-af",
                 fmt::format("{}={}", "asetpts", kWallClockTimestamps),
                 "-map",
                 "0:v:0",
                 "-map",
                 "1:a:0"},
                hold_encoder_args(s));
}

std::string live_filter_graph(const ViewerHoldSettings& s) {
  // Example at 1280x720: a 1080x1920 picture scales down to 405x720 and is padded evenly on both
  // sides to 1280 wide.
  auto graph = fmt::format(
      "[0:v]scale={}:{}:force_original_aspect_ratio=decrease,pad={}:{}:(ow-iw)/2:(oh-ih)/2:color={},fps={},"
      "format=yuv420p,setpts={}[v];[0:a]aresample=48000:async=1,aformat=sample_rates=48000:channel_layouts="
      "stereo,asetpts={}[a]",
      s.width, s.height, s.width, s.height, s.color, unsigned{s.fps}, kWallClockTimestamps,
      kWallClockTimestamps);
  // Removes every space from the finished graph, including any inside the colour value.
  std::erase(graph, ' ');
  return graph;
}

std::vector<std::string> live_feeder_args(const ViewerHoldSettings& s) {
  return joined({"-nostdin", "-hide_banner", "-loglevel", "warning", "-re", "-i", s.input_url,
                 "-filter_complex", live_filter_graph(s), "-map", "[v]", "-map", "[a]"},
                hold_encoder_args(s));
}

asio::awaitable<std::optional<std::string>> last_stderr_line(std::unique_ptr<asio::readable_pipe> pipe) {
  std::optional<std::string> last;
  // Without a pipe there is nothing to read and no line.
  if (!pipe) co_return last;
  platform::LineReader reader(*pipe);
  while (auto line = co_await reader.next_line()) {
    // Empty lines never replace the last kept one.
    if (!line->empty()) last = std::move(*line);
  }
  co_await platform::drain_pipe(*pipe);
  co_return last;
}

asio::awaitable<void> wait_for_ingest_state(std::shared_ptr<AppState> state, bool wanted) {
  while (read_ingest_live(*state) != wanted) co_await platform::sleep_for(kIngestPollPeriod);
}

asio::awaitable<void> run_feeder(FeederKind kind, ViewerHoldSettings settings, SharedPipeHandover output,
                                 std::shared_ptr<AppState> state) {
  using namespace asio::experimental::awaitable_operators;
  const bool live = kind == FeederKind::Live;
  // Built once and reused for every restart.
  const auto args = live ? live_feeder_args(settings) : fallback_feeder_args(settings);
  const auto program = settings.ffmpeg_path.string();
  const auto name = feeder_kind_text(kind);
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // Checked before each start, including after the restart delay; the live kind ends once ingest
    // is down.
    if (live && !read_ingest_live(*state)) co_return;
    // Standard input stays the relay's: "-nostdin" keeps ffmpeg off it.
    auto spawned = platform::ChildProcess::spawn(
        executor, program, args, {.out = platform::Stdio::Pipe, .err = platform::Stdio::Pipe});
    if (!spawned) {
      log::warn(kLogTarget, "Viewer hold {} feeder failed to start: {}", name, spawned.error());
    } else {
      auto child = std::move(*spawned);
      // A missing standard output is only logged, and the child is still waited on. With no
      // handover the pipe is dropped.
      if (auto pipe = platform::take_polled_end(child->stdout_pipe()); !pipe)
        log::warn(kLogTarget, "Viewer hold {} feeder output was unavailable: {}", name, pipe.error().message());
      else if (output)
        output->offer(std::move(*pipe));
      std::expected<std::uint32_t, std::string> exit;
      std::optional<std::string> last_line;
      auto run = [&]() -> asio::awaitable<void> {
        // Waits for both the exit and the stderr reader, so the last line is complete when the end
        // is logged.
        std::tie(exit, last_line) = co_await (child->wait() && last_stderr_line(std::move(child->stderr_pipe())));
      };
      if (live) {
        // Races the run against ingest going down. When the ingest wait finishes first (index 0),
        // the run is cancelled and the child is killed and reaped before returning.
        auto first = co_await (wait_for_ingest_state(state, false) || run());
        if (first.index() == 0) {
          co_await stop_live_feeder(*child);
          co_return;
        }
      } else {
        co_await run();
      }
      // An aborted feeder's wait ends with an error; the feeder ends quietly then.
      if (co_await platform::is_cancelled()) co_return;
      if (exit)
        log::warn(kLogTarget, "Viewer hold {} feeder stopped with status {}; retrying", name,
                  platform::exit_status_text(*exit));
      else
        log::warn(kLogTarget, "Viewer hold {} feeder wait failed: {}; retrying", name, exit.error());
      // ffmpeg's line can echo the destination or input URL, and redact replaces both.
      if (last_line) log::warn(kLogTarget, "Viewer hold {} feeder ffmpeg: {}", name, redact(*last_line, settings));
    }
    // Reached after every spawn failure or exit, so a failing ffmpeg starts at most once per
    // restart delay.
    co_await platform::sleep_for(settings.restart_delay);
  }
}

asio::awaitable<void> run_live_feeder_controller(ViewerHoldSettings settings, std::shared_ptr<AppState> state,
                                                 SharedPipeHandover output) {
  for (;;) {
    co_await wait_for_ingest_state(state, true);
    // After the settle time ingest is checked again; if it dropped, the loop goes back to waiting
    // and no feeder starts.
    co_await platform::sleep_for(kLiveFeederSettle);
    if (!read_ingest_live(*state)) continue;
    // Returns once ingest is down, and the loop then waits for the next live period.
    co_await run_feeder(FeederKind::Live, settings, output, state);
  }
}

}  // namespace velmora::relay
