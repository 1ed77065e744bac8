/*
 * Helpers that open Asio UDP sockets for bursty senders or on loopback, and UdpSocket, which owns
 * a raw non-blocking descriptor. open_for_bursts asks for the large receive buffer and reopens
 * when that request would shrink the default; bind_loopback builds a UdpSocket and hands its
 * descriptor over to an Asio socket. UdpSocket keeps sole ownership of its descriptor through
 * moves and closes it on destruction unless release gave it away.
 */
#include "platform/udp.hpp"

#include <fmt/format.h>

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

// Asks for the burst buffer; false when that shrank the system's larger default, which only a fresh
// socket gets back.
bool ask_for_burst_buffer(int fd) {
  // The size read back is compared, not the request, since the kernel caps and doubles it; only a
  // default above the granted size reads smaller afterwards. A failed first read gives -1, which
  // counts as not shrunk.
  const int before = receive_buffer_size(fd);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &burst_receive_buffer, sizeof burst_receive_buffer);
  return receive_buffer_size(fd) >= before;
}

}  // namespace

std::string socket_address_text(const boost::asio::ip::address& address, std::uint16_t port) {
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", address.to_string(), port);
}

int receive_buffer_size(int fd) {
  int bytes = 0;
  socklen_t size = sizeof bytes;
  return ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &size) == 0 ? bytes : -1;
}

boost::system::error_code open_for_bursts(boost::asio::ip::udp::socket& socket,
                                          boost::asio::ip::udp protocol) {
  boost::system::error_code ec;
  // The same steps serve the first open and the reopen, so both sockets are marked close-on-exec.
  const auto open = [&] {
    socket.open(protocol, ec);
    if (!ec) ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
  };
  open();
  if (ec) return ec;
  // The reopened socket keeps the system's default buffer; an error from reopening is what the
  // function returns.
  if (!ask_for_burst_buffer(socket.native_handle())) {
    socket.close(ec);
    open();
  }
  return ec;
}

boost::system::error_code bind_loopback(boost::asio::ip::udp::socket& socket) {
  auto bound = UdpSocket::bind_loopback();
  if (!bound) return {bound.error().value(), boost::system::system_category()};
  boost::system::error_code error;
  // The descriptor is released first so the UdpSocket's destructor does not close it; when Asio
  // refuses it, it is closed here instead.
  const int fd = bound->release();
  socket.assign(boost::asio::ip::udp::v4(), fd, error);
  if (error) ::close(fd);
  return error;
}

std::expected<UdpSocket, std::error_code> UdpSocket::bind(const UdpEndpoint& local) {
  // Opened close-on-exec in one step, so an ffmpeg spawned on another thread never inherits it.
  UdpSocket socket(::socket(local.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.fd_ < 0) return std::unexpected(last_error());
  // errno is read into the result before the local UdpSocket's destructor closes the descriptor,
  // so the close cannot change the reported error.
  if (::bind(socket.fd_, local.data(), static_cast<socklen_t>(local.size())) != 0)
    return std::unexpected(last_error());
  return socket;
}

std::expected<UdpSocket, std::error_code> UdpSocket::bind_loopback() {
  // Port 0 lets the system pick a free port; local_endpoint tells which one.
  return bind(UdpEndpoint(boost::asio::ip::address_v4::loopback(), 0));
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// A self-move is skipped, since closing first would leave the socket holding a closed descriptor.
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
  // The kernel reads the capacity and writes back the address's real length, which resize adopts;
  // an IPv4 address is shorter than the capacity.
  socklen_t size = static_cast<socklen_t>(local.capacity());
  if (::getsockname(fd_, local.data(), &size) != 0) return std::unexpected(last_error());
  local.resize(size);
  return local;
}

std::error_code UdpSocket::connect(const UdpEndpoint& peer) {
  if (::connect(fd_, peer.data(), static_cast<socklen_t>(peer.size())) != 0) return last_error();
  return {};
}

// Only EINTR is retried; on this non-blocking socket a full buffer comes back at once as EAGAIN.
std::error_code UdpSocket::send_to(std::span<const std::uint8_t> datagram, const UdpEndpoint& peer) {
  for (;;) {
    if (::sendto(fd_, datagram.data(), datagram.size(), 0, peer.data(),
                 static_cast<socklen_t>(peer.size())) >= 0)
      return {};
    if (errno != EINTR) return last_error();
  }
}

}  // namespace velmora::platform
