// The viewer hold's reported state, kept in the shared relay state.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::relay {

enum class DestinationHoldPhase : std::uint8_t { Disabled, Starting, Live, Holding, Reconnecting, Failed };

std::string_view hold_phase_name(DestinationHoldPhase phase);

struct DestinationHoldStatus {
  bool enabled = false;
  DestinationHoldPhase phase = DestinationHoldPhase::Disabled;
  bool ingest_live = false;
  bool forwarding_live = false;
  bool publisher_running = false;
  std::uint64_t restart_count = 0;
  std::optional<std::string> target_protocol;
  std::optional<std::string> last_error;
};

// `live` when forwarding_live, otherwise `holding`.
DestinationHoldPhase source_phase(const DestinationHoldStatus& status);

// The eight members of the record; an error text when a member cannot be written.
std::expected<nlohmann::json, std::string> hold_status_json(const DestinationHoldStatus& status);

// RTMP bridge writers: its ffmpeg reported its input / exited.
void mark_ingest_live(DestinationHoldStatus& status);
void mark_ingest_ended(DestinationHoldStatus& status);

// Start-up writers: the settings were rejected with `message` (kept as it is, unredacted) / accepted.
void record_hold_rejected(DestinationHoldStatus& status, std::string message);
void record_hold_accepted(DestinationHoldStatus& status, std::string target_protocol);

// Transport sender writer: its source became live (true) or fallback (false).
void record_forwarding_source(DestinationHoldStatus& status, bool live);

}  // namespace velmora::relay
