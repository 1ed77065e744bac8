// GET "/sessions/:id/events": one session's relay events over a WebSocket.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "relay/core/state.hpp"

namespace velmora::relay {

using EventSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// The stream only reads client frames to discard them, so a small limit costs nothing; a larger message
// closes the connection (1009).
inline constexpr std::size_t kMaxClientMessageBytes = 64 * 1024;
// With no data from the client for half of this, the stream pings; for all of it, the connection is closed.
inline constexpr std::chrono::seconds kEventStreamIdleTimeout{30};
inline constexpr std::chrono::seconds kEventStreamHandshakeTimeout{30};

// True when the event's data.session_id parses as a UUID equal to the filter; texts are not compared.
bool event_matches_session(std::string_view text, const std::optional<Uuid>& filter);

// Forwards the events of the session named by `id` on an accepted WebSocket until the client closes, the
// connection ends or a send fails. `subscription` was taken before the upgrade was answered.
boost::asio::awaitable<void> stream_session_events(EventSocket ws, EventChannel::Receiver subscription,
                                                   std::string id);

// Answers the upgrade and runs the stream as a task of its own; a request that is not an upgrade gets 426.
boost::asio::awaitable<platform::http::Response> session_events(std::shared_ptr<AppState> state,
                                                                platform::http::RequestContext& context);

}  // namespace velmora::relay
