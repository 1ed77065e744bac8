// Relay events and their JSON text.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "relay/core/state.hpp"

namespace velmora::relay {

struct SessionCreated {
  Uuid session_id;
  std::string target_url;
  std::uint16_t ingest_port;
  UtcTime created_at;
};

struct SessionStarted {
  Uuid session_id;
  UtcTime started_at;
};

struct SessionStats {
  Uuid session_id;
  std::uint64_t live_seconds;
  std::uint64_t bytes_forwarded;
  std::uint8_t active_links;
  std::uint8_t healthy_links;
  std::optional<std::string> primary_link_id;
  std::string bonding_mode;
  std::string failover_state;
  std::vector<LinkHealth> links;
  float packet_loss_percent;
};

struct SessionStopped {
  Uuid session_id;
  UtcTime stopped_at;
  std::uint64_t total_bytes;
};

struct SessionFailed {
  Uuid session_id;
  std::string reason;
  UtcTime failed_at;
};

using RelayEvent = std::variant<SessionCreated, SessionStarted, SessionStats, SessionStopped, SessionFailed>;

// One compact JSON object {"event": tag, "data": {fields in order}}; "{}" when it cannot be written.
std::string relay_event_json(const RelayEvent& event);

// Builds the stats event from a session record.
SessionStats session_stats_event(const RelaySession& session);

// Writes the event and sends it on the state's channel.
void publish_event(AppState& state, const RelayEvent& event);

}  // namespace velmora::relay
