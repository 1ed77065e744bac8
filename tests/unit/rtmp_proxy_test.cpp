/*
 * Tests the RTMP ingest bridge: settings read from the environment, the ffmpeg argument list and
 * URLs built from them, removal of the stream key from ffmpeg log lines, the reader of ffmpeg's
 * standard error, and whole runs of `run_bridge_once`. The in-process fixture owns a temporary
 * folder, a fresh `AppState` and an io_context run on two threads. Tests set the hold status,
 * start coroutines with `use_future` and read session and hold state back under their mutexes. For
 * whole runs, `FFMPEG_BIN` names a shell script that records its arguments and then waits for a
 * "go" file, so a test can inspect a run before letting it exit.
 */
#include "relay/ingest/rtmp_proxy.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <boost/asio.hpp>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "relay/core/state.hpp"
#include "test_env.hpp"
#include "wait.hpp"

using namespace velmora::relay;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Upper bound for every future wait, so a reader or run that never finishes fails the test instead
// of hanging it.
constexpr auto kDeadline = 30s;

using velmora::test::poll_until;

// The shell script prints one argument per line, so this gives back the argument vector. A missing
// file gives an empty vector because the failed stream never yields a line.
std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---- settings and the argument list ----

struct SettingsCase {
  std::string name;
  // A `nullopt` value unsets the variable rather than setting it empty.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  RtmpBridgeSettings expected;
};

class RtmpSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(RtmpSettingsTest, ReadsEachVariableWithItsDefault) {
  ScopedEnv env;
  // All four variables are unset first, so values from the host environment cannot leak into the
  // expected defaults.
  for (const char* name : {"RTMP_INGEST_PORT", "RTMP_APP", "RTMP_STREAM_KEY", "OBS_MEDIA_PORT"})
    env.set(name, std::nullopt);
  for (const auto& [name, value] : GetParam().env) env.set(name, value);
  const auto got = load_rtmp_bridge_settings();
  const auto& want = GetParam().expected;
  EXPECT_EQ(got.port, want.port);
  EXPECT_EQ(got.app, want.app);
  EXPECT_EQ(got.stream_key, want.stream_key);
  EXPECT_EQ(got.obs_port, want.obs_port);
}

// Defaults are 1935, "live", "velmora" and 10000. A leading '+' is accepted ("+1936" gives 1936).
// A non-number or 70000, above the largest port 65535, falls back to the default. An empty app or
// key is kept as empty, while text that is not UTF-8 falls back to the default.
INSTANTIATE_TEST_SUITE_P(
    Cases, RtmpSettingsTest,
    ::testing::Values(
        SettingsCase{"unset", {}, {1935, "live", "velmora", 10000}},
        SettingsCase{"all_set",
                     {{"RTMP_INGEST_PORT", "1936"},
                      {"RTMP_APP", "studio"},
                      {"RTMP_STREAM_KEY", "s3cr3t"},
                      {"OBS_MEDIA_PORT", "12000"}},
                     {1936, "studio", "s3cr3t", 12000}},
        SettingsCase{"plus_port", {{"RTMP_INGEST_PORT", "+1936"}}, {1936, "live", "velmora", 10000}},
        SettingsCase{"bad_ports",
                     {{"RTMP_INGEST_PORT", "abc"}, {"OBS_MEDIA_PORT", "70000"}},
                     {1935, "live", "velmora", 10000}},
        SettingsCase{"empty_texts", {{"RTMP_APP", ""}, {"RTMP_STREAM_KEY", ""}}, {1935, "", "", 10000}},
        SettingsCase{"not_utf8",
                     {{"RTMP_APP", "\xff\xfe"}, {"RTMP_STREAM_KEY", "k\xc3"}},
                     {1935, "live", "velmora", 10000}}),
    [](const auto& info) { return info.param.name; });

TEST(RtmpFfmpegArgs, DefaultSettingsGiveTheFullList) {
  // The input options come first, then two outputs from the same input, each with its own
  // `-map`/`-c copy`: MPEG-TS over UDP to the OBS port, and HLS with the playlist path as the very
  // last argument.
  const std::vector<std::string> expected{"-hide_banner",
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
                                          "rtmp://0.0.0.0:1935/live/velmora",
                                          "-map",
                                          "0:v?",
                                          "-map",
                                          "0:a?",
                                          "-c",
                                          "copy",
                                          "-f",
                                          "mpegts",
                                          "udp://127.0.0.1:10000?pkt_size=1316",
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
                                          "/hls/live/stream-%d.ts",
                                          "/hls/live/stream.m3u8"};
  const auto args = rtmp_ffmpeg_args(RtmpBridgeSettings{}, "/hls/live/stream-%d.ts", "/hls/live/stream.m3u8");
  // The count of 45 also guards the fixed indices 14 and 23 that `RtmpUrlTest` relies on.
  EXPECT_EQ(args.size(), 45u);
  EXPECT_EQ(args, expected);
}

struct UrlCase {
  std::string name;
  RtmpBridgeSettings settings;
  std::string listen, publish, obs, udp;
};

class RtmpUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(RtmpUrlTest, SettingsReachTheUrlsAndOnlyTheirArguments) {
  const auto& c = GetParam();
  EXPECT_EQ(rtmp_listen_url(c.settings), c.listen);
  EXPECT_EQ(rtmp_publish_url(c.settings), c.publish);
  EXPECT_EQ(obs_media_url(c.settings), c.obs);
  EXPECT_EQ(obs_udp_output_url(c.settings), c.udp);

  auto args = rtmp_ffmpeg_args(c.settings, "seg", "list");
  auto defaults = rtmp_ffmpeg_args(RtmpBridgeSettings{}, "seg", "list");
  ASSERT_EQ(args.size(), 45u);
  // Counting from 0, index 14 is the value after `-i` (the listen URL) and index 23 is the UDP
  // output URL.
  EXPECT_EQ(args[14], c.listen);
  EXPECT_EQ(args[23], c.udp);
  // Once the two URL slots are overwritten with the default values, the remaining 43 arguments
  // must equal the defaults, which shows the settings reach nothing else.
  args[14] = defaults[14];
  args[23] = defaults[23];
  EXPECT_EQ(args, defaults);
}

INSTANTIATE_TEST_SUITE_P(Cases, RtmpUrlTest,
                         ::testing::Values(UrlCase{"defaults",
                                                   {},
                                                   "rtmp://0.0.0.0:1935/live/velmora",
                                                   "rtmp://localhost:1935/live",
                                                   "udp://@127.0.0.1:10000",
                                                   "udp://127.0.0.1:10000?pkt_size=1316"},
                                           UrlCase{"all_changed",
                                                   {1936, "studio", "s3cr3t", 12000},
                                                   "rtmp://0.0.0.0:1936/studio/s3cr3t",
                                                   "rtmp://localhost:1936/studio",
                                                   "udp://@127.0.0.1:12000",
                                                   "udp://127.0.0.1:12000?pkt_size=1316"},
                                           UrlCase{"empty_app_and_key",
                                                   {1935, "", "", 10000},
                                                   "rtmp://0.0.0.0:1935//",
                                                   "rtmp://localhost:1935/",
                                                   "udp://@127.0.0.1:10000",
                                                   "udp://127.0.0.1:10000?pkt_size=1316"}),
                         [](const auto& info) { return info.param.name; });

// ---- redaction ----

struct RedactCase {
  std::string name;
  std::string line;
  std::string expected;
  // Expected result of `is_wrong_stream_key_line` for the same line.
  bool wrong_key;
};

class RtmpRedactTest : public ::testing::TestWithParam<RedactCase> {};

TEST_P(RtmpRedactTest, KeyNeverSurvives) {
  const RtmpBridgeSettings settings{1935, "live", "s3cr3t", 10000};
  const auto& c = GetParam();
  EXPECT_EQ(redact_rtmp_ffmpeg_line(c.line, settings), c.expected);
  EXPECT_EQ(is_wrong_stream_key_line(c.line), c.wrong_key);
  // This checks the redacted output directly for the configured key, independently of the expected
  // text of the case.
  EXPECT_EQ(redact_rtmp_ffmpeg_line(c.line, settings).find("s3cr3t"), std::string::npos);
}

// The cases are: a key inside a quoted URL, the key twice on one line after a '\r' stats update,
// and a wrong-key warning where both the received and the expected stream names are replaced even
// though only one equals the key. Text without the warning's "expecting" form is not a wrong-key
// line.
INSTANTIATE_TEST_SUITE_P(
    Cases, RtmpRedactTest,
    ::testing::Values(
        RedactCase{"input_line", "Input #0, flv, from 'rtmp://0.0.0.0:1935/live/s3cr3t':",
                   "Input #0, flv, from 'rtmp://0.0.0.0:1935/live/<redacted>':", false},
        RedactCase{
            "error_after_stats_twice",
            "frame= 1\rrtmp://0.0.0.0:1935/live/s3cr3t: I/O error rtmp://0.0.0.0:1935/live/s3cr3t",
            "frame= 1\rrtmp://0.0.0.0:1935/live/<redacted>: I/O error rtmp://0.0.0.0:1935/live/<redacted>",
            false},
        RedactCase{"wrong_key_warning", "[rtmp @ 0x55d0f2125900] Unexpected stream s3cr3u, expecting s3cr3t",
                   "[rtmp @ 0x55d0f2125900] Unexpected stream <redacted>, expecting <redacted>", true},
        RedactCase{"plain_line", "Stream mapping:", "Stream mapping:", false},
        RedactCase{"unrelated_unexpected", "Unexpected stream end", "Unexpected stream end", false}),
    [](const auto& info) { return info.param.name; });

// ---- the standard-error reader and a whole run, in process ----

class RtmpInProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id plus a per-process counter keeps folders apart across concurrent test
    // processes and across tests in one process.
    dir_ = fs::temp_directory_path() / fmt::format("velmora-rtmp-{}-{}", ::getpid(), counter_++);
    fs::create_directories(dir_);
    state_ = new_app_state(AuthSettings{});
    // The work guard keeps `io_.run()` from returning while nothing is queued. Both threads
    // therefore stay ready for coroutines that the test, blocked on a future, spawns later.
    guard_.emplace(asio::make_work_guard(io_));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    // Release the guard, stop, then join before removing the folder, so no handler is still using
    // the folder's files or the state.
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    fs::remove_all(dir_);
  }

  void set_hold(bool publisher_running, bool forwarding_live, DestinationHoldPhase phase) {
    // `enabled` is always set to true. The lock matches the one the io threads take, so they never
    // see a half-written status.
    std::lock_guard lock(state_->hold_status.mutex);
    auto& s = state_->hold_status.status;
    s.enabled = true;
    s.publisher_running = publisher_running;
    s.forwarding_live = forwarding_live;
    s.phase = phase;
  }
  DestinationHoldStatus hold() {
    // Returns a copy so that assertions run without holding the lock.
    std::lock_guard lock(state_->hold_status.mutex);
    return state_->hold_status.status;
  }
  std::vector<RelaySession> sessions() {
    std::lock_guard lock(state_->sessions.mutex);
    std::vector<RelaySession> all;
    // Copies the records out under the lock; callers then inspect them freely.
    for (const auto& [id, s] : state_->sessions.map) all.push_back(s);
    return all;
  }
  std::optional<RelaySession> session(const Uuid& id) {
    std::lock_guard lock(state_->sessions.mutex);
    auto it = state_->sessions.map.find(id);
    if (it == state_->sessions.map.end()) return std::nullopt;
    return it->second;
  }
  RelaySession add_session() {
    // Goes straight into the table, so no event is published for it.
    auto s = new_relay_session("x", 1935);
    std::lock_guard lock(state_->sessions.mutex);
    insert_session(state_->sessions, s);
    return s;
  }

  // A stand-in for ffmpeg: records its arguments, writes `stderr_text`, waits for the "go" file and exits.
  fs::path fake_ffmpeg(const std::string& stderr_text, int exit_code) {
    // The arguments are written to args.tmp and then renamed, so a poller that sees "args" always
    // reads a complete file. `stderr_text` is used as printf's format, so a literal backslash-n in
    // the test text becomes a newline in the output. The paths are single-quoted, so the temporary
    // folder must not contain a single quote. The script polls for "go" every 0.02 s and then
    // exits with `exit_code`.
    const auto script = dir_ / "ffmpeg";
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "printf '%s\\n' \"$@\" > '" << (dir_ / "args.tmp").string() << "'\n"
        << "mv '" << (dir_ / "args.tmp").string() << "' '" << (dir_ / "args").string() << "'\n"
        << "printf '" << stderr_text << "' >&2\n"
        << "while [ ! -e '" << (dir_ / "go").string() << "' ]; do sleep 0.02; done\n"
        << "exit " << exit_code << "\n";
    out.close();
    // Replaces the mode with owner read/write/execute, so the script can be run.
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  void point_env_at(const fs::path& ffmpeg) {
    // Every setting is non-default, so matching the recorded arguments shows they were read from
    // the environment.
    env_.set("FFMPEG_BIN", ffmpeg.string());
    env_.set("VELMORA_HLS_DIR", (dir_ / "live").string());
    env_.set("RTMP_INGEST_PORT", "1936");
    env_.set("RTMP_APP", "studio");
    env_.set("RTMP_STREAM_KEY", "s3cr3t");
    env_.set("OBS_MEDIA_PORT", "12000");
  }

  std::future<std::expected<void, std::string>> start_run() {
    // The run executes on the fixture's io threads; its `expected` result, or any exception it
    // throws, comes back through the future.
    return asio::co_spawn(io_, run_bridge_once(state_), asio::use_future);
  }

  static inline int counter_ = 0;
  fs::path dir_;
  ScopedEnv env_;
  asio::io_context io_;
  // Optional, so `TearDown` can drop the guard before stopping the context.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  std::shared_ptr<AppState> state_;
};

struct ReaderCase {
  std::string name;
  std::string text;
  bool publisher_running;
  bool forwarding_live;
  DestinationHoldPhase phase_before;
  SessionState state_after;
  std::uint8_t links_after;
  bool ingest_live_after;
  DestinationHoldPhase phase_after;
  bool rejected;
};

class RtmpReaderTest : public RtmpInProcessTest, public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(RtmpReaderTest, MarkerLinesMakeSessionAndIngestLive) {
  const auto& c = GetParam();
  // The phase before the run comes from the case. `set_hold` also marks the hold as enabled.
  set_hold(c.publisher_running, c.forwarding_live, c.phase_before);
  const auto s = add_session();
  asio::readable_pipe read_end(io_);
  asio::writable_pipe write_end(io_);
  asio::connect_pipe(read_end, write_end);
  // The whole text is written and the write end closed before the reader starts, so the reader
  // sees end of file right after the last line. The texts are small enough to fit in the pipe
  // buffer.
  asio::write(write_end, asio::buffer(c.text));
  write_end.close();

  bool rejected = false;
  // The default settings make the expected key "velmora". The callback only records that the
  // reader called it.
  auto done = asio::co_spawn(
      io_,
      read_rtmp_ffmpeg_stderr(std::make_unique<asio::readable_pipe>(std::move(read_end)), state_,
                              s.session_id, RtmpBridgeSettings{}, "/hls", [&] { rejected = true; }),
      asio::use_future);
  ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
  done.get();
  const auto after = session(s.session_id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state, c.state_after);
  EXPECT_EQ(after->active_links, c.links_after);
  // The RTMP path never fills in a source address.
  EXPECT_EQ(after->source_addr, std::nullopt);
  EXPECT_EQ(hold().ingest_live, c.ingest_live_after);
  // The reader never changes `forwarding_live`; the check confirms it keeps the value the case
  // set.
  EXPECT_EQ(hold().forwarding_live, c.forwarding_live);
  EXPECT_EQ(hold().phase, c.phase_after);
  EXPECT_EQ(rejected, c.rejected);
}

using P = DestinationHoldPhase;
using S = SessionState;
// Either marker alone makes the session Active with one link, and a "\r\n" line ending still
// matches. With the publisher off, the phase stays as it was (Reconnecting). With the publisher
// on, the phase becomes Live if forwarding is live and Holding otherwise, even when it was Live
// before. A marker after a line that is not valid UTF-8 has no effect. A wrong-key warning naming
// the expected key calls the callback, and the later marker then changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, RtmpReaderTest,
    ::testing::Values(ReaderCase{"no_marker", "frame=1\nconfiguration\n", true, false, P::Holding, S::Pending,
                                 0, false, P::Holding, false},
                      ReaderCase{"input_marker_publisher_off", "Input #0, flv\n", false, false,
                                 P::Reconnecting, S::Active, 1, true, P::Reconnecting, false},
                      ReaderCase{"both_markers_forwarding", "Input #0, flv\r\nStream mapping:\n", true, true,
                                 P::Holding, S::Active, 1, true, P::Live, false},
                      ReaderCase{"marker_while_fallback", "Stream mapping:", true, false, P::Live, S::Active,
                                 1, true, P::Holding, false},
                      ReaderCase{"marker_after_bad_utf8_ignored", "\xff\xfe\nInput #0\n", true, true,
                                 P::Holding, S::Pending, 0, false, P::Holding, false},
                      ReaderCase{"wrong_key_refused",
                                 "[rtmp @ 0x1] Unexpected stream x, expecting velmora\nInput #0, flv\n", true,
                                 true, P::Holding, S::Pending, 0, false, P::Holding, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(RtmpInProcessTest, ReaderKeepsDrainingAfterABadLine) {
  const auto s = add_session();
  asio::readable_pipe read_end(io_);
  asio::writable_pipe write_end(io_);
  asio::connect_pipe(read_end, write_end);
  auto done =
      asio::co_spawn(io_,
                     read_rtmp_ffmpeg_stderr(std::make_unique<asio::readable_pipe>(std::move(read_end)),
                                             state_, s.session_id, RtmpBridgeSettings{}, "/hls", nullptr),
                     asio::use_future);
  // Far more than a pipe holds: a reader that stopped reading would leave this write blocked.
  asio::write(write_end, asio::buffer(std::string("\xff\n")));
  // A blocking write on the test thread: 1 MiB exceeds the pipe buffer, so it only completes if
  // the reader, on the io threads, keeps reading after the bad line.
  asio::write(write_end, asio::buffer(std::string(1 << 20, 'x')));
  write_end.close();
  ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
}

struct RunCase {
  std::string name;
  std::string stderr_text;
  int exit_code;
  bool publisher_running;
  bool forwarding_live;
  bool goes_active;
  bool exits_at_once;  // the reader may still hold unapplied lines when the exit is seen
  SessionState final_state;
  DestinationHoldPhase final_phase;
};

class RtmpRunTest : public RtmpInProcessTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(RtmpRunTest, OneRunIsOneSessionWithItsHoldStatus) {
  const auto& c = GetParam();
  point_env_at(fake_ffmpeg(c.stderr_text, c.exit_code));
  // The starting phase is Live when the publisher runs and Starting otherwise.
  set_hold(c.publisher_running, c.forwarding_live, c.publisher_running ? P::Live : P::Starting);
  // The subscription is made before the run starts, so the session.created event cannot be missed.
  auto events = state_->events->subscribe(io_.get_executor());
  // A "go" file created before the start lets the script exit right after writing its output.
  if (c.exits_at_once) std::ofstream(dir_ / "go").close();
  auto result = start_run();

  // The script writes "args" before anything else, so once it exists the run has created its
  // session and started the process.
  ASSERT_TRUE(poll_until([&] { return fs::exists(dir_ / "args"); }));
  const auto live = dir_ / "live";
  EXPECT_TRUE(fs::is_directory(live));
  EXPECT_EQ(lines_of(dir_ / "args"),
            rtmp_ffmpeg_args(RtmpBridgeSettings{1936, "studio", "s3cr3t", 12000},
                             (live / "stream-%d.ts").string(), (live / "stream.m3u8").string()));
  auto all = sessions();
  ASSERT_EQ(all.size(), 1u);
  const auto id = all[0].session_id;
  // The target URL is the same fixed local HLS address whatever the settings are; only the ingest
  // port follows `RTMP_INGEST_PORT`.
  EXPECT_EQ(all[0].target_url, "http://127.0.0.1:3000/live/stream.m3u8");
  EXPECT_EQ(all[0].ingest_port, 1936);

  auto created = events.try_recv();
  ASSERT_TRUE(created);
  // The event arrives as JSON text in the string alternative of the variant.
  const auto event = nlohmann::json::parse(std::get<std::string>(*created));
  EXPECT_EQ(event["event"], "session.created");
  EXPECT_EQ(event["data"]["session_id"], velmora::platform::uuid_text(id));
  EXPECT_EQ(event["data"]["target_url"], "http://127.0.0.1:3000/live/stream.m3u8");
  EXPECT_EQ(event["data"]["ingest_port"], 1936);
  EXPECT_FALSE(events.try_recv());

  if (c.goes_active) {
    // Polled because the reader applies lines on the io threads after the script has printed them.
    ASSERT_TRUE(poll_until([&] { return session(id)->state == S::Active && hold().ingest_live; }));
    EXPECT_EQ(session(id)->active_links, 1);
    if (c.publisher_running) {
      EXPECT_EQ(hold().phase, c.forwarding_live ? P::Live : P::Holding);
    }
  }
  std::ofstream(dir_ / "go").close();
  ASSERT_EQ(result.wait_for(kDeadline), std::future_status::ready);
  const auto outcome = result.get();
  // A non-zero exit code still gives a successful result; the failure shows only in the session
  // state.
  EXPECT_TRUE(outcome) << outcome.error();

  const auto final = session(id);
  // An exit code of 0 leaves the session Stopped; 1 or 255 leaves it Failed. With the publisher
  // running the phase ends as Holding; with it off, the phase stays Starting.
  EXPECT_EQ(final->state, c.final_state);
  EXPECT_EQ(final->active_links, 0);
  const auto h = hold();
  EXPECT_FALSE(h.ingest_live);
  EXPECT_FALSE(h.forwarding_live);
  EXPECT_EQ(h.phase, c.final_phase);
  EXPECT_FALSE(events.try_recv());  // no stopped, failed or started event
}

// In "markers_then_exit_at_once", `goes_active` is false because the exit may be seen before the
// reader applies the markers. The end state still has to match the other clean exit.
INSTANTIATE_TEST_SUITE_P(
    Cases, RtmpRunTest,
    ::testing::Values(RunCase{"clean_exit_publisher_live", "Input #0, flv\\nStream mapping:\\n", 0, true,
                              true, true, false, S::Stopped, P::Holding},
                      RunCase{"error_exit_publisher_off", "Input #0, flv\\n", 1, false, true, true, false,
                              S::Failed, P::Starting},
                      RunCase{"exit_before_marker", "listening\\n", 0, false, false, false, false, S::Stopped,
                              P::Starting},
                      RunCase{"high_exit_code", "", 255, true, false, false, false, S::Failed, P::Holding},
                      RunCase{"markers_then_exit_at_once", "Input #0, flv\\nStream mapping:\\n", 0, true,
                              true, false, true, S::Stopped, P::Holding}),
    [](const auto& info) { return info.param.name; });

TEST_F(RtmpInProcessTest, StoppedRunCountsItsLiveSeconds) {
  // The single "Input #0" marker makes the session live, so its live time starts counting.
  point_env_at(fake_ffmpeg("Input #0\\n", 0));
  auto result = start_run();
  ASSERT_TRUE(poll_until([&] { return fs::exists(dir_ / "args"); }));
  std::this_thread::sleep_for(1100ms);  // the count is in whole seconds; this is the one second measured
  std::ofstream(dir_ / "go").close();
  ASSERT_EQ(result.wait_for(kDeadline), std::future_status::ready);
  ASSERT_TRUE(result.get());
  EXPECT_GE(sessions().at(0).live_seconds, 1u);
}

TEST_F(RtmpInProcessTest, WrongKeyPublisherIsDroppedAndNeverLive) {
  point_env_at(fake_ffmpeg("[rtmp @ 0x1] Unexpected stream other, expecting s3cr3t\\nInput #0, flv\\n", 0));
  // Starts from the Live phase so the check at the end shows the refusal moved it to Holding.
  set_hold(true, true, P::Live);
  auto result = start_run();
  // The stand-in never exits by itself here: only the kill ends the run.
  ASSERT_EQ(result.wait_for(kDeadline), std::future_status::ready);
  ASSERT_TRUE(result.get());
  const auto all = sessions();
  ASSERT_EQ(all.size(), 1u);
  // The refused publisher leaves the session Failed even though the run's result is successful.
  EXPECT_EQ(all[0].state, S::Failed);
  EXPECT_FALSE(hold().ingest_live);
  EXPECT_EQ(hold().phase, P::Holding);
}

struct EarlyFailureCase {
  std::string name;
  // Called after the HLS folder is set, so a case can override that folder, the ffmpeg path or the
  // search path.
  std::function<void(const fs::path& dir, ScopedEnv& env)> setup;
  std::string error_prefix;
  std::size_t sessions;
  std::size_t events;
};

class RtmpEarlyFailureTest : public RtmpInProcessTest,
                             public ::testing::WithParamInterface<EarlyFailureCase> {};

TEST_P(RtmpEarlyFailureTest, ErrorTextAndWhatIsLeft) {
  env_.set("VELMORA_HLS_DIR", (dir_ / "live").string());
  GetParam().setup(dir_, env_);
  auto events = state_->events->subscribe(io_.get_executor());
  auto result = start_run();
  ASSERT_EQ(result.wait_for(kDeadline), std::future_status::ready);
  const auto outcome = result.get();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with(GetParam().error_prefix)) << outcome.error();
  const auto all = sessions();
  EXPECT_EQ(all.size(), GetParam().sessions);
  // Whatever the failure, no session may have moved past Pending.
  for (const auto& s : all) EXPECT_EQ(s.state, S::Pending);
  std::size_t seen = 0;
  while (events.try_recv()) ++seen;
  EXPECT_EQ(seen, GetParam().events);
}

// Failures to find ffmpeg or to create the HLS folder leave no session and no event. A binary that
// exists but cannot be run fails only at process start, after one session and its created event
// already exist.
INSTANTIATE_TEST_SUITE_P(
    Cases, RtmpEarlyFailureTest,
    ::testing::Values(
        EarlyFailureCase{"no_ffmpeg",
                         [](const fs::path& dir, ScopedEnv& env) {
                           env.set("FFMPEG_BIN", std::nullopt);
                           // With no `FFMPEG_BIN`, an empty search path and an empty data folder,
                           // no ffmpeg can be located.
                           env.set("PATH", "/nonexistent");
                           env.set("XDG_DATA_HOME", (dir / "nothing").string());
                         },
                         "ffmpeg not found. Install ffmpeg or set FFMPEG_BIN to the full ffmpeg path.", 0,
                         0},
        EarlyFailureCase{"folder_under_a_file",
                         [](const fs::path& dir, ScopedEnv& env) {
                           std::ofstream(dir / "file").close();
                           env.set("FFMPEG_BIN", "/bin/sh");
                           // `create_directories` fails because a regular file stands where a
                           // parent folder should be.
                           env.set("VELMORA_HLS_DIR", (dir / "file" / "live").string());
                         },
                         "failed to create HLS output directory ", 0, 0},
        EarlyFailureCase{"ffmpeg_not_executable",
                         [](const fs::path& dir, ScopedEnv& env) {
                           std::ofstream(dir / "ffmpeg").close();
                           // Read and write only, so the file exists but starting it fails.
                           fs::permissions(dir / "ffmpeg", fs::perms::owner_read | fs::perms::owner_write);
                           env.set("FFMPEG_BIN", (dir / "ffmpeg").string());
                         },
                         "failed to start ffmpeg at ", 1, 1}),
    [](const auto& info) { return info.param.name; });

}  // namespace
