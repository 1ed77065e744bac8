/*
 * Exercises the relay's status and analytics helpers as plain functions over session tables built
 * with table_of and fixed clock values from at(). Range texts and query strings are parsed first.
 * A session table is then folded into a single analytics bucket with integer averages and clamped
 * health scores, and into a stats snapshot whose totals saturate instead of wrapping. The JSON
 * tests fix key order and time formats exactly, and the health test changes environment variables
 * through ScopedEnv between calls on one app state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/json.hpp"
#include "relay/api/status_routes.hpp"
#include "session_table.hpp"
#include "test_env.hpp"

using namespace velmora::relay;
using velmora::platform::json_text;

namespace {

// The largest 64-bit count pushes the analytics sums into wrapping and the stats sums into
// saturation.
constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

UtcTime at(long long seconds, long long nanos = 0) {
  return UtcTime(std::chrono::seconds(seconds)) + std::chrono::nanoseconds(nanos);
}

// Only the state is set here; callers fill in the counters each case checks.
RelaySession session_in(SessionState state) {
  auto s = new_relay_session("u", 3001);
  s.state = state;
  return s;
}

}  // namespace

// Matching ignores case and surrounding whitespace, including the escaped multi-byte runs around
// 1w, but otherwise needs one of the fixed spellings exactly. 30m, 1day, 6hrs, a doubled inner
// space, a trailing dot and a broken multi-byte sequence all fall back to 1h, as do missing and
// blank text.
TEST(AnalyticsRange, ParsesTheAcceptedTextsAndFallsBackToOneHour) {
  struct Case {
    std::optional<std::string> text;
    std::string_view range;
  } cases[] = {
      {std::nullopt, "1h"},
      {"", "1h"},
      {"   ", "1h"},
      {"15m", "15m"},
      {"15min", "15m"},
      {"15mins", "15m"},
      {"15 minutes", "15m"},
      {"1h", "1h"},
      {"1hr", "1h"},
      {"1 hour", "1h"},
      {"6h", "6h"},
      {"6hr", "6h"},
      {"6 hours", "6h"},
      {"24h", "24h"},
      {"1d", "24h"},
      {"24 hours", "24h"},
      {"7d", "7d"},
      {"1w", "7d"},
      {"7 days", "7d"},
      {"  24 HOURS \t", "24h"},
      {"1W", "7d"},
      {"15 MINUTES", "15m"},
      {"30m", "1h"},
      {"1day", "1h"},
      {"6hrs", "1h"},
      {"7  days", "1h"},
      {"7d.", "1h"},
      {"\xc2\xa0"
       "1w\xe3\x80\x80\n",
       "7d"},
      {"\xc2\xa0", "1h"},
      {"6h\xc2", "1h"},
      {"\xc3\x89", "1h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(analytics_range_text(parse_analytics_range(c.text)), c.range) << c.text.value_or("<none>");
  }
}

// Names and values are percent- and plus-decoded, so ran%67e counts as range and %201W+ yields "
// 1W ". Malformed escapes such as 15% stay literal, empty segments are skipped, a bare name gives
// an empty value, and other fields may repeat freely.
TEST(AnalyticsQuery, ReadsRangeAndRefusesItTwice) {
  struct Case {
    std::string_view query;
    std::optional<std::string> range;
  } cases[] = {
      {"", std::nullopt},
      {"range=24h", "24h"},
      {"other=1&range=%201W+", " 1W "},
      {"range", ""},
      {"range=", ""},
      {"ran%67e=6h", "6h"},
      {"&&range=7d&", "7d"},
      {"range=15%", "15%"},
      {"range=%zz", "%zz"},
      {"x=1&x=2", std::nullopt},
  };
  for (const auto& c : cases) {
    auto query = parse_analytics_query(c.query);
    ASSERT_TRUE(query) << c.query;
    EXPECT_EQ(query->range, c.range) << c.query;
  }
  // Duplicates are detected after decoding, so an encoded second range is refused as well.
  for (std::string_view twice : {"range=1h&range=1h", "range=1h&ran%67e=6h", "range&range"}) {
    auto query = parse_analytics_query(twice);
    ASSERT_FALSE(query) << twice;
    EXPECT_EQ(query.error(), "duplicate field `range`");
  }
}

// Stopped sessions are left out of the count and the sums; a failed one counts but scores 0, which
// halves the active one's 100 to 50. Worked numbers: 1,000,000 bytes over 8 s is 1000 kbps, and
// 125 and 250 bytes over 1 s are 1 and 2 kbps, which average and truncate to 1. In these cases
// each point of loss costs two points of health, so loss 0.25 gives 99.5, truncated to 99.
TEST(AnalyticsBucket, IntegerArithmeticOverTheSessionsNotStopped) {
  auto make = [](SessionState state, std::uint64_t bytes, std::uint64_t live, std::uint32_t target = 0,
                 float loss = 0.0f) {
    auto s = session_in(state);
    s.bytes_forwarded = bytes;
    s.live_seconds = live;
    s.target_bitrate_kbps = target;
    s.packet_loss_percent = loss;
    return s;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<RelaySession> sessions;
    std::uint64_t bitrate, health, count, total;
  } cases[] = {
      {"one pending just created", {make(SessionState::Pending, 0, 0)}, 0, 100, 1, 0},
      {"1,000,000 bytes over 8 s", {make(SessionState::Active, 1'000'000, 8)}, 1000, 100, 1, 1'000'000},
      {"target bitrate while not live", {make(SessionState::Pending, 0, 0, 2500)}, 2500, 100, 1, 0},
      {"divisions truncate in order",
       {make(SessionState::Active, 124, 1), make(SessionState::Active, 999, 4)},
       0,
       100,
       2,
       1123},
      {"average truncates",
       {make(SessionState::Active, 125, 1), make(SessionState::Active, 250, 1)},
       1,
       100,
       2,
       375},
      {"active and failed",
       {make(SessionState::Active, 0, 0), make(SessionState::Failed, 0, 0)},
       0,
       50,
       2,
       0},
      {"stopped ones do not count",
       {make(SessionState::Stopped, 5000, 1), make(SessionState::Active, 125, 1)},
       1,
       100,
       1,
       125},
      {"loss 10 scores 80", {make(SessionState::Active, 0, 0, 0, 10.0f)}, 0, 80, 1, 0},
      {"loss 0.25 scores 99", {make(SessionState::Active, 0, 0, 0, 0.25f)}, 0, 99, 1, 0},
      {"loss 60 clamps to 0", {make(SessionState::Active, 0, 0, 0, 60.0f)}, 0, 0, 1, 0},
      {"negative loss clamps to 100", {make(SessionState::Active, 0, 0, 0, -10.0f)}, 0, 100, 1, 0},
      {"NaN loss scores 0", {make(SessionState::Active, 0, 0, 0, nan)}, 0, 0, 1, 0},
      {"sums wrap", {make(SessionState::Active, kMax, 0), make(SessionState::Active, 2, 0)}, 0, 100, 2, 1},
  };
  // Each table yields exactly one bucket stamped with `now`; total_bytes is a plain wrapping sum,
  // so kMax + 2 gives 1.
  for (const auto& c : cases) {
    const auto table = table_of(c.sessions);
    const auto data = analytics_data(live_snapshot_sessions(table), at(1700000000));
    ASSERT_EQ(data.size(), 1u) << c.name;
    const auto& bucket = data[0];
    EXPECT_EQ(bucket["avg_bitrate_kbps"], c.bitrate) << c.name;
    EXPECT_EQ(bucket["avg_health_score"], c.health) << c.name;
    EXPECT_EQ(bucket["session_count"], c.count) << c.name;
    EXPECT_EQ(bucket["total_bytes"], c.total) << c.name;
    EXPECT_EQ(bucket["bucket"], "2023-11-14T22:13:20+00:00") << c.name;
  }
}

// Keys come out in ascending order, and only stopped sessions give an empty data list rather than
// a zeroed bucket. The range echoes as its short text, and a non-zero fraction is printed to
// milliseconds.
TEST(AnalyticsBucket, WholeAnswerWithAndWithoutSessions) {
  const std::string note =
      R"("note":"Enable the `analytics` feature and set ANALYTICS_DB_URL for historical TimescaleDB rollups.")";
  EXPECT_EQ(json_text(analytics_json(AnalyticsRange::Hour1, {}, at(0))),
            R"({"data":[],)" + note + R"(,"range":"1h","source":"live_relay_snapshot"})");
  EXPECT_EQ(
      json_text(analytics_json(AnalyticsRange::Hour1, table_of({session_in(SessionState::Stopped)}), at(0))),
      R"({"data":[],)" + note + R"(,"range":"1h","source":"live_relay_snapshot"})");
  EXPECT_EQ(
      json_text(analytics_json(AnalyticsRange::Days7, table_of({session_in(SessionState::Pending)}),
                               at(1700000000, 250'000'000))),
      R"({"data":[{"avg_bitrate_kbps":0,"avg_health_score":100,"bucket":"2023-11-14T22:13:20.250+00:00",)"
      R"("session_count":1,"total_bytes":0}],)" +
          note + R"(,"range":"7d","source":"live_relay_snapshot"})");
}

// Unlike analytics, the totals cover every state and stop at kMax, while active_sessions counts
// only Active ones; uptime is now minus start in whole seconds, 1000 - 900 = 100.
TEST(StatsSnapshot, SaturatingSumsOverEverySessionAndFlooredUptime) {
  auto with = [](SessionState state, std::uint64_t bytes, std::uint64_t drops) {
    auto s = session_in(state);
    s.bytes_forwarded = bytes;
    s.packets_dropped = drops;
    return s;
  };
  struct Case {
    const char* name;
    std::vector<RelaySession> sessions;
    std::uint32_t active;
    std::uint64_t bytes, drops;
  } cases[] = {
      {"empty", {}, 0, 0, 0},
      {"every state counts in the totals",
       {with(SessionState::Active, 1000, 1), with(SessionState::Stopped, 500, 2),
        with(SessionState::Failed, 1, 3), with(SessionState::Pending, 0, 0)},
       1,
       1501,
       6},
      {"saturates",
       {with(SessionState::Active, kMax, kMax - 1), with(SessionState::Active, 2, 5)},
       2,
       kMax,
       kMax},
  };
  for (const auto& c : cases) {
    auto snapshot = stats_snapshot(table_of(c.sessions), at(1000), 900);
    EXPECT_EQ(snapshot.active_sessions, c.active) << c.name;
    EXPECT_EQ(snapshot.total_bytes_forwarded, c.bytes) << c.name;
    EXPECT_EQ(snapshot.total_packets_dropped, c.drops) << c.name;
    EXPECT_EQ(snapshot.uptime_seconds, 100u) << c.name;
  }
  EXPECT_EQ(uptime_seconds(at(899), 900), 0u);  // clock set back before the start
  EXPECT_EQ(uptime_seconds(at(-5), 0), 0u);
  // A fraction below the next whole second is floored, so 900.999999999 s against a 900 s start is
  // still 0.
  EXPECT_EQ(uptime_seconds(at(900, 999'999'999), 900), 0u);
  EXPECT_EQ(saturating_add(kMax, 0), kMax);
  EXPECT_EQ(saturating_add(kMax - 1, 1), kMax);
}

TEST(StatsSnapshot, KeysInAscendingOrder) {
  // The aggregate order is snapshot time, active sessions, bytes, drops, uptime; the time is
  // printed to microseconds with a Z suffix, unlike the +00:00 of the analytics bucket.
  StatsSnapshot snapshot{at(1700000000, 1000), 2, 3, 0, 7};
  EXPECT_EQ(json_text(stats_snapshot_json(snapshot)),
            R"({"active_sessions":2,"snapshot_at":"2023-11-14T22:13:20.000001Z","total_bytes_forwarded":3,)"
            R"("total_packets_dropped":0,"uptime_seconds":7})");
}

TEST(Health, PortsHostAndViewerHoldPerRequest) {
  ScopedEnv env;
  env.set("VELMORA_PUBLIC_INGEST_HOST", std::nullopt);
  env.set("UDP_INGEST_PORT", std::nullopt);
  env.set("SRTLA_INGEST_PORT", std::nullopt);
  env.set("RTMP_INGEST_PORT", std::nullopt);
  // One app state serves every call below, so each changed result shows the environment is read
  // again per request.
  auto state = new_app_state(AuthSettings{});
  // With no Host header and no configured host, the first answer reports localhost.
  velmora::platform::http::Request request;
  EXPECT_EQ(
      health_body(*state, request),
      R"({"public_ingest_host":"localhost","public_ingest_host_configured":false,"rtmp_ingest_port":1935,)"
      R"("service":"velmora-relay","srt_ingest_port":3001,"srtla_ingest_port":5000,"status":"ok",)"
      R"("viewer_hold":{"enabled":false,"forwarding_live":false,"ingest_live":false,"last_error":null,)"
      R"("phase":"disabled","publisher_running":false,"restart_count":0,"target_protocol":null}})");

  // A leading plus sign and 0 are accepted as ports, while 65536 is out of range and falls back to
  // the default 1935.
  env.set("UDP_INGEST_PORT", "+4001");
  env.set("SRTLA_INGEST_PORT", "0");
  env.set("RTMP_INGEST_PORT", "65536");
  // A value carrying a scheme is not taken as configured; the Host header's name, with its port
  // stripped, is reported instead.
  env.set("VELMORA_PUBLIC_INGEST_HOST", "rtmp://ingest.example");
  request.set("host", "relay.example:3000");
  auto health = nlohmann::json::parse(health_body(*state, request));
  EXPECT_EQ(health["srt_ingest_port"], 4001);
  EXPECT_EQ(health["srtla_ingest_port"], 0);
  EXPECT_EQ(health["rtmp_ingest_port"], 1935);
  EXPECT_EQ(health["public_ingest_host"], "relay.example");
  EXPECT_EQ(health["public_ingest_host_configured"], false);

  env.set("VELMORA_PUBLIC_INGEST_HOST", "ingest.example");
  health = nlohmann::json::parse(health_body(*state, request));
  EXPECT_EQ(health["public_ingest_host"], "ingest.example");
  EXPECT_EQ(health["public_ingest_host_configured"], true);

  // A record that cannot be written shows the fixed fallback.
  state->hold_status.status.last_error = std::string("\xff");
  EXPECT_EQ(json_text(nlohmann::json::parse(health_body(*state, request))["viewer_hold"]),
            R"({"enabled":false,"phase":"failed"})");
  // The configured host is any UTF-8 text and goes out escaped.
  env.set("VELMORA_PUBLIC_INGEST_HOST", "a\"b\\c\x01");
  EXPECT_EQ(nlohmann::json::parse(health_body(*state, request))["public_ingest_host"], "a\"b\\c\x01");
}
