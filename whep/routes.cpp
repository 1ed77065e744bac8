/*
 * Serves the WHEP HTTP API over a shared WhepState. An offer checks the session limit, binds a UDP
 * socket, parses the viewer address and inserts a WhepSession into the mutex-guarded session map.
 * It then subscribes to the media channel and spawns a detached forward_media coroutine, which
 * shares the map and a Wake with the session entry. PATCH re-targets the viewer of an existing
 * entry. DELETE extracts the entry and notifies its Wake, so the forwarder ends without waiting
 * for a frame. ready() wraps the synchronous handlers into awaitables for the router.
 */
#include "whep/routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include "platform/log.hpp"
#include "platform/time.hpp"
#include "whep/rtp.hpp"
#include "whep/sdp.hpp"

namespace velmora::whep {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
namespace log = platform::log;
using http::Response;
using http::Status;

// Port put into the SDP answer when the socket's local endpoint cannot be read.
constexpr std::uint16_t kUnknownLocalPort = 9;

Response text_response(Status status, std::string_view body) {
  return http::make_response(status, std::string(body), http::kTextPlain);
}

Response session_limit_response(const WhepState& state) {
  log::debug(kLogTarget, "WHEP: offer refused, {} sessions is the limit", state.max_sessions);
  return text_response(Status::service_unavailable, "too many WHEP sessions");
}

// Callers must hold session_map->mutex; every entry counts toward the limit, with or without a
// viewer.
bool has_room(const WhepState& state) {
  return state.session_map->map.size() < state.max_sessions;
}

// Renders the optional as Some(addr) or None for the log line.
std::string optional_addr_text(const std::optional<platform::UdpEndpoint>& addr) {
  return addr ? "Some(" + platform::socket_address_text(*addr) + ")" : "None";
}

asio::awaitable<Response> ready(Response response) {
  co_return response;
}

asio::awaitable<Response> offer_route(std::shared_ptr<WhepState> state, http::RequestContext& context) {
  // A body that cannot be read as text ends the request with the error response it carries.
  auto body = http::text_body(context.request);
  if (!body) co_return std::move(body.error());
  // The request coroutine's executor becomes the forwarder's executor.
  co_return handle_whep_offer(*state, co_await asio::this_coro::executor, *body);
}

}  // namespace

Response handle_whep_offer(WhepState& state, asio::any_io_executor executor, std::string_view offer) {
  {
    std::lock_guard lock(state.session_map->mutex);
    if (!has_room(state)) return session_limit_response(state);
  }
  const auto id = platform::new_uuid_v4();
  const auto id_text = platform::uuid_text(id);
  // Port 0 on any IPv4 address lets the system pick the port that the answer advertises.
  auto socket = platform::UdpSocket::bind(platform::UdpEndpoint(asio::ip::address_v4::any(), 0));
  if (!socket) {
    log::warn(kLogTarget, "WHEP: failed to bind UDP socket: {}", socket.error().message());
    return text_response(Status::internal_server_error, "socket bind failed");
  }
  const auto local = socket->local_endpoint();
  const std::uint16_t local_port = local ? local->port() : kUnknownLocalPort;
  const auto viewer = parse_viewer_addr(offer);
  // Without a viewer address the socket stays unconnected. A failed connect is only logged, and
  // the parsed address is still stored in the session.
  if (viewer) {
    if (auto ec = socket->connect(*viewer)) {
      log::warn(kLogTarget, "WHEP: failed to connect socket to viewer {}: {}",
                platform::socket_address_text(*viewer), ec.message());
    }
  }
  // The session entry and the forwarder each hold this Wake, and close_whep_session notifies it
  // through the entry.
  auto stop = std::make_shared<platform::Wake>(executor);
  {
    std::lock_guard lock(state.session_map->mutex);
    // Checked again: offers made at the same time may have taken the last places meanwhile.
    if (!has_room(state)) return session_limit_response(state);
    state.session_map->map.emplace(
        id, WhepSession{std::chrono::steady_clock::now(), viewer, std::move(*socket), id, 0, 0, 0, stop});
  }
  // Subscribed after the insert: a frame published earlier is not this session's.
  auto receiver = state.media_tx.subscribe(executor);
  // The coroutine holds its own shared_ptr to the session map, so the map stays alive while it
  // runs.
  asio::co_spawn(executor,
                 forward_media(std::move(receiver), state.session_map, id, session_ssrc(id), std::move(stop)),
                 asio::detached);
  auto answer = build_sdp_answer(id, local_port);
  log::info(kLogTarget, "WHEP: new session {} \u2192 viewer {}", id_text, optional_addr_text(viewer));
  // 11 is HTTP/1.1 in Beast's version numbering.
  Response response{Status::created, 11};
  response.set(http::beast::http::field::content_type, "application/sdp");
  response.set(http::beast::http::field::location, "/whep/" + id_text);
  // Lets browser scripts read Location across origins; it holds the session path used by PATCH and
  // DELETE.
  response.set(http::beast::http::field::access_control_expose_headers, "Location");
  response.body() = std::move(answer);
  // Sets Content-Length from the SDP body.
  response.prepare_payload();
  return response;
}

Response list_whep_sessions(WhepState& state) {
  // One object per session, in map iteration order, built under the lock so forwarders cannot
  // change the counters meanwhile.
  auto list = nlohmann::ordered_json::array();
  {
    std::lock_guard lock(state.session_map->mutex);
    for (const auto& [id, session] : state.session_map->map) {
      nlohmann::ordered_json entry;
      entry["session_id"] = platform::uuid_text(session.session_id);
      entry["viewer_addr"] = session.viewer_addr
                                 ? nlohmann::ordered_json(platform::socket_address_text(*session.viewer_addr))
                                 : nlohmann::ordered_json(nullptr);
      entry["created_at"] =
          fmt::format("1970-01-01T00:00:00Z+{}s", platform::unix_seconds(platform::utc_now()));
      entry["rtp_packets_sent"] = session.rtp_packets_sent;
      list.push_back(std::move(entry));
    }
  }
  return http::make_response(Status::ok, list.dump(), "application/json");
}

Response update_whep_viewer(WhepState& state, std::string_view id_text, std::string_view offer) {
  const auto id = platform::parse_uuid(id_text);
  if (!id) return text_response(Status::bad_request, "invalid session id");
  const auto viewer = parse_viewer_addr(offer);
  // An offer with no usable viewer address and an unknown session both answer 204 without changing
  // anything; only a bad id gives 400.
  if (!viewer) return http::empty_response(Status::no_content);
  std::lock_guard lock(state.session_map->mutex);
  const auto it = state.session_map->map.find(*id);
  if (it != state.session_map->map.end()) {
    it->second.viewer_addr = *viewer;
    (void)it->second.rtp_socket.connect(*viewer);  // packets name their destination anyway
    log::debug(kLogTarget, "WHEP: session {} updated viewer addr to {}", platform::uuid_text(*id),
               platform::socket_address_text(*viewer));
  }
  return http::empty_response(Status::no_content);
}

Response close_whep_session(WhepState& state, std::string_view id_text) {
  const auto id = platform::parse_uuid(id_text);
  if (!id) return text_response(Status::bad_request, "invalid session id");
  bool removed = false;
  {
    std::lock_guard lock(state.session_map->mutex);
    // The entry is taken out under the lock, so a forwarder's next send_frame finds it gone.
    auto node = state.session_map->map.extract(*id);
    if (node) {
      removed = true;
      // Its forwarder ends now instead of at a next frame that may never come.
      node.mapped().forwarder_stop->notify();
    }  // the session, and with it its socket, is released here, still under the lock
  }
  // Unknown or already closed ids give 404.
  if (!removed) return text_response(Status::not_found, "session not found");
  log::info(kLogTarget, "WHEP: session {} closed by viewer", platform::uuid_text(*id));
  return text_response(Status::ok, "session closed");
}

http::Router whep_router(std::shared_ptr<WhepState> state) {
  using http::RequestContext;
  using http::Verb;
  http::Router router;
  // Each route captures the shared state pointer, keeping the state alive as long as the router;
  // the /:id routes read the id from the path parameter.
  router.route("/", Verb::post, [state](RequestContext& context) { return offer_route(state, context); });
  router.route("/sessions", Verb::get,
               [state](RequestContext&) { return ready(list_whep_sessions(*state)); });
  router.route("/:id", Verb::patch, [state](RequestContext& context) {
    auto body = http::text_body(context.request);
    if (!body) return ready(std::move(body.error()));
    return ready(update_whep_viewer(*state, context.params.at("id"), *body));
  });
  router.route("/:id", Verb::delete_, [state](RequestContext& context) {
    return ready(close_whep_session(*state, context.params.at("id")));
  });
  return router;
}

}  // namespace velmora::whep
