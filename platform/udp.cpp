#include "platform/udp.hpp"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velmora::platform {
namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

}  // namespace

std::string socket_address_text(const boost::asio::ip::address& address, std::uint16_t port) {
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", address.to_string(), port);
}

boost::asio::any_io_executor unwatched_executor() {
  static boost::asio::io_context never_run;
  return never_run.get_executor();
}

int receive_buffer_size(int fd) {
  int bytes = 0;
  socklen_t size = sizeof bytes;
  return ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &size) == 0 ? bytes : -1;
}

boost::system::error_code open_for_bursts(boost::asio::ip::udp::socket& socket,
                                          boost::asio::ip::udp protocol) {
  boost::system::error_code ec;
  const auto open = [&] {
    socket.open(protocol, ec);
    if (!ec) ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
  };
  open();
  if (ec) return ec;
  const int before = receive_buffer_size(socket.native_handle());
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &burst_receive_buffer,
               sizeof burst_receive_buffer);
  if (receive_buffer_size(socket.native_handle()) < before) {
    socket.close(ec);
    open();
  }
  return ec;
}

boost::system::error_code bind_loopback(boost::asio::ip::udp::socket& socket, ReceiveBuffer buffer) {
  boost::system::error_code error;
  if (buffer == ReceiveBuffer::Bursts) {
    error = open_for_bursts(socket, boost::asio::ip::udp::v4());
  } else {
    socket.open(boost::asio::ip::udp::v4(), error);
  }
  if (!error) socket.bind({boost::asio::ip::address_v4::loopback(), 0}, error);
  return error;
}

std::expected<UdpSocket, std::error_code> UdpSocket::bind(const UdpEndpoint& local) {
  // Opened close-on-exec in one step, so an ffmpeg spawned on another thread never inherits it.
  const int fd = ::socket(local.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(last_error());
  UdpSocket socket(fd);
  if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0)
    return std::unexpected(last_error());
  return socket;
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<UdpEndpoint, std::error_code> UdpSocket::local_endpoint() const {
  UdpEndpoint local;
  socklen_t size = static_cast<socklen_t>(local.capacity());
  if (::getsockname(fd_, local.data(), &size) != 0) return std::unexpected(last_error());
  local.resize(size);
  return local;
}

std::error_code UdpSocket::connect(const UdpEndpoint& peer) {
  if (::connect(fd_, peer.data(), static_cast<socklen_t>(peer.size())) != 0) return last_error();
  return {};
}

std::error_code UdpSocket::send_to(std::span<const std::uint8_t> datagram, const UdpEndpoint& peer) {
  for (;;) {
    if (::sendto(fd_, datagram.data(), datagram.size(), 0, peer.data(),
                 static_cast<socklen_t>(peer.size())) >= 0)
      return {};
    if (errno != EINTR) return last_error();
  }
}

}  // namespace velmora::platform
