/*
 * Tests ReceiveBatch and SendBatch on real UDP sockets bound to loopback on system-chosen ports.
 * The receive test checks truncation flags, data and source address per slot over two rounds, so
 * slots refilled on reuse are covered too. The send tests check that a run goes out in order and
 * that the error handler decides whether a failing datagram is skipped or ends the run. A receive
 * returns 0 at once when nothing is queued, so arrivals are checked by polling.
 */
#include "platform/udp_batch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <cstdint>
#include <vector>

#include "platform/udp.hpp"
#include "wait.hpp"

namespace {

using velmora::platform::ReceiveBatch;
using velmora::platform::SendBatch;
using velmora::platform::UdpEndpoint;
using velmora::platform::UdpSocket;

UdpSocket loopback_socket() {
  // Port 0 lets the system choose a free port.
  auto socket = UdpSocket::bind(UdpEndpoint(boost::asio::ip::address_v4::loopback(), 0));
  EXPECT_TRUE(socket.has_value());
  return std::move(*socket);
}

UdpEndpoint address_of(const UdpSocket& socket) {
  return *socket.local_endpoint();
}

// A datagram of size bytes, every byte set to fill so content and order can be checked.
std::vector<std::uint8_t> datagram_of(std::size_t size, std::uint8_t fill) {
  return std::vector<std::uint8_t>(size, fill);
}

// Polls until a receive takes `count` datagrams at once; loopback queues a datagram before its send returns.
bool receive_exactly(ReceiveBatch& batch, const UdpSocket& socket, std::size_t count) {
  // Each poll is a single receive call; it succeeds only when one call returns exactly count, and
  // an error fails that poll.
  return velmora::test::poll_until([&] {
    auto received = batch.receive(socket.native_handle());
    EXPECT_TRUE(received.has_value());
    return received && *received == count;
  });
}

TEST(UdpBatch, ReportsTruncationAndFillsEverySource) {
  auto receiver = loopback_socket();
  auto first = loopback_socket();
  auto second = loopback_socket();
  // Four slots of 1500 bytes each.
  ReceiveBatch batch(4, 1500, true);
  // Nothing has been sent, so the call returns 0 at once.
  EXPECT_EQ(batch.receive(receiver.native_handle()), 0u);  // nothing waits yet

  for (int round = 0; round < 2; ++round) {  // the second round reads the address lengths the first wrote
    // send_to returns an error value that is empty on success.
    ASSERT_FALSE(first.send_to(datagram_of(2000, 1), address_of(receiver)));
    ASSERT_FALSE(second.send_to(datagram_of(10, 2), address_of(receiver)));
    ASSERT_TRUE(receive_exactly(batch, receiver, 2)) << "round " << round;
    // The 2000-byte datagram is cut to the 1500-byte slot, keeps its fill up to the last byte, and
    // is flagged truncated.
    EXPECT_TRUE(batch.truncated(0));
    EXPECT_EQ(batch.datagram(0).size(), 1500u);
    EXPECT_EQ(batch.datagram(0)[1499], 1);
    EXPECT_EQ(batch.source(0), address_of(first));
    EXPECT_FALSE(batch.truncated(1));
    EXPECT_EQ(batch.datagram(1).size(), 10u);
    EXPECT_EQ(batch.datagram(1)[0], 2);
    EXPECT_EQ(batch.source(1), address_of(second));
  }
}

TEST(UdpBatch, SendsARunInOrder) {
  auto receiver = loopback_socket();
  auto sender = loopback_socket();
  // Room for eight queued datagrams.
  SendBatch sends(8);
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (std::uint8_t i = 0; i < 5; ++i) datagrams.push_back(datagram_of(100 + i, i));
  const auto to = address_of(receiver);
  for (const auto& datagram : datagrams) sends.add(datagram, to);
  EXPECT_EQ(sends.size(), 5u);

  // The handler would stop at any error; none is expected here.
  const auto result = sends.send(sender.native_handle(), SendBatch::never_wait, [](auto) { return false; });
  EXPECT_EQ(result.done, 5u);
  EXPECT_FALSE(result.error);
  // A completed send leaves the batch empty.
  EXPECT_TRUE(sends.empty());

  ReceiveBatch batch(8, 1500, false);
  ASSERT_TRUE(receive_exactly(batch, receiver, 5));
  for (std::size_t i = 0; i < 5; ++i) {
    // Sizes 100 to 104 and fill bytes 0 to 4 show the datagrams arrived in the order they were
    // added.
    EXPECT_EQ(batch.datagram(i).size(), 100 + i);
    EXPECT_EQ(batch.datagram(i)[0], i);
    EXPECT_FALSE(batch.truncated(i));
  }
}

// A datagram that cannot be sent (an IPv6 address from an IPv4 socket) in the middle of a run: the error
// handler chooses between dropping it and stopping there.
struct ErrorCase {
  // Used as the test name.
  const char* name;
  // What the error handler answers.
  bool go_on;
  // The expected count of datagrams the send reports as done.
  std::size_t done;
  // Whether the result carries an error.
  bool error;
  // How many datagrams should reach the receiver.
  std::size_t received;
};

class UdpBatchSendError : public testing::TestWithParam<ErrorCase> {};

TEST_P(UdpBatchSendError, FollowsTheHandler) {
  const auto& c = GetParam();
  auto receiver = loopback_socket();
  auto sender = loopback_socket();
  // An IPv6 destination cannot be reached from a socket bound to an IPv4 address, so this one send
  // fails.
  const UdpEndpoint unreachable(boost::asio::ip::address_v6::loopback(), 9);
  const auto bytes = datagram_of(10, 7);
  const auto to = address_of(receiver);
  SendBatch sends(4);
  sends.add(bytes, to);
  sends.add(bytes, unreachable);
  sends.add(bytes, to);

  int errors = 0;
  // The handler is called once, for the middle datagram only.
  const auto result = sends.send(sender.native_handle(), SendBatch::never_wait, [&](std::error_code error) {
    EXPECT_TRUE(error);
    ++errors;
    return c.go_on;
  });
  EXPECT_EQ(errors, 1);
  // Going on: the failed datagram is dropped but counted, so done is 3, no error, and 2 arrive.
  // Stopping: done is 1, the error is kept, and only the first arrives.
  EXPECT_EQ(result.done, c.done);
  EXPECT_EQ(static_cast<bool>(result.error), c.error);
  // Even when stopping early, the batch is left empty.
  EXPECT_TRUE(sends.empty());

  ReceiveBatch batch(4, 1500, false);
  ASSERT_TRUE(receive_exactly(batch, receiver, c.received));
}

// Each case's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(Cases, UdpBatchSendError,
                         testing::Values(ErrorCase{"DropAndGoOn", true, 3, false, 2},
                                         ErrorCase{"Stop", false, 1, true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
