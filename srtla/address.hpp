// UDP socket addresses as the receiver keys and shows them.
#pragma once
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <string>

namespace velmora::srtla {

using Endpoint = boost::asio::ip::udp::endpoint;

// "127.0.0.1:5000"; IPv6 in brackets, "[::1]:5000".
std::string socket_address_text(const Endpoint& address);

// Full equality: IPv4 address and port; IPv6 address, port, flow information and scope id.
// (asio's own operator== ignores the IPv6 flow information.)
bool same_socket_address(const Endpoint& a, const Endpoint& b);

struct EndpointEqual {
  bool operator()(const Endpoint& a, const Endpoint& b) const { return same_socket_address(a, b); }
};
struct EndpointHash {
  std::size_t operator()(const Endpoint& address) const;
};

}  // namespace velmora::srtla
