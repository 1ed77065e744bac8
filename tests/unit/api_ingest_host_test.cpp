/*
 * Tests how the relay picks the host name it advertises for ingest. normalize_host reduces text to
 * a bare host or refuses it. resolve_public_ingest_host tries VELMORA_PUBLIC_INGEST_HOST, then
 * X-Forwarded-Host, then Host, and falls back to "localhost". header_host reads one header, and
 * rtmp_ingest_port parses RTMP_INGEST_PORT. Environment values are set through ScopedEnv within
 * each test.
 */
#include <gtest/gtest.h>

#include "relay/api/ingest_host.hpp"
#include "test_env.hpp"

using namespace velmora::relay;
namespace http = velmora::platform::http;

// An empty host means the text must be refused.
struct NormalizeCase {
  const char* text;
  std::optional<std::string> host;
};

class NormalizeHost : public testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeHost, TakesTheHostPartAndRefusesUrls) {
  EXPECT_EQ(normalize_host(GetParam().text), GetParam().host) << GetParam().text;
}

// A port is stripped, and a bracketed IPv6 address keeps its brackets. A bare IPv6 address, an
// unclosed bracket, any text containing "://" and an empty name before a port are all refused.
// Padding is trimmed, including non-ASCII whitespace bytes, and whitespace-only text is refused.
INSTANTIATE_TEST_SUITE_P(
    Values, NormalizeHost,
    testing::Values(NormalizeCase{"relay.example:8080", "relay.example"},
                    NormalizeCase{"relay.example", "relay.example"},
                    NormalizeCase{"[2001:db8::1]:443", "[2001:db8::1]"}, NormalizeCase{"[::1]", "[::1]"},
                    NormalizeCase{"::1", std::nullopt}, NormalizeCase{"[::1", std::nullopt},
                    NormalizeCase{"rtmp://relay.example", std::nullopt}, NormalizeCase{"a://b", std::nullopt},
                    NormalizeCase{"  relay.example \t", "relay.example"},
                    NormalizeCase{"\xe3\x80\x80relay\xc2\xa0", "relay"}, NormalizeCase{" ", std::nullopt},
                    NormalizeCase{"", std::nullopt}, NormalizeCase{":80", std::nullopt}));

namespace {

http::Request request_with(std::vector<std::pair<std::string, std::string>> headers) {
  http::Request request{http::Verb::post, "/sessions", 11};
  for (const auto& [name, value] : headers) request.insert(name, value);
  return request;
}

}  // namespace

// An empty configured value means the environment variable is unset.
struct ResolveCase {
  const char* name;
  std::optional<std::string> configured;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string host;
};

class ResolveHost : public testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveHost, FirstUsableSourceWins) {
  ScopedEnv env;
  env.set("VELMORA_PUBLIC_INGEST_HOST", GetParam().configured);
  EXPECT_EQ(resolve_public_ingest_host(request_with(GetParam().headers)), GetParam().host);
}

// The configured value wins after its port is stripped, while an unusable one, such as a URL or an
// empty string, falls through. X-Forwarded-Host contributes only its first comma-separated entry,
// trimmed, and a non-ASCII value falls through to Host. Header names match regardless of case.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveHost,
    testing::Values(ResolveCase{"Nothing", std::nullopt, {}, "localhost"},
                    ResolveCase{"Configured", "ingest.example:99", {{"Host", "h.example"}}, "ingest.example"},
                    ResolveCase{"ConfiguredUrlFallsThrough",
                                "srt://ingest.example",
                                {{"Host", "h.example:3000"}},
                                "h.example"},
                    ResolveCase{"ForwardedBeatsHost",
                                std::nullopt,
                                {{"Host", "h.example"}, {"X-Forwarded-Host", " f1.example , f2.example"}},
                                "f1.example"},
                    ResolveCase{"ForwardedNonAsciiFallsThrough",
                                std::nullopt,
                                {{"x-forwarded-host", "f\x80.example"}, {"host", "h.example"}},
                                "h.example"},
                    ResolveCase{"HostWithPort", std::nullopt, {{"host", "h.example:3000"}}, "h.example"},
                    ResolveCase{"BracketedHost", std::nullopt, {{"host", "[::1]:3000"}}, "[::1]"},
                    ResolveCase{"UnusableEverything", "", {{"host", "::1"}}, "localhost"}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing header yields nothing; a comma-separated value yields its first entry.
TEST(IngestHost, HeaderHostMissingHeader) {
  EXPECT_EQ(header_host(request_with({}), "host"), std::nullopt);
  EXPECT_EQ(header_host(request_with({{"host", "a, b"}}), "host"), "a");
}

// An unset, out-of-range (65536), space-prefixed or non-numeric value falls back to 1935. A
// leading plus is accepted, and "0" is returned as 0 rather than the default.
TEST(IngestHost, RtmpPortFollowsTheEnvironment) {
  ScopedEnv env;
  const std::pair<std::optional<std::string>, std::uint16_t> cases[] = {
      {std::nullopt, 1935}, {"+1936", 1936}, {"65536", 1935}, {"0", 0}, {" 1936", 1935}, {"x", 1935}};
  for (const auto& [value, port] : cases) {
    env.set("RTMP_INGEST_PORT", value);
    EXPECT_EQ(rtmp_ingest_port(), port) << value.value_or("<unset>");
  }
}
