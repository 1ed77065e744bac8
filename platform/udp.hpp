// A plain UDP socket for senders that never wait: opened close-on-exec and non-blocking, sent to
// synchronously (a full send buffer is an error, not a wait).
#pragma once
#include <boost/asio/ip/udp.hpp>

#include <concepts>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <system_error>
#include <utility>

namespace velmora::platform {

using UdpEndpoint = boost::asio::ip::udp::endpoint;

// "127.0.0.1:5000"; IPv6 in brackets, "[::1]:5000".
std::string socket_address_text(const boost::asio::ip::address& address, std::uint16_t port);
template <typename Endpoint>
requires requires(const Endpoint& e) {
  { e.address() } -> std::convertible_to<boost::asio::ip::address>;
  { e.port() } -> std::convertible_to<std::uint16_t>;
}
std::string socket_address_text(const Endpoint& address) {
  return socket_address_text(address.address(), address.port());
}

// What a socket that takes a sender's bursts asks for as its receive buffer, in bytes. The system's default
// (212,992 bytes on Linux, about 90 datagrams of 1316 bytes) overflows within a millisecond of a frame's
// burst whenever the reader is late. Linux grants twice the request, capped at twice net.core.rmem_max.
inline constexpr int burst_receive_buffer = 8 * 1024 * 1024;

// The socket's receive buffer in bytes; -1 when it cannot be read.
int receive_buffer_size(int fd);

// Opens `socket` close-on-exec (a child started on another thread must not inherit it) with the receive
// buffer above. A system whose default is larger keeps its default, on a fresh socket.
boost::system::error_code open_for_bursts(boost::asio::ip::udp::socket& socket,
                                          boost::asio::ip::udp protocol);

// Opens `socket` for IPv4 and binds it to 127.0.0.1 on a port the system picks, as UdpSocket::bind_loopback.
boost::system::error_code bind_loopback(boost::asio::ip::udp::socket& socket);

class UdpSocket {
 public:
  static std::expected<UdpSocket, std::error_code> bind(const UdpEndpoint& local);
  // Bound to 127.0.0.1 on a port the system picks.
  static std::expected<UdpSocket, std::error_code> bind_loopback();
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  int native_handle() const { return fd_; }
  // Gives the descriptor up to a new owner.
  int release() { return std::exchange(fd_, -1); }
  std::expected<UdpEndpoint, std::error_code> local_endpoint() const;
  std::error_code connect(const UdpEndpoint& peer);
  // One datagram, without waiting: EAGAIN when the send buffer is full.
  std::error_code send_to(std::span<const std::uint8_t> datagram, const UdpEndpoint& peer);

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace velmora::platform
