// HTTP request and response types, the answers built the same way everywhere, and a small route table.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Verb = beast::http::verb;
using Status = beast::http::status;
using Request = beast::http::request<beast::http::string_body>;
using Response = beast::http::response<beast::http::string_body>;

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// Beast's string view as the standard one.
inline std::string_view to_std(beast::string_view text) {
  return {text.data(), text.size()};
}

struct RequestContext {
  Request request;
  std::string path;   // raw path of the request target, without the query (also inside a mounted router)
  std::string query;  // raw query text after '?', empty when none
  std::unordered_map<std::string, std::string> params;  // path parameters, percent-decoded
  asio::ip::tcp::endpoint peer;

  // WebSocket upgrades: a handler that calls take_stream() owns the connection from then on, and the
  // server neither writes the handler's returned response nor reads from the connection again.
  // `request` stays in place, so the handler can still hand it to websocket::stream::async_accept.
  std::function<beast::tcp_stream()> take_stream;
  bool stream_taken = false;

  // Header value, or empty when absent.
  std::string_view header(std::string_view name) const;
};

using Handler = std::function<asio::awaitable<Response>(RequestContext&)>;

// Answers built the same way everywhere.
Response make_response(Status status, std::string body, std::string_view content_type);
Response json_response(Status status, const nlohmann::json& body);  // compact, "application/json"
Response empty_response(Status status);
// The request body as text, or the 400 answer for a body that is not valid UTF-8.
std::expected<std::string_view, Response> text_body(const Request& request);

// Route table. Patterns are literal segments and ":name" parameters ("/sessions/:id/stats"); a parameter
// stands for exactly one non-empty segment. Matching runs on the raw segments; parameters are
// percent-decoded afterwards, so "%2F" reaches the handler. When several patterns match, a literal segment
// beats a parameter at the first place they differ; among equal patterns the first added wins.
class Router {
 public:
  // Adding a pattern again adds another method to the same path.
  Router& route(std::string_view pattern, Verb method, Handler handler);
  // Every path at or below `prefix` goes to `nested`, with the prefix stripped ("/whep" -> "/",
  // "/whep/x" -> "/x"; "/whep/" reaches none of the nested routes). Mounts are tried before this router's
  // own routes.
  Router& mount(std::string_view prefix, Router nested);

  // Unmatched path: 404; matched path with another method: 405 with an Allow header;
  // undecodable parameter: 400.
  asio::awaitable<Response> dispatch(RequestContext& context) const;

 private:
  struct Route;
  struct Mount;
  asio::awaitable<Response> dispatch_path(RequestContext& context, std::string_view path) const;
  std::vector<std::shared_ptr<Route>> routes_;
  std::vector<std::shared_ptr<Mount>> mounts_;
};

// Percent-decodes a path segment or query component ('+' stays as it is); nullopt on a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace velmora::platform::http
