// Read-only status routes: "/health", "/stats" and "/analytics".
#pragma once
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"
#include "relay/core/state.hpp"

namespace velmora::relay {

struct StatsSnapshot {
  UtcTime snapshot_at{};
  std::uint32_t active_sessions = 0;
  std::uint64_t total_bytes_forwarded = 0;
  std::uint64_t total_packets_dropped = 0;
  std::uint64_t uptime_seconds = 0;
};

nlohmann::json stats_snapshot_json(const StatsSnapshot& snapshot);
// Totals over every session of the table, in any state; the caller holds the table lock.
StatsSnapshot stats_snapshot(const SessionMap& sessions, UtcTime now, std::uint64_t start_time);

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
// Seconds from `start_time` to `now`, 0 when the clock reads earlier.
std::uint64_t uptime_seconds(UtcTime now, std::uint64_t start_time);

enum class AnalyticsRange : std::uint8_t { Minutes15, Hour1, Hours6, Hours24, Days7 };

std::string_view analytics_range_text(AnalyticsRange range);
AnalyticsRange parse_analytics_range(const std::optional<std::string>& text);

struct AnalyticsQuery {
  std::optional<std::string> range;
};

// Form-encoded query text; keys other than "range" are ignored. The error is the reason a query cannot be
// read (a "range" given twice).
std::expected<AnalyticsQuery, std::string> parse_analytics_query(std::string_view query);

// Sessions that are not Stopped, in the table's iteration order.
std::vector<const RelaySession*> live_snapshot_sessions(const SessionMap& sessions);
// The "data" list: empty, or the one live bucket over `set`.
nlohmann::json analytics_data(const std::vector<const RelaySession*>& set, UtcTime now);
nlohmann::json analytics_json(AnalyticsRange range, const SessionMap& sessions, UtcTime now);

// The compact "/health" object; reads the ingest ports and host afresh on every call.
std::string health_body(AppState& state, const platform::http::Request& request);

boost::asio::awaitable<platform::http::Response> get_health(std::shared_ptr<AppState> state,
                                                            platform::http::RequestContext& context);
boost::asio::awaitable<platform::http::Response> get_stats(std::shared_ptr<AppState> state,
                                                           platform::http::RequestContext& context);
boost::asio::awaitable<platform::http::Response> get_analytics(std::shared_ptr<AppState> state,
                                                               platform::http::RequestContext& context);

}  // namespace velmora::relay
