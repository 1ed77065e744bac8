/*
 * Decides whether a request may reach a mutating route and builds the JSON refusal answers.
 * authorize_mutation_at reads the presented token, which is the bearer header or else the relay
 * token header. It compares that token with the configured one in time that does not depend on
 * where they differ. It then counts the request in a fixed window, keyed only by whether a token
 * was presented. The rate table lives in AppState and is shared by all callers under its mutex. A
 * refusal comes back as a bare status code, and auth_error_response turns it into a response.
 */
#include "relay/api/guard.hpp"

namespace velmora::relay {

namespace http = platform::http;

namespace {

constexpr std::string_view kAuthenticatedKey = "authenticated";
constexpr std::string_view kLocalKey = "local_unauthenticated";

// Header texts are taken only when every byte is a tab or visible ASCII.
bool printable(std::string_view value) {
  for (unsigned char c : value) {
    // Tab is allowed; other control bytes, DEL and every byte above 0x7E reject the whole value.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// After the printable check, tab and space are the only white space left.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  // A value made only of blanks trims to empty.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Only the first field with that name is read. An absent field gives an empty view, and the view
// points into the request.
std::string_view first_header(const http::Request& request, std::string_view name) {
  auto it = request.find(boost::beast::string_view(name.data(), name.size()));
  if (it == request.end()) return {};
  auto value = it->value();
  return {value.data(), value.size()};
}

// Runs over the whole configured token whatever the presented one holds, so the time taken tells
// nothing about how much of it matched, nor about its length.
bool same_token(std::string_view presented, std::string_view expected) {
  // A length mismatch seeds a difference. For example, "abc" against "abcd" is refused even though
  // the three compared bytes agree, because missing bytes compare as 0.
  unsigned char diff = presented.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char got = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    diff |= static_cast<unsigned char>(got ^ static_cast<unsigned char>(expected[i]));
  }
  return diff == 0;
}

std::optional<std::uint16_t> count_request(AppState& state, std::string_view key,
                                           std::chrono::steady_clock::time_point now) {
  auto& table = state.rate_limits;
  std::lock_guard lock(table.mutex);
  // A key's first request creates its window with a count of 0, starting now.
  auto [it, inserted] = table.map.try_emplace(std::string(key), RateWindow{now, 0});
  auto& window = it->second;
  const auto elapsed =
      window.window_start > now ? std::chrono::steady_clock::duration::zero() : now - window.window_start;
  // Once the window has run out, this request opens a new window as its first. With a zero window,
  // every request resets it.
  if (elapsed >= state.auth.mutation_window) {
    window.window_start = now;
    window.count = 1;
    return std::nullopt;
  }
  // With a limit of 3, a fresh key's requests count 1, 2 and 3, and the fourth gets 429. Refused
  // requests are not counted.
  if (window.count >= state.auth.mutation_limit) return 429;
  ++window.count;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> bearer_token(const http::Request& request) {
  auto value = first_header(request, "Authorization");
  if (value.empty() || !printable(value)) return std::nullopt;
  value = trim(value);
  // "Bearer " is 7 characters, hence substr(7); other spellings such as "BEARER " are refused.
  if (!value.starts_with("Bearer ") && !value.starts_with("bearer ")) return std::nullopt;
  auto token = trim(value.substr(7));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

std::optional<std::string> presented_token(const http::Request& request) {
  // The relay header is consulted whenever the bearer parse yields nothing, including when an
  // Authorization header is present but malformed.
  if (auto token = bearer_token(request)) return token;
  auto value = first_header(request, "x-velmora-relay-token");
  if (!printable(value)) return std::nullopt;
  value = trim(value);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::optional<std::uint16_t> authorize_mutation_at(const http::Request& request, AppState& state,
                                                   std::chrono::steady_clock::time_point now) {
  const auto& auth = state.auth;
  const auto token = presented_token(request);
  // With no token configured, the request passes only when unauthenticated local access is
  // allowed; a presented token is not checked then, but it still picks the rate key.
  if (!auth.api_token) {
    if (!auth.allow_local_unauthenticated) return 503;
  } else {
    if (!token) return 401;
    if (!same_token(*token, *auth.api_token)) return 403;
  }
  // All token holders share one window, and all tokenless callers share another.
  return count_request(state, token ? kAuthenticatedKey : kLocalKey, now);
}

std::optional<std::uint16_t> authorize_mutation(const http::Request& request, AppState& state) {
  return authorize_mutation_at(request, state, std::chrono::steady_clock::now());
}

nlohmann::json api_error_body(std::string_view message) {
  return nlohmann::json{{"error", message}};
}

http::Response api_error_response(http::Status status, std::string_view message) {
  return http::json_response(status, api_error_body(message));
}

http::Response auth_error_response(std::uint16_t status) {
  switch (status) {
    case 503:
      return api_error_response(http::Status::service_unavailable,
                                "relay auth token required for non-loopback binding");
    case 401:
      return api_error_response(http::Status::unauthorized, "relay authentication required");
    case 403:
      return api_error_response(http::Status::forbidden, "relay authentication failed");
    // Any status other than 503, 401 or 403 is answered as the rate-limit refusal.
    default:
      return api_error_response(http::Status::too_many_requests, "relay rate limit exceeded");
  }
}

}  // namespace velmora::relay
