/*
 * Tests SRT ingest: the ffmpeg HLS arguments and file names derived from a session id, the
 * escaping of stream ids for logs, the listener options, and `register_session` taking over a
 * Pending session named by a stream id. It also covers failure marking, and the reader of ffmpeg's
 * standard error that makes a session active and copies SRTLA group details into it. Further tests
 * check the session bounds from the environment and the place counting of `SrtSessionSlots` per
 * share key. `StderrRun` feeds text through a pipe to the reader on a private io_context. The
 * SRTLA status is process-wide, so the test that sets it puts back an empty status afterwards.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <chrono>
#include <future>

#include "relay/core/events.hpp"
#include "relay/ingest/srt_ingest.hpp"
#include "srtla/group_requesters.hpp"
#include "srtla/status.hpp"

using namespace velmora::relay;
namespace asio = boost::asio;
using velmora::platform::parse_uuid;
using velmora::platform::uuid_text;
using namespace std::chrono_literals;

namespace {

// The id of the session made through the API, which a stream id can name for a takeover.
const Uuid kPendingId = *parse_uuid("0f8c2d3e-5a6b-4c7d-8e9f-a0b1c2d3e4f5");
// The id `register_session` must use when it creates a new session instead of taking one over.
const Uuid kFallbackId = *parse_uuid("11111111-2222-4333-8444-555555555555");

// Collects only events already published; `try_recv` returns empty as soon as nothing is queued.
std::vector<std::string> drain_events(EventChannel::Receiver& receiver) {
  std::vector<std::string> texts;
  while (auto next = receiver.try_recv()) texts.push_back(std::get<std::string>(*next));
  return texts;
}

// A session made through the API: Pending, with values that a takeover must keep.
RelaySession api_session(const Uuid& id, SessionState state) {
  // Port 4000, bitrate 2500 and the fixed creation time differ from a fresh session, so a takeover
  // that kept them is distinguishable from a new record.
  RelaySession session = new_relay_session("http://127.0.0.1:3000/live/stream.m3u8", 4000);
  session.session_id = id;
  session.state = state;
  session.target_bitrate_kbps = 2500;
  session.created_at = UtcTime(std::chrono::seconds(1700000000));
  return session;
}

SocketAddr endpoint(const char* address, unsigned short port) {
  // `make_address` throws on text that is not an address, so a mistyped endpoint fails the test at
  // once.
  return SocketAddr(asio::ip::make_address(address), port);
}

}  // namespace

TEST(SrtIngest, FfmpegArgumentList) {
  const std::filesystem::path folder = "/var/hls";
  // The playlist is "srt-" plus the hyphenated lower-case id plus ".m3u8".
  const auto playlist = srt_playlist_name(kPendingId);
  EXPECT_EQ(playlist, "srt-0f8c2d3e-5a6b-4c7d-8e9f-a0b1c2d3e4f5.m3u8");
  // Input is MPEG-TS read from standard input ("pipe:0") and copied into HLS with 2-second
  // segments. The segment name replaces ".m3u8" with "-%04d.ts".
  const std::vector<std::string> expected = {"-hide_banner",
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
                                             "/var/hls/srt-0f8c2d3e-5a6b-4c7d-8e9f-a0b1c2d3e4f5-%04d.ts",
                                             "/var/hls/srt-0f8c2d3e-5a6b-4c7d-8e9f-a0b1c2d3e4f5.m3u8"};
  EXPECT_EQ(srt_ffmpeg_args(folder / srt_segment_pattern(playlist), folder / playlist), expected);
}

TEST(SrtIngest, SegmentPatternReplacesEveryPlaylistEnding) {
  struct Case {
    const char* playlist;
    const char* pattern;
  } cases[] = {{"srt-a.m3u8", "srt-a-%04d.ts"},
               {"a.m3u8.m3u8", "a-%04d.ts-%04d.ts"},
               {"plain", "plain"},
               {".m3u8x", "-%04d.tsx"}};
  for (const auto& c : cases) EXPECT_EQ(srt_segment_pattern(c.playlist), c.pattern) << c.playlist;
}

TEST(SrtIngest, StreamIdDebugText) {
  struct Case {
    std::optional<std::string> id;
    const char* text;
  } cases[] = {
      {std::nullopt, "None"},
      {"", R"(Some(""))"},
      {"live/cam1", R"(Some("live/cam1"))"},
      {"say \"hi\"", R"(Some("say \"hi\""))"},
      {"back\\slash", R"(Some("back\\slash"))"},
      {"two\nlines\r\t", R"(Some("two\nlines\r\t"))"},
      {std::string("nul\0", 4), R"(Some("nul\0"))"},
      {"bell\x07", R"(Some("bell\u{7}"))"},
      {"next\xc2\x85line\x7f", R"(Some("next\u{85}line\u{7f}"))"},
      {"caf\xc3\xa9", "Some(\"caf\xc3\xa9\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(stream_id_debug_text(c.id), c.text) << c.text;
}

TEST(SrtIngest, StreamNameOfTheLogLines) {
  // An absent id logs as "default". Quotes, backslashes and non-ASCII stay as they are, but a line
  // feed becomes the two characters \n, so a stream id cannot start a line of its own in the log.
  EXPECT_EQ(srt_stream_name(std::nullopt), "default");
  EXPECT_EQ(srt_stream_name(""), "");
  EXPECT_EQ(srt_stream_name("say \"hi\" \\ caf\xc3\xa9"), "say \"hi\" \\ caf\xc3\xa9");
  EXPECT_EQ(srt_stream_name("x\n2026-01-01T00:00:00Z ERROR forged"), "x\\n2026-01-01T00:00:00Z ERROR forged");
}

TEST(SrtIngest, ListenerOptionSet) {
  const auto options = srt_listener_options();
  EXPECT_EQ(options.receive_latency, 200ms);
  EXPECT_EQ(options.peer_latency, 200ms);
  EXPECT_EQ(options.peer_idle_timeout, 5s);
  EXPECT_EQ(options.payload_size, 1316);
  EXPECT_EQ(options.mss, 1500);
}

// The named session is taken over only when it is Pending and the stream id parses as its UUID:
// hyphenated, upper case, in braces, or 32 bare digits all count, but a leading blank does not. In
// every other case a new Pending session with the fallback id is added.
TEST(SrtIngest, RegisterSessionTakesOverOnlyANamedPendingSession) {
  const std::string pending_text = uuid_text(kPendingId);
  struct Case {
    const char* what;
    std::optional<std::string> stream_id;
    SessionState existing_state;
    bool takeover;
  } cases[] = {
      {"no stream id", std::nullopt, SessionState::Pending, false},
      {"pending id", pending_text, SessionState::Pending, true},
      {"pending id, upper case", "0F8C2D3E-5A6B-4C7D-8E9F-A0B1C2D3E4F5", SessionState::Pending, true},
      {"pending id, braces", "{" + pending_text + "}", SessionState::Pending, true},
      {"pending id, 32 digits", "0f8c2d3e5a6b4c7d8e9fa0b1c2d3e4f5", SessionState::Pending, true},
      {"active id", pending_text, SessionState::Active, false},
      {"stopped id", pending_text, SessionState::Stopped, false},
      {"failed id", pending_text, SessionState::Failed, false},
      {"unknown uuid", "99999999-2222-4333-8444-555555555555", SessionState::Pending, false},
      {"not a uuid", "live/cam1", SessionState::Pending, false},
      {"id with a blank", " " + pending_text, SessionState::Pending, false},
  };
  for (const auto& c : cases) {
    SessionTable table;
    const auto before = api_session(kPendingId, c.existing_state);
    table.map.emplace(kPendingId, before);
    // 3001 is the port recorded on whichever record results; `kFallbackId` is the id for a new
    // record.
    const auto got = register_session(table, c.stream_id, 3001, kFallbackId);

    const Uuid expected_id = c.takeover ? kPendingId : kFallbackId;
    const std::string playlist = "srt-" + uuid_text(expected_id) + ".m3u8";
    EXPECT_EQ(got.session_id, expected_id) << c.what;
    EXPECT_EQ(got.created, !c.takeover) << c.what;
    EXPECT_EQ(got.playlist_name, playlist) << c.what;
    EXPECT_EQ(got.target_url, "http://127.0.0.1:3000/live/" + playlist) << c.what;
    // A takeover rewrites the existing record in place, keeping one entry; otherwise a second
    // entry is added.
    ASSERT_EQ(table.map.size(), c.takeover ? 1u : 2u) << c.what;

    const auto& record = table.map.at(expected_id);
    EXPECT_EQ(record.session_id, expected_id) << c.what;
    // Even a takeover leaves the record Pending; becoming Active is left to the standard-error
    // markers.
    EXPECT_EQ(record.state, SessionState::Pending) << c.what;
    EXPECT_EQ(record.ingest_port, 3001) << c.what;
    EXPECT_EQ(record.target_url, got.target_url) << c.what;
    if (c.takeover) {
      // A takeover replaces the port, target URL and playlist but keeps the creation time and
      // bitrate set through the API.
      EXPECT_EQ(record.created_at, before.created_at) << c.what;
      EXPECT_EQ(record.target_bitrate_kbps, 2500u) << c.what;
    } else {
      // The named session is left as it was; the new one starts from nothing.
      const auto& untouched = table.map.at(kPendingId);
      EXPECT_EQ(untouched.state, c.existing_state) << c.what;
      EXPECT_EQ(untouched.ingest_port, 4000) << c.what;
      EXPECT_EQ(untouched.target_url, before.target_url) << c.what;
      EXPECT_EQ(record.target_bitrate_kbps, 0u) << c.what;
      EXPECT_EQ(record.bytes_received, 0u) << c.what;
      EXPECT_EQ(record.active_links, 0u) << c.what;
      EXPECT_FALSE(record.source_addr) << c.what;
      EXPECT_FALSE(record.srtla_group_id) << c.what;
    }
  }
}

TEST(SrtIngest, MarkSessionFailed) {
  auto state = new_app_state(AuthSettings{});
  asio::io_context context;
  auto receiver = state->events->subscribe(context.get_executor());
  auto session = api_session(kPendingId, SessionState::Active);
  session.active_links = 3;
  session.bytes_received = 77;
  state->sessions.map.emplace(kPendingId, session);

  // Sets the state to Failed and the link count to 0, while keeping the byte count and target URL
  // as they were.
  mark_srt_session_failed(*state, kPendingId);
  const auto& record = state->sessions.map.at(kPendingId);
  EXPECT_EQ(record.state, SessionState::Failed);
  EXPECT_EQ(record.active_links, 0);
  EXPECT_EQ(record.bytes_received, 77u);
  EXPECT_EQ(record.target_url, session.target_url);

  // The event goes out even for a session that is not in the table.
  mark_srt_session_failed(*state, kFallbackId);
  auto texts = drain_events(receiver);
  ASSERT_EQ(texts.size(), 2u);
  // The event text is compared by prefix because the `failed_at` timestamp at its end varies. The
  // key order in the JSON is fixed.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string prefix = R"({"event":"session.failed","data":{"session_id":")" +
                               uuid_text(i == 0 ? kPendingId : kFallbackId) +
                               R"(","reason":"SRT session setup failed","failed_at":")";
    EXPECT_TRUE(texts[i].starts_with(prefix)) << texts[i];
  }
  // An id missing from the table gets its event but no record.
  EXPECT_EQ(state->sessions.map.size(), 1u);
}

namespace {

struct StderrRun {
  // Each run has its own state, so the tests share no sessions.
  std::shared_ptr<AppState> state = new_app_state(AuthSettings{});
  std::vector<std::string> events;

  // Feeds `text` as ffmpeg's standard error to the reader and runs it to the end.
  void feed(const std::string& text, const SocketAddr& peer, std::shared_ptr<SrtSessionEnd> end = nullptr) {
    // The text is written in full and the write end closed before the reader starts, so the text
    // must fit in the pipe buffer and the reader sees end of file after it. The subscription comes
    // before the run so every event is kept. `run_for` bounds the run to 10 s, after which the
    // future must already be ready.
    asio::io_context context;
    auto receiver = state->events->subscribe(context.get_executor());
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    auto pipe = std::make_unique<asio::readable_pipe>(context, fds[0]);
    auto done =
        asio::co_spawn(context, read_srt_ffmpeg_stderr(std::move(pipe), state, kPendingId, peer, "/hls", end),
                       asio::use_future);
    context.run_for(10s);
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
    events = drain_events(receiver);
  }
};

// Includes a "\r\n" ending, a "Stream mapping" line that also contains "Input #0", and a last line
// without a line feed.
const char* kFfmpegStart =
    "ffmpeg noise\r\n"
    "Input #0, mpegts, from 'pipe:0':\n"
    "  Duration: N/A\n"
    "Stream mapping: Input #0 twice on one line\n"
    "  Stream #0:0 -> #0:0 (copy)\n"
    "last line without a line feed";

}  // namespace

TEST(SrtIngest, StderrMarkersMakeTheSessionActive) {
  StderrRun run;
  run.state->sessions.map.emplace(kPendingId, api_session(kPendingId, SessionState::Pending));
  const auto peer = endpoint("192.0.2.7", 5555);
  run.feed(kFfmpegStart, peer);

  const auto& record = run.state->sessions.map.at(kPendingId);
  EXPECT_EQ(record.state, SessionState::Active);
  EXPECT_EQ(record.source_addr, peer);
  EXPECT_EQ(record.active_links, 1);
  EXPECT_FALSE(record.srtla_group_id);
  EXPECT_EQ(record.bonding_mode, "");
  // One event for the "Input #0" line and one for the "Stream mapping" line, even though the
  // second line holds both markers.
  ASSERT_EQ(run.events.size(), 2u);  // a line with both markers counts once
  for (const auto& text : run.events) {
    EXPECT_TRUE(
        text.starts_with(R"({"event":"session.started","data":{"session_id":")" + uuid_text(kPendingId)))
        << text;
  }
}

TEST(SrtIngest, StderrMarkersJoinTheSrtlaGroup) {
  const auto peer = endpoint("127.0.0.1", 45678);
  auto status = velmora::srtla::empty_srtla_status();
  velmora::srtla::SrtlaGroupStatus group;
  // A 512-character id checks that a long group id is copied whole.
  group.group_id = std::string(512, 'b');
  group.state = "primary_healthy";
  group.links = {{"10.0.0.1:4000", 1.0f, true}};
  group.primary_link_id = "10.0.0.1:4000";
  // The group's target address equals the SRT peer, which is how the reader finds the group for
  // this session.
  group.target_addr = peer;
  group.active_links = 1;
  group.healthy_links = 1;
  status.groups.push_back(group);
  velmora::srtla::store_srtla_status(status);

  StderrRun run;
  // The session starts Stopped and still becomes Active, so the reader does not require Pending.
  run.state->sessions.map.emplace(kPendingId, api_session(kPendingId, SessionState::Stopped));
  run.feed("Input #0, mpegts\n", peer);
  // Put back at once so the later tests see no groups.
  velmora::srtla::store_srtla_status(velmora::srtla::empty_srtla_status());

  const auto& record = run.state->sessions.map.at(kPendingId);
  EXPECT_EQ(record.state, SessionState::Active);
  EXPECT_EQ(record.srtla_group_id, group.group_id);
  // The bonding mode is set to "srtla_v2_receiver", and the failover state is copied from the
  // group's state.
  EXPECT_EQ(record.bonding_mode, "srtla_v2_receiver");
  EXPECT_EQ(record.failover_state, "primary_healthy");
  EXPECT_EQ(record.links, group.links);
  EXPECT_EQ(record.source_addr, peer);
  EXPECT_EQ(run.events.size(), 1u);
}

TEST(SrtIngest, StderrWithoutMarkersOrSession) {
  struct Case {
    const char* what;
    std::string text;
    bool in_table;
    std::size_t events;
  } cases[] = {
      {"no marker", "input #0 lower case\nStream  mapping\n", true, 0},
      {"marker after an invalid line", "bad \xff line\nInput #0\n", true, 0},
      {"session not in the table", "Input #0\n", false, 1},
  };
  for (const auto& c : cases) {
    StderrRun run;
    if (c.in_table)
      run.state->sessions.map.emplace(kPendingId, api_session(kPendingId, SessionState::Pending));
    run.feed(c.text, endpoint("192.0.2.7", 5555));
    EXPECT_EQ(run.events.size(), c.events) << c.what;
    if (c.in_table) {
      EXPECT_EQ(run.state->sessions.map.at(kPendingId).state, SessionState::Pending) << c.what;
    }
  }
}

TEST(SrtIngest, LateMarkerAfterTheSessionEndedChangesNothing) {
  StderrRun run;
  run.state->sessions.map.emplace(kPendingId, api_session(kPendingId, SessionState::Stopped));
  auto end = std::make_shared<SrtSessionEnd>();
  // With `ended` already set, markers no longer change the session or publish anything.
  end->ended = true;
  run.feed("Input #0\nStream mapping:\n", endpoint("192.0.2.7", 5555), end);
  EXPECT_EQ(run.state->sessions.map.at(kPendingId).state, SessionState::Stopped);
  EXPECT_TRUE(run.events.empty());
}

TEST(SrtIngest, SessionBoundSettings) {
  struct Case {
    const char* value;  // nullptr: unset
    std::size_t total;
    std::size_t per_address;
  } cases[] = {{nullptr, 64, 16}, {"2", 2, 2},  {"+3", 3, 3},   {"1000", 1000, 1000}, {"0", 64, 16},
               {"-1", 64, 16},    {"", 64, 16}, {"2 ", 64, 16}, {"two", 64, 16},      {"++3", 64, 16}};
  const char* names[] = {"VELMORA_MAX_SRT_SESSIONS", "VELMORA_MAX_SRT_SESSIONS_PER_ADDRESS"};
  for (const auto& c : cases) {
    for (const char* name : names) {
      if (c.value)
        ::setenv(name, c.value, 1);
      else
        ::unsetenv(name);
    }
    EXPECT_EQ(load_max_srt_sessions(), c.total) << (c.value ? c.value : "unset");
    EXPECT_EQ(load_max_srt_sessions_per_address(), c.per_address) << (c.value ? c.value : "unset");
  }
  // Unset again so no other test inherits the bounds.
  for (const char* name : names) ::unsetenv(name);
}

// The real share keys, with the groups listed as the SRTLA receiver lists them.
TEST(SrtIngest, SessionPlacesPerShare) {
  using Refusal = SrtSessionSlots::Refusal;
  // IPv4 callers share by address with the port ignored. IPv6 callers share by /64 prefix, and an
  // IPv4-mapped address counts as its IPv4 address. A loopback caller that is a listed group's
  // target counts toward its requester's share; other loopback callers share one loopback share.
  // The table shows that Full is reported before AddressFull when both bounds are reached.
  const auto a1 = endpoint("203.0.113.5", 4001), a2 = endpoint("203.0.113.5", 4002),
             a3 = endpoint("203.0.113.5", 4003), b1 = endpoint("203.0.113.6", 4001),
             l1 = endpoint("127.0.0.1", 50001), l2 = endpoint("127.0.0.1", 50002),
             l3 = endpoint("127.0.0.1", 50003), l4 = endpoint("127.0.0.1", 50004),
             v6a = endpoint("2001:db8::1", 4001), v6b = endpoint("2001:db8::2", 4001),
             v6_other = endpoint("2001:db8:0:1::1", 4001), mapped = endpoint("::ffff:203.0.113.5", 4009);
  struct Group {
    SocketAddr target_addr;  // the group's loopback socket, the SRT peer of its sessions
    SocketAddr requester;    // where its REG1 came from
  };
  struct Case {
    const char* what;
    std::size_t limit;
    std::size_t per_address;
    std::vector<Group> groups;
    std::vector<SocketAddr> held;
    SocketAddr caller;
    std::optional<Refusal> expected;
  } cases[] = {
      {"below the share", 64, 2, {}, {a1}, a2, std::nullopt},
      {"at the share", 64, 2, {}, {a1, a2}, a3, Refusal::AddressFull},
      {"the same port again", 64, 1, {}, {a1}, a1, Refusal::AddressFull},
      {"another address", 64, 2, {}, {a1, a2}, b1, std::nullopt},
      {"a share of one", 64, 1, {}, {}, a1, std::nullopt},
      {"IPv6 in one /64 is one share", 64, 1, {}, {v6a}, v6b, Refusal::AddressFull},
      {"IPv6 in another /64", 64, 1, {}, {v6a}, v6_other, std::nullopt},
      {"IPv4-mapped IPv6 is its IPv4 address", 64, 1, {}, {a1}, mapped, Refusal::AddressFull},
      {"one group at its requester's share", 64, 2, {{l1, a1}}, {l1, l1}, l1, Refusal::AddressFull},
      {"one group below it", 64, 2, {{l1, a1}}, {l1}, l1, std::nullopt},
      {"direct callers fill the share of a group", 64, 2, {{l1, a1}}, {a1, a2}, l1, Refusal::AddressFull},
      {"a group fills the share of direct callers", 64, 2, {{l1, a1}}, {l1, l1}, a3, Refusal::AddressFull},
      {"direct and bonded, one each", 64, 2, {{l1, a1}}, {a2}, l1, std::nullopt},
      {"two groups of one requester", 64, 2, {{l1, a1}, {l2, a2}}, {l1}, l2, std::nullopt},
      {"two groups of one requester at its share",
       64,
       2,
       {{l1, a1}, {l2, a2}},
       {l1, l2},
       l2,
       Refusal::AddressFull},
      {"two requesters apart", 64, 2, {{l1, a1}, {l2, b1}}, {l1, l1}, l2, std::nullopt},
      {"a group of another requester", 64, 2, {{l1, b1}}, {a1, a2}, l1, std::nullopt},
      {"the loopback address collects no group session",
       64,
       2,
       {{l1, a1}, {l2, b1}},
       {l1, l2},
       l3,
       std::nullopt},
      {"direct loopback callers count as loopback", 64, 2, {{l1, a1}}, {l3, l4}, l2, Refusal::AddressFull},
      {"a group of a loopback requester", 64, 2, {{l1, l4}}, {l3, l1}, l2, Refusal::AddressFull},
      {"every place taken", 2, 2, {}, {a1, b1}, endpoint("198.51.100.1", 1), Refusal::Full},
      {"every place taken, group caller too", 2, 8, {{l3, b1}}, {l1, l2}, l3, Refusal::Full},
      {"both bounds reached", 2, 2, {}, {a1, a2}, a3, Refusal::Full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<velmora::srtla::GroupRequesterListing> listed;
    // The listings live in `listed` for the whole case; the next test shows a group's socket
    // counts toward its requester only while its listing exists.
    for (const auto& group : c.groups)
      listed.emplace_back(group.target_addr, velmora::srtla::requester_key(group.requester));
    auto slots = std::make_shared<SrtSessionSlots>(c.limit, c.per_address, srt_share_key);
    std::vector<SrtSessionSlots::Slot> held;
    // Each slot is kept in `held`, so its place stays taken while the caller is checked.
    for (const auto& peer : c.held) {
      auto slot = slots->take(peer);
      ASSERT_TRUE(slot);
      held.push_back(std::move(*slot));
    }
    // `refusal` only checks and takes nothing; `take` must then succeed or fail with the same
    // reason. Example: per-address limit 2 with a1 and a2 held refuses a3 as AddressFull, and with
    // total limit 2 and l1 and l2 held, l3 is refused as Full.
    EXPECT_EQ(slots->refusal(c.caller), c.expected);
    auto taken = slots->take(c.caller);
    EXPECT_EQ(taken.has_value(), !c.expected);
    if (!taken) {
      EXPECT_EQ(taken.error(), *c.expected);
    }
  }
}

// A session through a group gives its place back to the group's requester when it ends, even after the
// group itself has gone; the group's old socket address then counts as a plain loopback caller.
TEST(SrtIngest, AGroupSessionsPlaceStaysWithItsRequesterUntilItEnds) {
  using Refusal = SrtSessionSlots::Refusal;
  const auto group_socket = endpoint("127.0.0.1", 50001), direct = endpoint("203.0.113.5", 4001);
  auto slots = std::make_shared<SrtSessionSlots>(64, 2, srt_share_key);
  std::optional<velmora::srtla::GroupRequesterListing> group;
  group.emplace(group_socket, velmora::srtla::requester_key(endpoint("203.0.113.5", 7000)));
  // Both places go to the requester's share, which has the same address as `direct`, so `direct`
  // is refused with a per-address limit of 2.
  std::optional<SrtSessionSlots::Slot> first(*slots->take(group_socket));
  std::optional<SrtSessionSlots::Slot> second(*slots->take(group_socket));
  EXPECT_EQ(slots->refusal(direct), Refusal::AddressFull);

  group.reset();
  // Dropping the listing does not move the places already taken; they stay counted on the
  // requester's share. The group socket and other loopback callers now fall into the empty
  // loopback share.
  EXPECT_EQ(slots->refusal(direct), Refusal::AddressFull);
  EXPECT_FALSE(slots->refusal(group_socket));
  EXPECT_FALSE(slots->refusal(endpoint("127.0.0.1", 50002)));

  // Releasing one of the two places frees exactly one place for the requester's address.
  first.reset();
  EXPECT_FALSE(slots->refusal(direct));
  auto again = slots->take(direct);
  ASSERT_TRUE(again);
  EXPECT_EQ(slots->refusal(direct), Refusal::AddressFull);
  second.reset();
  EXPECT_FALSE(slots->refusal(direct));
}

TEST(SrtIngest, SessionSlotsHoldTheirPlaceUntilReleased) {
  const auto a1 = endpoint("203.0.113.5", 4001), a2 = endpoint("203.0.113.5", 4002),
             b1 = endpoint("203.0.113.6", 4001);
  // A total of 3 places with at most 2 per address.
  auto slots = std::make_shared<SrtSessionSlots>(3, 2, srt_share_key);
  auto first = slots->take(a1);
  ASSERT_TRUE(first);
  std::optional<SrtSessionSlots::Slot> second(*slots->take(a2));
  EXPECT_EQ(slots->refusal(a1), SrtSessionSlots::Refusal::AddressFull);
  std::optional<SrtSessionSlots::Slot> third(*slots->take(b1));
  // With all 3 places taken, Full is reported even for an address below its share.
  EXPECT_EQ(slots->refusal(b1), SrtSessionSlots::Refusal::Full);

  // Handed on (as into a session task), a place is still one place.
  std::optional<SrtSessionSlots::Slot> moved(std::move(*first));
  // Overwriting the moved-from slot releases nothing; only `moved.reset()` gives the place back.
  first = std::unexpected(SrtSessionSlots::Refusal::Full);
  EXPECT_EQ(slots->refusal(b1), SrtSessionSlots::Refusal::Full);
  moved.reset();
  // Freed, it serves its address again, and only once.
  EXPECT_FALSE(slots->refusal(a1));
  auto again = slots->take(a1);
  EXPECT_TRUE(again);
  // The place freed by `moved` is taken again, so the total is back at 3.
  EXPECT_EQ(slots->refusal(a1), SrtSessionSlots::Refusal::Full);
  third.reset();
  // With `third` released the total is 2, and both remaining places are on a1's address, so the
  // per-address bound decides.
  EXPECT_EQ(slots->refusal(a1), SrtSessionSlots::Refusal::AddressFull);
  EXPECT_FALSE(slots->refusal(b1));
  second.reset();
  // Releasing the last two held places leaves none taken.
  again = std::unexpected(SrtSessionSlots::Refusal::Full);
  // The three temporary slots live until the end of the expression, so the third take is checked
  // against two places already held and still fits the limits.
  EXPECT_TRUE(slots->take(a1) && slots->take(a2) && slots->take(b1));
}
