#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <vector>

#include "relay/ingest/srtla_ingest.hpp"

namespace velmora::relay {
namespace {

namespace ip = boost::asio::ip;

int receive_buffer(int fd) {
  int bytes = 0;
  socklen_t size = sizeof bytes;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &size);
  return bytes;
}

// Sends `count` SRT-sized datagrams to the socket at once and gives how many of them it holds unread.
int held_of_burst(ip::udp::socket& socket, int count) {
  ip::udp::socket sender(socket.get_executor(), ip::udp::endpoint(ip::address_v4::loopback(), 0));
  const std::vector<char> payload(1332, 'x');
  const auto to = socket.local_endpoint();
  for (int i = 0; i < count; ++i) {
    ::sendto(sender.native_handle(), payload.data(), payload.size(), 0, to.data(),
             static_cast<socklen_t>(to.size()));
  }
  int held = 0;
  std::vector<char> buffer(2048);
  while (::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) ++held;
  return held;
}

// A bonding sender's frame burst arrives faster than one late wake-up of the receiver drains it.
TEST(SrtlaIngestSocket, HoldsABurstThatASocketWithTheDefaultBufferDrops) {
  boost::asio::io_context context;
  const ip::udp::endpoint any_port(ip::address_v4::loopback(), 0);
  auto srtla = bind_srtla_socket(context.get_executor(), any_port);
  ASSERT_TRUE(srtla) << srtla.error().message();
  ip::udp::socket plain(context, any_port);

  const int plain_bytes = receive_buffer(plain.native_handle());
  ip::udp::socket probe(context, any_port);
  ::setsockopt(probe.native_handle(), SOL_SOCKET, SO_RCVBUF, &srtla_receive_buffer,
               sizeof srtla_receive_buffer);
  const int granted = receive_buffer(probe.native_handle());
  if (granted <= plain_bytes) GTEST_SKIP() << "this system lets no socket have more than its default";
  EXPECT_EQ(receive_buffer((*srtla)->native_handle()), granted);

  const int burst = 2 * plain_bytes / 1332;  // more than the default holds, whatever each datagram costs it
  const int held_by_plain = held_of_burst(plain, burst);
  const int held_by_srtla = held_of_burst(**srtla, burst);
  EXPECT_LT(held_by_plain, burst);
  EXPECT_GT(held_by_srtla, held_by_plain);
}

}  // namespace
}  // namespace velmora::relay
