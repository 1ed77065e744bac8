/*
 * Tests env_port and env_count by setting one test variable through ScopedEnv for each case,
 * including a nullopt value that stands for the variable being unset, as the failure message
 * shows. Both accept only decimal digits with at most one leading plus: no spaces, hex, minus sign
 * or invalid bytes. env_port gives no value for anything above 65535 while allowing 0; env_count
 * falls back to the default 7 for zero, bad text or a value past SIZE_MAX.
 */
#include <gtest/gtest.h>

#include "platform/env.hpp"
#include "test_env.hpp"

using namespace velmora::platform;

TEST(PlatformEnvPort, Rules) {
  ScopedEnv env;
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"+8080", 8080},
      {"08080", 8080},
      {"65535", 65535},
      {"0", 0},
      {"65536", std::nullopt},
      {"-1", std::nullopt},
      {"0x50", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {" 8080", std::nullopt},
      {"8080 ", std::nullopt},
      {"++1", std::nullopt},
      {"8080x", std::nullopt},
      {std::nullopt, std::nullopt},
      {"\xff", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    env.set("VELMORA_TEST_PORT", c.value);
    EXPECT_EQ(env_port("VELMORA_TEST_PORT"), c.port) << c.value.value_or("<unset>");
  }
}

TEST(PlatformEnvCount, Rules) {
  ScopedEnv env;
  struct Case {
    std::optional<std::string> value;
    std::size_t count;
  } cases[] = {
      {std::nullopt, 7},
      {"+5", 5},
      {"005", 5},
      {"0", 7},
      {"+0", 7},
      {"", 7},
      {"+", 7},
      {"-5", 7},
      {" 5", 7},
      {"5 ", 7},
      {"0x10", 7},
      {"\xff", 7},
      {"18446744073709551615", SIZE_MAX},
      {"18446744073709551616", 7},
  };
  for (const auto& c : cases) {
    env.set("VELMORA_TEST_COUNT", c.value);
    EXPECT_EQ(env_count("VELMORA_TEST_COUNT", 7), c.count) << c.value.value_or("<unset>");
  }
}
