#include "relay/api/event_stream.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "platform/coro.hpp"
#include "platform/log.hpp"
#include "platform/uuid.hpp"
#include "platform/wake.hpp"

namespace velmora::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = platform::http;

namespace {

constexpr std::string_view kLogTarget = "velmora_relay::api";
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
// More than the event channel holds, so a stream that reads the whole ring finds every text.
constexpr std::size_t kKnownEventTexts = 1024;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// Frames seen from the client. The reader and the forwarder run on the connection's strand, so plain fields
// suffice; the wake-up ends a forwarder's wait for the next frame.
struct ClientFrames {
  explicit ClientFrames(const asio::any_io_executor& executor) : wake(executor) {}
  void seen() {
    ++count;
    wake.notify();
  }
  std::uint64_t count = 0;
  platform::Wake wake;
};

std::optional<Uuid> event_session_id(std::string_view text) {
  const auto event = nlohmann::json::parse(text, nullptr, false);
  if (event.is_discarded() || !event.is_object()) return std::nullopt;
  const auto data = event.find("data");
  if (data == event.end() || !data->is_object()) return std::nullopt;
  const auto session_id = data->find("session_id");
  if (session_id == data->end() || !session_id->is_string()) return std::nullopt;
  return platform::parse_uuid(session_id->get_ref<const std::string&>());
}

// Ends with the receive side: a close frame (answered by the WebSocket layer), the connection gone, the
// idle timeout or an oversized message. A failed read leaves the stream unusable, so it ends too.
asio::awaitable<void> read_client(EventSocket& ws, ClientFrames& frames) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, size] = co_await ws.async_read(buffer, use_nothrow);
    if (ec) break;
    buffer.consume(buffer.size());
    frames.seen();
  }
}

asio::awaitable<void> forward_events(EventSocket& ws, EventChannel::Receiver& subscription,
                                     const std::optional<Uuid>& filter, ClientFrames& frames) {
  try {
    for (;;) {
      auto next = co_await subscription.recv();
      if (std::holds_alternative<platform::Lagged>(next)) {
        // A stream that fell behind forwards nothing more until the client sends a frame.
        const auto seen = frames.count;
        while (frames.count == seen) {
          co_await frames.wake.async_wait(use_nothrow);
          if (co_await platform::is_cancelled()) co_return;
        }
        continue;
      }
      const auto& text = std::get<std::string>(next);
      if (!event_matches_session(text, filter)) continue;
      auto [ec, size] = co_await ws.async_write(asio::buffer(text), use_nothrow);
      if (ec) co_return;
    }
  } catch (const boost::system::system_error&) {
    // The receive was cancelled because the client side ended first.
  }
}

asio::awaitable<void> accept_and_stream(EventSocket ws, http::Request request,
                                        EventChannel::Receiver subscription, std::string id) {
  // The WebSocket layer keeps its own timers; the HTTP server's deadline must not cut the stream.
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kEventStreamHandshakeTimeout;
  timeouts.idle_timeout = kEventStreamIdleTimeout;
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  ws.read_message_max(kMaxClientMessageBytes);
  auto [ec] = co_await ws.async_accept(request, use_nothrow);
  if (ec) co_return;
  co_await stream_session_events(std::move(ws), std::move(subscription), std::move(id));
}

}  // namespace

bool event_matches_session(std::string_view text, const std::optional<Uuid>& filter) {
  if (!filter) return false;
  // Every stream looks at every event, and an event's session depends on its text alone: the streams served
  // by one thread share the answers instead of parsing the same text once per client.
  thread_local std::unordered_map<std::string, std::optional<Uuid>, TextHash, std::equal_to<>> known;
  auto found = known.find(text);
  if (found == known.end()) {
    if (known.size() >= kKnownEventTexts) known.clear();
    found = known.emplace(std::string(text), event_session_id(text)).first;
  }
  return found->second && *found->second == *filter;
}

asio::awaitable<void> stream_session_events(EventSocket ws, EventChannel::Receiver subscription,
                                            std::string id) {
  using namespace asio::experimental::awaitable_operators;
  const auto filter = platform::parse_uuid(id);
  platform::log::info(kLogTarget, "Relay: WebSocket client connected to event stream");
  ws.text(true);
  ClientFrames frames(ws.get_executor());
  // Pings are answered by the WebSocket layer inside the read; the callback only notes every control frame.
  ws.control_callback([&frames](websocket::frame_type, beast::string_view) { frames.seen(); });
  try {
    co_await (read_client(ws, frames) || forward_events(ws, subscription, filter, frames));
  } catch (const std::exception& e) {
    platform::log::debug(kLogTarget, "Relay: WebSocket event stream ended: {}", e.what());
  }
  ws.control_callback();
  platform::log::info(kLogTarget, "Relay: WebSocket client disconnected");
}

asio::awaitable<http::Response> session_events(std::shared_ptr<AppState> state,
                                               http::RequestContext& context) {
  if (!websocket::is_upgrade(context.request)) {
    auto response = http::make_response(http::Status::upgrade_required,
                                        "expected a WebSocket upgrade request", "text/plain; charset=utf-8");
    response.set(beast::http::field::upgrade, "websocket");
    co_return response;
  }
  EventSocket ws(context.take_stream());
  const auto executor = ws.get_executor();
  // Subscribed before the upgrade is answered: every event sent after the client sees the answer reaches it.
  auto subscription = state->events->subscribe(executor);
  asio::co_spawn(
      executor,
      accept_and_stream(std::move(ws), context.request, std::move(subscription), context.params["id"]),
      asio::detached);
  co_return http::empty_response(http::Status::switching_protocols);  // not written: the stream is taken
}

}  // namespace velmora::relay
