/*
 * Creates relay session records, keeps the session table within its record bound and builds the
 * shared application state. Each new session gets a fresh random id and the current time.
 * insert_session enforces the bound read from VELMORA_MAX_SESSION_RECORDS by evicting ended
 * records, and new_app_state sets the start time, event channel and table bound together.
 */
#include "relay/core/state.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/env.hpp"

namespace velmora::relay {

std::string_view session_state_name(SessionState state) {
  switch (state) {
    case SessionState::Pending:
      return "Pending";
    case SessionState::Active:
      return "Active";
    case SessionState::Stopped:
      return "Stopped";
    case SessionState::Failed:
      return "Failed";
  }
  return "Pending";
}

RelaySession new_relay_session(std::string target_url, std::uint16_t ingest_port) {
  RelaySession session;
  session.session_id = platform::new_uuid_v4();
  session.target_url = std::move(target_url);
  session.ingest_port = ingest_port;
  session.created_at = platform::utc_now();
  return session;
}

void attach_srtla_group(RelaySession& session, srtla::SrtlaGroupStatus group, std::string bonding_mode) {
  // The group is taken by value, and its strings and links are moved into the session.
  session.srtla_group_id = std::move(group.group_id);
  session.source_addr = group.target_addr;
  session.active_links = group.active_links;
  session.healthy_links = group.healthy_links;
  session.primary_link_id = std::move(group.primary_link_id);
  session.bonding_mode = std::move(bonding_mode);
  session.failover_state = std::move(group.state);
  session.links = std::move(group.links);
}

std::uint64_t whole_seconds_between(UtcTime from, UtcTime to) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
  // Truncates toward zero and never goes negative: 1.9 s gives 1, and a `to` earlier than `from`
  // gives 0.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

void insert_session(SessionTable& table, RelaySession session) {
  auto id = session.session_id;
  // An existing id is replaced, not duplicated, so re-inserting a session does not grow the table.
  table.map.insert_or_assign(id, std::move(session));
  if (table.map.size() <= table.max_records) return;
  // Drop the oldest ended records, as many as the table is over its bound.
  std::vector<SessionMap::iterator> ended;
  for (auto it = table.map.begin(); it != table.map.end(); ++it) {
    if (it->second.state == SessionState::Stopped || it->second.state == SessionState::Failed)
      ended.push_back(it);
  }
  // Only Stopped or Failed records are evicted, so the table can stay over its bound: bound 3,
  // five records and one ended give excess min(2, 1) = 1.
  std::size_t excess = std::min(table.map.size() - table.max_records, ended.size());
  // Only the `excess` oldest records by created_at need ordering, so a partial sort suffices.
  std::partial_sort(ended.begin(), ended.begin() + static_cast<std::ptrdiff_t>(excess), ended.end(),
                    [](auto a, auto b) { return a->second.created_at < b->second.created_at; });
  for (std::size_t i = 0; i < excess; ++i) table.map.erase(ended[i]);
}

std::size_t load_max_session_records() {
  return platform::env_count("VELMORA_MAX_SESSION_RECORDS", 10000);
}

std::shared_ptr<AppState> new_app_state(AuthSettings auth) {
  auto state = std::make_shared<AppState>();
  state->auth = std::move(auth);
  state->events = std::make_shared<EventChannel>(kEventChannelCapacity);
  state->start_time = platform::unix_seconds(platform::utc_now());
  state->sessions.max_records = load_max_session_records();
  return state;
}

void send_event(AppState& state, std::string text) {
  state.events->send(std::move(text));
}

}  // namespace velmora::relay
