#include "relay/api/ingest_host.hpp"

#include "platform/env.hpp"
#include "relay/core/media_paths.hpp"

namespace velmora::relay {

namespace {

// Unicode white space in UTF-8: the host variable may hold any Unicode text.
constexpr std::string_view kSpaces[] = {" ",
                                        "\t",
                                        "\n",
                                        "\v",
                                        "\f",
                                        "\r",
                                        "\xc2\x85",
                                        "\xc2\xa0",
                                        "\xe1\x9a\x80",
                                        "\xe2\x80\x80",
                                        "\xe2\x80\x81",
                                        "\xe2\x80\x82",
                                        "\xe2\x80\x83",
                                        "\xe2\x80\x84",
                                        "\xe2\x80\x85",
                                        "\xe2\x80\x86",
                                        "\xe2\x80\x87",
                                        "\xe2\x80\x88",
                                        "\xe2\x80\x89",
                                        "\xe2\x80\x8a",
                                        "\xe2\x80\xa8",
                                        "\xe2\x80\xa9",
                                        "\xe2\x80\xaf",
                                        "\xe2\x81\x9f",
                                        "\xe3\x80\x80"};

std::size_t leading_space(std::string_view text) {
  for (auto space : kSpaces) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

std::size_t trailing_space(std::string_view text) {
  for (auto space : kSpaces) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

std::string_view trim_unicode(std::string_view text) {
  while (auto n = leading_space(text)) text.remove_prefix(n);
  while (auto n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

bool printable(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace

std::uint16_t rtmp_ingest_port() {
  return env_port("RTMP_INGEST_PORT").value_or(1935);
}

std::optional<std::string> normalize_host(std::string_view host) {
  if (host.empty()) return std::nullopt;
  if (host.find("://") != std::string_view::npos) return std::nullopt;
  if (host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(host.substr(0, close + 1));
  }
  auto name = trim_unicode(host.substr(0, host.find(':')));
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
  return normalize_host(trim_unicode(value.substr(0, value.find(','))));
}

std::string resolve_public_ingest_host(const platform::http::Request& request) {
  if (auto host = configured_ingest_host()) return *host;
  if (auto host = header_host(request, "x-forwarded-host")) return *host;
  if (auto host = header_host(request, "host")) return *host;
  return "localhost";
}

}  // namespace velmora::relay
