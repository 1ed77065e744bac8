// The session routes: create and list, per-session stats, stop and bitrate.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "relay/core/state.hpp"

namespace velmora::relay {

struct BitrateRequest {
  std::uint32_t bitrate_kbps = 0;
};

// Why a bitrate body was refused: a body that is not JSON, or JSON that is not a BitrateRequest.
struct BodyRefusal {
  enum class Kind { Syntax, Data } kind;
  std::string message;
};

// Reads the first JSON value of the body; whatever follows it is not looked at.
std::expected<BitrateRequest, BodyRefusal> read_bitrate_request(std::string_view body);
// "application/json" or "application/<anything>+json", parameters allowed.
bool has_json_content_type(const platform::http::Request& request);

inline constexpr std::uint32_t kMinBitrateKbps = 250;
inline constexpr std::uint32_t kMaxBitrateKbps = 50000;
std::uint32_t clamp_bitrate(std::uint32_t kbps);

// The records' JSON objects, keys in ascending byte order.
void link_health_json(platform::JsonWriter& out, const LinkHealth& link);
void session_list_entry(platform::JsonWriter& out, const RelaySession& session);
void session_stats_json(platform::JsonWriter& out, const RelaySession& session);

platform::http::Response create_session(const platform::http::Request& request, AppState& state);
platform::http::Response list_sessions(AppState& state);
platform::http::Response get_session_stats(AppState& state, std::string_view id);
platform::http::Response stop_session(const platform::http::Request& request, AppState& state,
                                      std::string_view id);
platform::http::Response set_session_bitrate(const platform::http::Request& request, AppState& state,
                                             std::string_view id, BitrateRequest body);

// GET and POST "/sessions", "/sessions/:id/stats", "/sessions/:id/stop", "/sessions/:id/bitrate".
void add_session_routes(platform::http::Router& router, const std::shared_ptr<AppState>& state);

}  // namespace velmora::relay
