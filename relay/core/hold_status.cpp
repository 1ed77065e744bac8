/*
 * Names the hold phases, writes the hold record as JSON and applies the state changes reported by
 * start-up, the RTMP bridge and the transport sender. The flag writers move the phase to Live or
 * Holding only while publisher_running is set; otherwise they update the flags and leave the phase
 * alone. Start-up sets the record first: acceptance resets it to Starting, rejection marks it
 * Failed.
 */
#include "relay/core/hold_status.hpp"

#include "platform/env.hpp"

namespace velmora::relay {

std::string_view hold_phase_name(DestinationHoldPhase phase) {
  switch (phase) {
    case DestinationHoldPhase::Disabled:
      return "disabled";
    case DestinationHoldPhase::Starting:
      return "starting";
    case DestinationHoldPhase::Live:
      return "live";
    case DestinationHoldPhase::Holding:
      return "holding";
    case DestinationHoldPhase::Reconnecting:
      return "reconnecting";
    case DestinationHoldPhase::Failed:
      return "failed";
  }
  return "disabled";
}

DestinationHoldPhase source_phase(const DestinationHoldStatus& status) {
  return status.forwarding_live ? DestinationHoldPhase::Live : DestinationHoldPhase::Holding;
}

std::expected<nlohmann::json, std::string> hold_status_json(const DestinationHoldStatus& status) {
  auto optional_text =
      [](const std::optional<std::string>& text) -> std::expected<nlohmann::json, std::string> {
    // An absent text becomes JSON null; present text must be valid UTF-8 because nlohmann's
    // serialiser rejects invalid sequences.
    if (!text) return nlohmann::json(nullptr);
    if (!platform::is_valid_utf8(*text)) return std::unexpected("hold status text is not valid UTF-8");
    return nlohmann::json(*text);
  };
  auto protocol = optional_text(status.target_protocol);
  if (!protocol) return std::unexpected(protocol.error());
  auto error = optional_text(status.last_error);
  if (!error) return std::unexpected(error.error());
  return nlohmann::json{{"enabled", status.enabled},
                        {"phase", hold_phase_name(status.phase)},
                        {"ingest_live", status.ingest_live},
                        {"forwarding_live", status.forwarding_live},
                        {"publisher_running", status.publisher_running},
                        {"restart_count", status.restart_count},
                        {"target_protocol", *protocol},
                        {"last_error", *error}};
}

void mark_ingest_live(DestinationHoldStatus& status) {
  status.ingest_live = true;
  // With no publisher running the phase stays as it was, for example Starting after acceptance.
  if (status.publisher_running) status.phase = source_phase(status);
}

void mark_ingest_ended(DestinationHoldStatus& status) {
  status.ingest_live = false;
  // Forwarding is cleared together with ingest, and a running publisher moves to Holding.
  status.forwarding_live = false;
  if (status.publisher_running) status.phase = DestinationHoldPhase::Holding;
}

void record_hold_rejected(DestinationHoldStatus& status, std::string message) {
  // Rejection still reports enabled, with phase Failed; restart_count, target_protocol and the
  // live flags keep their values.
  status.enabled = true;
  status.phase = DestinationHoldPhase::Failed;
  status.last_error = std::move(message);
}

void record_hold_accepted(DestinationHoldStatus& status, std::string target_protocol) {
  // Acceptance clears what an earlier run left behind, including last_error and restart_count.
  status.target_protocol = std::move(target_protocol);
  status.last_error.reset();
  status.restart_count = 0;
  status.enabled = true;
  status.ingest_live = false;
  status.forwarding_live = false;
  status.publisher_running = false;
  status.phase = DestinationHoldPhase::Starting;
}

void record_forwarding_source(DestinationHoldStatus& status, bool live) {
  // Ingest may have stopped since the sender's last tick: the record never claims live forwarding then.
  status.forwarding_live = status.ingest_live && live;
  // With ingest live, live=true gives forwarding_live and, if a publisher runs, phase Live; the
  // same call after ingest ended gives Holding.
  if (status.publisher_running) status.phase = source_phase(status);
}

}  // namespace velmora::relay
