/*
 * Tests how the API reads its bind address, API token, local-access rule and mutation rate limit
 * and window from environment variables.
 */
#include <gtest/gtest.h>

#include "relay/api/settings.hpp"
#include "test_env.hpp"

using namespace velmora::relay;
using boost::asio::ip::make_address;

// RELAY_BIND_ADDR wins over BIND_ADDR; set but unusable values such as bracketed, scoped or
// host:port forms give 127.0.0.1. A value that is not valid UTF-8 falls through to BIND_ADDR, and
// localhost becomes 127.0.0.1.
TEST(ApiSettings, BindAddress) {
  ScopedEnv env;
  struct Case {
    std::optional<std::string> relay, bind;
    const char* expected;
  } cases[] = {
      {std::nullopt, std::nullopt, "127.0.0.1"},
      {"0.0.0.0", "10.0.0.1", "0.0.0.0"},
      {"localhost", "10.0.0.1", "127.0.0.1"},
      {" 127.0.0.1", "10.0.0.1", "127.0.0.1"},
      {"[::1]", "10.0.0.1", "127.0.0.1"},
      {std::nullopt, "::1", "::1"},
      {"\xff", "10.0.0.1", "10.0.0.1"},
      {"fe80::1%1", std::nullopt, "127.0.0.1"},
      {"192.168.1.5:80", std::nullopt, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    env.set("RELAY_BIND_ADDR", c.relay);
    env.set("BIND_ADDR", c.bind);
    EXPECT_EQ(load_bind_ip(), make_address(c.expected)) << c.relay.value_or("<unset>");
  }
}

TEST(ApiSettings, TokenAndLoopback) {
  ScopedEnv env;
  env.set("VELMORA_RELAY_API_TOKEN", std::nullopt);
  env.set("VELMORA_RELAY_TOKEN", std::nullopt);
  env.set("RELAY_API_TOKEN", std::nullopt);
  auto loopback = make_address("127.1.2.3");
  auto s = load_auth_settings(loopback);
  EXPECT_FALSE(s.api_token);
  EXPECT_TRUE(s.allow_local_unauthenticated);
  EXPECT_TRUE(load_auth_settings(make_address("::1")).allow_local_unauthenticated);
  EXPECT_FALSE(load_auth_settings(make_address("::ffff:127.0.0.1")).allow_local_unauthenticated);
  EXPECT_FALSE(load_auth_settings(make_address("0.0.0.0")).allow_local_unauthenticated);

  env.set("RELAY_API_TOKEN", "third");
  EXPECT_EQ(load_auth_settings(loopback).api_token, "third");
  // Surrounding whitespace, including a no-break space, is trimmed, and once a token exists local
  // callers must authenticate.
  env.set("VELMORA_RELAY_TOKEN", " \t second\u00a0 ");
  s = load_auth_settings(loopback);
  EXPECT_EQ(s.api_token, "second");
  EXPECT_FALSE(s.allow_local_unauthenticated);
  env.set("VELMORA_RELAY_API_TOKEN", "   ");
  EXPECT_FALSE(load_auth_settings(loopback).api_token);  // the first set variable decides, blank or not
}

// The limit must be a plain decimal that fits 32 bits: a plus sign and leading zeros are accepted,
// while zero, a trailing space, a minus sign or overflow give the default 60.
TEST(ApiSettings, MutationLimitAndWindow) {
  ScopedEnv env;
  struct Case {
    std::optional<std::string> value;
    std::uint32_t limit;
  } cases[] = {{std::nullopt, 60},          {"0", 60},          {"+5", 5},  {"5 ", 60},
               {"4294967295", 4294967295u}, {"4294967296", 60}, {"-5", 60}, {"007", 7}};
  for (const auto& c : cases) {
    env.set("VELMORA_RELAY_MUTATION_LIMIT", c.value);
    EXPECT_EQ(load_auth_settings(make_address("127.0.0.1")).mutation_limit, c.limit);
  }
  // A window of 0 also falls back to 60 seconds, and +2 parses as 2.
  env.set("VELMORA_RELAY_MUTATION_WINDOW_SECONDS", "0");
  EXPECT_EQ(load_auth_settings(make_address("127.0.0.1")).mutation_window, std::chrono::seconds(60));
  env.set("VELMORA_RELAY_MUTATION_WINDOW_SECONDS", "+2");
  EXPECT_EQ(load_auth_settings(make_address("127.0.0.1")).mutation_window, std::chrono::seconds(2));
}
