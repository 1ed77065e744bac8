/*
 * Tests how build_receiver_status turns the link and group tables into a sorted status report. A
 * link counts as healthy when it was seen within 10 s and as active when it carried media within
 * 10 s. Those counts drive each group's state and the choice of primary link. The file also checks
 * the process-wide stored status and its lookup by target address, and address equality and text.
 * It covers choose_return_link and healthy_group_links, and the two formats of Error.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "srtla/error.hpp"
#include "srtla/status.hpp"
#include "srtla/tables.hpp"

namespace velmora::srtla {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

const Instant t0 = Instant{} + 1000h;  // far from the clock's epoch, so "earlier" stays representable

Endpoint ep(const std::string& ip, unsigned short port) {
  return Endpoint(ip::make_address(ip), port);
}

// Fills every byte, so the group ID text becomes one repeated hex pair.
GroupId gid(std::uint8_t fill) {
  GroupId id;
  id.fill(fill);
  return id;
}

// Holds the receiver's tables in a form tests can edit directly. first_link is the receiver-wide
// first link passed into the status build, separate from each group's own first_link.
struct World {
  LinkTable links;
  GroupTable groups;
  std::optional<Endpoint> first_link;

  // Creates the group if absent and sets its target address. Distinct ports let find_srtla_group
  // tell groups apart.
  SrtlaGroup& group(const GroupId& id, unsigned short target_port = 40000) {
    auto& g = groups[id];
    g.target_addr = ep("127.0.0.1", target_port);
    return g;
  }
  // A link last seen `seen_ago` and last carrying media `media_ago` (none when absent) before t0.
  SrtlaLink& link(const Endpoint& address, const GroupId& id, Clock::duration seen_ago,
                  std::optional<Clock::duration> media_ago = std::nullopt) {
    // The link is appended to a group's list only if that group already exists, so the group must
    // be created first.
    auto& l = links[address] = new_link(address, id, t0 - seen_ago);
    if (media_ago) l.last_media = t0 - *media_ago;
    if (auto g = groups.find(id); g != groups.end()) g->second.links.push_back(address);
    return l;
  }
  // Defaults to t0, the instant all link ages are measured from.
  SrtlaStatus status(Instant now = t0) const { return build_receiver_status(links, groups, first_link, now); }
};

TEST(SrtlaStatus, EmptyTablesGiveEmptyStatus) {
  World w;
  EXPECT_EQ(w.status(), empty_srtla_status());
  const auto empty = empty_srtla_status();
  EXPECT_EQ(empty.name, "srtla_v2_receiver");
  EXPECT_TRUE(empty.links.empty() && empty.groups.empty() && !empty.primary_link_id);
  EXPECT_EQ(empty.active_links, 0);
  EXPECT_EQ(empty.healthy_links, 0);
}

struct WindowCase {
  std::string name;
  Clock::duration ago;  // negative: in the future
  bool inside;
};

class SrtlaStatusWindow : public testing::TestWithParam<WindowCase> {};

// One age is used for both last seen and last media, so a link inside the window is healthy and
// active at once.
TEST_P(SrtlaStatusWindow, HealthAndActivityFollowTheTenSecondWindow) {
  const auto& c = GetParam();
  EXPECT_EQ(within_health_window(t0, t0 - c.ago), c.inside);
  World w;
  w.group(gid(1));
  w.link(ep("10.0.0.1", 5000), gid(1), c.ago, c.ago);
  const auto status = w.status();
  ASSERT_EQ(status.links.size(), 1u);
  // Health is all or nothing here: 1.0 inside the window and 0.0 outside.
  EXPECT_EQ(status.links[0].health, c.inside ? 1.0f : 0.0f);
  EXPECT_EQ(status.links[0].is_active, c.inside);
  EXPECT_EQ(status.healthy_links, c.inside ? 1 : 0);
  EXPECT_EQ(status.active_links, c.inside ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Srtla, SrtlaStatusWindow,
                         testing::Values(WindowCase{"now", 0s, true}, WindowCase{"future", -5s, true},
                                         WindowCase{"nine_s", 9s, true}, WindowCase{"exactly_10s", 10s, true},
                                         WindowCase{"10s_plus_1ns", 10s + 1ns, false},
                                         WindowCase{"eleven_s", 11s, false}),
                         [](const auto& info) { return info.param.name; });

// Both links are seen within the window but never carried media. Even with a first link set there
// is no primary, and the group is standby_ready.
TEST(SrtlaStatus, KeepaliveOnlyLinksAreHealthyButNotActive) {
  World w;
  w.group(gid(1));
  w.link(ep("10.0.0.1", 5000), gid(1), 1s);
  w.link(ep("10.0.0.2", 5000), gid(1), 2s);
  w.first_link = w.groups[gid(1)].first_link = ep("10.0.0.1", 5000);
  const auto status = w.status();
  EXPECT_EQ(status.healthy_links, 2);
  EXPECT_EQ(status.active_links, 0);
  EXPECT_FALSE(status.primary_link_id);
  ASSERT_EQ(status.groups.size(), 1u);
  EXPECT_EQ(status.groups[0].state, "standby_ready");
  EXPECT_FALSE(status.groups[0].primary_link_id);
  EXPECT_EQ(status.groups[0].healthy_links, 2);
}

struct FailoverCase {
  std::string name;
  // media age of the first link and of a second link of the group; nullopt: never carried media
  std::optional<Clock::duration> first_media;
  std::optional<Clock::duration> second_media;
  Clock::duration seen_ago;
  std::string state;
  std::optional<std::string> primary;
};

class SrtlaStatusFailover : public testing::TestWithParam<FailoverCase> {};

TEST_P(SrtlaStatusFailover, GroupStateAndPrimary) {
  const auto& c = GetParam();
  World w;
  w.group(gid(7));
  const auto first = ep("10.0.0.5", 6000);
  const auto second = ep("10.0.0.3", 6000);
  // Last seen is clamped to be no older than last media, since a link that carried media was seen
  // then.
  w.link(first, gid(7), c.first_media ? std::min(*c.first_media, c.seen_ago) : c.seen_ago, c.first_media);
  w.link(second, gid(7), c.second_media ? std::min(*c.second_media, c.seen_ago) : c.seen_ago, c.second_media);
  w.groups[gid(7)].first_link = first;
  w.first_link = first;
  const auto status = w.status();
  ASSERT_EQ(status.groups.size(), 1u);
  EXPECT_EQ(status.groups[0].state, c.state);
  EXPECT_EQ(status.groups[0].primary_link_id, c.primary);
  EXPECT_EQ(status.primary_link_id, c.primary);
}

// In standby_active the first link's media is 11 s old and the second's is 1 s, so the second
// becomes primary. In stale_media_is_ready_only both links were seen 3 s ago but carried media 20
// s ago, so they are healthy with no active link. In no_healthy_links every age is 30 s.
INSTANTIATE_TEST_SUITE_P(
    Srtla, SrtlaStatusFailover,
    testing::Values(
        FailoverCase{"primary_healthy", 1s, 1s, 1s, "primary_healthy", "10.0.0.5:6000"},
        FailoverCase{"primary_at_exactly_10s", 10s, std::nullopt, 10s, "primary_healthy", "10.0.0.5:6000"},
        FailoverCase{"standby_active", 11s, 1s, 1s, "standby_active", "10.0.0.3:6000"},
        FailoverCase{"standby_ready", std::nullopt, std::nullopt, 3s, "standby_ready", std::nullopt},
        FailoverCase{"stale_media_is_ready_only", 20s, 20s, 3s, "standby_ready", std::nullopt},
        FailoverCase{"no_healthy_links", 30s, 30s, 30s, "no_healthy_links", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The first link carried no media, so the primary is taken from the active links in text order
// instead.
TEST(SrtlaStatus, StandbyPrimaryIsFirstActiveInSortedOrder) {
  World w;
  w.group(gid(2));
  const auto first = ep("10.0.0.1", 5000);
  w.link(first, gid(2), 1s);  // keepalives only
  w.link(ep("9.0.0.1", 5000), gid(2), 1s, 1s);
  w.link(ep("10.0.0.9", 5000), gid(2), 1s, 1s);
  w.groups[gid(2)].first_link = first;
  const auto status = w.status();
  EXPECT_EQ(status.groups[0].state, "standby_active");
  EXPECT_EQ(status.groups[0].primary_link_id, "10.0.0.9:5000");  // "10..." sorts before "9..."
}

// Group 1's first_link names a link now registered to group 2. It still sets group 1's state and
// primary, but it is listed only under group 2.
TEST(SrtlaStatus, FirstLinkMovedToAnotherGroupStillCountsAsPrimary) {
  World w;
  w.group(gid(1), 40001);
  w.group(gid(2), 40002);
  const auto first = ep("10.0.0.1", 5000);
  w.link(first, gid(2), 1s, 1s);  // re-registered for group 2, still sending media
  w.link(ep("10.0.0.2", 5000), gid(1), 1s);
  w.groups[gid(1)].first_link = first;
  const auto status = w.status();
  ASSERT_EQ(status.groups.size(), 2u);
  const auto& g1 = status.groups[0];
  EXPECT_EQ(g1.group_id, group_id_text(gid(1)));
  EXPECT_EQ(g1.state, "primary_healthy");
  EXPECT_EQ(g1.primary_link_id, "10.0.0.1:5000");
  ASSERT_EQ(g1.links.size(), 1u);
  EXPECT_EQ(g1.links[0].id, "10.0.0.2:5000");
  // The only link listed under group 1 never carried media, so group 1 counts no active link even
  // though its state is primary_healthy.
  EXPECT_EQ(g1.active_links, 0);
  EXPECT_EQ(status.groups[1].links.size(), 1u);
  EXPECT_EQ(status.groups[1].links[0].id, "10.0.0.1:5000");
}

TEST(SrtlaStatus, GroupWithoutLinks) {
  World w;
  w.group(gid(3), 41000);
  const auto status = w.status();
  ASSERT_EQ(status.groups.size(), 1u);
  const auto& g = status.groups[0];
  EXPECT_TRUE(g.links.empty());
  EXPECT_EQ(g.active_links, 0);
  EXPECT_EQ(g.healthy_links, 0);
  EXPECT_EQ(g.state, "no_healthy_links");
  EXPECT_FALSE(g.primary_link_id);
  EXPECT_EQ(g.target_addr, ep("127.0.0.1", 41000));
}

TEST(SrtlaStatus, LinkIdsSortAsText) {
  World w;
  w.group(gid(1));
  for (auto [ip, port] : std::vector<std::pair<std::string, unsigned short>>{
           {"9.0.0.1", 5000}, {"1.2.3.4", 9}, {"10.0.0.9", 5000}, {"1.2.3.4", 10}}) {
    w.link(ep(ip, port), gid(1), 1s, 1s);
  }
  const auto status = w.status();
  std::vector<std::string> ids;
  for (const auto& l : status.links) ids.push_back(l.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"1.2.3.4:10", "1.2.3.4:9", "10.0.0.9:5000", "9.0.0.1:5000"}));
  EXPECT_EQ(status.primary_link_id, "1.2.3.4:10");  // no first link: the first active in sorted order
  std::vector<std::string> group_ids;
  for (const auto& l : status.groups[0].links) group_ids.push_back(l.id);
  EXPECT_EQ(group_ids, ids);
}

TEST(SrtlaStatus, GroupsSortByIdText) {
  World w;
  w.group(gid(0xAB), 40001);
  w.group(gid(0x00), 40002);
  w.group(gid(0x1F), 40003);
  const auto status = w.status();
  ASSERT_EQ(status.groups.size(), 3u);
  // Two lowercase hex digits per byte: fill 0 gives 512 zeros and fill 0x1F starts "1f1f".
  EXPECT_EQ(status.groups[0].group_id, std::string(512, '0'));
  EXPECT_EQ(status.groups[1].group_id.substr(0, 4), "1f1f");
  EXPECT_EQ(status.groups[2].group_id.substr(0, 4), "abab");
  EXPECT_EQ(status.groups[2].group_id.size(), 512u);
}

TEST(SrtlaStatus, CountsCapAt255) {
  World w;
  w.group(gid(1));
  // 300 links all seen and carrying media now. The list keeps all 300 while every count stops at
  // 255.
  for (int i = 0; i < 300; ++i) w.link(ep("10.0.1.1", static_cast<unsigned short>(1000 + i)), gid(1), 0s, 0s);
  const auto status = w.status();
  EXPECT_EQ(status.links.size(), 300u);
  EXPECT_EQ(status.active_links, 255);
  EXPECT_EQ(status.healthy_links, 255);
  EXPECT_EQ(status.groups[0].active_links, 255);
  EXPECT_EQ(status.groups[0].healthy_links, 255);
}

TEST(SrtlaStatus, ReceiverPrimaryPrefersFirstLinkWhileActive) {
  World w;
  w.group(gid(1));
  const auto first = ep("10.0.0.9", 5000);
  w.link(first, gid(1), 1s, 1s);
  w.link(ep("10.0.0.1", 5000), gid(1), 1s, 1s);
  w.first_link = first;
  EXPECT_EQ(w.status().primary_link_id, "10.0.0.9:5000");
  EXPECT_EQ(w.status(t0 + 9s).primary_link_id, "10.0.0.9:5000");  // exactly 10 s
  // With its media now 20 s old the first link is not active, so the primary falls back to the
  // first active link in text order.
  w.links[first].last_media = t0 - 20s;
  EXPECT_EQ(w.status().primary_link_id, "10.0.0.1:5000");
}

// The stored status is process-wide, so the test resets it to empty at the end; after that the
// earlier lookup finds nothing.
TEST(SrtlaStatus, ProcessWideValueStoresCopiesAndFinds) {
  World w;
  w.group(gid(4), 42004);
  w.link(ep("10.0.0.1", 5000), gid(4), 1s, 1s);
  store_srtla_status(w.status());
  EXPECT_EQ(srtla_status_snapshot(), w.status());
  auto found = find_srtla_group(ep("127.0.0.1", 42004));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->group_id, group_id_text(gid(4)));
  EXPECT_FALSE(find_srtla_group(ep("127.0.0.1", 42005)));
  EXPECT_FALSE(find_srtla_group(ep("10.0.0.1", 5000)));  // a link, not a target-side address
  store_srtla_status(empty_srtla_status());
  EXPECT_FALSE(find_srtla_group(ep("127.0.0.1", 42004)));
  EXPECT_EQ(srtla_status_snapshot(), empty_srtla_status());
}

// Equality compares the whole socket address, including IPv6 flow info and scope ID. A v4-mapped
// IPv6 address differs from the plain IPv4 one.
TEST(SrtlaStatus, AddressEqualityIsFull) {
  const auto a = ep("fe80::1", 5000);
  auto b = a;
  EXPECT_TRUE(same_socket_address(a, b));
  // Edits the raw sockaddr_in6 so that two addresses differ in one field only.
  reinterpret_cast<sockaddr_in6*>(b.data())->sin6_flowinfo = htonl(7);
  EXPECT_FALSE(same_socket_address(a, b));
  auto c = a;
  reinterpret_cast<sockaddr_in6*>(c.data())->sin6_scope_id = 2;
  EXPECT_FALSE(same_socket_address(a, c));
  EXPECT_FALSE(same_socket_address(ep("127.0.0.1", 1), ep("127.0.0.1", 2)));
  EXPECT_FALSE(same_socket_address(ep("127.0.0.1", 1), ep("::ffff:127.0.0.1", 1)));
  EXPECT_EQ(socket_address_text(ep("127.0.0.1", 5000)), "127.0.0.1:5000");
  EXPECT_EQ(socket_address_text(ep("::1", 5000)), "[::1]:5000");
}

struct ReturnCase {
  std::string name;
  Clock::duration last_media_seen;
  Clock::duration first_seen;
  bool last_media_moved;  // the last media link re-registered for another group
  std::optional<std::string> chosen;
};

class SrtlaReturnLink : public testing::TestWithParam<ReturnCase> {};

// Preference order shown by the cases: the last media link if it is healthy and still in the
// group, then the first link if healthy, then any healthy link of the group.
TEST_P(SrtlaReturnLink, ChoosesByCandidatesThenAnyHealthyLink) {
  const auto& c = GetParam();
  World w;
  auto& group = w.group(gid(1));
  w.group(gid(2), 40002);
  const auto last = ep("10.0.0.2", 5000);
  const auto first = ep("10.0.0.1", 5000);
  const auto other = ep("10.0.0.3", 5000);
  w.link(first, gid(1), c.first_seen);
  // A moved link is listed under group 2, so group 1 must skip it as a candidate.
  w.link(last, c.last_media_moved ? gid(2) : gid(1), c.last_media_seen);
  // Seen 2 s ago, so it is always a healthy fallback when both candidates fail.
  w.link(other, gid(1), 2s);
  group.first_link = first;
  group.last_media_link = last;
  auto chosen = choose_return_link(w.groups[gid(1)], w.links, gid(1), t0);
  EXPECT_EQ(chosen ? std::optional(socket_address_text(*chosen)) : std::nullopt, c.chosen);
}

INSTANTIATE_TEST_SUITE_P(
    Srtla, SrtlaReturnLink,
    testing::Values(ReturnCase{"last_media_link", 1s, 1s, false, "10.0.0.2:5000"},
                    ReturnCase{"last_media_at_exactly_10s", 10s, 1s, false, "10.0.0.2:5000"},
                    ReturnCase{"last_media_stale_first_link", 10s + 1ns, 1s, false, "10.0.0.1:5000"},
                    ReturnCase{"last_media_moved_first_link", 1s, 1s, true, "10.0.0.1:5000"},
                    ReturnCase{"both_stale_any_healthy", 11s, 11s, false, "10.0.0.3:5000"}),
    [](const auto& info) { return info.param.name; });

TEST(SrtlaReturnLink, NoneWhenNoLinkIsHealthy) {
  World w;
  auto& group = w.group(gid(1));
  // The group's only link was seen 11 s ago, outside the window, so there is neither a return link
  // nor a healthy link.
  w.link(ep("10.0.0.1", 5000), gid(1), 11s);
  group.first_link = ep("10.0.0.1", 5000);
  EXPECT_FALSE(choose_return_link(w.groups[gid(1)], w.links, gid(1), t0));
  EXPECT_TRUE(healthy_group_links(w.links, w.groups[gid(1)], gid(1), t0).empty());
}

TEST(SrtlaReturnLink, HealthyGroupLinksSkipsStaleAndMovedLinks) {
  World w;
  w.group(gid(1));
  w.group(gid(2), 40002);
  w.link(ep("10.0.0.1", 5000), gid(1), 10s);
  w.link(ep("10.0.0.2", 5000), gid(1), 10s + 1ns);
  w.link(ep("10.0.0.3", 5000), gid(1), 0s);
  auto& moved = w.link(ep("10.0.0.4", 5000), gid(1), 0s);
  moved.group_id = gid(2);  // moved without the group's list knowing: still not a link of group 1
  std::vector<std::string> ids;
  for (const auto& e : healthy_group_links(w.links, w.groups[gid(1)], gid(1), t0))
    ids.push_back(socket_address_text(e));
  EXPECT_EQ(ids, (std::vector<std::string>{"10.0.0.1:5000", "10.0.0.3:5000"}));
}

// The plain format prints only the outermost context. The alternate {:#} format joins each context
// down to the root message with ": ".
TEST(SrtlaError, PlainShowsMessageAlternateShowsCauses) {
  const Error error = Error("Address already in use").context("SRTLA receiver group target-side UDP bind");
  EXPECT_EQ(fmt::format("{}", error), "SRTLA receiver group target-side UDP bind");
  EXPECT_EQ(fmt::format("{:#}", error), "SRTLA receiver group target-side UDP bind: Address already in use");
  EXPECT_EQ(fmt::format("{:#}", error.context("outer")),
            "outer: SRTLA receiver group target-side UDP bind: Address already in use");
}

}  // namespace
}  // namespace velmora::srtla
