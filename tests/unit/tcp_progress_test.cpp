#include "platform/tcp_progress.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <unistd.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>

using velmora::platform::tcp_bytes_acked;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Polls: the peer's acknowledgement comes a moment after the send returns.
std::optional<std::uint64_t> acked_at_least(std::uint64_t bytes) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto acked = tcp_bytes_acked(::getpid());
  while ((!acked || *acked < bytes) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // poll interval
    acked = tcp_bytes_acked(::getpid());
  }
  return acked;
}

TEST(TcpProgress, NoProcessHasNothing) {
  EXPECT_FALSE(tcp_bytes_acked(std::numeric_limits<int>::max()));
}

TEST(TcpProgress, CountsWhatThePeerAcknowledged) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  auto server = acceptor.accept();
  const auto before = acked_at_least(0);
  ASSERT_TRUE(before);
  // The server never reads: what its system took into its buffer counts as taken.
  const std::string data(20'000, 'x');
  asio::write(client, asio::buffer(data));
  const auto after = acked_at_least(*before + data.size());
  ASSERT_TRUE(after);
  EXPECT_GE(*after - *before, data.size());
  EXPECT_LT(*after - *before, data.size() + 1000);
}

}  // namespace
