/*
 * Serves GET /metrics as Prometheus text. get_metrics reads the refresh sources before taking any
 * lock. Under the session table lock it refreshes the table and folds it into a SessionMetrics,
 * and it renders the text only after the lock is released. session_metrics sums bytes and drops
 * over every session, whatever its state. It counts SRTLA figures only for sessions that
 * is_srtla_session accepts, and that check needs the Active state. metrics_text puts the ingest
 * block first and the session gauges after it.
 */
#include "relay/api/metrics_route.hpp"

#include <fmt/format.h>

#include <iterator>
#include <mutex>

#include "platform/time.hpp"
#include "relay/api/session_refresh.hpp"
#include "relay/api/status_routes.hpp"
#include "relay/core/settings.hpp"
#include "relay/observability/metrics.hpp"

namespace velmora::relay {

namespace http = platform::http;

SessionMetrics session_metrics(const SessionMap& sessions) {
  SessionMetrics m;
  for (const auto& [id, session] : sessions) {
    if (session.state == SessionState::Active) ++m.active;
    // The sums use saturating_add, so a very large total stops at the maximum and does not wrap to
    // a small number.
    m.bytes = saturating_add(m.bytes, session.bytes_forwarded);
    m.drops = saturating_add(m.drops, session.packets_dropped);
  }
  // The port is read once per pass. A session counts toward SRTLA only if it is Active, is on this
  // port, and has an srtla bonding mode or a group id.
  const auto srt_port = srt_ingest_port();
  for (const auto& [id, session] : sessions) {
    if (!is_srtla_session(session, srt_port)) continue;
    m.srtla_active += session.active_links;
    m.srtla_healthy += session.healthy_links;
    // A session is bonded only with at least two healthy links. One with a single healthy link
    // adds to srtla_healthy but not to this count.
    if (session.healthy_links >= 2) ++m.srtla_bonded;
    // Only these two states count. States such as primary_healthy, no_healthy_links or ambiguous
    // do not.
    if (session.failover_state == "failover_active" || session.failover_state == "standby_active")
      ++m.srtla_failover;
  }
  return m;
}

std::string metrics_text(const SessionMetrics& m) {
  IngestMetrics ingest;
  ingest.kernel_drops = m.drops;
  // The other ingest fields keep their defaults, so only the drop total comes from the sessions.
  auto text = render_ingest_metrics(ingest);
  // The placeholders are filled in order: active, bytes, SRTLA active, healthy, bonded, failover.
  fmt::format_to(
      std::back_inserter(text),
      "# HELP velmora_active_sessions Current number of active relay sessions\n"
      "# TYPE velmora_active_sessions gauge\n"
      "velmora_active_sessions {}\n"
      "# HELP velmora_bytes_forwarded_total Total bytes forwarded by the relay\n"
      "# TYPE velmora_bytes_forwarded_total counter\n"
      "velmora_bytes_forwarded_total {}\n"
      "# HELP velmora_srtla_active_links Active SRTLA bonded links across active sessions\n"
      "# TYPE velmora_srtla_active_links gauge\n"
      "velmora_srtla_active_links {}\n"
      "# HELP velmora_srtla_healthy_links Healthy SRTLA bonded links across active sessions\n"
      "# TYPE velmora_srtla_healthy_links gauge\n"
      "velmora_srtla_healthy_links {}\n"
      "# HELP velmora_srtla_bonded_sessions Active sessions with at least two healthy SRTLA links\n"
      "# TYPE velmora_srtla_bonded_sessions gauge\n"
      "velmora_srtla_bonded_sessions {}\n"
      "# HELP velmora_srtla_failover_active_sessions Active SRTLA sessions reporting failover-active "
      "state\n"
      "# TYPE velmora_srtla_failover_active_sessions gauge\n"
      "velmora_srtla_failover_active_sessions {}\n",
      m.active, m.bytes, m.srtla_active, m.srtla_healthy, m.srtla_bonded, m.srtla_failover);
  return text;
}

boost::asio::awaitable<http::Response> get_metrics(std::shared_ptr<AppState> state, http::RequestContext&) {
  SessionMetrics metrics;
  const auto sources = read_refresh_sources();
  {
    std::lock_guard lock(state->sessions.mutex);
    refresh_sessions(state->sessions.map, platform::utc_now(), sources);
    // This is computed inside the same lock as the refresh, so the figures match the values just
    // written.
    metrics = session_metrics(state->sessions.map);
  }
  co_return http::make_response(http::Status::ok, metrics_text(metrics), "text/plain; charset=utf-8");
}

}  // namespace velmora::relay
