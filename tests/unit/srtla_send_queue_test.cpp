#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "srtla/send_queue.hpp"
#include "srtla_test_support.hpp"

namespace velmora::srtla {
namespace {

namespace ip = boost::asio::ip;
using namespace test;

Endpoint ep(const std::string& address, unsigned short port) {
  return Endpoint(ip::make_address(address), port);
}

// Closes what the test opened, however it ends.
struct Opened {
  std::vector<int> fds;
  int operator()(int fd) {
    fds.push_back(fd);
    return fd;
  }
  ~Opened() {
    for (int fd : fds) ::close(fd);
  }
};

int loopback_udp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const Endpoint any(ip::address_v4::loopback(), 0);
  ::bind(fd, any.data(), static_cast<socklen_t>(any.size()));
  return fd;
}

Endpoint local_of(int fd) {
  Endpoint local;
  socklen_t size = static_cast<socklen_t>(local.capacity());
  ::getsockname(fd, local.data(), &size);
  local.resize(size);
  return local;
}

std::size_t drain(int fd) {
  std::size_t count = 0;
  char buffer[2048];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 1000) > 0 && ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++count;
  return count;
}

// A group port that is only a descriptor.
struct FdPort : TargetPort {
  int fd = -1;
};

int fd_of(TargetPort& via) {
  return static_cast<FdPort&>(via).fd;
}

// A socket connected to a port where nothing listens, with the refusal of its first datagram pending.
int refused_socket() {
  const int fd = loopback_udp();
  const int closed = loopback_udp();
  const Endpoint nobody = local_of(closed);
  ::close(closed);
  ::connect(fd, nobody.data(), static_cast<socklen_t>(nobody.size()));
  ::send(fd, "x", 1, 0);
  pollfd p{fd, 0, 0};
  ::poll(&p, 1, 1000);  // POLLERR once the port unreachable has come back
  return fd;
}

// Three sends on one socket, one bound to fail (the middle one, or for a refusal pending on a connected
// socket the first, which the refusal holds back): what the queue gives, and what arrives.
struct SendCase {
  std::string name;
  enum { Srtla, Group } via;
  enum { Plain, Refused, Closed, NotASocket } socket;
  std::optional<Endpoint> bad_to;  // none: the receiver's own address
  std::size_t bad_size;
  int error;            // 0: the queue goes on
  std::size_t arrived;  // of the datagrams sent to the receiver
};

class SrtlaSendQueue : public testing::TestWithParam<SendCase> {};

TEST_P(SrtlaSendQueue, APeersErrorLosesItsDatagramAndTheSocketsOwnEndsTheQueue) {
  const auto& c = GetParam();
  Opened opened;
  const int receiver = opened(loopback_udp());
  // The SRTLA socket stands apart when the group's socket is the one under test. Opened first, so that it
  // cannot take the number of a closed sender.
  const int other = opened(loopback_udp());
  int sender = -1;
  switch (c.socket) {
    case SendCase::Plain:
      sender = opened(loopback_udp());
      break;
    case SendCase::Refused:
      sender = opened(refused_socket());
      break;
    case SendCase::Closed:
      sender = loopback_udp();
      ::close(sender);
      break;
    case SendCase::NotASocket: {
      int ends[2];
      ASSERT_EQ(::pipe(ends), 0);
      opened(ends[0]);
      sender = opened(ends[1]);
      break;
    }
  }
  FdPort port;
  port.fd = sender;
  TargetPort* via = c.via == SendCase::Group ? &port : nullptr;
  Outbox outbox;
  SendQueue queue(outbox, c.via == SendCase::Srtla ? sender : other, &fd_of);

  const Bytes good = srt_data(1);
  const Bytes bad = srt_data(2, c.bad_size);
  const Endpoint to = local_of(receiver);
  outbox.forward(via, good, to);
  outbox.forward(via, bad, c.bad_to.value_or(to));
  outbox.forward(via, good, to);
  const auto sent = queue.send_ready();
  if (c.error == 0) {
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_FALSE(*sent);
  } else {
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().value(), c.error);
  }
  EXPECT_TRUE(queue.empty());
  EXPECT_TRUE(outbox.sends().empty());
  EXPECT_EQ(drain(receiver), c.arrived);
}

const Endpoint some_port = ep("127.0.0.1", 9);

INSTANTIATE_TEST_SUITE_P(
    Srtla, SrtlaSendQueue,
    testing::Values(
        SendCase{"broadcast", SendCase::Srtla, SendCase::Plain, ep("255.255.255.255", 9), 64, 0, 2},
        SendCase{"loopback_broadcast", SendCase::Srtla, SendCase::Plain, ep("127.255.255.255", 9), 64, 0, 2},
        SendCase{"port_zero", SendCase::Srtla, SendCase::Plain, ep("127.0.0.1", 0), 64, 0, 2},
        SendCase{"ipv6_from_ipv4", SendCase::Srtla, SendCase::Plain, ep("::1", 9), 64, 0, 2},
        SendCase{"too_long", SendCase::Srtla, SendCase::Plain, some_port, 70000, 0, 2},
        // The refusal was an earlier datagram's: the one it held back goes again, and all three arrive.
        SendCase{"listener_back", SendCase::Group, SendCase::Refused, std::nullopt, 64, 0, 3},
        SendCase{"closed_srtla_socket", SendCase::Srtla, SendCase::Closed, some_port, 64, EBADF, 0},
        SendCase{"closed_group_socket", SendCase::Group, SendCase::Closed, some_port, 64, EBADF, 0},
        SendCase{"not_a_socket", SendCase::Srtla, SendCase::NotASocket, some_port, 64, ENOTSOCK, 0}),
    [](const auto& info) { return info.param.name; });

// Which errors end the loop: those of the socket itself. Every other concerns one datagram.
TEST(SrtlaSendErrors, OnlyTheSocketsOwnFailureIsFinal) {
  struct Case {
    int error;
    bool final;
  };
  for (const auto& c :
       {Case{EACCES, false}, Case{EPERM, false}, Case{ENETUNREACH, false}, Case{EHOSTUNREACH, false},
        Case{EADDRNOTAVAIL, false}, Case{ECONNREFUSED, false}, Case{EINVAL, false}, Case{EMSGSIZE, false},
        Case{ENOBUFS, false}, Case{ENOMEM, false}, Case{EAFNOSUPPORT, false}, Case{ENETDOWN, false},
        Case{EBADF, true}, Case{ENOTSOCK, true}, Case{EFAULT, true}, Case{EOPNOTSUPP, true},
        Case{EPIPE, true}, Case{ENOTCONN, true}, Case{EDESTADDRREQ, true}}) {
    EXPECT_EQ(platform::SendBatch::fails_the_socket(std::error_code(c.error, std::system_category())),
              c.final)
        << std::error_code(c.error, std::system_category()).message();
    EXPECT_EQ(platform::SendBatch::refused_earlier(std::error_code(c.error, std::system_category())),
              c.error == ECONNREFUSED);
  }
}

}  // namespace
}  // namespace velmora::srtla
