/*
 * Brings the session table up to date from outside data and sends the periodic stats.
 * read_refresh_sources collects the HLS byte count, a snapshot of the SRTLA receiver and the SRT
 * port, without any lock. refresh_sessions runs under the caller's table lock. It updates the live
 * time and byte counters of each Active session, then fills the bonding fields of sessions on the
 * SRT port. Those fields come from a matching group, or from the receiver totals, or the session
 * is marked ambiguous. run_health_monitor repeats this every second and sends one stats event per
 * Active session after the lock is released.
 */
#include "relay/api/session_refresh.hpp"

#include <boost/asio.hpp>

#include <algorithm>
#include <chrono>

#include "platform/interval.hpp"
#include "relay/core/media_paths.hpp"
#include "relay/core/settings.hpp"

namespace velmora::relay {

namespace {

constexpr std::string_view kAmbiguousMode = "srtla_v2_receiver_ambiguous";

// A session is matched by group id first, then by its source address against each group's target
// address. The returned pointer points into the snapshot and is valid only while that snapshot
// lives.
const srtla::SrtlaGroupStatus* find_group(const RelaySession& session, const srtla::SrtlaStatus& snapshot) {
  const auto& groups = snapshot.groups;
  if (session.srtla_group_id) {
    auto it = std::ranges::find(groups, *session.srtla_group_id, &srtla::SrtlaGroupStatus::group_id);
    if (it != groups.end()) return &*it;
  }
  if (session.source_addr) {
    auto it = std::ranges::find_if(groups, [&](const srtla::SrtlaGroupStatus& group) {
      return srtla::same_socket_address(group.target_addr, *session.source_addr);
    });
    if (it != groups.end()) return &*it;
  }
  return nullptr;
}

// The checks run in a fixed order. No healthy links wins first, then a primary link with health
// above zero. After that, any active link means failover. For example, 2 healthy links, an
// unhealthy primary and 1 active link give failover_active.
std::string receiver_failover_state(const srtla::SrtlaStatus& snapshot) {
  if (snapshot.healthy_links == 0) return "no_healthy_links";
  if (snapshot.primary_link_id) {
    const bool primary_healthy = std::ranges::any_of(snapshot.links, [&](const LinkHealth& link) {
      return link.id == *snapshot.primary_link_id && link.health > 0.0f;
    });
    if (primary_healthy) return "primary_healthy";
  }
  if (snapshot.active_links != 0) return "failover_active";
  return "standby_ready";
}

// The only bonding session, without a group of its own, is shown with the receiver's totals.
void take_receiver_totals(RelaySession& session, const srtla::SrtlaStatus& snapshot) {
  session.active_links = snapshot.active_links;
  session.healthy_links = snapshot.healthy_links;
  session.primary_link_id = snapshot.primary_link_id;
  session.bonding_mode = snapshot.name;
  session.links = snapshot.links;
  session.failover_state = receiver_failover_state(snapshot);
}

// With several bonding sessions and no group match, the receiver's totals belong to none of them.
void mark_ambiguous(RelaySession& session) {
  session.active_links = 0;
  session.healthy_links = 0;
  session.primary_link_id.reset();
  session.bonding_mode = kAmbiguousMode;
  session.failover_state = "ambiguous";
  session.links.clear();
}

}  // namespace

// All three conditions are needed, so a plain SRT session on the same port without an srtla mode
// or group id is not counted.
bool is_srtla_session(const RelaySession& session, std::uint16_t srt_port) {
  return session.state == SessionState::Active && session.ingest_port == srt_port &&
         (session.bonding_mode.starts_with("srtla") || session.srtla_group_id.has_value());
}

void refresh_sessions(SessionMap& sessions, UtcTime now, const RefreshSources& sources) {
  const auto hls_bytes = sources.hls_bytes;
  const auto& snapshot = sources.snapshot;
  const auto srt_port = sources.srt_port;
  // Counted before this call changes anything.
  const auto srtla_sessions = std::ranges::count_if(
      sessions, [&](const auto& entry) { return is_srtla_session(entry.second, srt_port); });
  // srtla_sessions was counted before this loop, so changes made during the loop do not alter it.
  for (auto& [id, session] : sessions) {
    if (session.state != SessionState::Active) continue;
    // The live time is recomputed from created_at on every refresh, not added up over time.
    session.live_seconds = whole_seconds_between(session.created_at, now);
    // Every Active session gets the same total, because the byte count covers the single
    // stream.m3u8 output.
    session.bytes_received = hls_bytes;
    session.bytes_forwarded = hls_bytes;
    // Sessions not on the SRT port stop after the counters, and their bonding fields are left
    // unchanged.
    if (session.ingest_port != srt_port) continue;
    // A group match applies even to a session not yet classed as SRTLA, for example one found only
    // by its source address.
    if (const auto* group = find_group(session, snapshot)) {
      attach_srtla_group(session, *group, snapshot.name);
      continue;
    }
    // Without a group, only SRTLA sessions get receiver data. If there is exactly one such
    // session, it takes the receiver totals. If there are two or more, each one is marked
    // ambiguous.
    if (!is_srtla_session(session, srt_port)) continue;
    if (srtla_sessions == 1)
      take_receiver_totals(session, snapshot);
    else
      mark_ambiguous(session);
  }
}

RefreshSources read_refresh_sources() {
  // Braced initializers are evaluated left to right, so the byte walk runs before the status
  // snapshot is taken.
  return {hls_output_bytes("stream.m3u8"), srtla::srtla_status_snapshot(), srt_ingest_port()};
}

std::vector<SessionStats> active_session_stats(const SessionMap& sessions) {
  std::vector<SessionStats> stats;
  for (const auto& [id, session] : sessions) {
    if (session.state == SessionState::Active) stats.push_back(session_stats_event(session));
  }
  return stats;
}

boost::asio::awaitable<void> run_health_monitor(std::shared_ptr<AppState> state) {
  platform::Interval interval(co_await boost::asio::this_coro::executor, std::chrono::seconds(1));
  for (;;) {
    co_await interval.tick();
    const auto now = platform::utc_now();
    const auto sources = read_refresh_sources();
    std::vector<SessionStats> stats;
    {
      std::lock_guard lock(state->sessions.mutex);
      refresh_sessions(state->sessions.map, now, sources);
      // The stats are copied out, so the events can be serialized and sent without holding the
      // table lock.
      stats = active_session_stats(state->sessions.map);
    }
    // Written and sent after the table lock is released.
    for (const auto& event : stats) send_event(*state, relay_event_json(event));
  }
}

}  // namespace velmora::relay
