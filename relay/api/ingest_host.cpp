/*
 * Works out the host name clients should use for ingest. It takes the configured environment value
 * if that normalizes, else the first x-forwarded-host value, else the Host header, else
 * "localhost". normalize_host strips a port, keeps a bracketed IPv6 literal up to its closing
 * bracket, and refuses empty values and anything carrying a scheme.
 */
#include "relay/api/ingest_host.hpp"

#include "platform/env.hpp"

namespace velmora::relay {

namespace {

bool printable(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> normalize_host(std::string_view host) {
  if (host.empty()) return std::nullopt;
  // A value carrying "://" is refused.
  if (host.find("://") != std::string_view::npos) return std::nullopt;
  if (host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For example, "[::1]:8080" gives "[::1]".
    return std::string(host.substr(0, close + 1));
  }
  // For example, "relay.example:443" gives "relay.example"; a value without a colon is kept whole.
  auto name = platform::trim_unicode(host.substr(0, host.find(':')));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> configured_ingest_host() {
  auto value = platform::env_text("VELMORA_PUBLIC_INGEST_HOST");
  if (!value) return std::nullopt;
  return normalize_host(*value);
}

std::optional<std::string> header_host(const platform::http::Request& request, std::string_view name) {
  auto it = request.find(boost::beast::string_view(name.data(), name.size()));
  if (it == request.end()) return std::nullopt;
  const std::string_view value(it->value().data(), it->value().size());
  if (!printable(value)) return std::nullopt;
  // For example, "a.example, b.example" gives "a.example".
  return normalize_host(platform::trim_unicode(value.substr(0, value.find(','))));
}

std::string resolve_public_ingest_host(const platform::http::Request& request) {
  if (auto host = configured_ingest_host()) return *host;
  if (auto host = header_host(request, "x-forwarded-host")) return *host;
  if (auto host = header_host(request, "host")) return *host;
  return "localhost";
}

}  // namespace velmora::relay
