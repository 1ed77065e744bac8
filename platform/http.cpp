#include "platform/http.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>

#include "platform/log.hpp"

namespace velmora::platform::http {
namespace {

namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kLogTarget = "velmora_platform::http";
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
// Keeps reading after a refusal so that unread request bytes do not turn our close into a reset that
// destroys the answer before the client reads it.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

std::error_code last_error() {
  return {errno, std::system_category()};
}

// Listening and accepted sockets must not leak into child processes. Asio opens and accepts without
// SOCK_CLOEXEC, and setting it afterwards races with a fork on another thread, so both are done here.
std::expected<int, std::error_code> open_listener_socket(const tcp& protocol) {
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol.protocol());
  if (fd < 0) return std::unexpected(last_error());
  return fd;
}

std::expected<int, std::error_code> accept_connection(int listener) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return fd;
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

bool ends_accepting(const std::error_code& ec) {
  return ec == std::errc::operation_canceled || ec == std::errc::bad_file_descriptor;
}

// A readiness that vanished before accept4 ran is not a failure.
bool is_spurious_accept(const std::error_code& ec) {
  return ec == std::errc::resource_unavailable_try_again || ec == std::errc::operation_would_block ||
         ec == std::errc::connection_aborted;
}

}  // namespace

// ---- message framing ----

namespace {

bool is_ows(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && is_ows(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ows(text.back())) text.remove_suffix(1);
  return text;
}

// The body's length is known only when chunked is the last coding and applied once; anything else
// would leave the body's bytes to be read as the next request.
bool chunked_is_final_coding(const bhttp::request_header<>& header) {
  std::vector<std::string_view> codings;
  const auto [first, last] = header.equal_range(bhttp::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    std::string_view list = to_std(field->value());
    for (;;) {
      const auto comma = list.find(',');
      const auto coding = trim_ows(list.substr(0, comma));
      if (!coding.empty()) codings.push_back(coding);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  if (codings.empty()) return false;
  for (std::size_t i = 0; i < codings.size(); ++i) {
    if (beast::iequals(codings[i], "chunked") != (i + 1 == codings.size())) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> framing_fault(const bhttp::request_header<>& header,
                                              std::string_view raw_header) {
  if (header.find(bhttp::field::transfer_encoding) != header.end()) {
    // An HTTP/1.0 peer cannot mean chunked, so its framing is faulty whatever the value says.
    if (header.version() < 11 || !chunked_is_final_coding(header))
      return "bad request: unsupported Transfer-Encoding";
  }
  if (header.count(bhttp::field::host) > 1) return "bad request: more than one Host header";
  if (raw_header.find("\n ") != std::string_view::npos || raw_header.find("\n\t") != std::string_view::npos)
    return "bad request: folded header line";
  return std::nullopt;
}

// ---- connections ----

namespace {

// Bounds the read of one whole request. The stream's own timeout closes the socket, which would leave no
// way to answer 408, so this one only ends reading: the pending read is cancelled, and the receive side
// shut so that a read started just after the expiry ends too. Its handler holds the shared part, so a late
// expiry after the connection has ended touches nothing.
class RequestDeadline {
 public:
  explicit RequestDeadline(beast::tcp_stream& stream)
      : timer_(stream.get_executor()), shared_(std::make_shared<Shared>(&stream)) {}
  RequestDeadline(const RequestDeadline&) = delete;
  ~RequestDeadline() { shared_->stream = nullptr; }

  void start(std::chrono::seconds limit) {
    shared_->expired = false;
    const auto generation = ++shared_->generation;
    timer_.expires_after(limit);
    timer_.async_wait([shared = shared_, generation](const boost::system::error_code& ec) {
      if (ec || shared->generation != generation || shared->stream == nullptr) return;
      shared->expired = true;
      beast::error_code ignored;
      shared->stream->socket().shutdown(tcp::socket::shutdown_receive, ignored);
      shared->stream->socket().cancel(ignored);
    });
  }
  void stop() {
    ++shared_->generation;
    timer_.cancel();
  }
  bool expired() const { return shared_->expired; }

 private:
  struct Shared {
    explicit Shared(beast::tcp_stream* stream) : stream(stream) {}
    beast::tcp_stream* stream;
    unsigned generation = 0;
    bool expired = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<Shared> shared_;
};

struct Refusal {
  Status status;
  std::string_view text;
};

// Why a request could not be read: an answer to give before closing, or none (just close).
using ReadResult = std::expected<Request, std::optional<Refusal>>;

std::optional<Refusal> refusal_for(const beast::error_code& ec, bool timed_out, bool request_started) {
  // A connection that never sent a byte is closed like an idle one.
  if (timed_out)
    return request_started ? std::optional(Refusal{Status::request_timeout, "request timeout"})
                           : std::nullopt;
  if (ec == bhttp::error::body_limit) return Refusal{Status::payload_too_large, "request body too large"};
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return std::nullopt;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category())
    return Refusal{Status::bad_request, "bad request"};
  return std::nullopt;  // reset, ...: nobody to answer
}

// Reads up to the end of the header and gives its raw bytes: the parser joins folded lines, so a fold
// can only be seen there. The parser takes a header only once it is whole, so the bytes it consumes in
// that step are exactly the header.
asio::awaitable<std::expected<std::string, beast::error_code>> read_header(
    beast::tcp_stream& stream, beast::flat_buffer& buffer,
    bhttp::request_parser<bhttp::string_body>& parser) {
  constexpr std::size_t kReadSize = 4096;
  for (;;) {
    if (buffer.size() > 0) {
      beast::error_code ec;
      const auto used = parser.put(buffer.data(), ec);
      std::string raw(static_cast<const char*>(buffer.data().data()), parser.is_header_done() ? used : 0);
      buffer.consume(used);
      if (parser.is_header_done()) co_return raw;
      if (ec && ec != bhttp::error::need_more) co_return std::unexpected(ec);
    }
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kReadSize), use_nothrow);
    buffer.commit(n);
    if (ec == asio::error::eof) {
      // The parser may not have taken a byte yet (a start line cut short): it must not be told of the end
      // then.
      if (!parser.got_some())
        co_return std::unexpected(buffer.size() > 0 ? bhttp::error::partial_message
                                                    : bhttp::error::end_of_stream);
      beast::error_code eof_ec;
      parser.put_eof(eof_ec);
      co_return std::unexpected(eof_ec ? eof_ec : beast::error_code(bhttp::error::end_of_stream));
    }
    if (ec) co_return std::unexpected(ec);
  }
}

asio::awaitable<ReadResult> read_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                         std::size_t body_limit, const RequestDeadline& deadline) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.body_limit(body_limit);
  auto failed = [&](const beast::error_code& ec) -> ReadResult {
    return std::unexpected(refusal_for(ec, deadline.expired(), parser.got_some() || buffer.size() > 0));
  };
  auto raw_header = co_await read_header(stream, buffer, parser);
  if (!raw_header) co_return failed(raw_header.error());
  if (auto fault = framing_fault(parser.get(), *raw_header))
    co_return std::unexpected(Refusal{Status::bad_request, *fault});
  if (!parser.is_done()) {
    const auto& header = parser.get();
    // Clients that ask (curl does for larger bodies) otherwise wait before sending the body.
    if (header.version() >= 11 && beast::iequals(header[bhttp::field::expect], "100-continue")) {
      bhttp::response<bhttp::empty_body> go_on{Status::continue_, 11};
      auto [write_ec, written] = co_await bhttp::async_write(stream, go_on, use_nothrow);
      if (write_ec) co_return std::unexpected(std::nullopt);
    }
    auto [body_ec, body_bytes] = co_await bhttp::async_read(stream, buffer, parser, use_nothrow);
    if (body_ec) co_return failed(body_ec);
  }
  co_return parser.release();
}

asio::awaitable<void> refuse_and_close(beast::tcp_stream& stream, Refusal refusal,
                                       std::chrono::seconds write_timeout) {
  auto response = make_response(refusal.status, std::string(refusal.text), kTextPlain);
  response.keep_alive(false);
  stream.expires_after(write_timeout);
  auto [write_ec, written] = co_await bhttp::async_write(stream, response, use_nothrow);
  if (write_ec) co_return;
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(kLingerTime);
  std::array<char, 4096> sink;
  for (;;) {
    auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_nothrow);
    if (read_ec) co_return;
  }
}

// The handler's answer, made ready to write; a throwing handler is logged and answered 500.
asio::awaitable<Response> respond(const Router& router, RequestContext& context) {
  std::string failure;
  try {
    auto response = co_await router.dispatch(context);
    if (!context.stream_taken) {
      response.version(context.request.version());
      response.keep_alive(context.request.keep_alive());
      response.prepare_payload();
    }
    co_return response;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  log::error(kLogTarget, "handler for {} {} failed: {}", to_std(context.request.method_string()),
             context.path, failure);
  auto response = make_response(Status::internal_server_error, "internal server error", kTextPlain);
  response.version(context.request.version());
  response.keep_alive(context.request.keep_alive());
  co_return response;
}

RequestContext make_context(Request request, const tcp::endpoint& peer) {
  RequestContext context;
  context.request = std::move(request);
  const auto target = to_std(context.request.target());
  const auto question = target.find('?');
  context.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) context.query = std::string(target.substr(question + 1));
  context.peer = peer;
  return context;
}

asio::awaitable<void> run_connection(beast::tcp_stream stream, std::shared_ptr<const Router> router,
                                     ServerOptions options) {
  beast::error_code ec;
  const auto peer = stream.socket().remote_endpoint(ec);
  if (ec) co_return;  // gone before we started
  beast::flat_buffer buffer;
  RequestDeadline deadline(stream);
  for (bool first = true;; first = false) {
    if (!first && buffer.size() == 0) {
      // Between keep-alive requests: wait for the first byte of the next one.
      stream.expires_after(options.idle_timeout);
      auto [idle_ec, n] = co_await stream.async_read_some(buffer.prepare(4096), use_nothrow);
      if (idle_ec) co_return;
      buffer.commit(n);
    }
    stream.expires_never();
    deadline.start(options.request_timeout);
    auto request = co_await read_request(stream, buffer, options.body_limit, deadline);
    deadline.stop();
    if (!request) {
      if (request.error()) co_await refuse_and_close(stream, *request.error(), options.request_timeout);
      co_return;
    }

    auto context = make_context(std::move(*request), peer);
    context.take_stream = [&stream, &context]() -> beast::tcp_stream {
      if (context.stream_taken) throw std::logic_error("connection stream already taken");
      context.stream_taken = true;
      return std::move(stream);
    };
    auto response = co_await respond(*router, context);
    // The stream now belongs to the handler (moved out): touch it no more.
    if (context.stream_taken) co_return;

    stream.expires_after(options.request_timeout);
    auto [write_ec, written] = co_await bhttp::async_write(stream, response, use_nothrow);
    if (write_ec) co_return;
    if (!response.keep_alive()) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

// ---- server ----

Server::Server(asio::ip::tcp::acceptor acceptor, ServerOptions options)
    : acceptor_(std::move(acceptor)), options_(options) {}

std::expected<std::unique_ptr<Server>, std::error_code> Server::bind(asio::any_io_executor executor,
                                                                     asio::ip::tcp::endpoint endpoint,
                                                                     ServerOptions options) {
  auto fd = open_listener_socket(endpoint.protocol());
  if (!fd) return std::unexpected(fd.error());
  tcp::acceptor acceptor(executor);
  beast::error_code ec;
  acceptor.assign(endpoint.protocol(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return std::unexpected(std::error_code(ec));
  }
  acceptor.non_blocking(true, ec);
  // Address reuse lets a restart bind while old connections linger in TIME_WAIT; without SO_REUSEPORT a
  // port that another process listens on still fails.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(std::error_code(ec));
  return std::unique_ptr<Server>(new Server(std::move(acceptor), options));
}

asio::ip::tcp::endpoint Server::local_endpoint() const {
  beast::error_code ec;
  return acceptor_.local_endpoint(ec);
}

asio::any_io_executor Server::next_connection_executor() {
  const auto& executors = options_.connection_executors;
  if (executors.empty()) return asio::make_strand(acceptor_.get_executor());
  return executors[next_executor_++ % executors.size()];
}

asio::awaitable<std::error_code> Server::serve(std::shared_ptr<const Router> router) {
  asio::steady_timer backoff(acceptor_.get_executor());
  const auto protocol = acceptor_.local_endpoint().protocol();
  auto connection_options = options_;
  connection_options.connection_executors.clear();  // not copied into every connection
  for (;;) {
    auto [wait_ec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, use_nothrow);
    std::error_code failure = wait_ec;
    int fd = -1;
    if (!failure) {
      auto accepted = accept_connection(acceptor_.native_handle());
      if (accepted)
        fd = *accepted;
      else
        failure = accepted.error();
    }
    if (failure) {
      if (ends_accepting(failure)) co_return failure;
      if (is_spurious_accept(failure)) continue;
      // Running out of descriptors or memory ends one connection, not the server.
      log::debug(kLogTarget, "accept failed: {}", failure.message());
      backoff.expires_after(kAcceptBackoff);
      co_await backoff.async_wait(use_nothrow);
      continue;
    }

    // The stream's timeout handler and its reads must never run at the same time.
    tcp::socket socket(next_connection_executor());
    beast::error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, run_connection(beast::tcp_stream(std::move(socket)), router, connection_options),
                   asio::detached);
  }
}

}  // namespace velmora::platform::http
