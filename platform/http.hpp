// HTTP/1.1 server on Boost.Beast; its routes are a Router (platform/http_router.hpp).
#pragma once
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/http_router.hpp"

namespace velmora::platform::http {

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

}  // namespace velmora::platform::http
