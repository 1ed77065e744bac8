// The API token check and fixed-window rate limit in front of the mutating routes.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "relay/core/state.hpp"

namespace velmora::relay {

// The token of an "Authorization: Bearer ..." header ("Bearer " or "bearer " exactly).
std::optional<std::string> bearer_token(const platform::http::Request& request);
// The bearer token, else the "x-velmora-relay-token" header.
std::optional<std::string> presented_token(const platform::http::Request& request);

// Nothing when allowed, otherwise the refusal status: 401, 403, 429 or 503.
std::optional<std::uint16_t> authorize_mutation(const platform::http::Request& request, AppState& state);
// The same with the monotonic instant given (tests drive the window with it).
std::optional<std::uint16_t> authorize_mutation_at(const platform::http::Request& request, AppState& state,
                                                   std::chrono::steady_clock::time_point now);

// {"error": message}
nlohmann::json api_error_body(std::string_view message);
platform::http::Response api_error_response(platform::http::Status status, std::string_view message);
// The refusal answer of a guard result.
platform::http::Response auth_error_response(std::uint16_t status);

}  // namespace velmora::relay
