// A plain UDP socket for senders that never wait: opened close-on-exec and non-blocking, sent to
// synchronously (a full send buffer is an error, not a wait).
#pragma once
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <system_error>

namespace velmora::platform {

using UdpEndpoint = boost::asio::ip::udp::endpoint;

// "127.0.0.1:5000"; IPv6 in brackets, "[::1]:5000".
std::string socket_address_text(const boost::asio::ip::address& address, std::uint16_t port);
inline std::string socket_address_text(const UdpEndpoint& address) {
  return socket_address_text(address.address(), address.port());
}

class UdpSocket {
 public:
  static std::expected<UdpSocket, std::error_code> bind(const UdpEndpoint& local);
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  std::expected<UdpEndpoint, std::error_code> local_endpoint() const;
  std::error_code connect(const UdpEndpoint& peer);
  // One datagram, without waiting: EAGAIN when the send buffer is full.
  std::error_code send_to(std::span<const std::uint8_t> datagram, const UdpEndpoint& peer);

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace velmora::platform
