// Listen address and API access settings, read once at start-up.
#pragma once
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::relay {

struct AuthSettings {
  std::optional<std::string> api_token;
  bool allow_local_unauthenticated = false;
  std::chrono::seconds mutation_window{60};
  std::uint32_t mutation_limit = 60;
};

boost::asio::ip::address load_bind_ip();
AuthSettings load_auth_settings(const boost::asio::ip::address& listen_ip);

// Decimal settings: an optional "+", then digits only; nullopt when invalid or beyond `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);
// A count setting: `name` as a decimal number; unset, invalid or 0 gives `fallback`.
std::size_t positive_setting(const char* name, std::size_t fallback);
bool is_loopback(const boost::asio::ip::address& ip);

}  // namespace velmora::relay
