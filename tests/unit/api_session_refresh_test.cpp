/*
 * Checks refresh_sessions, which updates a SessionMap in place from one receiver snapshot. Every
 * Active session gets its whole seconds since created_at and the single HLS byte count. Bonding
 * sessions on the SRT port also get link status. Such a session first looks up its group by
 * srtla_group_id, then by exact source address. An unmatched one takes the receiver-wide totals
 * only when it is the sole bonding session counted at the start of the call; otherwise it is
 * marked ambiguous. Table holds the map and calls refresh_sessions with a fixed clock and port, so
 * each test builds sessions, refreshes and reads fields back; active_session_stats is checked
 * last.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "relay/api/session_refresh.hpp"

using namespace velmora::relay;
namespace srtla = velmora::srtla;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// SRT ingest port passed to every refresh; only sessions whose ingest_port equals it take group or
// receiver link data.
constexpr std::uint16_t kSrtPort = 3001;
// Fixed clock: kNow is 2900 ms after creation, so an Active session is expected to report 2 live
// seconds.
const UtcTime kCreated{seconds(1'700'000'000)};
const UtcTime kNow = kCreated + milliseconds(2900);

// Builds an IP and port pair; make_address throws on text it cannot parse, so only literal
// addresses are passed.
SocketAddr addr(const char* ip, std::uint16_t port) {
  return {boost::asio::ip::make_address(ip), port};
}

// Active session on the SRT port created at kCreated by default, so live seconds are the same in
// every test that does not pass its own clock.
RelaySession session(SessionState state = SessionState::Active, std::uint16_t port = kSrtPort) {
  auto s = new_relay_session("http://127.0.0.1:3000/live/x.m3u8", port);
  s.state = state;
  s.created_at = kCreated;
  return s;
}

// A session that counts as bonding through its bonding_mode alone; it has no group id and matches
// no group address unless a test sets one.
RelaySession srtla_session() {
  auto s = session();
  s.bonding_mode = "srtla_v2_receiver";
  return s;
}

// One receiver group whose single healthy link is also primary, so a session matched to it takes
// one active and one healthy link and the group's state string.
srtla::SrtlaGroupStatus group(std::string id, SocketAddr target, std::string state = "standby_active") {
  srtla::SrtlaGroupStatus g;
  g.group_id = std::move(id);
  g.state = std::move(state);
  g.target_addr = target;
  g.links = {{"10.0.0.1:4000", 1.0f, true}};
  g.primary_link_id = "10.0.0.1:4000";
  g.active_links = 1;
  g.healthy_links = 1;
  return g;
}

// Receiver-wide snapshot with two links, the first primary at health 1.0 and the second inactive,
// giving the totals a sole unmatched bonding session takes; no groups by default.
srtla::SrtlaStatus receiver(std::vector<srtla::SrtlaGroupStatus> groups = {}) {
  auto status = srtla::empty_srtla_status();
  status.groups = std::move(groups);
  status.links = {{"10.0.0.1:4000", 1.0f, true}, {"10.0.0.2:4000", 1.0f, false}};
  status.primary_link_id = "10.0.0.1:4000";
  status.active_links = 1;
  status.healthy_links = 2;
  return status;
}

// Owns the SessionMap under test; refresh defaults to 4242 HLS bytes and kNow.
struct Table {
  SessionMap map;
  // The id is copied before s is moved into the map, so the returned key stays valid.
  Uuid add(RelaySession s) {
    auto id = s.session_id;
    map.emplace(id, std::move(s));
    return id;
  }
  RelaySession& at(Uuid id) { return map.at(id); }
  void refresh(const srtla::SrtlaStatus& status, std::uint64_t hls = 4242, UtcTime now = kNow) {
    refresh_sessions(map, now, {hls, status, kSrtPort});
  }
};

}  // namespace

// Both byte counters come from the one HLS total rather than per session, and a session on port
// 1935 is updated the same way; neither gains bonding fields without a bonding mode or group.
TEST(SessionRefresh, ActiveSessionsGetLiveSecondsAndTheStreamOutputBytes) {
  Table t;
  auto plain = t.add(session());
  auto rtmp = t.add(session(SessionState::Active, 1935));
  t.refresh(receiver());
  for (auto id : {plain, rtmp}) {
    EXPECT_EQ(t.at(id).live_seconds, 2u);  // 2.9 s truncated
    EXPECT_EQ(t.at(id).bytes_received, 4242u);
    EXPECT_EQ(t.at(id).bytes_forwarded, 4242u);
    EXPECT_EQ(t.at(id).bonding_mode, "");
    EXPECT_TRUE(t.at(id).links.empty());
  }
}

// A clock earlier than created_at must not underflow the unsigned seconds: live_seconds stays 0.
TEST(SessionRefresh, CreatedAfterNowGivesZero) {
  Table t;
  auto id = t.add(session());
  t.refresh(receiver(), 1, kCreated - seconds(5));
  EXPECT_EQ(t.at(id).live_seconds, 0u);
}

// Pending, Stopped and Failed sessions keep every field even though their group id names a group
// in the snapshot.
TEST(SessionRefresh, SessionsInOtherStatesAreNeverTouched) {
  Table t;
  std::vector<Uuid> ids;
  for (auto state : {SessionState::Pending, SessionState::Stopped, SessionState::Failed}) {
    auto s = srtla_session();
    s.state = state;
    s.srtla_group_id = "g1";
    ids.push_back(t.add(s));
  }
  // Snapshot of the map before refresh, so links can be compared with what each session held.
  const auto before = t.map;
  t.refresh(receiver({group("g1", addr("127.0.0.1", 40000))}));
  for (auto id : ids) {
    EXPECT_EQ(t.at(id).live_seconds, 0u);
    EXPECT_EQ(t.at(id).bytes_forwarded, 0u);
    EXPECT_EQ(t.at(id).links, before.at(id).links);
    EXPECT_EQ(t.at(id).bonding_mode, "srtla_v2_receiver");
    EXPECT_EQ(t.at(id).failover_state, "");
  }
}

// by_id finds g2 through its id even though g1 is listed first; vanished names a group the
// receiver no longer lists, so it falls back to its address and its group id is rewritten to g1.
TEST(SessionRefresh, JoinsItsGroupByIdThenByAddress) {
  Table t;
  auto by_id = session();
  by_id.srtla_group_id = "g2";
  auto by_id_key = t.add(by_id);
  auto vanished = session();
  vanished.srtla_group_id = "gone";
  vanished.source_addr = addr("127.0.0.1", 40001);
  auto vanished_key = t.add(vanished);

  auto g1 = group("g1", addr("127.0.0.1", 40001), "primary_healthy");
  auto g2 = group("g2", addr("127.0.0.1", 40002), "no_healthy_links");
  // g2 has no links and no primary, so a matched session must take those empty values rather than
  // keep any it held.
  g2.primary_link_id.reset();
  g2.active_links = 0;
  g2.healthy_links = 0;
  g2.links.clear();
  t.refresh(receiver({g1, g2}));

  const auto& a = t.at(by_id_key);
  EXPECT_EQ(a.srtla_group_id, "g2");
  // Matching copies the group's target address into the session's source_addr.
  EXPECT_EQ(a.source_addr, g2.target_addr);
  EXPECT_EQ(a.failover_state, "no_healthy_links");
  EXPECT_EQ(a.bonding_mode, "srtla_v2_receiver");
  EXPECT_FALSE(a.primary_link_id);
  EXPECT_TRUE(a.links.empty());

  const auto& b = t.at(vanished_key);
  EXPECT_EQ(b.srtla_group_id, "g1");
  EXPECT_EQ(b.source_addr, g1.target_addr);
  EXPECT_EQ(b.failover_state, "primary_healthy");
  EXPECT_EQ(b.primary_link_id, "10.0.0.1:4000");
  EXPECT_EQ(b.active_links, 1);
  EXPECT_EQ(b.healthy_links, 1);
  EXPECT_EQ(b.links, g1.links);
}

// Address equality covers the whole IPv6 socket address: the same IP and port with another flow
// label does not match.
TEST(SessionRefresh, AddressMatchIsFullIncludingIpv6ScopeAndFlow) {
  Table t;
  auto s = session();
  auto v6 = addr("fe80::1", 40000);
  s.source_addr = v6;
  auto id = t.add(s);
  auto other_flow = v6;
  // Writes flow label 7, in network byte order, into the raw sockaddr_in6 of the copy, leaving IP
  // and port equal.
  reinterpret_cast<sockaddr_in6*>(other_flow.data())->sin6_flowinfo = htonl(7);
  t.refresh(receiver({group("g1", other_flow)}));
  EXPECT_FALSE(t.at(id).srtla_group_id);
  // With both groups listed, only g2, whose address equals v6 in every field, is joined.
  t.refresh(receiver({group("g1", other_flow), group("g2", v6)}));
  EXPECT_EQ(t.at(id).srtla_group_id, "g2");
}

// With no bonding mode, no group id and no address match, the session stays plain SRT:
// failover_state is left as it was and no links are added.
TEST(SessionRefresh, PlainSrtSessionWithoutMatchKeepsItsFields) {
  Table t;
  auto s = session();
  s.source_addr = addr("192.0.2.1", 5555);
  s.failover_state = "keep";
  auto id = t.add(s);
  t.refresh(receiver({group("g1", addr("127.0.0.1", 40000))}));
  EXPECT_EQ(t.at(id).failover_state, "keep");
  EXPECT_EQ(t.at(id).bonding_mode, "");
  EXPECT_TRUE(t.at(id).links.empty());
  EXPECT_FALSE(t.at(id).srtla_group_id);
}

// A session with a group id but ingest port 1935 gets no group data even though g1 is listed.
TEST(SessionRefresh, OtherPortsNeverJoinAGroup) {
  Table t;
  auto s = srtla_session();
  s.ingest_port = 1935;
  s.srtla_group_id = "g1";
  auto id = t.add(s);
  t.refresh(receiver({group("g1", addr("127.0.0.1", 40000))}));
  EXPECT_EQ(t.at(id).failover_state, "");
  EXPECT_TRUE(t.at(id).links.empty());
}

// One row of the failover table: the primary link's health, the receiver's active and healthy
// counts, whether a primary id is set, and the expected state string.
struct TotalsCase {
  const char* name;
  float primary_health;
  std::uint8_t active;
  std::uint8_t healthy;
  bool primary_present;
  const char* state;
};

class OnlySrtlaSession : public testing::TestWithParam<TotalsCase> {};

// The only bonding session names a vanished group and its address matches no group, so it copies
// the receiver-wide links, counts and primary, and a state derived from them.
TEST_P(OnlySrtlaSession, TakesTheReceiverTotals) {
  const auto& c = GetParam();
  Table t;
  auto s = srtla_session();
  s.source_addr = addr("127.0.0.1", 1);
  s.srtla_group_id = "vanished";
  auto id = t.add(s);
  t.add(session(SessionState::Active, 1935));  // other ingests do not count
  auto status = receiver({group("g1", addr("127.0.0.1", 40000))});
  // links[0] is the primary link, so this sets the primary's health.
  status.links[0].health = c.primary_health;
  status.active_links = c.active;
  status.healthy_links = c.healthy;
  if (!c.primary_present) status.primary_link_id.reset();
  t.refresh(status);
  const auto& r = t.at(id);
  EXPECT_EQ(r.failover_state, c.state);
  EXPECT_EQ(r.bonding_mode, "srtla_v2_receiver");
  EXPECT_EQ(r.active_links, c.active);
  EXPECT_EQ(r.healthy_links, c.healthy);
  EXPECT_EQ(r.primary_link_id, status.primary_link_id);
  EXPECT_EQ(r.links, status.links);
  EXPECT_EQ(r.srtla_group_id, "vanished");  // left as it was
  EXPECT_EQ(r.source_addr, addr("127.0.0.1", 1));
}

// As traced: zero healthy links gives no_healthy_links even with a healthy primary; a primary at
// health 1.0 gives primary_healthy; with the primary at 0 or absent, one active link gives
// failover_active, and no active link with one healthy gives standby_ready.
INSTANTIATE_TEST_SUITE_P(FailoverStates, OnlySrtlaSession,
                         testing::Values(TotalsCase{"PrimaryHealthy", 1.0f, 1, 2, true, "primary_healthy"},
                                         TotalsCase{"FailoverActive", 0.0f, 1, 1, true, "failover_active"},
                                         TotalsCase{"NoPrimaryButActive", 1.0f, 1, 2, false,
                                                    "failover_active"},
                                         TotalsCase{"StandbyReady", 0.0f, 0, 1, true, "standby_ready"},
                                         TotalsCase{"NoHealthyLinks", 1.0f, 1, 0, true, "no_healthy_links"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two bonding sessions and no groups: neither may claim the receiver totals, so both get the
// ambiguous mode and state with links, primary and counts cleared, while b keeps its group id.
TEST(SessionRefresh, TwoUnmatchedSrtlaSessionsAreBothAmbiguous) {
  Table t;
  auto a = t.add(srtla_session());
  auto b_session = session();
  b_session.srtla_group_id = "old";  // an SRTLA session by its group id alone
  b_session.links = {{"x", 1.0f, true}};
  b_session.primary_link_id = "x";
  b_session.active_links = 3;
  auto b = t.add(b_session);
  t.refresh(receiver());
  for (auto id : {a, b}) {
    const auto& r = t.at(id);
    EXPECT_EQ(r.bonding_mode, "srtla_v2_receiver_ambiguous");
    EXPECT_EQ(r.failover_state, "ambiguous");
    EXPECT_EQ(r.active_links, 0);
    EXPECT_EQ(r.healthy_links, 0);
    EXPECT_FALSE(r.primary_link_id);
    EXPECT_TRUE(r.links.empty());
  }
  EXPECT_EQ(t.at(b).srtla_group_id, "old");
  // Still bonding sessions on the next call (the mode begins with "srtla").
  t.refresh(receiver());
  EXPECT_EQ(t.at(a).failover_state, "ambiguous");
}

// A session matched by id still counts toward the bonding total, so the unmatched one is ambiguous
// instead of taking receiver totals.
TEST(SessionRefresh, OneMatchedOfTwoLeavesTheOtherAmbiguous) {
  Table t;
  auto matched = srtla_session();
  matched.srtla_group_id = "g1";
  auto m = t.add(matched);
  auto other = t.add(srtla_session());
  t.refresh(receiver({group("g1", addr("127.0.0.1", 40000))}));
  EXPECT_EQ(t.at(m).failover_state, "standby_active");
  EXPECT_EQ(t.at(other).failover_state, "ambiguous");
}

// The bonding count is taken before any session is changed, so a session that becomes bonding
// during a call only counts from the next call.
TEST(SessionRefresh, KIsCountedBeforeTheCallsOwnChanges) {
  Table t;
  auto bonded = t.add(srtla_session());
  auto plain = session();
  plain.source_addr = addr("127.0.0.1", 40000);
  auto joined = t.add(plain);
  auto status = receiver({group("g1", addr("127.0.0.1", 40000))});
  t.refresh(status);
  // The plain session joins its group but did not count: the other one is still the only one.
  EXPECT_EQ(t.at(joined).srtla_group_id, "g1");
  EXPECT_EQ(t.at(bonded).failover_state, "primary_healthy");
  // From the next call on it counts.
  t.refresh(status);
  EXPECT_EQ(t.at(bonded).failover_state, "ambiguous");
}

// Returns one entry per Active session, carrying its id, counters and links; Pending and Stopped
// sessions are left out and an empty map gives an empty list.
TEST(SessionRefresh, ActiveSessionStatsSkipOtherStates) {
  Table t;
  auto active = session();
  active.live_seconds = 7;
  active.bytes_forwarded = 99;
  active.links = {{"l", 0.0f, false}};
  auto id = t.add(active);
  t.add(session(SessionState::Pending));
  t.add(session(SessionState::Stopped));
  auto stats = active_session_stats(t.map);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].session_id, id);
  EXPECT_EQ(stats[0].live_seconds, 7u);
  EXPECT_EQ(stats[0].bytes_forwarded, 99u);
  EXPECT_EQ(stats[0].links, active.links);
  EXPECT_TRUE(active_session_stats(SessionMap{}).empty());
}
