// UDP socket addresses as the receiver keys and shows them.
#pragma once
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/udp.hpp"

namespace velmora::srtla {

using Endpoint = boost::asio::ip::udp::endpoint;

using platform::socket_address_text;

// Full equality: IPv4 address and port; IPv6 address, port, flow information and scope id.
// (asio's own operator== ignores the IPv6 flow information.)
bool same_socket_address(const Endpoint& a, const Endpoint& b);

struct EndpointEqual {
  bool operator()(const Endpoint& a, const Endpoint& b) const { return same_socket_address(a, b); }
};
struct EndpointHash {
  std::size_t operator()(const Endpoint& address) const;
};

// The address a requester's groups are counted against: IPv4 in full, IPv6 by its /64, which one
// subscriber usually holds whole. Byte 0 is the family (4 or 6).
struct RequesterKey {
  std::array<std::uint8_t, 17> bytes{};
  bool operator==(const RequesterKey&) const = default;
};
RequesterKey requester_key(const Endpoint& address);
struct RequesterKeyHash {
  std::size_t operator()(const RequesterKey& key) const {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()));
  }
};

}  // namespace velmora::srtla
