#include "relay/ingest/srtla_ingest.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include "platform/coro.hpp"
#include "platform/io_pool.hpp"
#include "platform/log.hpp"
#include "relay/core/media_paths.hpp"
#include "srtla/address.hpp"
#include "srtla/receiver.hpp"
#include "srtla/status.hpp"

namespace velmora::relay {

namespace asio = boost::asio;
using asio::ip::udp;
using platform::sleep_for;
namespace log = platform::log;

namespace {

constexpr const char* kTarget = "velmora_relay::srtla_ingest";

// The socket's receive buffer in bytes; -1 when it cannot be read.
int receive_buffer(int fd) {
  int bytes = 0;
  socklen_t size = sizeof bytes;
  return ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &size) == 0 ? bytes : -1;
}

// Asks for a receive buffer that holds a bonding sender's frame burst: the system's default (212,992 bytes
// on Linux, under 100 datagrams of 1316-byte SRT payload) overflows within a millisecond of such a burst
// whenever the receiver's thread is late, and SRT cannot always resend in time. The system caps the request
// at its own maximum. Gives false when the socket may have been left with less than it had.
bool enlarge_receive_buffer(int fd) {
  const int before = receive_buffer(fd);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &srtla_receive_buffer, sizeof srtla_receive_buffer);
  return receive_buffer(fd) >= before;
}

// The receiver's own loop: every datagram is handled on this one thread, with no hand-over between the
// pool's threads per datagram. It lives as long as the process, as the ingest task does.
asio::any_io_executor receiver_executor() {
  static platform::IoPool loop(1);
  return loop.executors().front();
}

}  // namespace

std::expected<std::shared_ptr<udp::socket>, boost::system::error_code> bind_srtla_socket(
    asio::any_io_executor executor, const udp::endpoint& address) {
  auto socket = std::make_shared<udp::socket>(executor);
  boost::system::error_code ec;
  const auto open = [&] {
    socket->open(address.protocol(), ec);
    // A child started on another thread must not inherit the SRTLA socket.
    if (!ec) ::fcntl(socket->native_handle(), F_SETFD, FD_CLOEXEC);
  };
  open();
  // A system whose default is above what it lets a socket ask for keeps its default, on a fresh socket.
  if (!ec && !enlarge_receive_buffer(socket->native_handle())) {
    socket->close(ec);
    open();
  }
  if (!ec) socket->bind(address, ec);
  if (ec) return std::unexpected(ec);
  return socket;
}

std::expected<std::shared_ptr<udp::socket>, srtla::Error> srtla_bind_context(
    std::expected<std::shared_ptr<udp::socket>, boost::system::error_code> bound,
    const udp::endpoint& bind_address) {
  if (bound) return *bound;
  return std::unexpected(srtla::Error(bound.error().message())
                             .context("SRTLA receiver bind " + srtla::socket_address_text(bind_address)));
}

asio::awaitable<void> run_srtla_ingest() {
  const auto executor = receiver_executor();
  for (;;) {
    const auto srtla_port = env_port("SRTLA_INGEST_PORT").value_or(5000);
    const auto srt_port = env_port("UDP_INGEST_PORT").value_or(3001);
    const udp::endpoint bind_address(asio::ip::address_v4::any(), srtla_port);
    const udp::endpoint target(asio::ip::address_v4::loopback(), srt_port);

    auto socket = srtla_bind_context(bind_srtla_socket(executor, bind_address), bind_address);
    std::optional<udp::endpoint> local;
    std::string failure;
    if (socket) {
      boost::system::error_code ec;
      local = (*socket)->local_endpoint(ec);
      if (ec) failure = ec.message();
    } else {
      failure = socket.error().message();
    }
    if (!failure.empty()) {
      srtla::store_srtla_status(srtla::empty_srtla_status());
      log::error(kTarget, "SRTLA ingest: failed to bind {}: {}. Retrying in 5s",
                 srtla::socket_address_text(bind_address), failure);
      co_await sleep_for(std::chrono::seconds(5));
      continue;
    }

    {
      auto receiver = srtla::SrtlaReceiver::start(*socket, target);
      log::info(kTarget, "SRTLA ingest: listening on {} and forwarding recovered SRT to {}",
                srtla::socket_address_text(*local), srtla::socket_address_text(target));
      for (;;) {
        srtla::store_srtla_status(receiver.status());
        if (receiver.is_finished()) break;
        co_await sleep_for(std::chrono::seconds(1));
      }
      srtla::store_srtla_status(srtla::empty_srtla_status());
      log::warn(kTarget, "SRTLA ingest: receiver task stopped; restarting in 1s");
      co_await sleep_for(std::chrono::seconds(1));
    }  // dropping the handle closes the shutdown signal
  }
}

}  // namespace velmora::relay
