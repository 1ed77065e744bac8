/*
 * Implements the session HTTP API over the shared session table. Handlers that change a session
 * call authorize_mutation first and hold the table mutex only around map access. Handlers that
 * read refresh the table from read_refresh_sources before they answer. Before the bitrate handler
 * runs, the request's content type is checked and its body is parsed by BitrateReader. This SAX
 * handler accepts an object with a bitrate_kbps field or a one-element array, and turns every
 * other shape into a refusal message. Syntax faults become 400 answers and shape faults become
 * 422. Accepted values are clamped to 250–50000 kbps before they are stored.
 */
#include "relay/api/session_routes.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <mutex>

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "relay/api/guard.hpp"
#include "relay/api/ingest_host.hpp"
#include "relay/api/session_refresh.hpp"
#include "relay/core/events.hpp"
#include "relay/core/media_paths.hpp"
#include "relay/core/settings.hpp"

namespace velmora::relay {

namespace http = platform::http;
namespace vlog = platform::log;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "velmora_relay::api";
// These are the names used in refusal messages; kStructOne is the text for the array form.
constexpr std::string_view kStruct = "struct BitrateRequest";
constexpr std::string_view kStructOne = "struct BitrateRequest with 1 element";

// ---- BitrateRequest reader ----

// SAX handler: reads the first JSON value as a BitrateRequest and stops at the first refusal.
class BitrateReader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return scalar("null"); }
  bool boolean(bool value) { return scalar(fmt::format("boolean `{}`", value)); }
  bool number_integer(number_integer_t value) {
    // Only literals with a minus sign arrive here, "-0" included.
    return scalar(value == 0 ? std::string("integer `-0`") : fmt::format("integer `{}`", value));
  }
  // A u32 is taken only where the bitrate belongs: right after the bitrate_kbps key in the outer
  // object, or as the first element of the outer array. A second array element goes to scalar,
  // which reports a trailing element. A value such as 5000000000 is refused as out of range.
  bool number_unsigned(number_unsigned_t value) {
    if (!reading_bitrate() || (outer_ == Container::Array && result_))
      return scalar(fmt::format("integer `{}`", value));
    if (value > std::numeric_limits<std::uint32_t>::max()) return out_of_range(std::to_string(value));
    result_ = static_cast<std::uint32_t>(value);
    return true;
  }
  bool number_float(number_float_t, const string_t& text) {
    // Digits beyond the 64-bit range arrive as a float; they are still an integer literal.
    if (reading_bitrate() && !result_ &&
        std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
      return out_of_range(text);
    // Any fractional or exponent literal, for example 1.5, is refused as an invalid type in the
    // bitrate slot. Elsewhere it is checked like other scalars.
    return scalar(fmt::format("floating point `{}`", text));
  }
  // The string is quoted as JSON inside the message, so control characters and quotes stay
  // readable.
  bool string(string_t& value) { return scalar(fmt::format("string {}", platform::json_text(json(value)))); }
  bool binary(binary_t&) { return scalar("binary data"); }

  bool start_object(std::size_t) { return open(Container::Object, "map"); }
  bool start_array(std::size_t) { return open(Container::Array, "sequence"); }
  // Keys inside nested objects are ignored. At the top level, field_next_ records whether the next
  // value is the bitrate. Unknown keys are accepted and their values skipped. A second
  // bitrate_kbps key after one was read is refused.
  bool key(string_t& name) {
    if (depth_ != 1) return true;
    field_next_ = name == "bitrate_kbps";
    if (field_next_ && result_) return refuse("duplicate field `bitrate_kbps`");
    return true;
  }
  // Closing the outer object without a bitrate is refused, so {} gives "missing field". Nested
  // closes pass because depth stays above zero.
  bool end_object() { return close("missing field `bitrate_kbps`"); }
  // Only an empty outer array reaches depth 0 here without a result. An array whose first element
  // is not an integer has already been refused, so the length-0 message always fits.
  bool end_array() { return close(fmt::format("invalid length 0, expected {}", kStructOne)); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    // Without the library's "[json.exception...] " prefix.
    std::string_view text = error.what();
    if (text.starts_with('[')) text.remove_prefix(std::min(text.size(), text.find("] ") + 2));
    syntax_error_ = std::string(text);
    // Returning false ends the SAX parse, so at most one fault is recorded.
    return false;
  }

  // A refusal is checked before a syntax error, and "no JSON value" is reported only when neither
  // was recorded and nothing was read.
  std::expected<BitrateRequest, BodyRefusal> outcome() const {
    if (refusal_) return std::unexpected(BodyRefusal{BodyRefusal::Kind::Data, *refusal_});
    if (syntax_error_) return std::unexpected(BodyRefusal{BodyRefusal::Kind::Syntax, *syntax_error_});
    if (!result_) return std::unexpected(BodyRefusal{BodyRefusal::Kind::Syntax, "no JSON value"});
    return BitrateRequest{*result_};
  }

 private:
  enum class Container { None, Object, Array };

  // A value that is about to be read directly inside the outer object or array.
  bool at_top_member() const { return depth_ == 1; }
  // True when the coming value fills the bitrate: right after bitrate_kbps at the object's top
  // level, or anywhere at the array's top level. A trailing array element is caught separately.
  bool reading_bitrate() const {
    return at_top_member() && ((outer_ == Container::Object && field_next_) || outer_ == Container::Array);
  }

  bool refuse(std::string message) {
    refusal_ = std::move(message);
    return false;
  }

  // The place a value lands decides what it must be.
  std::optional<std::string> misplaced(std::string_view what) {
    // At depth 0 the whole body is one scalar. For example, the body 42 gives "invalid type:
    // integer `42`, expected struct BitrateRequest".
    if (depth_ == 0) return fmt::format("invalid type: {}, expected {}", what, kStruct);
    // Values deeper than a top-level member belong to skipped fields and are allowed.
    if (!at_top_member()) return std::nullopt;
    // This is checked before reading_bitrate, so [500, 1] reports a trailing element rather than a
    // type fault.
    if (outer_ == Container::Array && result_)
      return fmt::format("trailing element in array, expected {}", kStructOne);
    if (reading_bitrate()) return fmt::format("invalid type: {}, expected u32 in `bitrate_kbps`", what);
    return std::nullopt;
  }

  bool scalar(std::string what) {
    if (auto message = misplaced(what)) return refuse(std::move(*message));
    return true;
  }

  bool out_of_range(std::string_view digits) {
    return refuse(fmt::format("invalid value: integer `{}`, expected u32", digits));
  }

  // Only the first container sets outer_. A nested container goes through misplaced, which refuses
  // one in the bitrate slot, for example {"bitrate_kbps": {}}.
  bool open(Container kind, std::string_view what) {
    if (depth_ == 0) {
      outer_ = kind;
    } else if (auto message = misplaced(what)) {
      return refuse(std::move(*message));
    }
    ++depth_;
    return true;
  }

  // Depth is reduced before the check, so only the close of the outer container can refuse.
  bool close(std::string missing) {
    --depth_;
    if (depth_ == 0 && !result_) return refuse(std::move(missing));
    return true;
  }

  Container outer_ = Container::None;
  // 0 before the outer container opens, 1 while its members are read, and higher inside nested
  // containers.
  int depth_ = 0;
  bool field_next_ = false;
  // Set at most once, because a second bitrate value is refused by key or misplaced before it can
  // overwrite this one.
  std::optional<std::uint32_t> result_;
  std::optional<std::string> refusal_;
  std::optional<std::string> syntax_error_;
};

// ---- answers ----

std::string id_text(const Uuid& id) {
  return platform::uuid_text(id);
}

// Always a local address; only the port comes from settings.
std::string obs_media_url() {
  return fmt::format("udp://@127.0.0.1:{}", obs_media_port());
}

void write_links(platform::JsonWriter& out, const std::vector<LinkHealth>& links) {
  out.begin_array();
  for (const auto& link : links) link_health_json(out, link);
  out.end_array();
}

}  // namespace

std::expected<BitrateRequest, BodyRefusal> read_bitrate_request(std::string_view body) {
  // A byte-order mark is not JSON white space (the JSON library would skip it).
  if (body.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(BodyRefusal{BodyRefusal::Kind::Syntax, "a byte-order mark is not JSON"});
  BitrateReader reader;
  // Strict: anything but white space after the value is malformed JSON, as any other syntax fault.
  json::sax_parse(body.begin(), body.end(), &reader, json::input_format_t::json, /*strict=*/true);
  return reader.outcome();
}

// Takes the media type before any ';', lowercases it and trims spaces and tabs, so
// "Application/JSON ; charset=utf-8" matches. A type that is all blank is refused before the
// substring is formed.
bool has_json_content_type(const http::Request& request) {
  auto it = request.find(boost::beast::http::field::content_type);
  if (it == request.end()) return false;
  std::string mime(it->value().substr(0, it->value().find(';')));
  std::ranges::transform(mime, mime.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto first = mime.find_first_not_of(" \t");
  const auto last = mime.find_last_not_of(" \t");
  if (first == std::string::npos) return false;
  const std::string_view type = std::string_view(mime).substr(first, last - first + 1);
  // For example, application/problem+json passes, but text/json does not.
  return type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"));
}

std::uint32_t clamp_bitrate(std::uint32_t kbps) {
  // For example, 100 becomes 250 and 80000 becomes 50000.
  return std::clamp(kbps, kMinBitrateKbps, kMaxBitrateKbps);
}

void link_health_json(platform::JsonWriter& out, const LinkHealth& link) {
  out.begin_object();
  out.key("health").widened_float(link.health);
  out.key("id").string(link.id);
  out.key("is_active").boolean(link.is_active);
  out.end_object();
}

// A list entry has fewer fields than the stats object: no bytes_received, bitrates or
// packets_dropped. It also names the state under "state".
void session_list_entry(platform::JsonWriter& out, const RelaySession& s) {
  out.begin_object();
  out.key("active_links").unsigned_number(s.active_links);
  out.key("bonding_mode").string(s.bonding_mode);
  out.key("bytes_forwarded").unsigned_number(s.bytes_forwarded);
  out.key("failover_state").string(s.failover_state);
  out.key("healthy_links").unsigned_number(s.healthy_links);
  write_links(out.key("links"), s.links);
  out.key("live_seconds").unsigned_number(s.live_seconds);
  out.key("packet_loss_percent").widened_float(s.packet_loss_percent);
  out.key("primary_link_id").optional_string(s.primary_link_id);
  out.key("session_id").string(id_text(s.session_id));
  out.key("state").string(session_state_name(s.state));
  out.end_object();
}

void session_stats_json(platform::JsonWriter& out, const RelaySession& s) {
  out.begin_object();
  out.key("active_links").unsigned_number(s.active_links);
  out.key("bonding_mode").string(s.bonding_mode);
  out.key("bytes_forwarded").unsigned_number(s.bytes_forwarded);
  out.key("bytes_received").unsigned_number(s.bytes_received);
  // Both bitrate keys are written from target_bitrate_kbps.
  out.key("current_bitrate_kbps").unsigned_number(s.target_bitrate_kbps);
  out.key("failover_state").string(s.failover_state);
  out.key("healthy_links").unsigned_number(s.healthy_links);
  write_links(out.key("links"), s.links);
  out.key("live_seconds").unsigned_number(s.live_seconds);
  out.key("packet_loss_percent").widened_float(s.packet_loss_percent);
  out.key("packets_dropped").unsigned_number(s.packets_dropped);
  out.key("primary_link_id").optional_string(s.primary_link_id);
  out.key("session_id").string(id_text(s.session_id));
  // The stats object names the state "status", unlike the list entry.
  out.key("status").string(session_state_name(s.state));
  out.key("target_bitrate_kbps").unsigned_number(s.target_bitrate_kbps);
  out.end_object();
}

// The settings are read and the session is built before the lock, which covers only the insert.
// The created event and the log line follow after the lock is released.
http::Response create_session(const http::Request& request, AppState& state) {
  if (auto refusal = authorize_mutation(request, state)) return auth_error_response(*refusal);
  const auto obs_url = obs_media_url();
  const auto rtmp_port = rtmp_ingest_port();
  const auto srt_port = srt_ingest_port();
  const auto srtla_port = srtla_ingest_port();
  const auto fallback_hls_url = public_live_url("stream.m3u8");
  auto session = new_relay_session(fallback_hls_url, srt_port);
  const auto id = session.session_id;
  // The stream key is the text of the session id. It is returned on its own and as the streamid in
  // both SRT URLs.
  const auto stream_key = id_text(id);
  {
    std::lock_guard lock(state.sessions.mutex);
    insert_session(state.sessions, session);
  }
  publish_event(state, SessionCreated{id, session.target_url, srt_port, platform::utc_now()});
  vlog::info(kLogTarget, "Relay: created session {} on port {}", stream_key, srt_port);
  const auto host = resolve_public_ingest_host(request);
  return http::json_response(
      http::Status::ok,
      json{{"fallback_hls_url", fallback_hls_url},
           {"ingest_url", fmt::format("rtmp://{}:{}/live", host, rtmp_port)},
           {"obs_media_url", obs_url},
           {"session_id", stream_key},
           {"srt_ingest_url", fmt::format("{}://{}:{}?streamid={}", "srt", host, srt_port, stream_key)},
           {"srtla_ingest_url", fmt::format("{}://{}:{}?streamid={}", "srtla", host, srtla_port, stream_key)},
           {"status", "created"},
           {"stream_key", stream_key},
           {"target_url", session.target_url}});
}

http::Response list_sessions(AppState& state) {
  // The records are copied under the lock, one consistent snapshot, and written after it is released:
  // other requests and the ingest tasks wait only for the copy.
  std::vector<RelaySession> snapshot;
  const auto sources = read_refresh_sources();
  {
    std::lock_guard lock(state.sessions.mutex);
    // The table is refreshed before the copy, so the snapshot holds current counters.
    refresh_sessions(state.sessions.map, platform::utc_now(), sources);
    snapshot.reserve(state.sessions.map.size());
    for (const auto& [id, session] : state.sessions.map) snapshot.push_back(session);
  }
  platform::JsonWriter out;
  out.reserve(snapshot.size() * 256 + 2);  // about one entry without links
  out.begin_array();
  for (const auto& session : snapshot) session_list_entry(out, session);
  out.end_array();
  return http::make_response(http::Status::ok, out.take(), "application/json");
}

http::Response get_session_stats(AppState& state, std::string_view id_text_in) {
  const auto id = platform::parse_uuid(id_text_in);
  if (!id) return api_error_response(http::Status::ok, "invalid session id");
  platform::JsonWriter out;
  const auto sources = read_refresh_sources();
  {
    std::lock_guard lock(state.sessions.mutex);
    refresh_sessions(state.sessions.map, platform::utc_now(), sources);
    // The refresh runs even when the id turns out to be unknown.
    auto it = state.sessions.map.find(*id);
    if (it == state.sessions.map.end()) return api_error_response(http::Status::ok, "session not found");
    // The record is written under the lock because it reads the live record, not a copy.
    session_stats_json(out, it->second);
  }
  return http::make_response(http::Status::ok, out.take(), "application/json");
}

// Stopping only changes the state. The entry stays in the map, so later lists still show it as
// Stopped and a repeated stop succeeds again.
http::Response stop_session(const http::Request& request, AppState& state, std::string_view id_text_in) {
  if (auto refusal = authorize_mutation(request, state)) return auth_error_response(*refusal);
  const auto id = platform::parse_uuid(id_text_in);
  if (!id) return api_error_response(http::Status::bad_request, "invalid session id");
  json body;
  {
    std::lock_guard lock(state.sessions.mutex);
    auto it = state.sessions.map.find(*id);
    if (it == state.sessions.map.end())
      return api_error_response(http::Status::not_found, "session not found");
    auto& session = it->second;
    session.state = SessionState::Stopped;
    // Sent under the lock, so nobody sees the session Stopped before the event is on the channel.
    publish_event(state, SessionStopped{*id, platform::utc_now(), session.bytes_forwarded});
    vlog::info(kLogTarget, "Relay: stopped session {}", id_text(*id));
    body = json{{"session_id", id_text(*id)}, {"status", "stopped"}};
  }
  return http::json_response(http::Status::ok, body);
}

http::Response set_session_bitrate(const http::Request& request, AppState& state, std::string_view id_text_in,
                                   BitrateRequest bitrate) {
  if (auto refusal = authorize_mutation(request, state)) return auth_error_response(*refusal);
  const auto id = platform::parse_uuid(id_text_in);
  if (!id) return api_error_response(http::Status::bad_request, "invalid session id");
  // The value is clamped before the lock. For example, a request for 100 is stored as 250 and
  // returned in both bitrate fields.
  const auto kbps = clamp_bitrate(bitrate.bitrate_kbps);
  json body;
  {
    std::lock_guard lock(state.sessions.mutex);
    auto it = state.sessions.map.find(*id);
    if (it == state.sessions.map.end())
      return api_error_response(http::Status::not_found, "session not found");
    it->second.target_bitrate_kbps = kbps;
    vlog::info(kLogTarget, "Relay: target bitrate for session {} set to {} kbps", id_text(*id), kbps);
    body = json{{"current_bitrate_kbps", kbps}, {"session_id", id_text(*id)}, {"target_bitrate_kbps", kbps}};
  }
  return http::json_response(http::Status::ok, body);
}

namespace {

// Wraps a response that is already built in an awaitable, which is the form the router expects.
boost::asio::awaitable<http::Response> ready(http::Response response) {
  co_return response;
}

// The body extraction in front of the bitrate handler: refusals here never reach the guard.
std::expected<BitrateRequest, http::Response> extract_bitrate_body(const http::Request& request) {
  constexpr std::string_view kText = "text/plain; charset=utf-8";
  // A missing or wrong content type gets 415 before the body is read.
  if (!has_json_content_type(request)) {
    return std::unexpected(http::make_response(
        http::Status::unsupported_media_type, "request body must have content type application/json", kText));
  }
  auto body = read_bitrate_request(request.body());
  if (body) return *body;
  // Syntax refusals become 400 and shape refusals become 422, each with its message appended.
  if (body.error().kind == BodyRefusal::Kind::Syntax) {
    return std::unexpected(http::make_response(
        http::Status::bad_request, "request body is not valid JSON: " + body.error().message, kText));
  }
  return std::unexpected(http::make_response(http::Status::unprocessable_entity,
                                             "request body is not a bitrate request: " + body.error().message,
                                             kText));
}

}  // namespace

// Each lambda copies the shared_ptr. The handlers run synchronously and are wrapped with ready.
void add_session_routes(http::Router& router, const std::shared_ptr<AppState>& state) {
  using http::RequestContext;
  using http::Verb;
  router.route("/sessions", Verb::get, [state](RequestContext&) { return ready(list_sessions(*state)); });
  router.route("/sessions", Verb::post,
               [state](RequestContext& context) { return ready(create_session(context.request, *state)); });
  router.route("/sessions/:id/stats", Verb::get, [state](RequestContext& context) {
    return ready(get_session_stats(*state, context.params.at("id")));
  });
  router.route("/sessions/:id/stop", Verb::post, [state](RequestContext& context) {
    return ready(stop_session(context.request, *state, context.params.at("id")));
  });
  router.route("/sessions/:id/bitrate", Verb::post, [state](RequestContext& context) {
    // The body checks run before authorization, so a caller who is not authorized but sends a bad
    // body gets 415, 400 or 422 rather than an auth error.
    auto body = extract_bitrate_body(context.request);
    if (!body) return ready(std::move(body.error()));
    return ready(set_session_bitrate(context.request, *state, context.params.at("id"), *body));
  });
}

}  // namespace velmora::relay
