#include <fmt/format.h>

#include <boost/asio.hpp>

#include <sched.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>

#include "platform/env.hpp"
#include "platform/http.hpp"
#include "platform/io_pool.hpp"
#include "platform/log.hpp"
#include "platform/os.hpp"
#include "platform/srt.hpp"
#include "platform/udp.hpp"
#include "relay/api/router.hpp"
#include "relay/api/session_refresh.hpp"
#include "relay/api/settings.hpp"
#include "relay/core/media_paths.hpp"
#include "relay/core/state.hpp"
#include "relay/hold/publisher.hpp"
#include "relay/hold/settings.hpp"
#include "relay/ingest/rtmp_proxy.hpp"
#include "relay/ingest/srt_ingest.hpp"
#include "relay/ingest/srtla_ingest.hpp"

namespace asio = boost::asio;
namespace vlog = velmora::platform::log;
using namespace velmora::relay;

namespace {

constexpr std::string_view kVersion = "0.1.1";

// Threads of the shared pool, and HTTP loops: one per CPU the process may run on (a relay pinned to 2 cores
// with taskset or a CPU set would otherwise run a thread per core of the machine on them), at least 2.
unsigned thread_count() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const unsigned cpus = sched_getaffinity(0, sizeof(allowed), &allowed) == 0
                            ? static_cast<unsigned>(CPU_COUNT(&allowed))
                            : std::thread::hardware_concurrency();
  return std::max(2u, cpus);
}

// Every execution context of the process besides libsrt's own threads. Made here, before any task, and never
// destroyed: the process leaves through finish().
//  - the shared pool (`main`'s io_context, thread_count() threads): ingest tasks, the hold, the health
//  monitor;
//  - `http_loops`: one single-threaded loop per CPU for HTTP connections, apart from the ingest tasks;
//  - `file_reads`: the HLS file-read pool, so disk reads never hold a thread that serves the network;
//  - `srt`: the libsrt adapter's thread;
//  - `srtla_loop`: the SRTLA receiver's one-thread loop, its datagrams handled on it alone;
//  - the viewer hold's forwarding thread, one per publisher attempt (relay/hold/transport_sender.cpp).
struct Runtime {
  velmora::platform::IoPool http_loops{thread_count()};
  // Two threads bound the disk work; requests beyond that wait their turn.
  asio::thread_pool file_reads{2};
  velmora::platform::srt::Adapter srt;
  velmora::platform::IoPool srtla_loop{1};
};

// Starts the long-running tasks, each detached with its own reference to the state.
void start_tasks(asio::any_io_executor executor, const std::shared_ptr<AppState>& state, Runtime& runtime) {
  asio::co_spawn(executor, run_rtmp_proxy(state), asio::detached);
  asio::co_spawn(executor, run_srt_ingest(state, runtime.srt), asio::detached);
  asio::co_spawn(executor, run_srtla_ingest(runtime.srtla_loop.executors().front()), asio::detached);
  // Started after every ingest task.
  asio::co_spawn(executor, run_health_monitor(state), asio::detached);
}

// Reads the viewer-hold settings and records the outcome in the hold status; the settings when the
// publisher is to run.
std::optional<ViewerHoldSettings> record_viewer_hold(AppState& state, std::uint16_t port) {
  auto outcome = load_viewer_hold_settings(port);
  if (auto* rejected = std::get_if<ViewerHoldRejected>(&outcome)) {
    vlog::error("velmora_relay::api", "Viewer hold configuration rejected: {}", rejected->message);
    std::lock_guard lock(state.hold_status.mutex);
    record_hold_rejected(state.hold_status.status, std::move(rejected->message));
    return std::nullopt;
  }
  auto* settings = std::get_if<ViewerHoldSettings>(&outcome);
  if (!settings) {
    vlog::info("velmora_relay::api", "Viewer hold publisher disabled");
    return std::nullopt;
  }
  std::lock_guard lock(state.hold_status.mutex);
  record_hold_accepted(state.hold_status.status, destination_protocol_text(settings->destination_url));
  return std::move(*settings);
}

asio::awaitable<int> run_api(Runtime& runtime) {
  auto executor = co_await asio::this_coro::executor;
  const auto ip = load_bind_ip();
  // Bound before anything reads the port: with PORT=0 only the bound listener knows it, and the listening
  // line and the viewer hold's default input must carry the port that serves.
  const asio::ip::tcp::endpoint requested(ip, velmora::platform::env_port("PORT").value_or(3000));
  velmora::platform::http::ServerOptions options;
  options.connection_executors = runtime.http_loops.executors();
  auto server = velmora::platform::http::Server::bind(executor, requested, options);
  // A failed bind still names the address asked for, as the listening line always came before the error.
  const auto endpoint = server ? (*server)->local_endpoint() : requested;
  vlog::info("velmora_relay::api", "Velmora Relay listening on http://{}",
             velmora::platform::socket_address_text(endpoint));
  if (!server) {
    fmt::print(stderr, "error binding to {}: {}\n", velmora::platform::socket_address_text(requested),
               server.error().message());
    co_return 101;
  }

  auto auth = load_auth_settings(ip);
  const auto whep_max_sessions = load_whep_max_sessions();
  auto state = new_app_state(std::move(auth));
  // The publisher starts before every other long-running task.
  if (auto settings = record_viewer_hold(*state, endpoint.port()))
    asio::co_spawn(asio::make_strand(executor), run_hold_publisher(std::move(*settings), state),
                   asio::detached);
  start_tasks(executor, state, runtime);
  auto router = std::make_shared<const velmora::platform::http::Router>(
      build_router(std::move(state), runtime.file_reads.get_executor(), whep_max_sessions));

  auto error = co_await (*server)->serve(std::move(router));
  if (error) vlog::error("velmora_relay::api", "relay server failed: {}", error.message());
  co_return 0;
}

// Ends the process from whichever thread finishes the server, without stopping the other contexts or
// running destructors under their feet. No order of tearing them down is safe while they run: the pool's
// tasks own sockets of the other loops (the SRTLA ingest holds the SRTLA loop's socket), and every thread,
// libsrt's included (never stopped), may log, which arms its report timer on the pool. Children die with
// the process through their parent-death signal.
[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // A write to an exited ffmpeg's stdin must fail with EPIPE, not end the relay.
  std::signal(SIGPIPE, SIG_IGN);
  velmora::platform::keep_large_buffers_in_heap();

  std::unique_ptr<asio::io_context> context;
  try {
    context = std::make_unique<asio::io_context>();
  } catch (const std::exception& e) {
    fmt::print(stderr, "Failed building the Runtime: {}\n", e.what());
    return 101;
  }
  if (!vlog::install(context->get_executor())) {
    fmt::print(stderr, "Unable to install global subscriber\n");
    return 101;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    fmt::print("Corvane {}\n", kVersion);
    return 0;
  }
  if (argc != 1) {
    fmt::print(stderr, "usage: velmora-relay [--version]\n");
    return 2;
  }
  vlog::info("velmora_relay", "Corvane v{} starting...", kVersion);
  // Before any socket, pipe or child: idle connections must not starve the SRTLA groups of descriptors.
  if (auto limit = velmora::platform::raise_descriptor_limit()) {
    vlog::info("velmora_relay", "Relay: open descriptor limit {}", *limit);
  } else {
    vlog::warn("velmora_relay", "Relay: open descriptor limit not raised: {}", limit.error().message());
  }

  auto runtime = std::make_unique<Runtime>();
  int status = 0;
  asio::co_spawn(*context, run_api(*runtime), [&](std::exception_ptr error, int result) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        vlog::error("velmora_relay::api", "relay server failed: {}", e.what());
      }
    }
    status = error ? 0 : result;
    finish(status);
  });

  auto guard = asio::make_work_guard(*context);
  const unsigned threads = thread_count();
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { context->run(); });
  context->run();
  finish(status);
}
