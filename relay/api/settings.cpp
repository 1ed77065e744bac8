#include "relay/api/settings.hpp"

#include <boost/asio/ip/address.hpp>

#include "platform/env.hpp"

namespace velmora::relay {

using platform::env_text;

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::size_t positive_setting(const char* name, std::size_t fallback) {
  auto text = platform::env_text(name);
  if (!text) return fallback;
  auto value = parse_decimal(*text, SIZE_MAX);
  return value && *value > 0 ? static_cast<std::size_t>(*value) : fallback;
}

bool is_loopback(const boost::asio::ip::address& ip) {
  if (ip.is_v4()) return ip.to_v4().to_bytes()[0] == 127;
  return ip.to_v6() == boost::asio::ip::address_v6::loopback();
}

boost::asio::ip::address load_bind_ip() {
  auto value = env_text("RELAY_BIND_ADDR");
  if (!value) value = env_text("BIND_ADDR");
  const auto fallback = boost::asio::ip::address_v4::loopback();
  if (!value) return fallback;
  // Only plain address text: no brackets, ports or zone ids.
  if (value->find_first_of("[]%") != std::string::npos) return fallback;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(*value, ec);
  return ec ? boost::asio::ip::address(fallback) : ip;
}

AuthSettings load_auth_settings(const boost::asio::ip::address& listen_ip) {
  AuthSettings settings;
  for (const char* name : {"VELMORA_RELAY_API_TOKEN", "VELMORA_RELAY_TOKEN", "RELAY_API_TOKEN"}) {
    if (auto value = env_text(name)) {
      auto token = platform::trim_unicode(*value);
      if (!token.empty()) settings.api_token = std::string(token);
      break;
    }
  }
  settings.allow_local_unauthenticated = !settings.api_token && is_loopback(listen_ip);
  if (auto text = env_text("VELMORA_RELAY_MUTATION_LIMIT")) {
    if (auto limit = parse_decimal(*text, UINT32_MAX); limit && *limit != 0)
      settings.mutation_limit = static_cast<std::uint32_t>(*limit);
  }
  if (auto text = env_text("VELMORA_RELAY_MUTATION_WINDOW_SECONDS")) {
    // Capped where std::chrono::seconds can still be added to a steady_clock instant.
    if (auto window = parse_decimal(*text, UINT64_MAX); window && *window != 0)
      settings.mutation_window = std::chrono::seconds(std::min<std::uint64_t>(*window, 1ULL << 40));
  }
  return settings;
}

}  // namespace velmora::relay
