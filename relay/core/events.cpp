/*
 * Turns each relay event into one compact JSON text and hands it to the state's event channel.
 * Each event type has its own tag and field writer, both chosen by overload resolution inside
 * std::visit, so a type added to RelayEvent needs both overloads to compile. Fields go out through
 * JsonWriter in a fixed order, and any exception while writing yields "{}" instead of a partial
 * object.
 */
#include "relay/core/events.hpp"

#include "platform/json.hpp"

namespace velmora::relay {

namespace {

using platform::JsonWriter;

void write_fields(JsonWriter& w, const SessionCreated& e) {
  w.key("session_id").string(platform::uuid_text(e.session_id));
  w.key("target_url").string(e.target_url);
  w.key("ingest_port").unsigned_number(e.ingest_port);
  w.key("created_at").string(platform::rfc3339(e.created_at));
}

void write_fields(JsonWriter& w, const SessionStarted& e) {
  w.key("session_id").string(platform::uuid_text(e.session_id));
  w.key("started_at").string(platform::rfc3339(e.started_at));
}

void write_fields(JsonWriter& w, const SessionStats& e) {
  w.key("session_id").string(platform::uuid_text(e.session_id));
  w.key("live_seconds").unsigned_number(e.live_seconds);
  w.key("bytes_forwarded").unsigned_number(e.bytes_forwarded);
  w.key("active_links").unsigned_number(e.active_links);
  w.key("healthy_links").unsigned_number(e.healthy_links);
  w.key("primary_link_id").optional_string(e.primary_link_id);
  w.key("bonding_mode").string(e.bonding_mode);
  w.key("failover_state").string(e.failover_state);
  // Links become an array of objects holding id, health and is_active, in the session's link
  // order.
  w.key("links").begin_array();
  for (const auto& link : e.links) {
    w.begin_object();
    w.key("id").string(link.id);
    w.key("health").float32(link.health);
    w.key("is_active").boolean(link.is_active);
    w.end_object();
  }
  w.end_array();
  w.key("packet_loss_percent").float32(e.packet_loss_percent);
}

void write_fields(JsonWriter& w, const SessionStopped& e) {
  w.key("session_id").string(platform::uuid_text(e.session_id));
  w.key("stopped_at").string(platform::rfc3339(e.stopped_at));
  w.key("total_bytes").unsigned_number(e.total_bytes);
}

void write_fields(JsonWriter& w, const SessionFailed& e) {
  w.key("session_id").string(platform::uuid_text(e.session_id));
  w.key("reason").string(e.reason);
  w.key("failed_at").string(platform::rfc3339(e.failed_at));
}

const char* tag(const SessionCreated&) { return "session.created"; }
const char* tag(const SessionStarted&) { return "session.started"; }
const char* tag(const SessionStats&) { return "session.stats"; }
const char* tag(const SessionStopped&) { return "session.stopped"; }
const char* tag(const SessionFailed&) { return "session.failed"; }

}  // namespace

std::string relay_event_json(const RelayEvent& event) {
  try {
    JsonWriter w;
    w.begin_object();
    std::visit(
        [&](const auto& e) {
          // The tag is written before "data", so "event" is always the first key.
          w.key("event").string(tag(e));
          w.key("data").begin_object();
          write_fields(w, e);
          w.end_object();
        },
        event);
    w.end_object();
    return w.take();
  } catch (...) {
    return "{}";
  }
}

SessionStats session_stats_event(const RelaySession& s) {
  // Positional aggregate initialisation: the arguments must stay in SessionStats member order, and
  // the link list and strings are copied out of the session.
  return SessionStats{s.session_id,      s.live_seconds,  s.bytes_forwarded, s.active_links,
                      s.healthy_links,   s.primary_link_id, s.bonding_mode,   s.failover_state,
                      s.links,           s.packet_loss_percent};
}

// The text is built before sending, so a write failure sends "{}" on the channel rather than
// nothing.
void publish_event(AppState& state, const RelayEvent& event) { send_event(state, relay_event_json(event)); }

}  // namespace velmora::relay
