/*
 * Checks the text exposition that the relay renders for its metrics. The session tests build
 * RelaySession values, put them in a table with table_of, turn them into metrics with
 * session_metrics and render them with metrics_text. The ingest test fills an IngestMetrics
 * directly and renders it with render_ingest_metrics. The helpers split the output into lines and
 * pull out single unlabelled values, so most checks compare a few values plus a fixed line count.
 * Each session test first sets UDP_INGEST_PORT through ScopedEnv, because the SRTLA gauges depend
 * on that port.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <sstream>

#include "relay/api/metrics_route.hpp"
#include "relay/observability/metrics.hpp"
#include "session_table.hpp"
#include "test_env.hpp"

using namespace velmora::relay;

namespace {

// Every returned line must have ended with a line feed. A trailing fragment without one is not
// returned and fails the expectation: "a\nb" gives {"a"} and a failure.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(start, text.size()) << "text must end with a line feed";
  return lines;
}

// The value of the one sample line of a metric without labels.
std::string sample(const std::string& text, const std::string& name) {
  std::string found;
  for (const auto& line : lines_of(text)) {
    // Requiring the name plus a space skips labelled lines such as name{le="1e-4"}. A later match
    // overwrites an earlier one. If the metric is absent the result is empty, so the comparison
    // fails instead of crashing.
    if (line.starts_with(name + " ")) found = line.substr(name.size() + 1);
  }
  return found;
}

// The port is the one the session is tied to. The SRTLA gauges only count sessions whose port
// equals UDP_INGEST_PORT.
RelaySession active_on(std::uint16_t port) {
  auto s = new_relay_session("u", port);
  s.state = SessionState::Active;
  return s;
}

}  // namespace

TEST(Metrics, EmptyTableGivesTheThirtyFourLines) {
  ScopedEnv env;
  // Clearing the port keeps the expected text independent of the environment the tests run in.
  env.set("UDP_INGEST_PORT", std::nullopt);
  const auto text = metrics_text(session_metrics({}));
  EXPECT_EQ(
      text,
      "# HELP velmora_kernel_drops_total UDP packets dropped by kernel socket buffer\n"
      "# TYPE velmora_kernel_drops_total counter\n"
      "velmora_kernel_drops_total 0\n"
      "# HELP velmora_tcp_retransmits_total TCP retransmits on RTMP output\n"
      "# TYPE velmora_tcp_retransmits_total counter\n"
      "velmora_tcp_retransmits_total 0\n"
      "# HELP velmora_packets_received_total UDP packets received per source\n"
      "# TYPE velmora_packets_received_total counter\n"
      "# HELP velmora_packet_latency_seconds UDP ingress latency histogram\n"
      "# TYPE velmora_packet_latency_seconds histogram\n"
      "velmora_packet_latency_seconds_bucket{le=\"1e-4\"} 0\n"
      "velmora_packet_latency_seconds_bucket{le=\"5e-4\"} 0\n"
      "velmora_packet_latency_seconds_bucket{le=\"1e-3\"} 0\n"
      "velmora_packet_latency_seconds_bucket{le=\"5e-3\"} 0\n"
      "velmora_packet_latency_seconds_bucket{le=\"+Inf\"} 0\n"
      "velmora_packet_latency_seconds_count 0\n"
      "# HELP velmora_active_sessions Current number of active relay sessions\n"
      "# TYPE velmora_active_sessions gauge\n"
      "velmora_active_sessions 0\n"
      "# HELP velmora_bytes_forwarded_total Total bytes forwarded by the relay\n"
      "# TYPE velmora_bytes_forwarded_total counter\n"
      "velmora_bytes_forwarded_total 0\n"
      "# HELP velmora_srtla_active_links Active SRTLA bonded links across active sessions\n"
      "# TYPE velmora_srtla_active_links gauge\n"
      "velmora_srtla_active_links 0\n"
      "# HELP velmora_srtla_healthy_links Healthy SRTLA bonded links across active sessions\n"
      "# TYPE velmora_srtla_healthy_links gauge\n"
      "velmora_srtla_healthy_links 0\n"
      "# HELP velmora_srtla_bonded_sessions Active sessions with at least two healthy SRTLA links\n"
      "# TYPE velmora_srtla_bonded_sessions gauge\n"
      "velmora_srtla_bonded_sessions 0\n"
      "# HELP velmora_srtla_failover_active_sessions Active SRTLA sessions reporting failover-active state\n"
      "# TYPE velmora_srtla_failover_active_sessions gauge\n"
      "velmora_srtla_failover_active_sessions 0\n");
  // 34 = 16 ingest lines plus 18 session lines. The ingest lines are two counters at three lines
  // each, the packets_received header pair with no sources, and the histogram header with six
  // samples. The session lines are six metrics at three lines each.
  EXPECT_EQ(lines_of(text).size(), 34u);
}

TEST(Metrics, SessionGaugesAndTotals) {
  ScopedEnv env;
  env.set("UDP_INGEST_PORT", std::nullopt);
  auto a = active_on(3001), b = active_on(1935), stopped = active_on(3001), pending = active_on(3001);
  a.bytes_forwarded = 1000;
  b.bytes_forwarded = 2000;
  stopped.state = SessionState::Stopped;
  stopped.bytes_forwarded = 500;
  stopped.packets_dropped = 7;
  pending.state = SessionState::Pending;
  pending.packets_dropped = std::numeric_limits<std::uint64_t>::max();
  // Only a and b are Active, so the gauge is 2. Bytes are summed over every state, stopped
  // included: 1000+2000+500 = 3500. The drops 7 + max stay at the uint64 maximum instead of
  // wrapping around to 6.
  const auto text = metrics_text(session_metrics(table_of({a, b, stopped, pending})));
  // Sessions add no per-source packet lines, so the count stays at 34.
  EXPECT_EQ(lines_of(text).size(), 34u);
  EXPECT_EQ(sample(text, "velmora_active_sessions"), "2");
  EXPECT_EQ(sample(text, "velmora_bytes_forwarded_total"), "3500");
  EXPECT_EQ(sample(text, "velmora_kernel_drops_total"), "18446744073709551615");  // saturated
  EXPECT_EQ(sample(text, "velmora_tcp_retransmits_total"), "0");
}

TEST(Metrics, SrtlaGaugesCountOnlyActiveSrtlaSessionsOnTheSrtPort) {
  ScopedEnv env;
  env.set("UDP_INGEST_PORT", "4001");
  // Builds an Active session in SRTLA receiver mode. By default it sits on the SRT ingest port
  // 4001 set above.
  auto srtla = [](std::uint8_t active, std::uint8_t healthy, std::string failover,
                  std::uint16_t port = 4001) {
    auto s = active_on(port);
    s.bonding_mode = "srtla_v2_receiver";
    s.active_links = active;
    s.healthy_links = healthy;
    s.failover_state = std::move(failover);
    return s;
  };
  // This session has no bonding mode but does have an SRTLA group id, and it is still counted, as
  // the "joined by group id" case shows.
  auto by_group = active_on(4001);
  by_group.srtla_group_id = "group";
  by_group.active_links = 1;
  by_group.healthy_links = 1;
  auto pending = srtla(3, 3, "failover_active");
  pending.state = SessionState::Pending;
  auto plain = active_on(4001);
  // The "srt" mode is not counted even with five healthy links.
  plain.bonding_mode = "srt";
  plain.healthy_links = 5;
  auto short_mode = srtla(1, 1, "failover_active");
  // "srtl" is not counted, so a mode only partly spelling srtla is rejected.
  short_mode.bonding_mode = "srtl";

  // Bonded needs at least two healthy links. The failover gauge counts both "standby_active" and
  // "failover_active", and the match is case-sensitive. In "other failover states", active links
  // are 1+1 = 2 and healthy links are 2+0 = 2. Only primary_healthy, with two healthy links, is
  // bonded.
  struct Case {
    const char* name;
    std::vector<RelaySession> sessions;
    std::string active, healthy, bonded, failover;
  } cases[] = {
      {"two healthy, standby active", {srtla(2, 2, "standby_active")}, "2", "2", "1", "1"},
      {"one healthy, standby active", {srtla(1, 1, "standby_active")}, "1", "1", "0", "1"},
      {"failover active", {srtla(2, 3, "failover_active")}, "2", "3", "1", "1"},
      {"on the RTMP port", {srtla(2, 2, "standby_active", 1935)}, "0", "0", "0", "0"},
      {"other failover states",
       {srtla(1, 2, "primary_healthy"), srtla(1, 0, "standby_ready"), srtla(0, 0, "no_healthy_links"),
        srtla(0, 0, "ambiguous"), srtla(0, 0, "Failover_Active")},
       "2",
       "2",
       "1",
       "0"},
      {"joined by group id", {by_group}, "1", "1", "0", "0"},
      {"not active, not bonded, short mode", {pending, plain, short_mode}, "0", "0", "0", "0"},
  };
  for (const auto& c : cases) {
    const auto text = metrics_text(session_metrics(table_of(c.sessions)));
    EXPECT_EQ(sample(text, "velmora_srtla_active_links"), c.active) << c.name;
    EXPECT_EQ(sample(text, "velmora_srtla_healthy_links"), c.healthy) << c.name;
    EXPECT_EQ(sample(text, "velmora_srtla_bonded_sessions"), c.bonded) << c.name;
    EXPECT_EQ(sample(text, "velmora_srtla_failover_active_sessions"), c.failover) << c.name;
    // The SRTLA gauges change only their values, never the number of lines.
    EXPECT_EQ(lines_of(text).size(), 34u) << c.name;
  }
}

TEST(IngestMetrics, BucketsAreCumulativeAndSourcesAddLines) {
  IngestMetrics metrics;
  // The renderer turns per-bucket counts into cumulative ones: 1, 1+2 = 3, 3+3 = 6, 6+4 = 10, 10+5
  // = 15. The +Inf bucket and _count both equal the total of 15.
  metrics.latency_buckets = {1, 2, 3, 4, 5};
  metrics.kernel_drops = 9;
  metrics.tcp_retransmits = 4;
  // Each source gets one labelled line, in the given order, even with a zero count, so 16+2 = 18
  // lines.
  metrics.packets_received = {{"10.0.0.1:5000", 12}, {"10.0.0.2:5000", 0}};
  const auto lines = lines_of(render_ingest_metrics(metrics));
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(lines[2], "velmora_kernel_drops_total 9");
  EXPECT_EQ(lines[5], "velmora_tcp_retransmits_total 4");
  EXPECT_EQ(lines[8], "velmora_packets_received_total{source=\"10.0.0.1:5000\"} 12");
  EXPECT_EQ(lines[9], "velmora_packets_received_total{source=\"10.0.0.2:5000\"} 0");
  // The histogram comes last, so its six lines are the final six.
  const std::vector<std::string> tail(lines.end() - 6, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"velmora_packet_latency_seconds_bucket{le=\"1e-4\"} 1",
                                            "velmora_packet_latency_seconds_bucket{le=\"5e-4\"} 3",
                                            "velmora_packet_latency_seconds_bucket{le=\"1e-3\"} 6",
                                            "velmora_packet_latency_seconds_bucket{le=\"5e-3\"} 10",
                                            "velmora_packet_latency_seconds_bucket{le=\"+Inf\"} 15",
                                            "velmora_packet_latency_seconds_count 15"}));
  // A default IngestMetrics has no sources and zeroed values, giving the 16-line ingest block.
  EXPECT_EQ(lines_of(render_ingest_metrics({})).size(), 16u);
}
