#include "relay/hold/publisher.hpp"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "platform/coro.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/udp.hpp"
#include "relay/hold/feeders.hpp"
#include "relay/hold/transport_sender.hpp"

namespace velmora::relay {

namespace asio = boost::asio;
namespace log = platform::log;
using asio::ip::udp;
using boost::system::error_code;

namespace {

using SharedSocket = std::shared_ptr<udp::socket>;
using ExitResult = std::expected<std::uint32_t, std::string>;

// Only the transport sender's own thread reads the transports, so no loop of the attempt watches them.
std::expected<SharedSocket, error_code> shared_transport() {
  auto socket = std::make_shared<udp::socket>(platform::unwatched_executor());
  if (auto ec = bind_transport(*socket)) return std::unexpected(ec);
  return socket;
}

// The destination ffmpeg binds this address itself, so the port is only looked up and freed again.
std::expected<udp::endpoint, error_code> reserve_loopback_port(asio::any_io_executor executor) {
  udp::socket socket(executor);
  if (auto ec = bind_loopback(socket)) return std::unexpected(ec);
  error_code ec;
  auto address = socket.local_endpoint(ec);
  if (ec) return std::unexpected(ec);
  return address;
}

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

// ffmpeg echoes a URL that holds a line feed over several lines, which the whole URL never matches, so
// each of its lines is replaced as well (cut the way the line reader cuts ffmpeg's output).
void replace_url(std::string& text, std::string_view url, std::string_view replacement) {
  platform::replace_all(text, url, replacement);
  if (url.find('\n') == std::string_view::npos) return;
  while (!url.empty()) {
    const auto lf = url.find('\n');
    auto line = url.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    platform::replace_all(text, line, replacement);
    url.remove_prefix(lf == std::string_view::npos ? url.size() : lf + 1);
  }
}

}  // namespace

std::string redact(std::string_view text, const ViewerHoldSettings& settings) {
  std::string redacted(text);
  replace_url(redacted, settings.destination_url, kDestinationRedacted);
  replace_url(redacted, settings.input_url, kRelayInputRedacted);
  return redacted;
}

std::vector<std::string> hold_publisher_args(const ViewerHoldSettings& settings,
                                             const udp::endpoint& publisher_transport) {
  // No "-re" on the input: the feeders already send in real time, and pacing their stream again by its
  // timestamps turned every forward step of a source switch into delay that never came back.
  std::vector<std::string> args{
      "-nostdin",
      "-hide_banner",
      "-loglevel",
      "info",
      "-fflags",
      "+genpts+discardcorrupt",
      "-analyzeduration",
      "1000000",
      "-probesize",
      "1000000",
      "-i",
      fmt::format("udp://{}?fifo_size=1000000&overrun_nonfatal=1", socket_addr_text(publisher_transport)),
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
    std::shared_ptr<AppState> state) {
  std::optional<std::string> last_error;
  platform::LineReader reader(*stderr_pipe);
  while (auto line = co_await reader.next_line()) {
    auto redacted = redact(*line, settings);
    if (contains(*line, "Output #0")) {
      std::lock_guard lock(state->hold_status.mutex);
      auto& status = state->hold_status.status;
      status.publisher_running = true;
      status.last_error.reset();
      status.phase = source_phase(status);
      log::info(kDestinationHoldTarget, "Viewer hold publisher connected to destination");
    }
    if (is_error_line(*line)) last_error = redacted;
    log::debug(kDestinationHoldTarget, "viewer hold ffmpeg: {}", redacted);
  }
  co_await platform::drain_pipe(*stderr_pipe);
  co_return last_error;
}

asio::awaitable<std::string> publish_once(ViewerHoldSettings settings, std::shared_ptr<AppState> state) {
  auto executor = co_await asio::this_coro::executor;
  log::info(kDestinationHoldTarget,
            "Viewer hold publisher starting protocol={} input=relay-hls resolution={}x{}@{}",
            destination_protocol_text(settings.destination_url), settings.width, settings.height,
            unsigned{settings.fps});

  auto fallback_transport = shared_transport();
  if (!fallback_transport)
    co_return fmt::format("failed to bind fallback transport: {}", fallback_transport.error().message());
  auto live_transport = shared_transport();
  if (!live_transport)
    co_return fmt::format("failed to bind live transport: {}", live_transport.error().message());
  const auto publisher_transport = reserve_loopback_port(executor);
  if (!publisher_transport)
    co_return fmt::format("failed to reserve publisher transport: {}", publisher_transport.error().message());
  error_code ec;
  const auto fallback_address = (*fallback_transport)->local_endpoint(ec);
  if (ec) co_return fmt::format("failed to read fallback transport address: {}", ec.message());
  const auto live_address = (*live_transport)->local_endpoint(ec);
  if (ec) co_return fmt::format("failed to read live transport address: {}", ec.message());

  HoldTaskList tasks;
  AbortOnExit abort_on_exit{tasks};
  tasks.push_back(
      spawn_hold_task(executor, run_feeder(FeederKind::Fallback, settings, fallback_address, nullptr)));
  tasks.push_back(spawn_hold_task(executor, run_live_feeder_controller(settings, state, live_address)));
  tasks.push_back(spawn_hold_task(
      executor, run_transport_sender(*fallback_transport, *live_transport, state, *publisher_transport)));

  // Standard input stays the relay's: "-nostdin" keeps ffmpeg off it.
  auto spawned = platform::ChildProcess::spawn(
      executor, settings.ffmpeg_path.string(), hold_publisher_args(settings, *publisher_transport),
      {.out = platform::Stdio::Discard, .err = platform::Stdio::Pipe});
  if (!spawned) {
    abort_tasks(tasks);
    co_return fmt::format("failed to start destination ffmpeg: {}", spawned.error());
  }
  auto child = std::move(*spawned);
  auto stderr_pipe = std::move(child->stderr_pipe());
  if (!stderr_pipe) {
    abort_tasks(tasks);
    child.reset();
    co_return std::string("destination ffmpeg stderr was unavailable");
  }

  // The reader runs beside the wait and is awaited after the exit, never aborted.
  auto [order, wait_failure, exit, reader_failure, last_line] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, child->wait(), asio::deferred),
          asio::co_spawn(executor, read_publisher_stderr(std::move(stderr_pipe), settings, state),
                         asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // Only a stop of the whole publisher cancels the attempt; its children go with its frame.
  if (co_await platform::is_cancelled()) co_return std::string("viewer hold publisher stopped");
  if (wait_failure) exit = std::unexpected(exception_text(wait_failure));
  if (reader_failure) {
    log::error(kDestinationHoldTarget, "Viewer hold log task failed: {}", exception_text(reader_failure));
    last_line.reset();
  }

  abort_tasks(tasks);
  child.reset();
  // The sender reads the transports on a thread of its own, so they are not closed from here: they close
  // when the aborted sender has joined that thread and lets go of them.
  fallback_transport->reset();
  live_transport->reset();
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
    log::warn(kDestinationHoldTarget, "Viewer hold publisher stopped; retrying in {} ms: {}", delay_ms,
              redacted);
    co_await platform::sleep_for(settings.restart_delay);
  }
}

}  // namespace velmora::relay
