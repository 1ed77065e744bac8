/*
 * Reads relay settings from the environment: the bind address, the API token, the mutation rate
 * limits and the WHEP session cap. Values that are missing or do not parse fall back to defaults
 * instead of failing.
 */
#include "relay/api/settings.hpp"

#include <boost/asio/ip/address.hpp>

#include "platform/env.hpp"
#include "whep/state.hpp"

namespace velmora::relay {

using platform::env_text;
using platform::parse_decimal;

bool is_loopback(const boost::asio::ip::address& ip) {
  // For IPv4, any 127.x.x.x address counts as loopback. For IPv6, only ::1 does.
  if (ip.is_v4()) return ip.to_v4().to_bytes()[0] == 127;
  return ip.to_v6() == boost::asio::ip::address_v6::loopback();
}

boost::asio::ip::address load_bind_ip() {
  // RELAY_BIND_ADDR takes precedence, and BIND_ADDR is read only when the first variable yields no
  // value.
  auto value = env_text("RELAY_BIND_ADDR");
  if (!value) value = env_text("BIND_ADDR");
  const auto fallback = boost::asio::ip::address_v4::loopback();
  if (!value) return fallback;
  // Only plain address text: no brackets, ports or zone ids.
  if (value->find_first_of("[]%") != std::string::npos) return fallback;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(*value, ec);
  // Text that does not parse also falls back to 127.0.0.1.
  return ec ? boost::asio::ip::address(fallback) : ip;
}

AuthSettings load_auth_settings(const boost::asio::ip::address& listen_ip) {
  AuthSettings settings;
  // The first variable that is set decides, even if it trims to empty. In that case no token is
  // configured and the later names are not read.
  for (const char* name : {"VELMORA_RELAY_API_TOKEN", "VELMORA_RELAY_TOKEN", "RELAY_API_TOKEN"}) {
    if (auto value = env_text(name)) {
      auto token = platform::trim_unicode(*value);
      if (!token.empty()) settings.api_token = std::string(token);
      break;
    }
  }
  // Mutations without authentication are allowed only when no token is set and the listener is on
  // loopback.
  settings.allow_local_unauthenticated = !settings.api_token && is_loopback(listen_ip);
  if (auto text = env_text("VELMORA_RELAY_MUTATION_LIMIT")) {
    // A value of zero, or one that does not parse, leaves the default limit in place.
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

std::size_t load_whep_max_sessions() {
  return platform::env_count("VELMORA_WHEP_MAX_SESSIONS", whep::kDefaultMaxSessions);
}

}  // namespace velmora::relay
