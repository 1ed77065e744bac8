// HTTP/1.1 server on Boost.Beast with a small route table.
#pragma once
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace velmora::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Verb = beast::http::verb;
using Status = beast::http::status;
using Request = beast::http::request<beast::http::string_body>;
using Response = beast::http::response<beast::http::string_body>;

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

struct ServerOptions {
  std::size_t body_limit = 1024 * 1024;      // larger bodies get 413
  std::chrono::seconds request_timeout{30};  // to read one whole request (else 408), to write one response
  std::chrono::seconds idle_timeout{60};     // keep-alive wait for the next request
  // Accepted connections go round-robin to these; each must run one handler at a time (a one-thread loop
  // or a strand). Empty: a new strand of the listener's executor per connection.
  std::vector<asio::any_io_executor> connection_executors;
};

class Server {
 public:
  // Binds and listens; the error carries the system error of the failed bind or listen.
  static std::expected<std::unique_ptr<Server>, std::error_code> bind(asio::any_io_executor executor,
                                                                      asio::ip::tcp::endpoint endpoint,
                                                                      ServerOptions options = {});
  asio::ip::tcp::endpoint local_endpoint() const;
  // Accepts until the listener fails; returns the error that ended it. Each connection runs as its own
  // detached coroutine (see ServerOptions::connection_executors).
  asio::awaitable<std::error_code> serve(std::shared_ptr<const Router> router);

 private:
  Server(asio::ip::tcp::acceptor acceptor, ServerOptions options);
  asio::any_io_executor next_connection_executor();
  asio::ip::tcp::acceptor acceptor_;
  ServerOptions options_;
  std::size_t next_executor_ = 0;
};

// Request framing that cannot be trusted (RFC 9112): a Transfer-Encoding whose final coding is not
// chunked (or any on HTTP/1.0), more than one Host, an obsolete folded header line. `raw_header` is the
// header as received. Gives the text of the 400 answer, or nullopt when the framing is sound.
std::optional<std::string_view> framing_fault(const beast::http::request_header<>& header,
                                              std::string_view raw_header);

// Percent-decodes a path segment or query component ('+' stays as it is); nullopt on a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace velmora::platform::http
