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

namespace {

// Unicode white space, as trimming of the token asks.
bool unicode_space_at(std::string_view s, std::size_t pos, std::size_t& length) {
  static constexpr std::string_view spaces[] = {
      " ", "\t", "\n", "\v", "\f", "\r", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
      "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87",
      "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
      "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (auto sp : spaces) {
    if (s.substr(pos).starts_with(sp)) {
      length = sp.size();
      return true;
    }
  }
  return false;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t length = 0;
  while (!s.empty() && unicode_space_at(s, 0, length)) s.remove_prefix(length);
  for (;;) {
    bool trimmed = false;
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (unicode_space_at(s, s.size() - n, length) && length == n) {
        s.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
    if (!trimmed) return s;
  }
}

}  // namespace

AuthSettings load_auth_settings(const boost::asio::ip::address& listen_ip) {
  AuthSettings settings;
  for (const char* name : {"VELMORA_RELAY_API_TOKEN", "VELMORA_RELAY_TOKEN", "RELAY_API_TOKEN"}) {
    if (auto value = env_text(name)) {
      auto token = trim_unicode(*value);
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
