#include "whep/sdp.hpp"

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>

#include <vector>

namespace velmora::whep {
namespace {

namespace ip = boost::asio::ip;

// Lines end at LF; one CR right before it belongs to the line end. Text after the last LF is a line as is.
std::vector<std::string_view> sdp_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    if (lf == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    auto line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(lf + 1);
  }
  return lines;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The second word of a line split at runs of white space.
std::optional<std::string_view> second_word(std::string_view line) {
  std::size_t at = 0;
  for (int word = 0;; ++word) {
    while (at < line.size() && is_blank(line[at])) ++at;
    if (at == line.size()) return std::nullopt;
    const auto start = at;
    while (at < line.size() && !is_blank(line[at])) ++at;
    if (word == 1) return line.substr(start, at - start);
  }
}

// An optional "+", then decimal digits only, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// IPv4 dotted decimal, or IPv6 inside brackets; no zone, no host name.
std::optional<ip::address> parse_host(std::string_view text) {
  // The address parsers read a C string and would stop at a NUL, taking what comes after it for none.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  if (text.starts_with('[')) {
    if (!text.ends_with(']') || text.find('%') != std::string_view::npos) return std::nullopt;
    auto v6 = ip::make_address_v6(std::string(text.substr(1, text.size() - 2)), ec);
    if (ec) return std::nullopt;
    return ip::address(v6);
  }
  auto v4 = ip::make_address_v4(std::string(text), ec);
  if (ec) return std::nullopt;
  return ip::address(v4);
}

}  // namespace

std::optional<platform::UdpEndpoint> parse_viewer_addr(std::string_view offer) {
  const auto lines = sdp_lines(offer);
  std::optional<std::string_view> host_text;
  for (auto line : lines) {
    if (line.starts_with("c=IN IP4 ")) {
      host_text = line.substr(9);
      break;
    }
  }
  if (!host_text) return std::nullopt;
  std::optional<std::uint16_t> port;
  for (auto line : lines) {
    if (!line.starts_with("m=video ")) continue;
    if (auto word = second_word(line)) port = parse_port(*word);
    break;
  }
  if (!port) return std::nullopt;
  auto host = parse_host(*host_text);
  if (!host) return std::nullopt;
  return platform::UdpEndpoint(*host, *port);
}

std::string build_sdp_answer(const platform::Uuid& session_id, std::uint16_t local_port) {
  const auto id = platform::uuid_text(session_id);
  return fmt::format(
      "v=0\r\n"
      "o=velmora-relay 0 0 IN IP4 0.0.0.0\r\n"
      "s=Velmora WHEP Session\r\n"
      "t=0 0\r\n"
      "m=video {0} UDP/TLS/RTP/SAVPF 96\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 profile-level-id=42e01f;packetization-mode=1\r\n"
      "a=recvonly\r\n"
      "a=mid:0\r\n"
      "a=ice-ufrag:{1}\r\n"
      "a=ice-pwd:{2}\r\n"
      "m=audio {0} UDP/TLS/RTP/SAVPF 97\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=rtpmap:97 mpeg4-generic/44100/2\r\n"
      "a=recvonly\r\n"
      "a=mid:1\r\n",
      local_port, id.substr(0, 8), id.substr(9, 8));
}

}  // namespace velmora::whep
