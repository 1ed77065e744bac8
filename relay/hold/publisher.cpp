#include "relay/hold/publisher.hpp"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/coro.hpp"
#include "platform/line_reader.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/tcp_progress.hpp"
#include "platform/text.hpp"
#include "platform/pipe.hpp"
#include "relay/hold/feeders.hpp"
#include "relay/hold/transport_sender.hpp"

namespace velmora::relay {

namespace asio = boost::asio;
namespace log = platform::log;
using boost::system::error_code;

namespace {

constexpr std::string_view kLogTarget = kHoldLogTarget;

using ExitResult = std::expected<std::uint32_t, std::string>;

// Aborts the attempt's tasks however it ends, also when the attempt itself is cancelled.
struct AbortOnExit {
  HoldTaskList& tasks;
  ~AbortOnExit() { abort_tasks(tasks); }
};

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// "timed out" names the destination's I/O timeout, which ffmpeg reports with no other marker.
bool is_error_line(std::string_view line) {
  return contains(line, "Error") || contains(line, "error") || contains(line, "failed") ||
         contains(line, "Server returned") || contains(line, "timed out");
}

}  // namespace

bool is_broken_connection_line(std::string_view line) {
  return contains(line, "Broken pipe") || contains(line, "Connection reset by peer") ||
         contains(line, "Error writing trailer") || contains(line, "av_interleaved_write_frame()");
}

namespace {

void begin_attempt(DestinationHoldStatus& status, bool first) {
  status.publisher_running = false;
  status.last_error.reset();
  status.phase = first ? DestinationHoldPhase::Starting : DestinationHoldPhase::Reconnecting;
}

void end_attempt(DestinationHoldStatus& status, std::string reason) {
  status.publisher_running = false;
  if (status.restart_count != std::numeric_limits<std::uint64_t>::max()) ++status.restart_count;
  status.last_error = std::move(reason);
  status.phase = DestinationHoldPhase::Failed;
}

std::string end_reason(const ExitResult& exit, const std::optional<std::string>& last_line) {
  if (!exit) return fmt::format("ffmpeg wait failed: {}", exit.error());
  if (*exit == 0) return "ffmpeg exited normally";
  if (last_line)
    return fmt::format("ffmpeg exited with status {}: {}", platform::exit_status_text(*exit), *last_line);
  return fmt::format("ffmpeg exited with status {}", platform::exit_status_text(*exit));
}

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// ffmpeg echoes a URL that holds a line break over several lines, which the whole URL never matches, so
// each of its lines is replaced as well (cut the way the line reader cuts ffmpeg's output).
void replace_url(std::string& text, std::string_view url, std::string_view replacement) {
  platform::replace_all(text, url, replacement);
  if (url.find_first_of("\r\n") == std::string_view::npos) return;
  while (!url.empty()) {
    const auto end = url.find_first_of("\r\n");
    platform::replace_all(text, url.substr(0, end), replacement);
    if (end == std::string_view::npos) break;
    const bool crlf = url[end] == '\r' && end + 1 < url.size() && url[end + 1] == '\n';
    url.remove_prefix(end + (crlf ? 2 : 1));
  }
}

// The destination's progress: what its TCP connections delivered (a stalled peer's kernel stops
// acknowledging long before ffmpeg's writes block behind the send buffer), else, for SRT, the size
// ffmpeg reports having written.
std::optional<std::uint64_t> destination_taken(int pid, const DestinationReport& report) {
  if (auto acked = platform::tcp_bytes_acked(pid)) return acked;
  if (const auto size = report.output_size.load(std::memory_order_relaxed); size != 0) return size;
  return std::nullopt;
}

// Ends the destination ffmpeg at once when the destination stops taking data: left alone it would block
// first in a write (its I/O timeout) and then in its close, each for many seconds. The destination's clock
// runs only while its output is open, so feeders slow to start on a busy machine are not blamed on it. A
// fallback feeder that stops delivering ends the attempt too: its next one starts the feeders afresh.
asio::awaitable<void> watch_destination(std::weak_ptr<platform::ChildProcess> child, int pid,
                                        SharedDestinationReport report, SharedSenderReport sender,
                                        std::shared_ptr<WatchVerdict> verdict) {
  DestinationWatch watch(DestinationWatch::Clock::now());
  for (;;) {
    co_await platform::sleep_for(destination_watch_period);
    const WatchSample sample{
        .taken = destination_taken(pid, *report),
        .output_open = report->output_open.load(std::memory_order_relaxed),
        .handed = sender->handed.load(std::memory_order_relaxed),
        .fallback_delivered = sender->fallback_delivered.load(std::memory_order_relaxed),
        .fallback_is_source = sender->fallback_is_source.load(std::memory_order_relaxed),
        .fallback_started = sender->fallback_pipes.load(std::memory_order_relaxed) != 0};
    const auto found = watch.sample(DestinationWatch::Clock::now(), sample);
    if (found == WatchVerdict::Fine) continue;
    if (auto running = child.lock()) {
      *verdict = found;
      running->kill();
    }
    co_return;
  }
}

}  // namespace

std::string destination_stall_reason() {
  return fmt::format("destination took no data for {} s", destination_stall_limit.count());
}

std::string fallback_stall_reason() {
  return fmt::format("fallback feeder delivered no data for {} s", destination_stall_limit.count());
}

std::string fallback_silent_reason() {
  return fmt::format("fallback feeder delivered no data in {} s since it started", destination_stall_limit.count());
}

WatchVerdict DestinationWatch::sample(Clock::time_point now, const WatchSample& sample) {
  const auto period = now - std::exchange(last_sample_, now);
  const bool took = sample.taken && sample.taken != last_taken_;
  if (sample.taken) last_taken_ = sample.taken;
  if (took)
    destination_idle_ = {};
  else if (last_.output_open && sample.output_open && sample.handed != last_.handed)
    destination_idle_ += period;
  // A feeder is blamed from its ffmpeg's start: one that never delivers keeps the destination on nothing.
  if (sample.fallback_delivered != last_.fallback_delivered)
    fallback_idle_ = {};
  else if (sample.fallback_is_source && (sample.fallback_delivered != 0 || last_.fallback_started))
    fallback_idle_ += period;
  last_ = sample;
  if (fallback_idle_ >= destination_stall_limit)
    return sample.fallback_delivered != 0 ? WatchVerdict::FallbackStalled : WatchVerdict::FallbackSilent;
  if (destination_idle_ >= destination_stall_limit) return WatchVerdict::DestinationStalled;
  return WatchVerdict::Fine;
}

std::optional<std::uint64_t> reported_output_size(std::string_view line) {
  for (auto at = line.find("size="); at != std::string_view::npos; at = line.find("size=", at + 1)) {
    if (at > 0 && line[at - 1] != ' ' && line[at - 1] != 'L') continue;
    auto rest = line.substr(at + 5);
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && digits < 15; ++digits)
      value = value * 10 + static_cast<std::uint64_t>(rest[digits] - '0');
    if (digits == 0) return std::nullopt;
    rest.remove_prefix(digits);
    if (rest.starts_with("kB") || rest.starts_with("KiB")) return value * 1024;
    if (rest.starts_with("B")) return value;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string redact(std::string_view text, const ViewerHoldSettings& settings) {
  std::string redacted(text);
  replace_url(redacted, settings.destination_url, kDestinationRedacted);
  replace_url(redacted, settings.input_url, kRelayInputRedacted);
  return redacted;
}

std::vector<std::string> hold_publisher_args(const ViewerHoldSettings& settings) {
  // No "-re" on the input: the feeders already send in real time, and pacing their stream again by its
  // timestamps turned every forward step of a source switch into delay that never came back.
  std::vector<std::string> args{"-nostdin",
                                "-hide_banner",
                                "-loglevel",
                                "info",
                                "-fflags",
                                "+genpts+discardcorrupt",
                                "-analyzeduration",
                                "1000000",
                                "-probesize",
                                "1000000",
                                "-f",
                                "mpegts",
                                "-i",
                                "pipe:0",
                                "-map",
                                "0:v:0",
                                "-map",
                                "0:a:0",
                                "-c",
                                "copy"};
  const bool flv = settings.protocol == DestinationProtocol::Rtmp;
  if (flv) args.insert(args.end(), {"-flvflags", "no_duration_filesize"});
  // A destination that stops answering (a hung server, a half-open connection) ends the attempt instead of
  // holding it for good: a connection that takes no byte for this long fails ffmpeg's output.
  args.insert(args.end(), {"-rw_timeout", std::to_string(destination_io_timeout_us)});
  args.insert(args.end(), {"-f", flv ? "flv" : "mpegts", settings.destination_url});
  return args;
}

HoldTaskHandle spawn_hold_task(asio::any_io_executor strand, asio::awaitable<void> task) {
  auto shared = std::make_shared<HoldTaskHandle::Shared>();
  // The signal must outlive the task, which refers to it until it has finished: the completion holds it and
  // lets go of it only in a later handler.
  asio::co_spawn(
      strand, std::move(task),
      asio::bind_cancellation_slot(shared->signal.slot(), [shared, strand](std::exception_ptr) mutable {
        shared->done = true;
        asio::post(strand, [keep = std::move(shared)] {});
      }));
  return {std::move(shared)};
}

void abort_tasks(HoldTaskList& tasks) {
  auto taken = std::move(tasks);
  tasks.clear();
  for (auto& task : taken) {
    if (!task.shared->done) task.shared->signal.emit(asio::cancellation_type::terminal);
  }
}

asio::awaitable<std::optional<std::string>> read_publisher_stderr(
    std::unique_ptr<asio::readable_pipe> stderr_pipe, ViewerHoldSettings settings,
    std::shared_ptr<AppState> state, SharedDestinationReport report) {
  std::optional<std::string> last_error;
  std::optional<std::string> broken;
  platform::LineReader reader(*stderr_pipe);
  while (auto line = co_await reader.next_line()) {
    auto redacted = redact(*line, settings);
    if (contains(*line, "Output #0")) {
      std::lock_guard lock(state->hold_status.mutex);
      auto& status = state->hold_status.status;
      status.publisher_running = true;
      status.last_error.reset();
      status.phase = source_phase(status);
      log::info(kLogTarget, "Viewer hold publisher connected to destination");
    }
    if (is_error_line(*line)) last_error = redacted;
    if (!broken && is_broken_connection_line(*line)) broken = redacted;
    if (report) {
      if (contains(*line, "Output #0")) report->output_open.store(true, std::memory_order_relaxed);
      if (auto size = reported_output_size(*line))
        report->output_size.store(*size, std::memory_order_relaxed);
    }
    log::debug(kLogTarget, "viewer hold ffmpeg: {}", redacted);
  }
  co_await platform::drain_pipe(*stderr_pipe);
  co_return broken ? broken : last_error;
}

asio::awaitable<std::string> publish_once(ViewerHoldSettings settings, std::shared_ptr<AppState> state) {
  auto executor = co_await asio::this_coro::executor;
  log::info(kLogTarget, "Viewer hold publisher starting protocol={} input=relay-hls resolution={}x{}@{}",
            destination_protocol_text(settings.destination_url), settings.width, settings.height,
            unsigned{settings.fps});

  HoldTaskList tasks;
  AbortOnExit abort_on_exit{tasks};
  const auto fallback_output = std::make_shared<PipeHandover>();
  const auto live_output = std::make_shared<PipeHandover>();
  tasks.push_back(spawn_hold_task(executor, run_feeder(FeederKind::Fallback, settings, fallback_output, nullptr)));
  tasks.push_back(spawn_hold_task(executor, run_live_feeder_controller(settings, state, live_output)));

  // Standard input is the stream the sender writes; "-nostdin" keeps ffmpeg from reading commands on it.
  auto spawned = platform::ChildProcess::spawn(
      executor, settings.ffmpeg_path.string(), hold_publisher_args(settings),
      {.in = platform::Stdio::Pipe, .out = platform::Stdio::Discard, .err = platform::Stdio::Pipe});
  if (!spawned) {
    abort_tasks(tasks);
    co_return fmt::format("failed to start destination ffmpeg: {}", spawned.error());
  }
  std::shared_ptr<platform::ChildProcess> child = std::move(*spawned);
  auto stderr_pipe = std::move(child->stderr_pipe());
  if (!stderr_pipe) {
    abort_tasks(tasks);
    child.reset();
    co_return std::string("destination ffmpeg stderr was unavailable");
  }
  auto input = platform::take_polled_end(child->stdin_pipe());
  if (!input) {
    abort_tasks(tasks);
    child.reset();
    co_return fmt::format("destination ffmpeg stdin was unavailable: {}", input.error().message());
  }
  auto sent = std::make_shared<SenderReport>();
  tasks.push_back(spawn_hold_task(
      executor, run_transport_sender(fallback_output, live_output, state, std::move(*input), sent)));

  auto report = std::make_shared<DestinationReport>();
  auto verdict = std::make_shared<WatchVerdict>(WatchVerdict::Fine);
  tasks.push_back(spawn_hold_task(executor, watch_destination(child, child->pid(), report, sent, verdict)));

  // The reader runs beside the wait and is awaited after the exit, never aborted.
  auto [order, wait_failure, exit, reader_failure, last_line] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, child->wait(), asio::deferred),
          asio::co_spawn(executor, read_publisher_stderr(std::move(stderr_pipe), settings, state, report),
                         asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // Only a stop of the whole publisher cancels the attempt; its children go with its frame.
  if (co_await platform::is_cancelled()) co_return std::string("viewer hold publisher stopped");
  if (wait_failure) exit = std::unexpected(exception_text(wait_failure));
  if (reader_failure) {
    log::error(kLogTarget, "Viewer hold log task failed: {}", exception_text(reader_failure));
    last_line.reset();
  }

  abort_tasks(tasks);
  child.reset();
  if (*verdict == WatchVerdict::DestinationStalled) co_return destination_stall_reason();
  if (*verdict == WatchVerdict::FallbackStalled) co_return fallback_stall_reason();
  if (*verdict == WatchVerdict::FallbackSilent) co_return fallback_silent_reason();
  co_return end_reason(exit, last_line);
}

asio::awaitable<void> run_hold_publisher(ViewerHoldSettings settings, std::shared_ptr<AppState> state) {
  const auto delay_ms = std::chrono::duration_cast<std::chrono::milliseconds>(settings.restart_delay).count();
  for (bool first = true;; first = false) {
    {
      std::lock_guard lock(state->hold_status.mutex);
      begin_attempt(state->hold_status.status, first);
    }
    std::string reason;
    try {
      reason = co_await publish_once(settings, state);
    } catch (const std::exception& e) {  // an attempt that throws must not end the publisher
      reason = e.what();
    }
    if (co_await platform::is_cancelled()) co_return;
    auto redacted = redact(reason, settings);
    {
      std::lock_guard lock(state->hold_status.mutex);
      end_attempt(state->hold_status.status, redacted);
    }
    log::warn(kLogTarget, "Viewer hold publisher stopped; retrying in {} ms: {}", delay_ms, redacted);
    co_await platform::sleep_for(settings.restart_delay);
  }
}

}  // namespace velmora::relay
