#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "srtla/receiver.hpp"
#include "srtla/registration.hpp"
#include "srtla_test_support.hpp"

namespace velmora::srtla {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;
using namespace test;

struct Datagram {
  Bytes bytes;
  Endpoint from;
};

// A plain blocking UDP socket, so the test side shares nothing with the receiver's machinery.
class TestSocket {
 public:
  explicit TestSocket(const std::string& address = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Endpoint bind_to(ip::make_address(address), 0);
    if (fd_ < 0 || ::bind(fd_, bind_to.data(), static_cast<socklen_t>(bind_to.size())) != 0) {
      ADD_FAILURE() << "cannot bind a test socket on " << address;
    }
    socklen_t size = static_cast<socklen_t>(local_.capacity());
    ::getsockname(fd_, local_.data(), &size);
  }
  ~TestSocket() { ::close(fd_); }
  TestSocket(const TestSocket&) = delete;
  TestSocket& operator=(const TestSocket&) = delete;

  const Endpoint& local() const { return local_; }
  void send(const Bytes& bytes, const Endpoint& to) const {
    ASSERT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, to.data(), static_cast<socklen_t>(to.size())),
              static_cast<ssize_t>(bytes.size()));
  }
  std::optional<Datagram> receive(std::chrono::milliseconds timeout = 5s) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    Datagram d;
    d.bytes.resize(2048);
    socklen_t size = static_cast<socklen_t>(d.from.capacity());
    auto n = ::recvfrom(fd_, d.bytes.data(), d.bytes.size(), 0, d.from.data(), &size);
    if (n < 0) return std::nullopt;
    d.bytes.resize(static_cast<std::size_t>(n));
    return d;
  }
  // The next datagram that is not an SRTLA ACK (the ACK tick may send one at any time); the numbers of the
  // ACKs passed over go to `acked` when given.
  std::optional<Datagram> receive_skipping_acks(std::chrono::milliseconds timeout = 5s,
                                                std::vector<std::uint32_t>* acked = nullptr) const {
    for (;;) {
      auto d = receive(timeout);
      if (!d || d->bytes.size() < 2 || d->bytes[0] != 0x91 || d->bytes[1] != 0x00) return d;
      if (acked) {
        if (auto p = parse_packet(d->bytes); p && std::holds_alternative<Ack>(*p)) {
          const auto& numbers = std::get<Ack>(*p).sequence_numbers;
          acked->insert(acked->end(), numbers.begin(), numbers.end());
        }
      }
    }
  }

 private:
  int fd_ = -1;
  Endpoint local_;
};

Bytes bytes_of(const SrtlaPacket& packet) {
  return encode_packet(packet);
}

std::optional<SrtlaPacket> parsed(const std::optional<Datagram>& d) {
  if (!d) return std::nullopt;
  auto p = parse_packet(d->bytes);
  if (!p) return std::nullopt;
  return *p;
}

// Whether nothing is bound at the address any more: a fresh socket can take it.
bool address_free(const Endpoint& address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const bool free = fd >= 0 && ::bind(fd, address.data(), static_cast<socklen_t>(address.size())) == 0;
  ::close(fd);
  return free;
}

const SrtlaGroupStatus* group_status(const SrtlaStatus& status, const GroupId& id) {
  auto it = std::find_if(status.groups.begin(), status.groups.end(),
                         [&](const SrtlaGroupStatus& g) { return g.group_id == group_id_text(id); });
  return it == status.groups.end() ? nullptr : &*it;
}

const LinkHealth* link_status(const SrtlaStatus& status, const TestSocket& link) {
  auto it = std::find_if(status.links.begin(), status.links.end(),
                         [&](const LinkHealth& l) { return l.id == socket_address_text(link.local()); });
  return it == status.links.end() ? nullptr : &*it;
}

class SrtlaReceiverTest : public testing::Test {
 protected:
  // `target` stands in for the SRT listener's address; by default the harness's own target socket. The
  // receiver's link and group times come from the harness's clock, which stands still until advance().
  void start(ReceiverLimits limits = {}, std::optional<Endpoint> target = std::nullopt) {
    socket_ = std::make_shared<UdpSocket>(io_, Endpoint(ip::address_v4::loopback(), 0));
    srtla_ = socket_->local_endpoint();
    receiver_.emplace(SrtlaReceiver::start(socket_, target.value_or(target_.local()), limits, [this] {
      return clock_start_ + Clock::duration(clock_offset_.load());
    }));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void advance(Clock::duration by) { clock_offset_ += by.count(); }

  void TearDown() override {
    receiver_.reset();  // closes the shutdown signal: the loop and the group tasks end
    socket_.reset();
    work_.reset();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!io_.stopped() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(io_.stopped()) << "receiver tasks did not end after the handle was dropped";
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  GroupId register_group(const TestSocket& from, std::uint8_t fill) {
    from.send(bytes_of(Reg1{client_half(fill)}), srtla_);
    auto reply = parsed(from.receive_skipping_acks());
    if (!reply || !std::holds_alternative<Reg2>(*reply)) {
      ADD_FAILURE() << "no REG2 for REG1";
      return {};
    }
    return std::get<Reg2>(*reply).group_id;
  }

  // A link that has sent data may get an ACK from the tick ahead of its REG3.
  void register_link(const TestSocket& link, const GroupId& id, std::vector<std::uint32_t>* acked = nullptr) {
    link.send(bytes_of(Reg2{id}), srtla_);
    auto reply = parsed(link.receive_skipping_acks(5s, acked));
    ASSERT_TRUE(reply && std::holds_alternative<Reg3>(*reply)) << "no REG3 for REG2";
  }

  SrtlaStatus wait_for_status(const std::function<bool(const SrtlaStatus&)>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto status = receiver_->status();
    while (!ready(status) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
      status = receiver_->status();
    }
    EXPECT_TRUE(ready(status)) << "status did not reach the expected state";
    return status;
  }

  const Instant clock_start_ = Clock::now();
  std::atomic<Clock::rep> clock_offset_{0};
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  TestSocket target_;  // stands in for the SRT listener
  std::shared_ptr<UdpSocket> socket_;
  Endpoint srtla_;
  std::optional<SrtlaReceiver> receiver_;
  std::vector<std::thread> threads_;
};

TEST_F(SrtlaReceiverTest, Reg1HoldsNothingAndEachIdMakesItsOwnGroupOnItsFirstReg2) {
  start();
  TestSocket client, link_a("127.0.0.2"), link_b("127.0.0.3");
  const GroupId a = register_group(client, 0x42);
  const GroupId b = register_group(client, 0x42);
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + group_id_half, client_half(0x42).begin()));
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + group_id_half, client_half(0x42).begin()));
  EXPECT_NE(a, b);
  // A status tick later there is still no group; the first REG2 of each id makes one, with its own
  // target-side socket.
  advance(1s);
  EXPECT_TRUE(wait_for_status([](const SrtlaStatus& s) { return s.groups.empty(); }).groups.empty());
  register_link(link_a, a);
  register_link(link_b, b);
  auto status = wait_for_status([](const SrtlaStatus& s) { return s.groups.size() == 2; });
  EXPECT_NE(status.groups[0].target_addr, status.groups[1].target_addr);
  EXPECT_EQ(status.links.size(), 2u);
}

// An id this receiver issued creates its group only within the join window; a REG2 with one that is too
// old is answered like one for an unknown group and leaves nothing behind.
TEST_F(SrtlaReceiverTest, AnExpiredIdGetsNgpAndCreatesNothing) {
  start();
  TestSocket client, link("127.0.0.2");
  const GroupId id = register_group(client, 5);
  advance(join_window + 1ms);
  link.send(bytes_of(Reg2{id}), srtla_);
  EXPECT_EQ(parsed(link.receive()), SrtlaPacket{RegNgp{}});
  link.send(srt_data(1), srtla_);
  EXPECT_FALSE(target_.receive(300ms));
  const GroupId fresh = register_group(client, 5);
  advance(join_window);
  register_link(link, fresh);
  auto status = wait_for_status([](const SrtlaStatus& s) { return !s.groups.empty(); });
  ASSERT_EQ(status.groups.size(), 1u);
  EXPECT_EQ(status.groups[0].group_id, group_id_text(fresh));
}

TEST_F(SrtlaReceiverTest, Reg2RegistersLinksAndUnknownGroupGetsNgp) {
  start();
  TestSocket a("127.0.0.1"), b("127.0.0.2"), stranger("127.0.0.3");
  const GroupId id = register_group(a, 1);
  register_link(a, id);
  register_link(b, id);
  GroupId unknown = id;
  unknown[200] ^= 0xFF;
  stranger.send(bytes_of(Reg2{unknown}), srtla_);
  EXPECT_EQ(parsed(stranger.receive()), SrtlaPacket{RegNgp{}});
  auto status = wait_for_status([](const SrtlaStatus& s) { return s.links.size() == 2; });
  EXPECT_EQ(status.healthy_links, 2);
  EXPECT_EQ(status.active_links, 0);
  ASSERT_EQ(status.groups.size(), 1u);
  EXPECT_EQ(status.groups[0].group_id, group_id_text(id));
  EXPECT_EQ(status.groups[0].state, "standby_ready");
  // The stranger is no link: its SRT data goes nowhere, while the link's data that follows is forwarded.
  stranger.send(srt_data(1), srtla_);
  a.send(srt_data(2), srtla_);
  auto forwarded = target_.receive();
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->bytes, srt_data(2));
}

TEST_F(SrtlaReceiverTest, KeepaliveIsEchoedOnlyToARegisteredLink) {
  start();
  TestSocket stranger, client("127.0.0.2");
  stranger.send({0x90, 0x00}, srtla_);
  const GroupId id = register_group(client, 2);
  register_link(client, id);
  client.send({0x90, 0x00}, srtla_);
  auto echo = client.receive_skipping_acks();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->bytes, (Bytes{0x90, 0x00}));
  EXPECT_TRUE(same_socket_address(echo->from, srtla_));
  // The stranger's keepalive went in first, so had it been answered, the answer would be here by now.
  EXPECT_FALSE(stranger.receive(300ms));
  auto status = wait_for_status([](const SrtlaStatus& s) { return !s.links.empty(); });
  ASSERT_EQ(status.links.size(), 1u);
  EXPECT_EQ(status.links[0].id, socket_address_text(client.local()));
}

TEST_F(SrtlaReceiverTest, ForwardsDataFromTheGroupsTargetSideSocket) {
  start();
  TestSocket a("127.0.0.1"), b("127.0.0.2");
  const GroupId id = register_group(a, 3);
  register_link(a, id);
  register_link(b, id);
  const Bytes small = srt_data(7, 20);
  const Bytes full = srt_data(8, 1316 + 16);
  a.send(small, srtla_);
  b.send(full, srtla_);
  auto first = target_.receive();
  auto second = target_.receive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->bytes, small);
  EXPECT_EQ(second->bytes, full);
  EXPECT_TRUE(same_socket_address(first->from, second->from));
  auto status = wait_for_status([](const SrtlaStatus& s) { return s.active_links == 2; });
  ASSERT_EQ(status.groups.size(), 1u);
  EXPECT_TRUE(same_socket_address(status.groups[0].target_addr, first->from));
  EXPECT_EQ(status.groups[0].state, "primary_healthy");
  EXPECT_EQ(status.groups[0].primary_link_id, socket_address_text(a.local()));
}

// A group's socket takes the SRT listener's datagrams alone: another local process cannot have its
// datagrams sent out over the group's links.
TEST_F(SrtlaReceiverTest, AGroupSocketReturnsOnlyWhatTheListenerSends) {
  start();
  TestSocket link, stranger;
  const GroupId id = register_group(link, 3);
  register_link(link, id);
  link.send(srt_data(1), srtla_);
  auto forwarded = target_.receive();
  ASSERT_TRUE(forwarded);
  const Bytes nak = srt_control(0x03, 24);
  stranger.send(nak, forwarded->from);
  const Bytes from_listener = srt_control(0x06, 24);
  target_.send(from_listener, forwarded->from);
  auto returned = link.receive_skipping_acks();
  ASSERT_TRUE(returned);
  EXPECT_EQ(returned->bytes, from_listener);
  EXPECT_FALSE(link.receive_skipping_acks(300ms)) << "a stranger's datagram went out over the link";
}

// The ACK's place among the forwarded datagrams is the outbox's order (the protocol's tests): a link cannot
// be its own SRT listener, whose address no sender can have.
TEST_F(SrtlaReceiverTest, AcknowledgesEveryTenDataPacketsAndTheRestOnTheTick) {
  TestSocket link;
  start();
  const GroupId id = register_group(link, 4);
  register_link(link, id);
  // Neither control packets nor short data are acknowledged; the rest goes out on the ACK tick. A tick
  // that happens to fall inside the burst splits it differently, so retry with fresh numbers.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::uint32_t base = 100 + 1000 * attempt;
    std::vector<Bytes> sent = {srt_control(0x00), srt_data(base + 500, 15)};
    for (std::uint32_t s = base; s < base + 13; ++s) sent.push_back(srt_data(s));
    for (const auto& d : sent) link.send(d, srtla_);
    std::vector<std::uint32_t> ten, three;
    for (std::uint32_t s = base; s < base + 10; ++s) ten.push_back(s);
    for (std::uint32_t s = base + 10; s < base + 13; ++s) three.push_back(s);
    const std::vector<Bytes> acks = {encode_packet(Ack{ten}),
                                     encode_packet(Ack{three})};  // the last by the tick
    std::vector<Bytes> forwarded, acked;
    while (forwarded.size() < sent.size()) {
      auto d = target_.receive(3s);
      if (!d) break;
      forwarded.push_back(d->bytes);
    }
    while (acked.size() < acks.size()) {
      auto d = link.receive(3s);
      if (!d) break;
      acked.push_back(d->bytes);
    }
    ASSERT_EQ(forwarded, sent);
    if (acked == acks) return;
    while (link.receive(1500ms)) {
    }
  }
  FAIL() << "no ACK of ten followed by a tick ACK of three";
}

TEST_F(SrtlaReceiverTest, ReturnTrafficGoesToLastMediaLinkAndSrtAcksToEveryHealthyLink) {
  start();
  TestSocket a("127.0.0.1"), b("127.0.0.2");
  const GroupId id = register_group(a, 5);
  register_link(a, id);
  register_link(b, id);
  a.send(srt_data(1), srtla_);
  ASSERT_TRUE(target_.receive());
  b.send(srt_data(2), srtla_);
  auto forwarded = target_.receive();
  ASSERT_TRUE(forwarded);
  const Endpoint group_socket = forwarded->from;

  const Bytes nak = srt_control(0x03, 24);
  target_.send(nak, group_socket);
  auto at_b = b.receive_skipping_acks();
  ASSERT_TRUE(at_b);
  EXPECT_EQ(at_b->bytes, nak);
  EXPECT_TRUE(same_socket_address(at_b->from, srtla_));

  const Bytes srt_ack = srt_control(0x02, 44);
  target_.send(srt_ack, group_socket);
  auto at_a = a.receive_skipping_acks();
  ASSERT_TRUE(at_a);
  EXPECT_EQ(at_a->bytes, srt_ack);  // the NAK went to b only
  at_b = b.receive_skipping_acks();
  ASSERT_TRUE(at_b);
  EXPECT_EQ(at_b->bytes, srt_ack);
}

// The loop waits for return datagrams alongside other events and gives the wait up whenever another one
// comes first. Every reply of the SRT listener must still come back, both in a long back-and-forth (each
// round gives up such a wait) and in bursts larger than any queue.
TEST_F(SrtlaReceiverTest, EveryReplyComesBackAcrossManyWaitsAndBursts) {
  start();
  TestSocket link("127.0.0.1");
  const GroupId id = register_group(link, 8);
  register_link(link, id);
  link.send(srt_data(1), srtla_);
  auto first = target_.receive();
  ASSERT_TRUE(first);
  const Endpoint group_socket = first->from;

  for (std::uint32_t round = 0; round < 300; ++round) {
    link.send(srt_data(2 + round), srtla_);
    auto forwarded = target_.receive();
    ASSERT_TRUE(forwarded) << "round " << round;
    EXPECT_EQ(forwarded->bytes, srt_data(2 + round));
    Bytes reply = srt_control(0x03, 24);
    reply[4] = static_cast<std::uint8_t>(round >> 8);
    reply[5] = static_cast<std::uint8_t>(round);
    target_.send(reply, group_socket);
    auto back = link.receive_skipping_acks();
    ASSERT_TRUE(back) << "reply of round " << round << " was lost";
    EXPECT_EQ(back->bytes, reply);
  }

  for (int burst = 0; burst < 3; ++burst) {
    constexpr int count = 100;  // well inside the default socket buffers
    for (int i = 0; i < count; ++i) {
      Bytes reply = srt_control(0x03, 24);
      reply[4] = static_cast<std::uint8_t>(burst);
      reply[5] = static_cast<std::uint8_t>(i);
      target_.send(reply, group_socket);
    }
    for (int i = 0; i < count; ++i) {
      auto back = link.receive_skipping_acks();
      ASSERT_TRUE(back) << "burst " << burst << ": reply " << i << " was lost";
      ASSERT_EQ(back->bytes.size(), 24u);
      EXPECT_EQ(back->bytes[4], burst);
      EXPECT_EQ(back->bytes[5], static_cast<std::uint8_t>(i));
    }
    std::this_thread::sleep_for(1100ms);  // let the status tick win a few waits in between
  }
}

TEST_F(SrtlaReceiverTest, ReregisteredLinkKeepsPendingNumbersAndFeedsItsNewGroup) {
  start();
  TestSocket link;
  const GroupId first = register_group(link, 6);
  const GroupId second = register_group(link, 7);
  register_link(link, first);
  // Five numbers pending under the first group and five under the second: the tenth completes a batch.
  // An ACK tick may take any of them out earlier, so the test asks only that every number is acknowledged
  // exactly once; numbers dropped at the re-registration would never be.
  std::vector<std::uint32_t> acked;
  auto send_data = [&](std::uint32_t from, std::uint32_t to) -> std::optional<Endpoint> {
    std::optional<Endpoint> via;
    for (std::uint32_t s = from; s <= to; ++s) {
      link.send(srt_data(s), srtla_);
      auto forwarded = target_.receive();
      if (!forwarded) {
        ADD_FAILURE() << "data " << s << " not forwarded";
        return std::nullopt;
      }
      EXPECT_EQ(forwarded->bytes, srt_data(s));
      if (via) {
        EXPECT_TRUE(same_socket_address(*via, forwarded->from)) << "data " << s;
      }
      via = forwarded->from;
    }
    return via;
  };
  const auto via_first = send_data(1, 5);
  ASSERT_TRUE(via_first);
  advance(link_hold_time + 1ms);  // a live link keeps its group
  register_link(link, second, &acked);
  const auto via_second = send_data(6, 10);
  ASSERT_TRUE(via_second);
  EXPECT_FALSE(same_socket_address(*via_first, *via_second));
  while (acked.size() < 10) {
    auto ack = parsed(link.receive());
    ASSERT_TRUE(ack && std::holds_alternative<Ack>(*ack))
        << "no further ACK after " << acked.size() << " numbers";
    const auto& numbers = std::get<Ack>(*ack).sequence_numbers;
    acked.insert(acked.end(), numbers.begin(), numbers.end());
  }
  std::sort(acked.begin(), acked.end());
  EXPECT_EQ(acked, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // The media that follows the move shows by the next tick at the latest.
  auto status = wait_for_status([&](const SrtlaStatus& s) {
    const auto* old_group = group_status(s, first);
    const auto* new_group = group_status(s, second);
    return s.groups.size() == 2 && new_group && new_group->links.size() == 1 && old_group &&
           old_group->state == "primary_healthy";  // its first link moved away but still carries media
  });
  EXPECT_TRUE(group_status(status, first)->links.empty());
}

struct LimitCase {
  std::string name;
  ReceiverLimits limits;
  int groups;                       // REG1 sent, each from its own client
  std::vector<int> link_groups;     // for each new link (own address), the index of the group it joins
  std::vector<bool> link_accepted;  // REG3 (true) or REG_ERR (false)
  int groups_accepted;
};

class SrtlaReceiverLimits : public SrtlaReceiverTest, public testing::WithParamInterface<LimitCase> {};

TEST_P(SrtlaReceiverLimits, RefusesPastTheLimitWithRegErrAndChangesNothing) {
  const auto& c = GetParam();
  start(c.limits);
  TestSocket client;
  std::vector<GroupId> ids;
  int refused_groups = 0;
  for (int g = 0; g < c.groups; ++g) {
    client.send(bytes_of(Reg1{client_half(static_cast<std::uint8_t>(g))}), srtla_);
    auto reply = parsed(client.receive());
    ASSERT_TRUE(reply);
    if (auto* reg2 = std::get_if<Reg2>(&*reply)) {
      ids.push_back(reg2->group_id);
    } else {
      EXPECT_EQ(*reply, SrtlaPacket{RegErr{}});
      ++refused_groups;
    }
  }
  EXPECT_EQ(static_cast<int>(ids.size()), c.groups_accepted);
  std::vector<std::unique_ptr<TestSocket>> links;
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < c.link_groups.size(); ++i) {
    links.push_back(std::make_unique<TestSocket>());
    links.back()->send(bytes_of(Reg2{ids.at(c.link_groups[i])}), srtla_);
    auto reply = parsed(links.back()->receive());
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, c.link_accepted[i] ? SrtlaPacket{Reg3{}} : SrtlaPacket{RegErr{}}) << "link " << i;
    accepted += c.link_accepted[i];
    // A refused link stays unknown: its data is not forwarded.
    if (!c.link_accepted[i]) links.back()->send(srt_data(900), srtla_);
  }
  auto status = wait_for_status(
      [&](const SrtlaStatus& s) { return s.groups.size() == ids.size() && s.links.size() == accepted; });
  EXPECT_EQ(status.links.size(), accepted);
  // Only refused links sent data; none of it reached the target.
  EXPECT_FALSE(target_.receive(300ms));
}

INSTANTIATE_TEST_SUITE_P(
    Srtla, SrtlaReceiverLimits,
    testing::Values(
        LimitCase{
            "links_per_group", {.max_links_per_group = 2}, 2, {0, 0, 0, 1}, {true, true, false, true}, 2},
        LimitCase{"links_total", {.max_links = 3}, 2, {0, 1, 1, 0}, {true, true, true, false}, 2}),
    [](const auto& info) { return info.param.name; });

// A group whose last link moved to another group goes, with its target-side socket, once it has had no
// link for longer than vacant_group_time; one left later stays until its own time is up.
TEST_F(SrtlaReceiverTest, AGroupItsLinksLeftGoesAfterItsTimeWithItsSocket) {
  start();
  TestSocket client, first("127.0.0.2"), second("127.0.0.3");
  const GroupId vacant = register_group(client, 1);
  const GroupId younger = register_group(client, 2);
  const GroupId destination = register_group(client, 3);
  register_link(first, vacant);
  register_link(second, younger);
  advance(link_hold_time + 1ms);  // a live link keeps its group
  register_link(first, destination);
  const auto step = vacant_group_time * 3 / 5;  // one step is short of the time, two are past it
  advance(step);
  register_link(second, destination);
  auto status = wait_for_status([&](const SrtlaStatus& s) { return s.groups.size() == 3; });
  const Endpoint vacant_socket = group_status(status, vacant)->target_addr;
  const Endpoint younger_socket = group_status(status, younger)->target_addr;
  EXPECT_FALSE(address_free(vacant_socket));

  advance(step);
  status = wait_for_status([&](const SrtlaStatus& s) { return group_status(s, vacant) == nullptr; });
  EXPECT_TRUE(group_status(status, younger));
  EXPECT_TRUE(address_free(vacant_socket));

  advance(step);
  status = wait_for_status([&](const SrtlaStatus& s) { return group_status(s, younger) == nullptr; });
  EXPECT_TRUE(address_free(younger_socket));
  EXPECT_EQ(status.groups.size(), 1u);  // the group the links went to stays
}

// Keepalives once a second hold a link however long it carries nothing; a link that sends nothing goes
// after idle_link_time, and with it its group and the group's socket.
TEST_F(SrtlaReceiverTest, KeepalivesHoldALinkWhileASilentLinkAndThenItsGroupGo) {
  start();
  TestSocket live("127.0.0.1"), silent("127.0.0.2");
  const GroupId kept = register_group(live, 1);
  register_link(live, kept);
  const GroupId dropped = register_group(silent, 2);
  register_link(silent, dropped);
  auto status = wait_for_status([](const SrtlaStatus& s) { return s.links.size() == 2; });
  const Endpoint dropped_socket = group_status(status, dropped)->target_addr;
  // Each step passes the health window, so a status that shows the live link unhealthy was built, after a
  // sweep, at the new time; its keepalive then makes it healthy again.
  const auto step = health_window + 5s;
  for (auto silence = step; silence <= 4 * step; silence += step) {
    advance(step);
    status = wait_for_status([&](const SrtlaStatus& s) {
      const auto* l = link_status(s, live);
      return !l || l->health == 0.0f;
    });
    ASSERT_TRUE(link_status(status, live)) << "the keepalive link was removed";
    ASSERT_TRUE(group_status(status, kept));
    EXPECT_EQ(link_status(status, silent) != nullptr, silence <= idle_link_time) << silence.count() << " s";
    EXPECT_EQ(group_status(status, dropped) != nullptr, silence <= idle_link_time) << silence.count() << " s";
    live.send({0x90, 0x00}, srtla_);
    ASSERT_TRUE(live.receive_skipping_acks());
    wait_for_status([&](const SrtlaStatus& s) {
      const auto* l = link_status(s, live);
      return l && l->health == 1.0f;
    });
  }
  EXPECT_TRUE(address_free(dropped_socket));
  silent.send(bytes_of(Reg2{dropped}), srtla_);
  EXPECT_EQ(parsed(silent.receive()), SrtlaPacket{RegNgp{}});
}

struct GroupCapCase {
  std::string name;
  ReceiverLimits limits;
  std::vector<std::string> requesters;  // the source address of each REG1, all sent before any REG2
  std::string replies;  // for each id's REG2, from a link address of its own: J REG3, E REG_ERR
};

class SrtlaReceiverGroupCaps : public SrtlaReceiverTest, public testing::WithParamInterface<GroupCapCase> {};

// The caps count the address that asked for the id (recorded in it), whichever address brings it back.
TEST_P(SrtlaReceiverGroupCaps, AReg2PastACapGetsRegErrAndCreatesNothing) {
  const auto& c = GetParam();
  start(c.limits);
  std::vector<GroupId> ids;
  for (std::size_t i = 0; i < c.requesters.size(); ++i) {
    TestSocket requester(c.requesters[i]);
    ids.push_back(register_group(requester, static_cast<std::uint8_t>(i)));
  }
  std::vector<std::unique_ptr<TestSocket>> links;
  std::size_t joined = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    links.push_back(std::make_unique<TestSocket>("127.0.0.100"));
    links.back()->send(bytes_of(Reg2{ids[i]}), srtla_);
    const bool joins = c.replies[i] == 'J';
    EXPECT_EQ(parsed(links.back()->receive()), joins ? SrtlaPacket{Reg3{}} : SrtlaPacket{RegErr{}})
        << "REG2 " << i;
    joined += joins;
  }
  auto status = wait_for_status([&](const SrtlaStatus& s) { return s.groups.size() == joined; });
  EXPECT_EQ(status.links.size(), joined);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(group_status(status, ids[i]) != nullptr, c.replies[i] == 'J') << "group " << i;
  }
  // A second link of a group its address already holds is no new group: it joins at the cap too.
  const std::size_t first = c.replies.find('J');
  TestSocket more("127.0.0.101");
  register_link(more, ids.at(first));
  // A full table answers REG1 itself with REG_ERR.
  if (joined == c.limits.max_groups) {
    TestSocket late("127.0.0.102");
    late.send(bytes_of(Reg1{client_half(0x77)}), srtla_);
    EXPECT_EQ(parsed(late.receive()), SrtlaPacket{RegErr{}});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Srtla, SrtlaReceiverGroupCaps,
    testing::Values(
        GroupCapCase{"default_per_address_cap_is_8",
                     {},
                     {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1",
                      "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.2"},
                     "JJJJJJJJEJ"},
        GroupCapCase{
            "one_per_address", {.max_groups_per_address = 1}, {"127.0.0.1", "127.0.0.2", "127.0.0.1"}, "JJE"},
        GroupCapCase{"other_addresses_keep_their_own_count",
                     {.max_groups_per_address = 2},
                     {"127.0.0.1", "127.0.0.2", "127.0.0.1", "127.0.0.2", "127.0.0.1", "127.0.0.3"},
                     "JJJJEJ"},
        GroupCapCase{"table_full_before_the_address_cap",
                     {.max_groups = 2, .max_groups_per_address = 8},
                     {"127.0.0.1", "127.0.0.2", "127.0.0.3"},
                     "JJE"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SrtlaReceiverTest, MovingIntoAFullGroupIsRefusedAndTheLinkStays) {
  start({.max_links_per_group = 1});
  TestSocket a, b;
  const GroupId one = register_group(a, 1);
  const GroupId two = register_group(a, 2);
  register_link(a, one);
  register_link(b, two);
  advance(link_hold_time + 1ms);  // free to move but for the cap
  a.send(bytes_of(Reg2{two}), srtla_);
  EXPECT_EQ(parsed(a.receive()), SrtlaPacket{RegErr{}});
  a.send(bytes_of(Reg2{one}), srtla_);  // re-registering for its own group is no new link
  EXPECT_EQ(parsed(a.receive()), SrtlaPacket{Reg3{}});
  a.send(srt_data(3), srtla_);
  b.send(srt_data(4), srtla_);
  auto from_a = target_.receive();
  auto from_b = target_.receive();
  ASSERT_TRUE(from_a && from_b);
  EXPECT_FALSE(same_socket_address(from_a->from, from_b->from));
}

struct MalformedCase {
  std::string name;
  Bytes datagram;
};

class SrtlaReceiverMalformed : public SrtlaReceiverTest, public testing::WithParamInterface<MalformedCase> {};

TEST_P(SrtlaReceiverMalformed, IsDroppedWithoutReplyAndTheLoopGoesOn) {
  start();
  TestSocket client;
  client.send(GetParam().datagram, srtla_);
  // The probe's REG2 carries its own client half, so a reply to the malformed datagram cannot pass for it.
  client.send(bytes_of(Reg1{client_half(0x11)}), srtla_);
  auto reply = parsed(client.receive());
  ASSERT_TRUE(reply && std::holds_alternative<Reg2>(*reply));
  EXPECT_EQ(std::get<Reg2>(*reply).group_id[0], 0x11);
  EXPECT_FALSE(receiver_->is_finished());
}

INSTANTIATE_TEST_SUITE_P(
    Srtla, SrtlaReceiverMalformed,
    testing::Values(
        MalformedCase{"reg1_257", typed(0x9200, 257)}, MalformedCase{"reg1_259", typed(0x9200, 259)},
        MalformedCase{"reg2_2", typed(0x9201, 2)}, MalformedCase{"reg3_3", typed(0x9202, 3)},
        MalformedCase{"reg_err_3", typed(0x9210, 3)}, MalformedCase{"reg_ngp_4", typed(0x9211, 4)},
        MalformedCase{"reg_nak_5", typed(0x9212, 5)}, MalformedCase{"keepalive_3", typed(0x9000, 3)},
        MalformedCase{"ack_6", typed(0x9100, 6)}, MalformedCase{"client_ack", typed(0x9100, 8)},
        MalformedCase{"client_reg3", typed(0x9202, 2)}, MalformedCase{"client_reg_ngp", typed(0x9211, 2)},
        MalformedCase{"oversized", typed(0x9200, 1600)}),
    [](const auto& info) { return info.param.name; });

// REG1 from sources no reply can go to: port 0, and broadcast addresses (the reply fails with EACCES). Each
// loses its reply alone; the loop answers the next REG1.
struct ForgedSourceCase {
  std::string name;
  std::string address;
  std::uint16_t port;
};

class SrtlaReceiverForgedSource : public SrtlaReceiverTest,
                                  public testing::WithParamInterface<ForgedSourceCase> {};

TEST_P(SrtlaReceiverForgedSource, LosesItsReplyAndTheLoopGoesOn) {
  const int raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);  // the IP header is ours
  if (raw < 0) GTEST_SKIP() << "raw sockets need CAP_NET_RAW";
  start();
  const Bytes reg1 = bytes_of(Reg1{client_half(3)});
  Bytes packet(sizeof(iphdr) + sizeof(udphdr) + reg1.size());
  iphdr ip_header{};
  ip_header.version = 4;
  ip_header.ihl = 5;
  ip_header.ttl = 64;
  ip_header.protocol = IPPROTO_UDP;
  ip_header.tot_len = htons(static_cast<std::uint16_t>(packet.size()));
  ip_header.saddr = ::inet_addr(GetParam().address.c_str());
  ip_header.daddr = htonl(INADDR_LOOPBACK);
  udphdr header{};
  header.source = htons(GetParam().port);
  header.dest = htons(srtla_.port());
  header.len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + reg1.size()));
  std::memcpy(packet.data(), &ip_header, sizeof ip_header);
  std::memcpy(packet.data() + sizeof ip_header, &header, sizeof header);
  std::copy(reg1.begin(), reg1.end(), packet.begin() + sizeof ip_header + sizeof header);
  Endpoint to(ip::address_v4::loopback(), 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(::sendto(raw, packet.data(), packet.size(), 0, to.data(), static_cast<socklen_t>(to.size())),
              static_cast<ssize_t>(packet.size()));
  }
  ::close(raw);
  TestSocket client;
  // The answer to a later REG1 shows that the loop went on past the forged ones.
  register_group(client, 4);
  EXPECT_FALSE(receiver_->is_finished());
}

INSTANTIATE_TEST_SUITE_P(Srtla, SrtlaReceiverForgedSource,
                         testing::Values(ForgedSourceCase{"port_zero", "127.0.0.1", 0},
                                         ForgedSourceCase{"loopback_broadcast", "127.255.255.255", 40000},
                                         ForgedSourceCase{"broadcast", "255.255.255.255", 40000}),
                         [](const auto& info) { return info.param.name; });

struct ShutdownCase {
  std::string name;
  bool close_signal;  // drop the sending side instead of sending true
};

class SrtlaReceiveLoopShutdown : public testing::TestWithParam<ShutdownCase> {};

TEST_P(SrtlaReceiveLoopShutdown, EndsNormallyWithEmptyStatus) {
  boost::asio::io_context io;
  auto socket = std::make_shared<UdpSocket>(io, Endpoint(ip::address_v4::loopback(), 0));
  const Endpoint srtla = socket->local_endpoint();
  TestSocket target, client;
  auto cell = std::make_shared<SrtlaStatusCell>();
  std::optional<ShutdownSignal> signal(std::in_place);
  std::atomic<bool> ended_ok{false}, ended{false};
  auto strand = boost::asio::make_strand(io);
  boost::asio::co_spawn(strand, receive_loop(socket, target.local(), cell, signal->subscribe(strand)),
                        [&](std::exception_ptr, std::expected<void, Error> result) {
                          ended_ok = result.has_value();
                          ended = true;
                        });
  std::thread runner([&] { io.run(); });
  client.send(bytes_of(Reg1{client_half(9)}), srtla);
  auto reply = parsed(client.receive());
  ASSERT_TRUE(reply && std::holds_alternative<Reg2>(*reply));
  client.send(bytes_of(Reg2{std::get<Reg2>(*reply).group_id}), srtla);
  ASSERT_TRUE(client.receive());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (cell->copy().links.empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(cell->copy().links.empty());
  signal->send(false);  // a change to false is no reason to stop
  client.send({0x90, 0x00}, srtla);
  EXPECT_TRUE(client.receive());
  EXPECT_FALSE(ended);
  if (GetParam().close_signal) {
    signal.reset();
  } else {
    signal->send(true);
  }
  runner.join();  // the loop and the group task end, so run() returns
  EXPECT_TRUE(ended);
  EXPECT_TRUE(ended_ok);
  EXPECT_EQ(cell->copy(), empty_srtla_status());
}

INSTANTIATE_TEST_SUITE_P(Srtla, SrtlaReceiveLoopShutdown,
                         testing::Values(ShutdownCase{"flag_true", false},
                                         ShutdownCase{"signal_closed", true}),
                         [](const auto& info) { return info.param.name; });

// A context destroyed under a sleeping loop, with its shutdown signal still open, must take the loop, its
// coroutine and its sockets with it.
TEST(SrtlaReceiveLoopTeardown, DestroyingTheContextReleasesASleepingLoop) {
  TestSocket target, client;
  auto cell = std::make_shared<SrtlaStatusCell>();
  ShutdownSignal signal;
  std::weak_ptr<UdpSocket> socket_seen;
  {
    boost::asio::io_context io;
    auto socket = std::make_shared<UdpSocket>(io, Endpoint(ip::address_v4::loopback(), 0));
    socket_seen = socket;
    const Endpoint srtla = socket->local_endpoint();
    auto strand = boost::asio::make_strand(io);
    boost::asio::co_spawn(strand,
                          receive_loop(std::move(socket), target.local(), cell, signal.subscribe(strand)),
                          boost::asio::detached);
    std::thread runner([&] { io.run(); });
    client.send(bytes_of(Reg1{client_half(3)}), srtla);
    EXPECT_TRUE(client.receive());  // the loop has run and waits for more
    io.stop();
    runner.join();
  }
  EXPECT_TRUE(socket_seen.expired());
  EXPECT_EQ(cell.use_count(), 1);
}

TEST(SrtlaReceiverLimitsFromEnv, ReadsPositiveDecimalsAndFallsBack) {
  struct Case {
    const char* value;
    std::size_t expected;
  };
  for (auto [value, expected] : {Case{"7", 7}, Case{"+7", 7}, Case{"0", 256}, Case{"-3", 256},
                                 Case{"12x", 256}, Case{"", 256}, Case{"+", 256}, Case{" 7", 256}}) {
    ::setenv("VELMORA_SRTLA_MAX_GROUPS", value, 1);
    EXPECT_EQ(receiver_limits_from_env().max_groups, expected) << value;
  }
  ::unsetenv("VELMORA_SRTLA_MAX_GROUPS");
  ::setenv("VELMORA_SRTLA_MAX_LINKS", "2048", 1);
  EXPECT_EQ(receiver_limits_from_env().max_links, 2048u);
  ::unsetenv("VELMORA_SRTLA_MAX_LINKS");
  ::setenv("VELMORA_SRTLA_MAX_GROUPS_PER_ADDRESS", "+3", 1);
  EXPECT_EQ(receiver_limits_from_env().max_groups_per_address, 3u);
  ::unsetenv("VELMORA_SRTLA_MAX_GROUPS_PER_ADDRESS");
  const ReceiverLimits defaults;
  EXPECT_EQ(receiver_limits_from_env().max_groups, defaults.max_groups);
  EXPECT_EQ(receiver_limits_from_env().max_links, defaults.max_links);
  EXPECT_EQ(receiver_limits_from_env().max_groups_per_address, 8u);
}

}  // namespace
}  // namespace velmora::srtla
