/*
 * Runs the SRT ingest listener and one task per accepted connection. SrtSessionSlots caps sessions
 * in total and per requester share: the handshake admission only checks for a free place, and the
 * accept loop takes one, held by the session frame through its Slot. Each session registers or
 * adopts a session entry, starts ffmpeg reading MPEG-TS from its standard input and writing an HLS
 * playlist named after the session id, and forwards the connection's data into that pipe. When the
 * connection ends it closes the pipe, gives ffmpeg up to 5 s to flush, records the outcome and
 * publishes Stopped or Failed. An SrtSessionEnd shared with the stderr reader keeps an input
 * marker read after the end from marking the session Active again.
 */
#include "relay/ingest/srt_ingest.hpp"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <variant>

#include "platform/env.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "relay/core/events.hpp"
#include "relay/core/media_paths.hpp"
#include "relay/core/settings.hpp"
#include "relay/ingest/hls_ffmpeg.hpp"
#include "srtla/group_requesters.hpp"

namespace velmora::relay {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace vlog = platform::log;
using platform::lossy_utf8;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLogTarget = "velmora_relay::srt_ingest";

// Pause between bind attempts while the port cannot be bound.
constexpr auto kBindRetry = 5s;
// How long ffmpeg may take to finish its HLS output after its input closes before it is killed.
constexpr auto kFlushTimeout = 5s;
// Reason published with SessionFailed when forwarding reported a write error.
constexpr std::string_view kWriteFailedReason = "SRT connection lost or ffmpeg write error";
// Reason published when ffmpeg cannot be started or given its input after the session was
// registered.
constexpr std::string_view kSetupFailedReason = "SRT session setup failed";

// AsWritten spelling is used both for ffmpeg's arguments and for the folder handed to the stderr
// reader, so both sides spell paths the same way.
std::string path_text(const fs::path& path) {
  return platform::ffmpeg_path_text(path, platform::PathSpelling::AsWritten);
}

// Starts the session's ffmpeg; the first failing check gives the reason.
std::expected<std::unique_ptr<platform::ChildProcess>, std::string> start_ffmpeg(
    asio::any_io_executor executor, const fs::path& playlist_path) {
  // Checks run in order: ffmpeg found, playlist path neither empty nor a bare root, playlist has a
  // file name; only then is ffmpeg spawned with a piped standard input.
  auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) return std::unexpected(ffmpeg_not_found_text());
  if (playlist_path.empty() || playlist_path == playlist_path.root_path())
    return std::unexpected("playlist path has no parent directory");
  if (!playlist_path.has_filename()) return std::unexpected("playlist path has no filename");
  // Example: ".../srt-<id>.m3u8" gives segments ".../srt-<id>-%04d.ts" in the same folder.
  const auto segment_path =
      playlist_path.parent_path() / srt_segment_pattern(path_text(playlist_path.filename()));
  auto child = spawn_hls_ffmpeg(executor, *ffmpeg, srt_ffmpeg_args(segment_path, playlist_path),
                                platform::Stdio::Pipe);
  if (!child)
    return std::unexpected(
        fmt::format("failed to start ffmpeg at {}: {}", path_text(*ffmpeg), child.error()));
  return child;
}

// Kills the child and reaps it, ignoring both outcomes.
asio::awaitable<void> kill_and_wait(platform::ChildProcess& child) {
  // The wait reaps the killed child; its result, like the kill's, is not looked at.
  child.kill();
  (void)co_await child.wait();
}

// Gives ffmpeg its time to finish the HLS output once its input has ended.
asio::awaitable<void> await_ffmpeg_exit(platform::ChildProcess& child, const std::string& stream_name) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor, kFlushTimeout);
  // The variant's index tells the winner: index 0 is ffmpeg's exit, index 1 the timer, after which
  // ffmpeg is killed and reaped. An exit with status 0 is not logged.
  auto outcome = co_await (child.wait() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) {
    vlog::warn(kLogTarget, "SRT ingest {}: ffmpeg did not flush within timeout; killing", stream_name);
    co_await kill_and_wait(child);
    co_return;
  }
  const auto& exit = std::get<0>(outcome);
  if (!exit) {
    vlog::warn(kLogTarget, "SRT ingest {}: ffmpeg wait error: {}", stream_name, exit.error());
  } else if (*exit != 0) {
    vlog::warn(kLogTarget, "SRT ingest {}: ffmpeg exited with status {}", stream_name,
               platform::exit_status_text(*exit));
  }
}

// Every message goes to ffmpeg as it comes, written by the adapter thread itself whenever the pipe has room;
// a stalled ffmpeg holds back only its own connection.
asio::awaitable<platform::srt::ForwardOutcome> copy_to_ffmpeg(platform::srt::Connection& connection,
                                                              asio::writable_pipe& input,
                                                              const std::string& stream_name) {
  // forward_to returns the byte count and any pipe write error. A write error is logged in
  // preference to a receive error; with neither, the sender simply ended and nothing is logged.
  const auto outcome = co_await connection.forward_to(input);
  if (outcome.write_error) {
    vlog::warn(kLogTarget, "SRT ingest {}: ffmpeg write error: {}", stream_name,
               outcome.write_error.message());
  } else if (auto error = connection.error()) {
    vlog::warn(kLogTarget, "SRT ingest {}: receive error: {}", stream_name, *error);
  }
  co_return outcome;
}

// Runs under the sessions mutex. end.ended is set first, even when the session is gone from the
// map, so any later mark_started returns early. Both byte counters get the forwarded count, and
// only a write error gives Failed; a receive error still ends as Stopped.
void record_end(AppState& state, const Uuid& session_id, const platform::srt::ForwardOutcome& outcome,
                SrtSessionEnd& end) {
  std::lock_guard lock(state.sessions.mutex);
  end.ended = true;
  auto it = state.sessions.map.find(session_id);
  if (it == state.sessions.map.end()) return;
  auto& session = it->second;
  session.bytes_received = outcome.bytes;
  session.bytes_forwarded = outcome.bytes;
  session.state = outcome.write_error ? SessionState::Failed : SessionState::Stopped;
  session.active_links = 0;
  session.live_seconds = whole_seconds_between(session.created_at, platform::utc_now());
}

// Does nothing once the end is recorded. A peer found in an srtla group gets that group attached;
// any other peer counts as one link. SessionStarted is published while the sessions lock is still
// held, even if the session is not in the map.
void mark_started(AppState& state, const Uuid& session_id, const SocketAddr& peer, const SrtSessionEnd* end) {
  std::lock_guard lock(state.sessions.mutex);
  if (end && end->ended) return;
  if (auto it = state.sessions.map.find(session_id); it != state.sessions.map.end()) {
    auto& session = it->second;
    session.state = SessionState::Active;
    session.source_addr = peer;
    if (auto group = srtla::find_srtla_group(peer)) {
      attach_srtla_group(session, std::move(*group), srtla::receiver_name);
    } else {
      session.active_links = 1;
    }
  }
  publish_event(state, SessionStarted{session_id, platform::utc_now()});
}

// A caller can repeat its handshake at line rate, so these lines pass the log's bound.
void log_refused(const SocketAddr& peer, const std::optional<std::string>& stream_id,
                 SrtSessionSlots::Refusal refusal, const SrtSessionSlots& slots) {
  // Shared first part of both refusal lines; the stream id appears in its debug form.
  const auto caller = fmt::format("SRT ingest: refused connection from {} (stream_id={})",
                                  socket_addr_text(peer), stream_id_debug_text(stream_id));
  if (refusal == SrtSessionSlots::Refusal::Full) {
    vlog::write_bounded(vlog::Level::Warn, kLogTarget, "on refused SRT callers (VELMORA_MAX_SRT_SESSIONS)",
                        fmt::format("{}: all {} SRT session places are taken (VELMORA_MAX_SRT_SESSIONS)",
                                    caller, slots.limit()));
  } else {
    vlog::write_bounded(vlog::Level::Warn, kLogTarget,
                        "on refused SRT callers (VELMORA_MAX_SRT_SESSIONS_PER_ADDRESS)",
                        fmt::format("{}: its address already holds {} SRT sessions "
                                    "(VELMORA_MAX_SRT_SESSIONS_PER_ADDRESS)",
                                    caller, slots.per_address_limit()));
  }
}

// Callers are refused in the handshake while no place is free for them, so no session or ffmpeg is started
// for them; the place itself is taken at the accept.
platform::srt::Admission srt_admission(std::shared_ptr<SrtSessionSlots> slots) {
  // Returning true admits the caller. The check takes no place, so the count only changes at the
  // accept; the stream id is made lossy UTF-8 only for the log line.
  return [slots = std::move(slots)](const SocketAddr& peer, const std::optional<std::string>& stream_id) {
    const auto refusal = slots->refusal(peer);
    if (!refusal) return true;
    std::optional<std::string> text;
    if (stream_id) text = lossy_utf8(*stream_id);
    log_refused(peer, text, *refusal, *slots);
    return false;
  };
}

// The session task's place is released when its frame goes, whether the task ended or was dropped.
asio::awaitable<void> run_srt_session(SrtSessionSlots::Slot slot, std::shared_ptr<AppState> state,
                                      platform::srt::Connection connection, SocketAddr peer,
                                      std::optional<std::string> stream_id, std::uint16_t srt_port) {
  (void)slot;
  // The session runs to its end inside this frame, so the place stays taken through the flush wait
  // and the final events.
  co_await handle_srt_session(std::move(state), std::move(connection), peer, std::move(stream_id), srt_port);
}

// Accepts one request after another until the listener ends.
asio::awaitable<void> serve_listener(const std::shared_ptr<AppState>& state,
                                     platform::srt::Listener& listener, std::uint16_t srt_port,
                                     const std::shared_ptr<SrtSessionSlots>& slots) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // An empty result ends the listener; run_srt_ingest then binds a new one.
    auto request = co_await listener.accept();
    if (!request) co_return;
    std::optional<std::string> stream_id;
    if (request->stream_id()) stream_id = lossy_utf8(*request->stream_id());
    const SocketAddr peer = request->peer();
    // Callers admitted together in the handshake may still find every place taken: closed at once.
    auto slot = slots->take(peer);
    // The request is dropped without being accepted; the refusal is logged the same way as in the
    // handshake.
    if (!slot) {
      log_refused(peer, stream_id, slot.error(), *slots);
      continue;
    }
    vlog::info(kLogTarget, "SRT ingest: connection request from {} (stream_id={})", socket_addr_text(peer),
               stream_id_debug_text(stream_id));
    // Only reached with a place taken; on failure the loop continues and the slot is dropped with
    // this pass.
    auto connection = std::move(*request).accept();
    if (!connection) {
      vlog::warn(kLogTarget, "SRT ingest: failed to accept connection from {}: {}", socket_addr_text(peer),
                 connection.error());
      continue;
    }
    // Posted: co_spawn would run the session's setup (folder, old files, ffmpeg start) right here,
    // and every request behind this one would wait for it.
    asio::post(executor, [state, slot = std::move(*slot), connection = std::move(*connection), peer,
                          stream_id = std::move(stream_id), srt_port, executor]() mutable {
      asio::co_spawn(executor,
                     run_srt_session(std::move(slot), state, std::move(connection), peer,
                                     std::move(stream_id), srt_port),
                     asio::detached);
    });
  }
}

}  // namespace

std::string stream_id_debug_text(const std::optional<std::string>& stream_id) {
  // Example: no id gives "None", and "cam1" gives Some("cam1") with any control characters
  // escaped.
  if (!stream_id) return "None";
  std::string out = "Some(\"";
  platform::escape_control_into(out, *stream_id, true);
  out += "\")";
  return out;
}

std::string srt_stream_name(const std::optional<std::string>& stream_id) {
  // Callers without a stream id are logged under "default"; otherwise the id is escaped with
  // control characters made visible.
  if (!stream_id) return "default";
  std::string out;
  platform::escape_control_into(out, *stream_id, false);
  return out;
}

std::string srt_playlist_name(const Uuid& session_id) {
  // Example: "srt-<uuid text>.m3u8"; clear_hls_output in handle_srt_session uses the same
  // "srt-<uuid text>" prefix.
  return fmt::format("srt-{}.m3u8", platform::uuid_text(session_id));
}

// Every ".m3u8" occurrence, not only the last, becomes "-%04d.ts": "srt-x.m3u8" gives
// "srt-x-%04d.ts". A name without ".m3u8" comes back unchanged.
std::string srt_segment_pattern(std::string_view playlist_name) {
  std::string out;
  constexpr std::string_view kEnding = ".m3u8";
  for (std::size_t i = 0; i < playlist_name.size();) {
    if (playlist_name.substr(i).starts_with(kEnding)) {
      out += "-%04d.ts";
      i += kEnding.size();
    } else {
      out.push_back(playlist_name[i++]);
    }
  }
  return out;
}

std::vector<std::string> srt_ffmpeg_args(const fs::path& segment_path, const fs::path& playlist_path) {
  // ffmpeg reads MPEG-TS from standard input ("pipe:0") and copies it unchanged into 2 s HLS
  // segments, keeping 8 in an open-ended playlist and deleting older files.
  return {"-hide_banner",
          "-loglevel",
          "info",
          "-f",
          "mpegts",
          "-i",
          "pipe:0",
          "-c",
          "copy",
          "-f",
          "hls",
          "-hls_time",
          "2",
          "-hls_list_size",
          "8",
          "-hls_delete_threshold",
          "8",
          "-hls_flags",
          "delete_segments+omit_endlist",
          "-hls_segment_filename",
          path_text(segment_path),
          path_text(playlist_path)};
}

std::size_t load_max_srt_sessions() {
  // 64 is passed to env_count as the fallback count.
  return platform::env_count("VELMORA_MAX_SRT_SESSIONS", 64);
}

std::size_t load_max_srt_sessions_per_address() {
  // 16 is passed to env_count as the fallback count.
  return platform::env_count("VELMORA_MAX_SRT_SESSIONS_PER_ADDRESS", 16);
}

srtla::RequesterKey srt_share_key(const SocketAddr& peer) {
  // A peer whose srtla group has a requester is counted under that requester, any other under its
  // own key, so the links of one bonded sender share one per-address count.
  if (auto requester = srtla::group_requester(peer)) return *requester;
  return srtla::requester_key(peer);
}

SrtSessionSlots::SrtSessionSlots(std::size_t limit, std::size_t per_address_limit, ShareKey share_key)
    : limit_(limit), per_address_limit_(per_address_limit), share_key_(std::move(share_key)) {}

// mutex_ must be held. The total is checked first, so with both limits reached the answer is Full.
// Example with limits 64 and 16: 10 in use and the share already holding 16 gives AddressFull.
std::optional<SrtSessionSlots::Refusal> SrtSessionSlots::refusal_locked(
    const srtla::RequesterKey& share) const {
  if (in_use_ >= limit_) return Refusal::Full;
  const auto it = held_.find(share);
  if (it != held_.end() && it->second >= per_address_limit_) return Refusal::AddressFull;
  return std::nullopt;
}

// The share is looked up before the lock is taken: the lookup takes the group registry's own lock.
std::optional<SrtSessionSlots::Refusal> SrtSessionSlots::refusal(const SocketAddr& peer) const {
  const auto share = share_key_(peer);
  std::lock_guard lock(mutex_);
  return refusal_locked(share);
}

// The check and both increments happen in one lock hold, so two accepts racing for the last place
// cannot both get it.
std::expected<SrtSessionSlots::Slot, SrtSessionSlots::Refusal> SrtSessionSlots::take(const SocketAddr& peer) {
  const auto share = share_key_(peer);
  std::lock_guard lock(mutex_);
  if (auto refused = refusal_locked(share)) return std::unexpected(*refused);
  ++in_use_;
  ++held_[share];
  return Slot(shared_from_this(), share);
}

// The share's entry is erased when its count reaches zero, so held_ only holds shares that have
// places.
void SrtSessionSlots::release(const srtla::RequesterKey& share) {
  std::lock_guard lock(mutex_);
  --in_use_;
  if (auto it = held_.find(share); it != held_.end() && --it->second == 0) held_.erase(it);
}

// Fixed options for every listener bind: 200 ms receive and peer latency, a 5 s peer idle timeout,
// payload size 1316 and MSS 1500.
platform::srt::ListenerOptions srt_listener_options() {
  platform::srt::ListenerOptions options;
  options.receive_latency = 200ms;
  options.peer_latency = 200ms;
  options.peer_idle_timeout = 5s;
  options.payload_size = 1316;
  options.mss = 1500;
  return options;
}

// The caller holds the sessions mutex. A stream id that parses as the UUID of a Pending session
// adopts that session; otherwise (no id, not a UUID, unknown, or not Pending) fallback_id is used.
// An adopted entry gets the new port and URL, is set to Pending again and reports created=false;
// otherwise a new entry is inserted under the chosen id.
RegisteredSession register_session(SessionTable& table, const std::optional<std::string>& stream_id,
                                   std::uint16_t srt_port, const Uuid& fallback_id) {
  Uuid id = fallback_id;
  if (stream_id) {
    if (auto named = platform::parse_uuid(*stream_id)) {
      auto it = table.map.find(*named);
      if (it != table.map.end() && it->second.state == SessionState::Pending) id = *named;
    }
  }
  RegisteredSession result;
  result.session_id = id;
  result.playlist_name = srt_playlist_name(id);
  result.target_url = public_live_url(result.playlist_name);
  if (auto it = table.map.find(id); it != table.map.end()) {
    auto& session = it->second;
    session.ingest_port = srt_port;
    session.target_url = result.target_url;
    session.state = SessionState::Pending;
    result.created = false;
    return result;
  }
  RelaySession session = new_relay_session(result.target_url, srt_port);
  session.session_id = id;
  insert_session(table, std::move(session));
  result.created = true;
  return result;
}

// SessionFailed is published even when the session is no longer in the map.
void mark_srt_session_failed(AppState& state, const Uuid& session_id) {
  std::lock_guard lock(state.sessions.mutex);
  if (auto it = state.sessions.map.find(session_id); it != state.sessions.map.end()) {
    it->second.state = SessionState::Failed;
    it->second.active_links = 0;
  }
  publish_event(state, SessionFailed{session_id, std::string(kSetupFailedReason), platform::utc_now()});
}

asio::awaitable<void> read_srt_ffmpeg_stderr(std::unique_ptr<asio::readable_pipe> stderr_pipe,
                                             std::shared_ptr<AppState> state, Uuid session_id,
                                             SocketAddr peer, std::string hls_folder,
                                             std::shared_ptr<SrtSessionEnd> end) {
  // The lambda captures by reference, which holds because the call is awaited in this frame. Lines
  // are logged without redaction, and an input marker goes through mark_started, which the shared
  // end stops once the session has ended.
  co_await read_hls_ffmpeg_lines(
      *stderr_pipe, hls_folder, [&](const std::string& line, const std::optional<std::string>& failure) {
        vlog::info(kLogTarget, "ffmpeg-srt: {}", line);
        if (is_input_marker(line)) mark_started(*state, session_id, peer, end.get());
        if (failure) {
          vlog::error(kLogTarget, "SRT ingest: session {} cannot write its HLS output to {}: {}",
                      platform::uuid_text(session_id), hls_folder, *failure);
        }
      });
}

// The order matters: folder, registration, clearing of the id's old files, ffmpeg start, stderr
// reader, forwarding, closing of ffmpeg's input, bounded exit wait, end record, final event,
// connection close. A failure in the folder step returns before any session exists.
asio::awaitable<void> handle_srt_session(std::shared_ptr<AppState> state,
                                         platform::srt::Connection connection, SocketAddr peer,
                                         std::optional<std::string> stream_id, std::uint16_t srt_port) {
  auto executor = co_await asio::this_coro::executor;
  const std::string stream_name = srt_stream_name(stream_id);
  const fs::path folder = hls_output_dir();
  if (auto dir_error = create_hls_folder(folder)) {
    vlog::error(kLogTarget, "SRT ingest {}: failed to create HLS dir {}: {}", stream_name, path_text(folder),
                dir_error.message());
    co_return;
  }

  // The id is generated before the lock, so the lock only covers table work.
  const Uuid fallback_id = platform::new_uuid_v4();
  RegisteredSession session;
  {
    std::lock_guard lock(state->sessions.mutex);
    session = register_session(state->sessions, stream_id, srt_port, fallback_id);
  }
  const auto& id = session.session_id;
  (void)clear_hls_output(folder, "srt-" + platform::uuid_text(id));
  // Only a new entry announces itself; an adopted one had its SessionCreated when it was first
  // made.
  if (session.created)
    publish_event(*state, SessionCreated{id, session.target_url, srt_port, platform::utc_now()});
  vlog::info(kLogTarget, "SRT ingest: session {} started for {} from {}", platform::uuid_text(id),
             stream_name, socket_addr_text(peer));

  auto child = start_ffmpeg(executor, folder / session.playlist_name);
  if (!child) {
    vlog::error(kLogTarget, "SRT ingest {}: failed to start ffmpeg: {}", stream_name, child.error());
    mark_srt_session_failed(*state, id);
    co_return;
  }
  // A reference into the child, which lives until this coroutine returns.
  auto& ffmpeg = **child;
  // Moved out so that resetting `input` closes ffmpeg's standard input while the child is still
  // running.
  std::unique_ptr<asio::writable_pipe> input = std::move(ffmpeg.stdin_pipe());
  if (!input) {
    vlog::error(kLogTarget, "SRT ingest {}: failed to get ffmpeg stdin", stream_name);
    co_await kill_and_wait(ffmpeg);
    mark_srt_session_failed(*state, id);
    co_return;
  }
  // Shared with the detached reader, which may still hold it after this session returns.
  auto end = std::make_shared<SrtSessionEnd>();
  if (auto& err = ffmpeg.stderr_pipe()) {
    // Detached and never awaited; it ends when ffmpeg's standard error closes.
    asio::co_spawn(executor, read_srt_ffmpeg_stderr(std::move(err), state, id, peer, path_text(folder), end),
                   asio::detached);
  }

  // Returns once the connection ends or a write into ffmpeg fails.
  const auto outcome = co_await copy_to_ffmpeg(connection, *input, stream_name);
  vlog::info(kLogTarget, "SRT ingest: session {} ended for {} ({} bytes received)", platform::uuid_text(id),
             stream_name, outcome.bytes);
  input.reset();  // ffmpeg sees the end of its input
  // The parallel wait runs on a strand of its own, so its two branches never run on two threads at once.
  co_await asio::co_spawn(asio::make_strand(executor), await_ffmpeg_exit(ffmpeg, stream_name),
                          asio::use_awaitable);

  // Recorded after ffmpeg has exited or been killed; from here on any input marker read late is
  // ignored.
  record_end(*state, id, outcome, *end);
  if (outcome.write_error) {
    publish_event(*state, SessionFailed{id, std::string(kWriteFailedReason), platform::utc_now()});
  } else {
    publish_event(*state, SessionStopped{id, platform::utc_now(), outcome.bytes});
  }
  // Closed only after the end is recorded and the final event published.
  connection.close();
}

asio::awaitable<void> run_srt_ingest(std::shared_ptr<AppState> state, platform::srt::Adapter& srt) {
  auto executor = co_await asio::this_coro::executor;
  const std::uint16_t port = srt_ingest_port();
  const SocketAddr bind_addr(asio::ip::address_v4::any(), port);
  const auto bind_text = socket_addr_text(bind_addr);
  vlog::info(kLogTarget, "SRT ingest: starting listener on {}", bind_text);
  // Created once for the whole task, so places held by running sessions still count after the
  // listener is bound again.
  const auto slots = std::make_shared<SrtSessionSlots>(load_max_srt_sessions(),
                                                       load_max_srt_sessions_per_address(), srt_share_key);
  asio::steady_timer pause(executor);
  for (;;) {
    // Each bind gets a fresh admission closure over the same slots.
    auto listener =
        platform::srt::Listener::bind(srt, executor, bind_addr, srt_listener_options(), srt_admission(slots));
    if (!listener) {
      vlog::error(kLogTarget, "SRT ingest: failed to bind {}: {}. Retrying in 5s", bind_text,
                  listener.error());
      // Only bind failures wait; a listener that ended is bound again at once.
      pause.expires_after(kBindRetry);
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    vlog::info(kLogTarget, "SRT ingest: listening on {}", bind_text);
    co_await serve_listener(state, *listener, port, slots);
    vlog::warn(kLogTarget, "SRT ingest: listener ended, restarting");
  }
}

}  // namespace velmora::relay
