/*
 * Serves the three read-only status routes from the shared relay state. "/health" copies the
 * viewer-hold record under its own mutex and formats a fixed-order JSON object with the current
 * ingest ports and host. "/stats" refreshes the session table and totals it. "/analytics" parses a
 * form-encoded "range", then builds a one-bucket summary from the sessions that are not Stopped.
 * Both session routes hold the table's mutex while reading it and build the body before releasing
 * it, and only a bad analytics query makes a route answer with an error.
 */
#include "relay/api/status_routes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "platform/env.hpp"
#include "platform/json.hpp"
#include "platform/time.hpp"
#include "relay/api/ingest_host.hpp"
#include "relay/api/session_refresh.hpp"
#include "relay/core/hold_status.hpp"
#include "relay/core/media_paths.hpp"
#include "relay/core/settings.hpp"

namespace velmora::relay {

namespace http = platform::http;

namespace {

constexpr std::string_view kAnalyticsNote =
    "Enable the `analytics` feature and set ANALYTICS_DB_URL for historical TimescaleDB rollups.";

// Gives the value of one hexadecimal digit in either case, or -1 for any other character, which
// form_decode uses to refuse an escape.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding is lenient: '+' is a blank and a malformed escape stays as written.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
               hex_digit(text[i + 2]) >= 0) {
      // Both digits were checked above, so "%4a" becomes the byte 4*16+10 = 74; an escape needs
      // two characters after '%', so a trailing "%4" is copied as written.
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string trim_and_lower(std::string_view text) {
  // Trims through the platform helper, then lowercases ASCII letters only, so "  6 Hours " becomes
  // "6 hours" and matches an alias.
  std::string out(platform::trim_unicode(text));
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::uint64_t session_bitrate_kbps(const RelaySession& session) {
  // A session with no live time yet reports its target bitrate instead of dividing by zero.
  if (session.live_seconds == 0) return session.target_bitrate_kbps;
  // Dividing bytes by 125 gives kilobits (8 bits per byte, 1000 per kilobit): 1,250,000 bytes over
  // 10 s gives 10000 / 10 = 1000 kbps, each division truncating.
  return session.bytes_forwarded / 125 / session.live_seconds;
}

std::uint64_t session_health_score(const RelaySession& session) {
  if (session.state == SessionState::Failed) return 0;
  // Each percent of loss costs two points: 12.5% loss scores 75, and 50% or more reaches 0 after
  // the clamp.
  const double score = 100.0 - 2.0 * static_cast<double>(session.packet_loss_percent);
  // A NaN loss makes the score NaN, which the clamp would leave as NaN, so it is scored 0 here.
  if (std::isnan(score)) return 0;
  return static_cast<std::uint64_t>(std::clamp(score, 0.0, 100.0));
}

}  // namespace

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  // Unsigned addition wraps, so a sum smaller than an operand means overflow and the result is
  // pinned at the maximum.
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t uptime_seconds(UtcTime now, std::uint64_t start_time) {
  const std::uint64_t current = platform::unix_seconds(now);
  return current > start_time ? current - start_time : 0;
}

nlohmann::json stats_snapshot_json(const StatsSnapshot& snapshot) {
  return nlohmann::json{{"snapshot_at", platform::rfc3339(snapshot.snapshot_at)},
                        {"active_sessions", snapshot.active_sessions},
                        {"total_bytes_forwarded", snapshot.total_bytes_forwarded},
                        {"total_packets_dropped", snapshot.total_packets_dropped},
                        {"uptime_seconds", snapshot.uptime_seconds}};
}

StatsSnapshot stats_snapshot(const SessionMap& sessions, UtcTime now, std::uint64_t start_time) {
  StatsSnapshot snapshot;
  snapshot.snapshot_at = now;
  for (const auto& [id, session] : sessions) {
    if (session.state == SessionState::Active) ++snapshot.active_sessions;
    // Saturating totals mean one very large counter cannot wrap the sum back to a small number.
    snapshot.total_bytes_forwarded = saturating_add(snapshot.total_bytes_forwarded, session.bytes_forwarded);
    snapshot.total_packets_dropped = saturating_add(snapshot.total_packets_dropped, session.packets_dropped);
  }
  snapshot.uptime_seconds = uptime_seconds(now, start_time);
  return snapshot;
}

std::string_view analytics_range_text(AnalyticsRange range) {
  switch (range) {
    case AnalyticsRange::Minutes15:
      return "15m";
    case AnalyticsRange::Hour1:
      return "1h";
    case AnalyticsRange::Hours6:
      return "6h";
    case AnalyticsRange::Hours24:
      return "24h";
    case AnalyticsRange::Days7:
      return "7d";
  }
  return "1h";
}

AnalyticsRange parse_analytics_range(const std::optional<std::string>& text) {
  // No "range" field at all selects one hour, the same as an unrecognised value.
  if (!text) return AnalyticsRange::Hour1;
  const auto key = trim_and_lower(*text);
  struct Alias {
    std::string_view text;
    AnalyticsRange range;
  };
  static constexpr Alias kAliases[] = {
      {"15m", AnalyticsRange::Minutes15},    {"15min", AnalyticsRange::Minutes15},
      {"15mins", AnalyticsRange::Minutes15}, {"15 minutes", AnalyticsRange::Minutes15},
      {"1h", AnalyticsRange::Hour1},         {"1hr", AnalyticsRange::Hour1},
      {"1 hour", AnalyticsRange::Hour1},     {"6h", AnalyticsRange::Hours6},
      {"6hr", AnalyticsRange::Hours6},       {"6 hours", AnalyticsRange::Hours6},
      {"24h", AnalyticsRange::Hours24},      {"1d", AnalyticsRange::Hours24},
      {"24 hours", AnalyticsRange::Hours24}, {"7d", AnalyticsRange::Days7},
      {"1w", AnalyticsRange::Days7},         {"7 days", AnalyticsRange::Days7},
  };
  // Matching is exact after trimming and lowercasing: "1H" and " 1 hour" match, while "1 hours"
  // does not and falls through to one hour.
  for (const auto& alias : kAliases) {
    if (alias.text == key) return alias.range;
  }
  return AnalyticsRange::Hour1;
}

std::expected<AnalyticsQuery, std::string> parse_analytics_query(std::string_view query) {
  AnalyticsQuery result;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Pairs are consumed from the front on each '&'; the empty pairs from "a&&b" or a trailing '&'
    // are skipped.
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // Keys are decoded before the comparison, so an encoded key such as "r%61nge" also counts as
    // the range field.
    const auto key = form_decode(pair.substr(0, eq));
    if (key != "range") continue;
    // A second "range" is rejected even when both values are equal, and the error ends parsing at
    // once.
    if (result.range) return std::unexpected("duplicate field `range`");
    // A bare "range" with no '=' stores an empty string, which parse_analytics_range does not
    // recognise and so treats as one hour.
    result.range = eq == std::string_view::npos ? std::string{} : form_decode(pair.substr(eq + 1));
  }
  return result;
}

std::vector<const RelaySession*> live_snapshot_sessions(const SessionMap& sessions) {
  std::vector<const RelaySession*> set;
  for (const auto& [id, session] : sessions) {
    // Addresses point into the map, so the list is usable only while the map is unchanged;
    // get_analytics uses it under the table lock.
    if (session.state != SessionState::Stopped) set.push_back(&session);
  }
  return set;
}

nlohmann::json analytics_data(const std::vector<const RelaySession*>& set, UtcTime now) {
  auto data = nlohmann::json::array();
  // No live sessions gives an empty list rather than a bucket of zeros, and keeps n from being 0
  // below.
  if (set.empty()) return data;
  // Sums wrap, as unsigned arithmetic does.
  std::uint64_t total_bytes = 0, bitrate_sum = 0, health_sum = 0;
  for (const auto* session : set) {
    total_bytes += session->bytes_forwarded;
    bitrate_sum += session_bitrate_kbps(*session);
    health_sum += session_health_score(*session);
  }
  const std::uint64_t n = set.size();
  // Averages use integer division: bitrates 1000 and 1501 over two sessions give 1250.
  data.push_back(nlohmann::json{{"avg_bitrate_kbps", bitrate_sum / n},
                                {"avg_health_score", health_sum / n},
                                {"bucket", platform::rfc3339_offset(now)},
                                {"session_count", n},
                                {"total_bytes", total_bytes}});
  return data;
}

nlohmann::json analytics_json(AnalyticsRange range, const SessionMap& sessions, UtcTime now) {
  return nlohmann::json{{"data", analytics_data(live_snapshot_sessions(sessions), now)},
                        {"note", kAnalyticsNote},
                        {"range", analytics_range_text(range)},
                        {"source", "live_relay_snapshot"}};
}

std::string health_body(AppState& state, const http::Request& request) {
  // The configured flag depends on settings alone, while the reported host is resolved from this
  // request.
  const bool configured = configured_ingest_host().has_value();
  const auto host = resolve_public_ingest_host(request);
  // Copied under the lock and written outside it: every poll on every loop takes this lock.
  auto status = [&] {
    std::lock_guard lock(state.hold_status.mutex);
    return state.hold_status.status;
  }();
  auto written = hold_status_json(status);
  // When the hold record cannot be written the route still answers, with a fixed disabled/failed
  // object in place of the record.
  const std::string viewer_hold =
      written ? platform::json_text(*written) : R"({"enabled":false,"phase":"failed"})";
  // Written directly, keys in ascending order: this is the route load balancers poll.
  return fmt::format(
      R"({{"public_ingest_host":{},"public_ingest_host_configured":{},"rtmp_ingest_port":{},)"
      R"("service":"velmora-relay","srt_ingest_port":{},"srtla_ingest_port":{},"status":"ok","viewer_hold":{}}})",
      nlohmann::json(host).dump(), configured, rtmp_ingest_port(), srt_ingest_port(), srtla_ingest_port(),
      viewer_hold);
}

boost::asio::awaitable<http::Response> get_health(std::shared_ptr<AppState> state,
                                                  http::RequestContext& context) {
  // The status is always 200; hold-record problems show only inside the body.
  co_return http::make_response(http::Status::ok, health_body(*state, context.request), "application/json");
}

boost::asio::awaitable<http::Response> get_stats(std::shared_ptr<AppState> state, http::RequestContext&) {
  nlohmann::json body;
  // Refresh inputs are read before the lock is taken, keeping that work out of the critical
  // section.
  const auto sources = read_refresh_sources();
  {
    std::lock_guard lock(state->sessions.mutex);
    // The clock is read under the lock so the refresh, snapshot_at and uptime all use one instant.
    const auto now = platform::utc_now();
    // Refreshing first makes the totals reflect this request, and the snapshot sees the table
    // exactly as the refresh left it.
    refresh_sessions(state->sessions.map, now, sources);
    body = stats_snapshot_json(stats_snapshot(state->sessions.map, now, state->start_time));
  }
  co_return http::json_response(http::Status::ok, body);
}

boost::asio::awaitable<http::Response> get_analytics(std::shared_ptr<AppState> state,
                                                     http::RequestContext& context) {
  // A query that cannot be parsed gets 400 with plain text before the session lock is taken.
  auto query = parse_analytics_query(context.query);
  if (!query) {
    co_return http::make_response(http::Status::bad_request,
                                  "Failed to deserialize query string: " + query.error(),
                                  "text/plain; charset=utf-8");
  }
  const auto range = parse_analytics_range(query->range);
  std::string body;
  {
    std::lock_guard lock(state->sessions.mutex);
    // Unlike "/stats", this route reads the table without refreshing it; the text is produced
    // inside the lock because the session list points into the map.
    body = platform::json_text(analytics_json(range, state->sessions.map, platform::utc_now()));
  }
  co_return http::make_response(http::Status::ok, std::move(body), "application/json");
}

}  // namespace velmora::relay
