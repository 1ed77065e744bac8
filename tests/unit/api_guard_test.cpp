/*
 * Tests for the relay API's mutation guard. They check how a token is read from the Authorization
 * and x-velmora-relay-token headers, and which status authorize_mutation gives for each mix of
 * configured token, loopback binding and presented credentials. They also cover the fixed-window
 * rate limiting, driven through authorize_mutation_at with explicit instants, the JSON error
 * responses, and whether the mutating session routes run the guard before looking at their path
 * id. Each test builds its own AppState through state_with, so rate-limit counts never carry over
 * between tests. An empty optional status means the request is allowed.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "relay/api/guard.hpp"
#include "relay/api/session_routes.hpp"

using namespace velmora::relay;
namespace http = velmora::platform::http;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::steady_clock;

namespace {

// Every request is a POST to /sessions with Beast's version number 11 (HTTP/1.1); the headers are
// inserted in the order given.
http::Request request_with(const Headers& headers) {
  http::Request request{http::Verb::post, "/sessions", 11};
  for (const auto& [name, value] : headers) request.insert(name, value);
  return request;
}

// Unauthenticated local access is enabled only when no token is configured and the binding is
// loopback. So a configured token always demands credentials, even on loopback. The defaults allow
// 60 mutations per 60-second window.
std::shared_ptr<AppState> state_with(std::optional<std::string> token, bool loopback,
                                     std::uint32_t limit = 60,
                                     std::chrono::seconds window = std::chrono::seconds(60)) {
  AuthSettings auth;
  auth.api_token = std::move(token);
  auth.allow_local_unauthenticated = !auth.api_token && loopback;
  auth.mutation_limit = limit;
  auth.mutation_window = window;
  return new_app_state(auth);
}

}  // namespace

// An empty token means the header value must yield no bearer token at all.
struct BearerCase {
  const char* value;
  std::optional<std::string> token;
};

class BearerToken : public testing::TestWithParam<BearerCase> {};

TEST_P(BearerToken, ReadsOnlyTheTwoSchemeSpellings) {
  auto request = request_with({{"Authorization", GetParam().value}});
  EXPECT_EQ(bearer_token(request), GetParam().token) << GetParam().value;
}

// The scheme is accepted only as "Bearer" or "bearer". Spaces and tabs around the header are
// trimmed, but the separator must be a space, so a tab after the scheme is refused. An empty token
// is refused, and so is one containing non-ASCII bytes.
INSTANTIATE_TEST_SUITE_P(
    Values, BearerToken,
    testing::Values(BearerCase{"Bearer abc", "abc"}, BearerCase{"bearer abc", "abc"},
                    BearerCase{"  Bearer   abc \t", "abc"}, BearerCase{"BEARER abc", std::nullopt},
                    BearerCase{"Bearer", std::nullopt}, BearerCase{"Bearer    ", std::nullopt},
                    BearerCase{"Basic abc", std::nullopt}, BearerCase{"Bearer\tabc", std::nullopt},
                    BearerCase{"Bearer a\xc3\xa9", std::nullopt}, BearerCase{"", std::nullopt}));

// A non-bearer Authorization scheme falls through to the relay header, whose value is trimmed. A
// valid bearer token wins over the header even when both are present. A blank or non-ASCII relay
// header yields no token.
TEST(Guard, TheBearerTokenComesFirstThenTheRelayHeader) {
  EXPECT_EQ(presented_token(request_with({{"Authorization", "Basic x"}, {"x-velmora-relay-token", " t "}})),
            "t");
  EXPECT_EQ(presented_token(request_with({{"Authorization", "Bearer a"}, {"x-velmora-relay-token", "b"}})),
            "a");
  EXPECT_EQ(presented_token(request_with({{"x-velmora-relay-token", "  "}})), std::nullopt);
  EXPECT_EQ(presented_token(request_with({{"x-velmora-relay-token", "t\x80"}})), std::nullopt);
  EXPECT_EQ(presented_token(request_with({})), std::nullopt);
}

// An empty status means the request is allowed; the loopback flag is passed straight to
// state_with.
struct GuardCase {
  const char* name;
  std::optional<std::string> configured;
  bool loopback;
  Headers headers;
  std::optional<std::uint16_t> status;
  const char* key;  // rate-limit key counted, or nullptr when nothing is counted
};

class GuardResult : public testing::TestWithParam<GuardCase> {};

// An allowed request must leave exactly one rate-limit key holding a count of 1. Any refusal must
// leave the map untouched.
TEST_P(GuardResult, StatusAndCountedKey) {
  const auto& c = GetParam();
  auto state = state_with(c.configured, c.loopback);
  EXPECT_EQ(authorize_mutation(request_with(c.headers), *state), c.status);
  if (c.key) {
    ASSERT_TRUE(state->rate_limits.map.contains(c.key));
    EXPECT_EQ(state->rate_limits.map.at(c.key).count, 1u);
    EXPECT_EQ(state->rate_limits.map.size(), 1u);
  } else {
    EXPECT_TRUE(state->rate_limits.map.empty());
  }
}

// With no configured token, a non-loopback binding gives 503 whatever the request carries. On
// loopback, a presented token is not checked but is counted under "authenticated". With a token
// configured, a request that presents nothing gets 401 even on loopback. A wrong bearer gets 403
// even when the relay header is right, because the bearer is read first. A prefix, a longer string
// or a one-byte difference all give 403.
INSTANTIATE_TEST_SUITE_P(
    Cases, GuardResult,
    testing::Values(
        GuardCase{"LoopbackNoToken", std::nullopt, true, {}, std::nullopt, "local_unauthenticated"},
        GuardCase{"LoopbackTokenSentAnyway",
                  std::nullopt,
                  true,
                  {{"x-velmora-relay-token", "x"}},
                  std::nullopt,
                  "authenticated"},
        GuardCase{"NonLoopbackNoToken", std::nullopt, false, {}, 503, nullptr},
        GuardCase{"NonLoopbackWhateverItCarries",
                  std::nullopt,
                  false,
                  {{"Authorization", "Bearer x"}},
                  503,
                  nullptr},
        GuardCase{
            "Bearer", "secret", false, {{"Authorization", "Bearer secret"}}, std::nullopt, "authenticated"},
        GuardCase{"LowerCaseBearer",
                  "secret",
                  false,
                  {{"Authorization", "bearer secret"}},
                  std::nullopt,
                  "authenticated"},
        GuardCase{"RelayHeader",
                  "secret",
                  false,
                  {{"x-velmora-relay-token", "secret"}},
                  std::nullopt,
                  "authenticated"},
        GuardCase{"OtherSchemeFallsBackToHeader",
                  "secret",
                  false,
                  {{"Authorization", "Basic zzz"}, {"x-velmora-relay-token", "secret"}},
                  std::nullopt,
                  "authenticated"},
        GuardCase{"NothingPresented", "secret", true, {}, 401, nullptr},
        GuardCase{
            "CapitalSchemeIsNoBearer", "secret", false, {{"Authorization", "BEARER secret"}}, 401, nullptr},
        GuardCase{"WrongBearerBeatsRightHeader",
                  "secret",
                  false,
                  {{"Authorization", "Bearer wrong!"}, {"x-velmora-relay-token", "secret"}},
                  403,
                  nullptr},
        GuardCase{"Prefix", "secret", false, {{"Authorization", "Bearer secre"}}, 403, nullptr},
        GuardCase{"Longer", "secret", false, {{"Authorization", "Bearer secrets"}}, 403, nullptr},
        GuardCase{"LastByteDiffers", "secret", false, {{"Authorization", "Bearer secreT"}}, 403, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit is 2 per 60 s. The calls at t0 and t0+1s are allowed, which fills the window. The
// calls at t0+2s and t0+59.999s get 429 and leave the count at 2. At t0+60s a window starts with
// count 1 and window_start at that instant, so t0+61s is allowed and t0+62s is refused.
TEST(Guard, FixedWindowLimitsAndRestarts) {
  auto state = state_with(std::nullopt, true, 2, std::chrono::seconds(60));
  auto request = request_with({});
  const auto t0 = Clock::now();
  EXPECT_EQ(authorize_mutation_at(request, *state, t0), std::nullopt);
  EXPECT_EQ(authorize_mutation_at(request, *state, t0 + std::chrono::seconds(1)), std::nullopt);
  EXPECT_EQ(authorize_mutation_at(request, *state, t0 + std::chrono::seconds(2)), 429);
  EXPECT_EQ(state->rate_limits.map.at("local_unauthenticated").count, 2u);  // a 429 is not counted
  EXPECT_EQ(authorize_mutation_at(request, *state, t0 + std::chrono::milliseconds(59999)), 429);
  // Exactly one window after the first request a new window starts with count 1.
  EXPECT_EQ(authorize_mutation_at(request, *state, t0 + std::chrono::seconds(60)), std::nullopt);
  EXPECT_EQ(state->rate_limits.map.at("local_unauthenticated").count, 1u);
  EXPECT_EQ(state->rate_limits.map.at("local_unauthenticated").window_start, t0 + std::chrono::seconds(60));
  EXPECT_EQ(authorize_mutation_at(request, *state, t0 + std::chrono::seconds(61)), std::nullopt);
  EXPECT_EQ(authorize_mutation_at(request, *state, t0 + std::chrono::seconds(62)), 429);
}

// An instant earlier than window_start does not open a new window. The call at t0-5s is counted as
// the second request, and its repeat gets 429.
TEST(Guard, AnInstantBeforeTheWindowStartCountsInTheCurrentWindow) {
  auto state = state_with(std::nullopt, true, 2);
  auto request = request_with({});
  const auto t0 = Clock::now();
  EXPECT_EQ(authorize_mutation_at(request, *state, t0), std::nullopt);
  EXPECT_EQ(authorize_mutation_at(request, *state, t0 - std::chrono::seconds(5)), std::nullopt);
  EXPECT_EQ(authorize_mutation_at(request, *state, t0 - std::chrono::seconds(5)), 429);
}

// With a limit of 1, two different tokens share the "authenticated" key, so the second gets 429.
// The tokenless request is counted under its own key and is still allowed.
TEST(Guard, TokenHoldersShareOneWindowApartFromUnauthenticatedClients) {
  auto state = state_with(std::nullopt, true, 1);
  const auto t0 = Clock::now();
  auto first = request_with({{"Authorization", "Bearer a"}});
  auto second = request_with({{"x-velmora-relay-token", "b"}});
  EXPECT_EQ(authorize_mutation_at(first, *state, t0), std::nullopt);
  EXPECT_EQ(authorize_mutation_at(second, *state, t0), 429);
  EXPECT_EQ(authorize_mutation_at(request_with({}), *state, t0), std::nullopt);
}

// Even with a limit of 1, the 401 and 403 refusals use none of the window, so the correct bearer
// is still allowed afterwards.
TEST(Guard, RefusalsAreNotCounted) {
  auto state = state_with("secret", false, 1);
  const auto t0 = Clock::now();
  EXPECT_EQ(authorize_mutation_at(request_with({}), *state, t0), 401);
  EXPECT_EQ(authorize_mutation_at(request_with({{"Authorization", "Bearer no"}}), *state, t0), 403);
  EXPECT_EQ(authorize_mutation_at(request_with({{"Authorization", "Bearer secret"}}), *state, t0),
            std::nullopt);
}

// Each refusal status maps to a fixed JSON body with content type application/json. api_error_body
// wraps any message as {"error": message}.
TEST(Guard, ErrorResponses) {
  const std::pair<std::uint16_t, const char*> cases[] = {
      {503, R"({"error":"relay auth token required for non-loopback binding"})"},
      {401, R"({"error":"relay authentication required"})"},
      {403, R"({"error":"relay authentication failed"})"},
      {429, R"({"error":"relay rate limit exceeded"})"}};
  for (auto [status, body] : cases) {
    auto response = auth_error_response(status);
    EXPECT_EQ(response.result_int(), status);
    EXPECT_EQ(response.body(), body);
    EXPECT_EQ(response[boost::beast::http::field::content_type], "application/json");
  }
  EXPECT_EQ(api_error_body("x").dump(), R"({"error":"x"})");
}

// A non-loopback binding with no token makes every mutating route answer 503, even for the
// malformed id "not-a-uuid", so the guard runs before the id is parsed. create_session then adds
// no session.
TEST(Guard, ComesBeforeThePathIdOnTheMutatingRoutes) {
  auto state = state_with(std::nullopt, false);
  auto request = request_with({});
  EXPECT_EQ(stop_session(request, *state, "not-a-uuid").result_int(), 503);
  EXPECT_EQ(set_session_bitrate(request, *state, "not-a-uuid", {3000}).result_int(), 503);
  EXPECT_EQ(create_session(request, *state).result_int(), 503);
  EXPECT_TRUE(state->sessions.map.empty());
}
