/*
 * Compares, hashes and keys UDP endpoints. Equality and the hash read the same fields for each
 * family, so containers using EndpointEqual with EndpointHash stay consistent.
 */
#include "srtla/address.hpp"

#include <fmt/format.h>

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>

#include "platform/udp.hpp"

namespace velmora::srtla {
namespace {

// Reads the raw sockaddr behind an endpoint; this holds only for IPv6 endpoints, and each caller
// checks the family first.
const sockaddr_in6& v6(const Endpoint& address) {
  return *reinterpret_cast<const sockaddr_in6*>(address.data());
}

}  // namespace

bool same_socket_address(const Endpoint& a, const Endpoint& b) {
  // Mixed families are never equal, so an IPv4 address never matches its v4-mapped IPv6 form here.
  if (a.address().is_v4() != b.address().is_v4()) return false;
  if (a.port() != b.port()) return false;
  if (a.address().is_v4()) return a.address().to_v4() == b.address().to_v4();
  const auto& x = v6(a);
  const auto& y = v6(b);
  return std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0 &&
         x.sin6_flowinfo == y.sin6_flowinfo && x.sin6_scope_id == y.sin6_scope_id;
}

std::size_t EndpointHash::operator()(const Endpoint& address) const {
  if (address.address().is_v4()) {
    // The address goes in the upper bits and the port in the low 16, so each IPv4 address and port
    // pair gets a distinct 48-bit key before hashing.
    const std::uint64_t key = (std::uint64_t{address.address().to_v4().to_uint()} << 16) | address.port();
    return std::hash<std::uint64_t>{}(key);
  }
  const auto& raw = v6(address);
  // The four fields are copied back to back into 26 bytes (16 + 2 + 4 + 4), the same fields
  // equality compares.
  char key[sizeof raw.sin6_addr + sizeof raw.sin6_port + sizeof raw.sin6_flowinfo + sizeof raw.sin6_scope_id];
  char* at = key;
  for (auto [field, size] : {std::pair<const void*, std::size_t>{&raw.sin6_addr, sizeof raw.sin6_addr},
                             {&raw.sin6_port, sizeof raw.sin6_port},
                             {&raw.sin6_flowinfo, sizeof raw.sin6_flowinfo},
                             {&raw.sin6_scope_id, sizeof raw.sin6_scope_id}}) {
    std::memcpy(at, field, size);
    at += size;
  }
  return std::hash<std::string_view>{}(std::string_view(key, sizeof key));
}

RequesterKey requester_key(const Endpoint& address) {
  RequesterKey key;
  const auto ip = address.address();
  if (ip.is_v4() || (ip.is_v6() && ip.to_v6().is_v4_mapped())) {
    const auto v4 =
        ip.is_v4() ? ip.to_v4() : boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
    key.bytes[0] = 4;
    std::ranges::copy(v4.to_bytes(), key.bytes.begin() + 1);
  } else {
    const auto v6 = ip.to_v6().to_bytes();
    key.bytes[0] = 6;
    // Only the first 8 bytes, the /64 prefix, are copied, and the rest stay zero, so every address
    // in one /64 gives the same key.
    std::copy_n(v6.begin(), 8, key.bytes.begin() + 1);
  }
  return key;
}

}  // namespace velmora::srtla
