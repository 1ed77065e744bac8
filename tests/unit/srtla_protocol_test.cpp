#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "srtla/protocol.hpp"
#include "srtla_test_support.hpp"

namespace velmora::srtla {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;
using namespace test;

const Instant t0 = Instant{} + 1000h;

Endpoint ep(const std::string& address, unsigned short port) {
  return Endpoint(ip::make_address(address), port);
}

const Endpoint target = ep("127.0.0.1", 4001);

struct FakePort : TargetPort {
  Endpoint local;
  bool open = true;
};

// Group sockets as plain records: each has a loopback port of its own, and removal marks it closed.
struct FakePorts : TargetPorts {
  std::vector<std::shared_ptr<FakePort>> made;
  std::size_t added_count = 0;
  bool fail = false;

  std::expected<Opened, Error> open() override {
    if (fail) return std::unexpected(Error("no socket"));
    auto port = std::make_shared<FakePort>();
    port->local = ep("127.0.0.1", static_cast<unsigned short>(50000 + made.size()));
    made.push_back(port);
    return Opened{port, port->local};
  }
  void added(GroupTable::value_type& group) override {
    ++added_count;
    EXPECT_TRUE(group.second.port);
  }
  void removed(GroupTable::value_type& group) override {
    static_cast<FakePort&>(*group.second.port).open = false;
  }
};

struct Sent {
  const TargetPort* via;  // null: the SRTLA socket
  Endpoint to;
  Bytes bytes;
  bool operator==(const Sent&) const = default;
};

struct Harness {
  explicit Harness(ReceiverLimits limits = {}) : protocol(target, limits, cell, ports) {}

  // Forwarded bytes point into the datagram, as into the loop's receive buffers: it is kept until the end.
  void feed(Bytes datagram, const Endpoint& from, Instant now = t0) {
    protocol.on_datagram(received.emplace_back(std::move(datagram)), from, now);
  }

  std::vector<Sent> take() {
    std::vector<Sent> sent;
    auto& outbox = protocol.outbox();
    for (const auto& s : outbox.sends()) {
      const auto bytes = outbox.bytes(s);
      sent.push_back(Sent{s.via, s.to, Bytes(bytes.begin(), bytes.end())});
    }
    outbox.clear();
    return sent;
  }
  // The one reply to a datagram, parsed.
  std::optional<SrtlaPacket> reply_to(const Bytes& datagram, const Endpoint& from, Instant now = t0) {
    feed(datagram, from, now);
    auto sent = take();
    if (sent.size() != 1 || sent[0].via || sent[0].to != from) return std::nullopt;
    auto packet = parse_packet(sent[0].bytes);
    if (!packet) return std::nullopt;
    return *packet;
  }
  GroupId issue(const Endpoint& requester, std::uint8_t fill, Instant now = t0) {
    auto reply = reply_to(encode_packet(Reg1{client_half(fill)}), requester, now);
    if (!reply || !std::holds_alternative<Reg2>(*reply)) {
      ADD_FAILURE() << "no REG2 for REG1";
      return {};
    }
    return std::get<Reg2>(*reply).group_id;
  }
  void join(const Endpoint& link, const GroupId& id, Instant now = t0) {
    EXPECT_EQ(reply_to(encode_packet(Reg2{id}), link, now), SrtlaPacket{Reg3{}});
  }
  const TargetPort* port_of(const GroupId& id) {
    auto it = protocol.groups().find(id);
    return it == protocol.groups().end() ? nullptr : it->second.port.get();
  }

  std::deque<Bytes> received;
  FakePorts ports;
  std::shared_ptr<SrtlaStatusCell> cell = std::make_shared<SrtlaStatusCell>();
  Protocol protocol;
};

const Endpoint link_a = ep("127.0.0.2", 6000);
const Endpoint link_b = ep("127.0.0.3", 6000);

TEST(SrtlaProtocol, Reg1AnswersAnIdWithTheClientsHalfAndHoldsNothing) {
  Harness h;
  const GroupId a = h.issue(link_a, 0x42);
  const GroupId b = h.issue(link_a, 0x42);
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + group_id_half, client_half(0x42).begin()));
  EXPECT_NE(a, b);
  EXPECT_TRUE(h.protocol.groups().empty());
  EXPECT_TRUE(h.ports.made.empty());
  h.join(link_a, a);
  h.join(link_b, b);
  EXPECT_EQ(h.protocol.groups().size(), 2u);
  EXPECT_EQ(h.ports.made.size(), 2u);
  EXPECT_EQ(h.ports.added_count, 2u);
  EXPECT_NE(h.port_of(a), h.port_of(b));
}

// What a REG2 meets, from a fresh link: the reply, and whether a group is made.
struct Reg2Case {
  std::string name;
  ReceiverLimits limits;
  std::vector<Endpoint> earlier_groups;  // requesters of groups made first, each joined by a link of its own
  Endpoint requester;                    // who asked for the REG2's id
  Clock::duration age;                   // how long after its REG1 the REG2 comes
  bool tamper;                           // the id's server half changed
  SrtlaPacket reply;
};

class SrtlaProtocolReg2 : public testing::TestWithParam<Reg2Case> {};

TEST_P(SrtlaProtocolReg2, AnswersAndCreatesOnlyWithinEveryBound) {
  const auto& c = GetParam();
  Harness h(c.limits);
  // Issued first: a full table answers REG1 itself with REG_ERR.
  GroupId id = h.issue(c.requester, 0x99);
  if (c.tamper) id[200] ^= 0xFF;
  for (std::size_t i = 0; i < c.earlier_groups.size(); ++i) {
    const GroupId earlier = h.issue(c.earlier_groups[i], static_cast<std::uint8_t>(i));
    h.join(ep("127.0.1.1", static_cast<unsigned short>(7000 + i)), earlier);
  }
  const std::size_t groups_before = h.protocol.groups().size();
  const std::size_t links_before = h.protocol.links().size();
  const Endpoint link = ep("127.0.2.1", 8000);
  EXPECT_EQ(h.reply_to(encode_packet(Reg2{id}), link, t0 + c.age), c.reply);
  const bool created = std::holds_alternative<Reg3>(c.reply);
  EXPECT_EQ(h.protocol.groups().size(), groups_before + created);
  EXPECT_EQ(h.protocol.links().size(), links_before + created);
  EXPECT_EQ(h.ports.made.size(), groups_before + created);
  // A refused link stays unknown: its data goes nowhere.
  h.feed(srt_data(1), link, t0 + c.age);
  EXPECT_EQ(h.take().size(), created ? 1u : 0u);
}

const Endpoint req_1 = ep("127.0.0.1", 5000);
const Endpoint req_2 = ep("127.0.0.9", 5000);

INSTANTIATE_TEST_SUITE_P(
    Srtla, SrtlaProtocolReg2,
    testing::Values(
        Reg2Case{"fresh", {}, {}, req_1, 0s, false, Reg3{}},
        Reg2Case{"at_the_join_window", {}, {}, req_1, join_window, false, Reg3{}},
        Reg2Case{"expired", {}, {}, req_1, join_window + 1ms, false, RegNgp{}},
        Reg2Case{"unknown_id", {}, {}, req_1, 0s, true, RegNgp{}},
        Reg2Case{"groups_full", {.max_groups = 2}, {req_1, req_2}, req_2, 0s, false, RegErr{}},
        Reg2Case{"links_full", {.max_links = 2}, {req_1, req_2}, req_2, 0s, false, RegErr{}},
        Reg2Case{"address_cap", {.max_groups_per_address = 2}, {req_1, req_1}, req_1, 0s, false, RegErr{}},
        Reg2Case{"other_address_keeps_its_count",
                 {.max_groups_per_address = 2},
                 {req_1, req_1},
                 req_2,
                 0s,
                 false,
                 Reg3{}}),
    [](const auto& info) { return info.param.name; });

TEST(SrtlaProtocol, AFullTableAnswersReg1WithRegErr) {
  Harness h({.max_groups = 1});
  h.join(link_a, h.issue(link_a, 1));
  EXPECT_EQ(h.reply_to(encode_packet(Reg1{client_half(2)}), link_b), SrtlaPacket{RegErr{}});
}

TEST(SrtlaProtocol, MovingIntoAFullGroupIsRefusedAndTheLinkStays) {
  Harness h({.max_links_per_group = 1});
  const GroupId one = h.issue(link_a, 1);
  const GroupId two = h.issue(link_a, 2);
  h.join(link_a, one);
  h.join(link_b, two);
  const auto silent = t0 + link_hold_time + 1ms;  // free to move but for the cap
  EXPECT_EQ(h.reply_to(encode_packet(Reg2{two}), link_a, silent), SrtlaPacket{RegErr{}});
  EXPECT_EQ(h.reply_to(encode_packet(Reg2{one}), link_a, silent), SrtlaPacket{Reg3{}});  // its own group
  h.feed(srt_data(3), link_a, silent);
  EXPECT_EQ(h.take(), (std::vector<Sent>{{h.port_of(one), target, srt_data(3)}}));
}

// No descriptor or no port for a new group: that REG2 is refused, and the id can make its group later.
TEST(SrtlaProtocol, AGroupSocketThatCannotBeOpenedGetsRegErrAndMakesNoGroup) {
  Harness h;
  const GroupId id = h.issue(link_a, 1);
  h.ports.fail = true;
  EXPECT_EQ(h.reply_to(encode_packet(Reg2{id}), link_a), SrtlaPacket{RegErr{}});
  EXPECT_TRUE(h.protocol.groups().empty());
  EXPECT_TRUE(h.protocol.links().empty());
  h.ports.fail = false;
  h.join(link_a, id, t0 + 1s);
  EXPECT_EQ(h.protocol.groups().size(), 1u);
}

// A REG2 from an address that is a link already: where the link ends up, and what is answered.
struct LinkReg2Case {
  std::string name;
  bool other_group;
  Clock::duration silent;  // since the link was last heard
  SrtlaPacket reply;
  bool in_other_group;  // where its data goes afterwards
};

class SrtlaProtocolLinkReg2 : public testing::TestWithParam<LinkReg2Case> {};

TEST_P(SrtlaProtocolLinkReg2, ALiveLinkStaysInItsGroup) {
  const auto& c = GetParam();
  Harness h;
  const GroupId own = h.issue(link_a, 1);
  const GroupId other = h.issue(link_b, 2);
  h.join(link_a, own);
  h.join(link_b, other);
  const auto now = t0 + c.silent;
  h.feed(Bytes{0x90, 0x00}, link_b, now);  // keeps the other group's own link
  h.take();
  EXPECT_EQ(h.reply_to(encode_packet(Reg2{c.other_group ? other : own}), link_a, now), c.reply);
  EXPECT_EQ(h.protocol.groups().size(), 2u);
  EXPECT_EQ(h.protocol.groups().at(own).links.size(), c.in_other_group ? 0u : 1u);
  h.feed(srt_data(1), link_a, now);
  const auto sent = h.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].via, h.port_of(c.in_other_group ? other : own));
}

INSTANTIATE_TEST_SUITE_P(
    Srtla, SrtlaProtocolLinkReg2,
    testing::Values(LinkReg2Case{"live_for_another_group", true, 0s, RegErr{}, false},
                    LinkReg2Case{"at_the_hold_time", true, link_hold_time, RegErr{}, false},
                    LinkReg2Case{"silent_past_the_hold_time", true, link_hold_time + 1ms, Reg3{}, true},
                    LinkReg2Case{"own_group", false, 1s, Reg3{}, false}),
    [](const auto& info) { return info.param.name; });

// A forged REG2 from a live link's address with an id of the forger's own makes no group either.
TEST(SrtlaProtocol, AReg2FromALiveLinkForANewIdMakesNoGroup) {
  Harness h;
  h.join(link_a, h.issue(link_a, 1));
  const GroupId forged = h.issue(link_b, 2);
  EXPECT_EQ(h.reply_to(encode_packet(Reg2{forged}), link_a, t0 + 1s), SrtlaPacket{RegErr{}});
  EXPECT_EQ(h.protocol.groups().size(), 1u);
  h.join(link_b, forged, t0 + 1s);  // its id is still good for its own links
}

// An id makes one group: replayed after its group went, within its join window, it makes none.
TEST(SrtlaProtocol, AnIdThatMadeAGroupIsRefusedAfterTheGroupWent) {
  Harness h;
  const GroupId first = h.issue(link_a, 1);
  const GroupId second = h.issue(link_a, 2);
  h.join(link_a, first);
  const auto moved = t0 + link_hold_time + 1s;
  h.join(link_a, second, moved);
  const auto gone = moved + vacant_group_time + 1s;
  h.feed(Bytes{0x90, 0x00}, link_a, gone);
  h.take();
  h.protocol.on_status_tick(gone);
  ASSERT_FALSE(h.protocol.groups().contains(first));
  ASSERT_LT(gone - t0, join_window);
  EXPECT_EQ(h.reply_to(encode_packet(Reg2{first}), link_b, gone), SrtlaPacket{RegNgp{}});
  EXPECT_FALSE(h.protocol.groups().contains(first));
  h.protocol.on_status_tick(t0 + join_window + 1s);  // the record goes with the window
  EXPECT_EQ(h.reply_to(encode_packet(Reg2{first}), link_b, t0 + join_window + 1s), SrtlaPacket{RegNgp{}});
}

TEST(SrtlaProtocol, KeepaliveIsEchoedOnlyToALink) {
  Harness h;
  const Bytes keepalive{0x90, 0x00};
  h.feed(keepalive, link_b, t0);
  EXPECT_TRUE(h.take().empty());
  h.join(link_a, h.issue(link_a, 2));
  h.feed(keepalive, link_a, t0);
  EXPECT_EQ(h.take(), (std::vector<Sent>{{nullptr, link_a, keepalive}}));
}

// Datagrams at one moment, then the next run a gap later, and so on.
struct Bursts {
  std::size_t runs;
  std::size_t each;
  Clock::duration gap;
};

template <typename Send>
void send_bursts(const Bursts& b, Send&& send) {
  for (std::size_t run = 0; run < b.runs; ++run) {
    const Instant at = t0 + static_cast<std::int64_t>(run) * b.gap;
    for (std::size_t i = 0; i < b.each; ++i) send(at);
  }
}

struct EchoCase {
  std::string name;
  Bursts keepalives;
  std::size_t echoed;
};

class SrtlaProtocolEchoBound : public testing::TestWithParam<EchoCase> {};

// An echo answered by an echo would go round for ever: what is over the link's bound is dropped and counted,
// and the link's keepalives still hold it. Another link's echoes are its own.
TEST_P(SrtlaProtocolEchoBound, AnswersASendersRateAndDropsWhatIsOver) {
  const auto& c = GetParam();
  Harness h;
  const GroupId id = h.issue(link_a, 6);
  h.join(link_a, id);
  h.join(link_b, id);
  const Bytes keepalive{0x90, 0x00};
  std::size_t echoed = 0;
  send_bursts(c.keepalives, [&](Instant at) {
    h.feed(keepalive, link_a, at);
    echoed += h.take().size();
  });
  const std::size_t sent = c.keepalives.runs * c.keepalives.each;
  EXPECT_EQ(echoed, c.echoed);
  EXPECT_EQ(h.protocol.dropped().keepalive_echoes, sent - c.echoed);
  EXPECT_EQ(h.protocol.links().at(link_a).last_heard,
            t0 + static_cast<std::int64_t>(c.keepalives.runs - 1) * c.keepalives.gap);
  h.feed(keepalive, link_b, t0);
  EXPECT_EQ(h.take(), (std::vector<Sent>{{nullptr, link_b, keepalive}}));
}

INSTANTIATE_TEST_SUITE_P(Srtla, SrtlaProtocolEchoBound,
                         testing::Values(EchoCase{"one_a_second", {60, 1, 1s}, 60},
                                         EchoCase{"five_a_second", {50, 1, 200ms}, 50},
                                         EchoCase{"a_few_at_once_after_a_silence", {2, 6, 20s}, 12},
                                         EchoCase{"a_burst_over_the_bound", {1, 100, 0s}, 10},
                                         EchoCase{"bursts_a_second_apart", {3, 20, 1s}, 20}),
                         [](const auto& info) { return info.param.name; });

struct HandshakeCase {
  std::string name;
  bool from_listener;  // else from a link to the listener
  Bytes datagram;
  Bursts bursts;
  std::size_t passed;
};

class SrtlaProtocolHandshakeBound : public testing::TestWithParam<HandshakeCase> {};

// A handshake answered by a handshake would go round between the listener and a link that is another
// listener: each way, what is over the group's bound is dropped and counted. Other groups keep theirs.
TEST_P(SrtlaProtocolHandshakeBound, PassesCallersAndDropsWhatIsOverEachWay) {
  const auto& c = GetParam();
  Harness h;
  const GroupId id = h.issue(link_a, 7);
  const GroupId other = h.issue(link_b, 8);
  h.join(link_a, id);
  h.join(link_b, other);
  std::size_t passed = 0;
  send_bursts(c.bursts, [&](Instant at) {
    if (c.from_listener) {
      h.protocol.on_return(*h.protocol.groups().find(id), c.datagram, at);
    } else {
      h.feed(c.datagram, link_a, at);
    }
    for (const auto& sent : h.take()) passed += sent.bytes == c.datagram;
  });
  const std::size_t dropped = c.bursts.runs * c.bursts.each - c.passed;
  EXPECT_EQ(passed, c.passed);
  EXPECT_EQ(h.protocol.dropped().handshakes_from_listener, c.from_listener ? dropped : 0u);
  EXPECT_EQ(h.protocol.dropped().handshakes_to_listener, c.from_listener ? 0u : dropped);
  const Instant last = t0 + static_cast<std::int64_t>(c.bursts.runs - 1) * c.bursts.gap;
  h.feed(c.datagram, link_b, last);
  h.protocol.on_return(*h.protocol.groups().find(other), c.datagram, last);
  EXPECT_EQ(h.take(),
            (std::vector<Sent>{{h.port_of(other), target, c.datagram}, {nullptr, link_b, c.datagram}}));
}

const Bytes handshake = srt_control(0x00, 64);
const Bytes srt_keepalive = srt_control(0x01, 16);

std::vector<HandshakeCase> handshake_cases() {
  std::vector<HandshakeCase> cases;
  for (const bool from_listener : {false, true}) {
    const std::string way = from_listener ? "from_listener_" : "to_listener_";
    for (auto c : {HandshakeCase{"caller_retrying_every_250ms", false, handshake, {40, 1, 250ms}, 40},
                   HandshakeCase{"callers_connecting_at_once", false, handshake, {1, 20, 0s}, 20},
                   HandshakeCase{"a_burst_over_the_bound", false, handshake, {1, 100, 0s}, 20},
                   HandshakeCase{"bursts_a_second_apart", false, handshake, {3, 30, 1s}, 40},
                   HandshakeCase{"other_control_is_not_bounded", false, srt_keepalive, {1, 100, 0s}, 100}}) {
      c.name = way + c.name;
      c.from_listener = from_listener;
      cases.push_back(std::move(c));
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Srtla, SrtlaProtocolHandshakeBound, testing::ValuesIn(handshake_cases()),
                         [](const auto& info) { return info.param.name; });

const std::uint16_t own_srtla_port = 5300;
const Endpoint first_group_socket = ep("127.0.0.1", 50000);  // FakePorts' first

struct SourceCase {
  std::string name;
  Endpoint source;
  bool refused;
};

class SrtlaProtocolSources : public testing::TestWithParam<SourceCase> {};

// Where no sender can be, a REG1 or REG2 is not answered and makes nothing.
TEST_P(SrtlaProtocolSources, RefusesRegistrationsFromWhereNoSenderCanBe) {
  const auto& c = GetParam();
  Harness h;
  h.protocol.set_srtla_port(own_srtla_port);
  h.protocol.set_local_addresses(
      {.own = {ip::make_address("192.0.2.7"), ip::make_address("2001:db8::7")},
       .broadcasts = {ip::make_address_v4("192.0.2.255"), ip::make_address_v4("127.255.255.255")}});
  h.join(link_a, h.issue(link_a, 9));  // the group whose socket is first_group_socket
  ASSERT_EQ(h.ports.made.at(0)->local, first_group_socket);
  const GroupId id = h.issue(link_b, 10);
  h.feed(encode_packet(Reg1{client_half(11)}), c.source);
  EXPECT_EQ(h.take().size(), c.refused ? 0u : 1u) << "REG1";
  h.feed(encode_packet(Reg2{id}), c.source);
  EXPECT_EQ(h.take().size(), c.refused ? 0u : 1u) << "REG2";
  EXPECT_EQ(h.protocol.groups().size(), c.refused ? 1u : 2u);
  EXPECT_EQ(h.protocol.links().size(), c.refused ? 1u : 2u);
  EXPECT_EQ(h.protocol.sender_can_have(c.source), !c.refused);
}

INSTANTIATE_TEST_SUITE_P(
    Srtla, SrtlaProtocolSources,
    testing::Values(
        SourceCase{"unspecified", ep("0.0.0.0", 6000), true},
        SourceCase{"unspecified_v6", ep("::", 6000), true},
        SourceCase{"multicast_all_hosts", ep("224.0.0.1", 6000), true},
        SourceCase{"multicast_site", ep("239.255.1.2", 6000), true},
        SourceCase{"multicast_v6", ep("ff02::1", 6000), true},
        SourceCase{"broadcast", ep("255.255.255.255", 6000), true},
        SourceCase{"broadcast_v4_mapped", ep("::ffff:255.255.255.255", 6000), true},
        SourceCase{"loopback_broadcast", ep("127.255.255.255", 6000), true},
        SourceCase{"network_broadcast", ep("192.0.2.255", 6000), true},
        SourceCase{"port_zero", ep("127.0.0.2", 0), true},
        SourceCase{"own_srtla_socket", ep("127.0.0.1", own_srtla_port), true},
        SourceCase{"own_srtla_socket_on_another_loopback", ep("127.3.4.5", own_srtla_port), true},
        SourceCase{"own_srtla_socket_on_an_interface", ep("192.0.2.7", own_srtla_port), true},
        SourceCase{"own_srtla_socket_v6", ep("2001:db8::7", own_srtla_port), true},
        SourceCase{"own_srtla_socket_v6_loopback", ep("::1", own_srtla_port), true},
        SourceCase{"own_srt_listener", ep("127.0.0.1", target.port()), true},
        SourceCase{"own_srt_listener_v4_mapped", ep("::ffff:127.0.0.1", target.port()), true},
        SourceCase{"own_group_socket", first_group_socket, true},
        SourceCase{"own_group_socket_v4_mapped", ep("::ffff:127.0.0.1", first_group_socket.port()), true},
        // Nothing sent there reaches the group's socket, and a sender's link may have that port.
        SourceCase{"group_socket_port_on_another_address", ep("127.0.0.2", first_group_socket.port()), false},
        SourceCase{"group_socket_port_on_an_interface", ep("192.0.2.7", first_group_socket.port()), false},
        SourceCase{"own_port_elsewhere", ep("198.51.100.1", own_srtla_port), false},
        SourceCase{"local_address_other_port", ep("192.0.2.7", 6000), false},
        SourceCase{"loopback_other_port", ep("127.0.0.4", 6000), false},
        SourceCase{"remote", ep("203.0.113.9", 40000), false}),
    [](const auto& info) { return info.param.name; });

// A link whose address turned out to be one no sender can have (an interface's broadcast address that came
// later) is neither echoed nor forwarded.
TEST(SrtlaProtocol, ALinkWhereNoSenderCanBeGetsNothingThrough) {
  Harness h;
  const Endpoint link = ep("192.0.2.255", 6000);
  const GroupId id = h.issue(link_a, 12);
  h.join(link, id);
  h.protocol.set_local_addresses({.own = {}, .broadcasts = {ip::make_address_v4("192.0.2.255")}});
  for (const auto& datagram : {Bytes{0x90, 0x00}, srt_data(1), handshake, encode_packet(Reg2{id})}) {
    h.feed(datagram, link);
    EXPECT_TRUE(h.take().empty());
  }
}

// Datagrams that mean nothing to the receiver: no reply, no change, and the loop goes on.
TEST(SrtlaProtocol, IgnoresWhatMeansNothingHere) {
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"reg1_257", typed(0x9200, 257)},   {"reg2_2", typed(0x9201, 2)},
      {"reg3", typed(0x9202, 2)},         {"reg_err", typed(0x9210, 2)},
      {"reg_ngp", typed(0x9211, 2)},      {"reg_nak", typed(0x9212, 2)},
      {"client_ack", typed(0x9100, 8)},   {"keepalive_3", typed(0x9000, 3)},
      {"oversized", typed(0x9200, 1600)}, {"media_from_stranger", srt_data(1)}};
  for (const auto& [name, datagram] : cases) {
    Harness h;
    h.join(link_a, h.issue(link_a, 1));
    // From the link itself, but for the media, which from a link would be forwarded.
    const Endpoint from = name == "media_from_stranger" ? link_b : link_a;
    h.feed(datagram, from, t0);
    EXPECT_TRUE(h.take().empty()) << name;
    EXPECT_EQ(h.protocol.links().size(), 1u) << name;
  }
  Harness h;
  h.feed(encode_packet(Reg1{client_half(3)}), ep("127.0.0.5", 0), t0);
  EXPECT_TRUE(h.take().empty()) << "source port 0";
}

TEST(SrtlaProtocol, AcknowledgesEveryTenDataPacketsBeforeForwardingTheTenthAndTheRestOnTheTick) {
  Harness h;
  const GroupId id = h.issue(link_a, 4);
  h.join(link_a, id);
  const auto* port = h.port_of(id);
  std::vector<Bytes> sent = {srt_control(0x00), srt_data(600, 15)};
  for (std::uint32_t s = 100; s < 113; ++s) sent.push_back(srt_data(s));
  for (const auto& d : sent) h.feed(d, link_a, t0);
  std::vector<std::uint32_t> ten, three;
  for (std::uint32_t s = 100; s < 110; ++s) ten.push_back(s);
  for (std::uint32_t s = 110; s < 113; ++s) three.push_back(s);
  std::vector<Sent> expected;
  for (std::size_t i = 0; i < 11; ++i) expected.push_back({port, target, sent[i]});
  expected.push_back({nullptr, link_a, encode_packet(Ack{ten})});
  for (std::size_t i = 11; i < sent.size(); ++i) expected.push_back({port, target, sent[i]});
  EXPECT_EQ(h.take(), expected);
  h.protocol.on_ack_tick();
  EXPECT_EQ(h.take(), (std::vector<Sent>{{nullptr, link_a, encode_packet(Ack{three})}}));
  h.protocol.on_ack_tick();
  EXPECT_TRUE(h.take().empty());
}

TEST(SrtlaProtocol, ReturnTrafficGoesToTheLastMediaLinkAndSrtAcksToEveryHealthyLink) {
  Harness h;
  const GroupId id = h.issue(link_a, 5);
  h.join(link_a, id);
  h.join(link_b, id);
  h.feed(srt_data(1), link_a, t0);
  h.feed(srt_data(2), link_b, t0);
  h.take();
  auto& group = *h.protocol.groups().find(id);
  const Bytes nak = srt_control(0x03, 24);
  h.protocol.on_return(group, nak, t0);
  EXPECT_EQ(h.take(), (std::vector<Sent>{{nullptr, link_b, nak}}));
  const Bytes srt_ack = srt_control(0x02, 44);
  h.protocol.on_return(group, srt_ack, t0);
  EXPECT_EQ(h.take(), (std::vector<Sent>{{nullptr, link_a, srt_ack}, {nullptr, link_b, srt_ack}}));
  // Past the health window no link takes anything.
  h.protocol.on_return(group, nak, t0 + health_window + 1s);
  EXPECT_TRUE(h.take().empty());
}

// The status tick gives back places after their times and leaves them up to the time itself.
TEST(SrtlaProtocol, TheTickReclaimsIdleLinksAndVacantGroups) {
  struct Case {
    std::string name;
    Clock::duration idle;  // since the silent link was last heard
    bool link_kept;
    Clock::duration vacant;  // since the moved link left its first group
    bool vacant_kept;
  };
  for (const auto& c :
       {Case{"at_the_times", idle_link_time, true, vacant_group_time, true},
        Case{"past_the_times", idle_link_time + 1ms, false, vacant_group_time + 1ms, false}}) {
    Harness h;
    const GroupId silent = h.issue(link_a, 1);
    h.join(link_a, silent);
    const GroupId first = h.issue(link_b, 2);
    const GroupId second = h.issue(link_b, 3);
    h.join(link_b, first);
    const auto left = t0 + c.idle - c.vacant;
    h.join(link_b, second, left);
    h.take();
    const auto* first_port = static_cast<const FakePort*>(h.port_of(first));
    const auto* silent_port = static_cast<const FakePort*>(h.port_of(silent));
    h.feed(Bytes{0x90, 0x00}, link_b, t0 + c.idle);  // keeps link_b
    h.take();
    h.protocol.on_status_tick(t0 + c.idle);
    EXPECT_EQ(h.protocol.links().contains(link_a), c.link_kept) << c.name;
    EXPECT_EQ(h.protocol.groups().contains(silent), c.link_kept) << c.name;
    EXPECT_EQ(silent_port->open, c.link_kept) << c.name;
    EXPECT_EQ(h.protocol.groups().contains(first), c.vacant_kept) << c.name;
    EXPECT_EQ(first_port->open, c.vacant_kept) << c.name;
    EXPECT_TRUE(h.protocol.groups().contains(second)) << c.name;
    EXPECT_EQ(h.cell->copy().groups.size(), h.protocol.groups().size()) << c.name;
  }
}

// The SRT listener learns whom a group's sessions count against from its first handshake on, which
// follows the REG3 at once, long before the status reaches SRTLA_STATUS.
TEST(SrtlaProtocol, AGroupSocketIsListedWithItsRequesterFromCreationToRemoval) {
  const Endpoint requester = ep("203.0.113.5", 7000);
  Endpoint socket;
  {
    Harness h;
    const GroupId kept = h.issue(requester, 1);
    h.join(link_a, kept);
    const auto long_ago = t0 - idle_link_time - 1ms;
    const GroupId idle = h.issue(requester, 2, long_ago);
    h.join(link_b, idle, long_ago);
    socket = static_cast<const FakePort*>(h.port_of(kept))->local;
    const Endpoint idle_socket = static_cast<const FakePort*>(h.port_of(idle))->local;
    EXPECT_EQ(group_requester(socket), requester_key(requester));
    EXPECT_EQ(group_requester(idle_socket), requester_key(requester));

    h.feed(Bytes{0x90, 0x00}, link_a, t0);  // keeps link_a
    h.protocol.on_status_tick(t0);
    ASSERT_FALSE(h.protocol.groups().contains(idle));
    EXPECT_EQ(group_requester(idle_socket), std::nullopt);
    EXPECT_EQ(group_requester(socket), requester_key(requester));
  }
  // A stopped receiver's groups are gone with it.
  EXPECT_EQ(group_requester(socket), std::nullopt);
}

TEST(SrtlaProtocol, StatusIsRebuiltOnRegistrationRevivalAndTheTick) {
  Harness h;
  const GroupId id = h.issue(link_a, 1);
  EXPECT_TRUE(h.cell->copy().groups.empty());
  h.join(link_a, id);
  auto status = h.cell->copy();
  ASSERT_EQ(status.links.size(), 1u);
  EXPECT_EQ(status.links[0].id, socket_address_text(link_a));
  EXPECT_EQ(status.groups.at(0).state, "standby_ready");
  // Media makes the link active: the status follows without a tick.
  h.feed(srt_data(1), link_a, t0 + 1s);
  EXPECT_EQ(h.cell->copy().groups.at(0).state, "primary_healthy");
  // A link that falls out of the health window is reported by the next tick.
  const auto later = t0 + 1s + health_window + 1s;
  h.protocol.on_status_tick(later);
  EXPECT_EQ(h.cell->copy().healthy_links, 0);
  h.feed(Bytes{0x90, 0x00}, link_a, later);
  EXPECT_EQ(h.cell->copy().healthy_links, 1);
}

// When the status is rebuilt: a change at once, another within status_build_interval held back until that
// time or the tick; a registration again of a link that is live changes nothing and rebuilds nothing.
TEST(SrtlaProtocol, StatusIsRebuiltForChangesAtABoundedRate) {
  struct Step {
    std::string name;
    Clock::duration at;
    enum { Join, Rejoin, Flush, Tick } what;
    Endpoint link;
    bool rebuilt;
  };
  const Endpoint link_c = ep("127.0.0.4", 6000);
  const std::vector<Step> steps = {
      {"first_link", 0s, Step::Join, link_a, true},
      {"rejoin", 200ms, Step::Rejoin, link_a, false},
      {"new_link", 300ms, Step::Join, link_b, true},
      {"new_link_within_the_interval", 350ms, Step::Join, link_c, false},
      {"flush_too_early", 399ms, Step::Flush, link_c, false},
      {"flush_when_due", 400ms, Step::Flush, link_c, true},
      {"rejoin_many_times", 600ms, Step::Rejoin, link_b, false},
      {"tick_rebuilds_anyway", 700ms, Step::Tick, link_a, true},
      {"rejoin_past_the_window", 700ms + health_window + 1ms, Step::Rejoin, link_a, true}};
  Harness h;
  const GroupId id = h.issue(link_a, 1);
  for (const auto& step : steps) {
    h.cell->store(SrtlaStatus{});  // a value no rebuild gives
    const auto now = t0 + step.at;
    switch (step.what) {
      case Step::Join:
      case Step::Rejoin:
        h.join(step.link, id, now);
        break;
      case Step::Flush:
        h.protocol.flush_status(now);
        break;
      case Step::Tick:
        h.protocol.on_status_tick(now);
        break;
    }
    EXPECT_EQ(h.cell->copy() != SrtlaStatus{}, step.rebuilt) << step.name;
  }
}

}  // namespace
}  // namespace velmora::srtla
