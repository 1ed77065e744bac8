/*
 * Runs the RTMP ingest bridge: an endless loop starts one ffmpeg run after another, and each run
 * registers a session, spawns ffmpeg in RTMP listen mode and waits for it to exit. That ffmpeg
 * copies the published streams to a loopback UDP MPEG-TS feed and to the "stream" HLS files. A
 * reader coroutine spawned beside each run consumes ffmpeg's standard error: it logs redacted
 * lines, marks the session Active and ingest live on input markers, and kills ffmpeg when a
 * publisher uses a wrong stream key. The run waits (bounded) for that reader before finishing the
 * session, so the end state is written last. The shared AppState session map and hold status are
 * only touched under their own mutexes.
 */
#include "relay/ingest/rtmp_proxy.hpp"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "platform/env.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/wake.hpp"
#include "relay/core/events.hpp"
#include "relay/core/media_paths.hpp"
#include "relay/core/settings.hpp"
#include "relay/ingest/hls_ffmpeg.hpp"

namespace velmora::relay {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace log = platform::log;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLogTarget = "velmora_relay::rtmp_proxy";
// Stands in for the stream key in listen URLs and for both names in the wrong-key warning.
constexpr std::string_view kRedacted = "<redacted>";
// The trailing space matters: redaction replaces everything after the marker, so the publisher's
// name starts right at that offset.
constexpr std::string_view kWrongKeyMarker = "Unexpected stream ";
// Applied after every run, failed or not, so a run that fails at once cannot restart in a tight
// loop.
constexpr auto kRestartPause = 500ms;
// ffmpeg's exit closes its standard error, so the reader ends right after; this only bounds a wait that
// should never be long.
constexpr auto kReaderDrainLimit = 5s;

// Stale "stream" files are cleared by the first run of the process only, even when that clearing fails.
std::atomic<bool> stale_output_claimed{false};

// The Generic spelling is used for the segment pattern, the playlist and the folder handed to the
// stderr reader, so the write-failure check compares the folder with the paths in the form ffmpeg
// was given.
std::string ffmpeg_path_text(const fs::path& path) {
  return platform::ffmpeg_path_text(path, platform::PathSpelling::Generic);
}

// Takes the session lock and the hold-status lock one after the other, never both at once. A
// session no longer in the map is skipped, but ingest is still marked live.
void mark_session_active(AppState& state, const Uuid& id) {
  {
    std::lock_guard lock(state.sessions.mutex);
    if (auto it = state.sessions.map.find(id); it != state.sessions.map.end()) {
      it->second.state = SessionState::Active;
      it->second.active_links = 1;
    }
  }
  std::lock_guard lock(state.hold_status.mutex);
  mark_ingest_live(state.hold_status.status);
}

// Exit code 0 gives Stopped plus live_seconds from created_at to now; any other code gives Failed
// and leaves live_seconds as it was. Links drop to 0 either way, and ingest is marked ended even
// when the session is gone from the map.
void finish_session(AppState& state, const Uuid& id, std::uint32_t exit_code) {
  {
    std::lock_guard lock(state.sessions.mutex);
    if (auto it = state.sessions.map.find(id); it != state.sessions.map.end()) {
      auto& session = it->second;
      session.active_links = 0;
      if (exit_code == 0) {
        session.state = SessionState::Stopped;
        session.live_seconds = whole_seconds_between(session.created_at, platform::utc_now());
      } else {
        session.state = SessionState::Failed;
      }
    }
  }
  std::lock_guard lock(state.hold_status.mutex);
  mark_ingest_ended(state.hold_status.status);
}

// Lets the reader apply the lines ffmpeg wrote before it exited, so a late marker cannot mark a finished
// run live again.
asio::awaitable<void> await_reader(platform::Wake& done) {
  using namespace asio::experimental::awaitable_operators;
  // The awaitable || returns as soon as either the reader's Wake or the 5 s timer completes;
  // as_tuple keeps an error or cancellation of either wait from throwing.
  asio::steady_timer limit(co_await asio::this_coro::executor, kReaderDrainLimit);
  co_await (done.async_wait(asio::as_tuple(asio::use_awaitable)) ||
            limit.async_wait(asio::as_tuple(asio::use_awaitable)));
}

}  // namespace

// A variable that env_text does not return leaves the struct's default, "live" for the app or
// kDefaultRtmpStreamKey for the key; the settings are rebuilt on every run.
RtmpBridgeSettings load_rtmp_bridge_settings() {
  RtmpBridgeSettings settings;
  settings.port = rtmp_ingest_port();
  if (auto app = platform::env_text("RTMP_APP")) settings.app = std::move(*app);
  if (auto key = platform::env_text("RTMP_STREAM_KEY")) settings.stream_key = std::move(*key);
  settings.obs_port = obs_media_port();
  return settings;
}

std::string rtmp_listen_url(const RtmpBridgeSettings& s) {
  return fmt::format("rtmp://0.0.0.0:{}/{}/{}", s.port, s.app, s.stream_key);
}

std::string rtmp_publish_url(const RtmpBridgeSettings& s) {
  return fmt::format("rtmp://localhost:{}/{}", s.port, s.app);
}

std::string obs_media_url(const RtmpBridgeSettings& s) {
  return fmt::format("udp://@127.0.0.1:{}", s.obs_port);
}

std::string obs_udp_output_url(const RtmpBridgeSettings& s) {
  return fmt::format("udp://127.0.0.1:{}?pkt_size=1316", s.obs_port);
}

std::vector<std::string> rtmp_ffmpeg_args(const RtmpBridgeSettings& settings, const std::string& segment_path,
                                          const std::string& playlist_path) {
  // ffmpeg applies each -map/-c/-f group to the output URL after it, so the same optional video
  // and audio ("?" tolerates their absence) are copied without re-encoding twice: once as mpegts
  // to UDP and once as HLS. HLS uses 1 s segments and keeps 8 in the playlist, deleting older
  // ones. omit_endlist keeps the playlist open-ended, and epoch start numbers keep a new run from
  // reusing the previous run's segment numbers.
  return {"-hide_banner",
          "-loglevel",
          "info",
          "-fflags",
          "+genpts+igndts",
          "-analyzeduration",
          "750000",
          "-probesize",
          "750000",
          "-rw_timeout",
          "5000000",
          "-listen",
          "1",
          "-i",
          rtmp_listen_url(settings),
          "-map",
          "0:v?",
          "-map",
          "0:a?",
          "-c",
          "copy",
          "-f",
          "mpegts",
          obs_udp_output_url(settings),
          "-map",
          "0:v?",
          "-map",
          "0:a?",
          "-c",
          "copy",
          "-f",
          "hls",
          "-hls_time",
          "1",
          "-hls_list_size",
          "8",
          "-hls_delete_threshold",
          "8",
          "-hls_start_number_source",
          "epoch",
          "-hls_flags",
          "delete_segments+omit_endlist",
          "-hls_segment_filename",
          segment_path,
          playlist_path};
}

// Example: "... Unexpected stream foo, expecting velmora" becomes "... Unexpected stream
// <redacted>, expecting <redacted>"; any text after the expected key is dropped too. Every
// occurrence of the listen URL then gets the redacted key. With an empty key there is nothing to
// hide, so URLs stay as they are.
std::string redact_rtmp_ffmpeg_line(std::string_view line, const RtmpBridgeSettings& settings) {
  std::string text(line);
  if (is_wrong_stream_key_line(text)) {
    // Both the name the publisher tried and the expected key follow the marker.
    const auto at = text.find(kWrongKeyMarker) + kWrongKeyMarker.size();
    text.replace(at, std::string::npos, fmt::format("{0}, expecting {0}", kRedacted));
  }
  if (settings.stream_key.empty()) return text;
  auto redacted_url = settings;
  redacted_url.stream_key = kRedacted;
  platform::replace_all(text, rtmp_listen_url(settings), rtmp_listen_url(redacted_url));
  return text;
}

bool is_wrong_stream_key_line(std::string_view line) {
  const auto at = line.find(kWrongKeyMarker);
  // ", expecting " is only searched from the marker onward, so a line that merely contains
  // "Unexpected stream " does not count.
  return at != std::string_view::npos && line.find(", expecting ", at) != std::string_view::npos;
}

asio::awaitable<void> read_rtmp_ffmpeg_stderr(std::unique_ptr<asio::readable_pipe> stderr_pipe,
                                              std::shared_ptr<AppState> state, Uuid session_id,
                                              RtmpBridgeSettings settings, std::string hls_folder,
                                              std::function<void()> reject_publisher) {
  // Lives in the coroutine frame; the lambda captures it by reference, which holds because
  // read_hls_ffmpeg_lines is awaited inside this frame. Once set, reject_publisher is never called
  // again in this run and input markers are ignored.
  bool rejected = false;
  co_await read_hls_ffmpeg_lines(
      *stderr_pipe, hls_folder, [&](const std::string& line, const std::optional<std::string>& failure) {
        // Every line is logged at info level, including one that also carries a write failure.
        log::info(kLogTarget, "ffmpeg: {}", redact_rtmp_ffmpeg_line(line, settings));
        if (failure) {
          log::error(kLogTarget, "RTMP ingest bridge session {} cannot write its HLS output to {}: {}",
                     platform::uuid_text(session_id), hls_folder,
                     redact_rtmp_ffmpeg_line(*failure, settings));
        }
        if (!rejected && is_wrong_stream_key_line(line)) {
          rejected = true;
          log::warn(kLogTarget, "RTMP ingest bridge refused a publisher with a wrong stream key");
          if (reject_publisher) reject_publisher();
        }
        // A refused publisher's stream must never count as live ingest.
        if (!rejected && is_input_marker(line)) mark_session_active(*state, session_id);
      });
}

// Steps: find ffmpeg, load settings, create the folder, clear stale output on the process's first
// run, register the session and publish SessionCreated, spawn ffmpeg, start the reader, wait for
// exit, drain the reader, finish the session. Errors before the insert return without any session.
asio::awaitable<std::expected<void, std::string>> run_bridge_once(std::shared_ptr<AppState> state) {
  const auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) co_return std::unexpected(ffmpeg_not_found_text());
  const auto settings = load_rtmp_bridge_settings();

  const auto folder = hls_output_dir();
  if (auto ec = create_hls_folder(folder))
    co_return std::unexpected(
        fmt::format("failed to create HLS output directory {}: {}", folder.string(), ec.message()));
  const auto playlist = folder / "stream.m3u8";
  // exchange sets the flag before clearing, so when clearing fails only this run ends with an
  // error; later runs skip the clearing.
  if (!stale_output_claimed.exchange(true)) {
    if (auto error = clear_hls_output(folder, "stream"))
      co_return std::unexpected(
          fmt::format("failed to remove stale HLS output in {}: {}", folder.string(), error.message()));
  }

  const auto target_url = public_live_url("stream.m3u8");
  auto session = new_relay_session(target_url, settings.port);
  const auto session_id = session.session_id;
  {
    std::lock_guard lock(state->sessions.mutex);
    // The session is inserted under the sessions mutex; the event is published after the lock is
    // released.
    insert_session(state->sessions, std::move(session));
  }
  publish_event(*state, SessionCreated{session_id, target_url, settings.port, platform::utc_now()});
  log::info(kLogTarget,
            "RTMP ingest bridge listening at {}/{} and writing OBS media feed {} plus fallback {}",
            rtmp_publish_url(settings), kRedacted, obs_media_url(settings), playlist.string());

  const auto args =
      rtmp_ffmpeg_args(settings, ffmpeg_path_text(folder / "stream-%d.ts"), ffmpeg_path_text(playlist));
  auto executor = co_await asio::this_coro::executor;
  // Windows hands ffmpeg the relay's console as standard input. A POSIX terminal handed on the same way
  // would feed ffmpeg the operator's keystrokes, and job control stops ffmpeg (SIGTTOU) while the relay
  // runs in the background, so ffmpeg reads /dev/null instead.
  auto spawned = spawn_hls_ffmpeg(executor, *ffmpeg, args, platform::Stdio::Discard);
  if (!spawned)
    co_return std::unexpected(
        fmt::format("failed to start ffmpeg at {}: {}", ffmpeg->string(), spawned.error()));
  // Shared so the reject callback can hold only a weak_ptr: once the run has dropped the child, a
  // late rejection finds nothing and kills nothing.
  std::shared_ptr<platform::ChildProcess> child = std::move(*spawned);

  // Notified when the reader coroutine completes, whether or not it threw, because the completion
  // handler ignores the exception. Without a stderr pipe it is notified at once, so await_reader
  // returns immediately.
  auto reader_done = std::make_shared<platform::Wake>(executor);
  if (auto& pipe = child->stderr_pipe()) {
    // Killing ffmpeg ends child->wait(), so the run finishes and run_rtmp_proxy starts a fresh
    // listener after the pause.
    auto reject = [weak = std::weak_ptr(child)] {
      if (auto running = weak.lock()) running->kill();
    };
    asio::co_spawn(executor,
                   read_rtmp_ffmpeg_stderr(std::move(pipe), state, session_id, settings,
                                           ffmpeg_path_text(folder), reject),
                   [reader_done](std::exception_ptr) { reader_done->notify(); });
  } else {
    reader_done->notify();
  }

  const auto exit = co_await child->wait();
  // A failed wait returns its error before finish_session, so the session keeps the state it had.
  if (!exit) co_return std::unexpected(fmt::format("ffmpeg wait failed: {}", exit.error()));
  // Draining first means that an Active mark from a late input marker is overwritten by
  // finish_session instead of coming after it.
  co_await await_reader(*reader_done);
  finish_session(*state, session_id, *exit);
  if (*exit != 0) log::warn(kLogTarget, "ffmpeg exited with status {}", platform::exit_status_text(*exit));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> run_rtmp_proxy(std::shared_ptr<AppState> state) {
  // One timer is reused for every pause; as_tuple means a timer error only shortens that pause.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    std::expected<void, std::string> result;
    try {
      // Exceptions from a run become an error result, so they are logged and followed by a restart
      // like any other failure.
      result = co_await run_bridge_once(state);
    } catch (const std::exception& e) {  // a run that throws must not end the bridge
      result = std::unexpected(std::string(e.what()));
    }
    if (!result) log::error(kLogTarget, "RTMP ingest bridge failed: {}", result.error());
    pause.expires_after(kRestartPause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    log::info(kLogTarget, "Restarting RTMP ingest bridge");
  }
}

}  // namespace velmora::relay
