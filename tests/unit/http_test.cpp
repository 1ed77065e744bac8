#include "platform/http.hpp"
#include "platform/io_pool.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace velmora::platform::http {
namespace {

namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Reply = bhttp::response<bhttp::string_body>;

// Every client operation resets the stream's expiry to this. A step that outlasts it fails, and
// result.get() rethrows the error.
constexpr auto kDeadline = std::chrono::seconds(10);
// as_tuple hands the error code back as a tuple element instead of throwing. This is used where
// end of stream or a failed handshake is an expected outcome.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Runs client coroutines on their own io_context, so a misbehaving server fails a test instead of hanging it.
class Client {
 public:
  // Connects at once, through run(). The constructor throws if the connection fails or times out.
  explicit Client(tcp::endpoint server) : stream_(ioc_) { run(connect(server)); }

  Reply request(Verb verb, std::string target, std::string body = {}, unsigned version = 11,
                std::string_view connection = {}) {
    Request request{verb, target, version};
    request.set(bhttp::field::host, "127.0.0.1");
    if (!connection.empty()) request.set(bhttp::field::connection, connection);
    request.body() = std::move(body);
    request.prepare_payload();
    run(write(std::move(request)));
    return read_reply();
  }
  void send_raw(std::string bytes) { run(write_raw(std::move(bytes))); }
  // Reads through buffer_, so bytes that arrive after this reply stay buffered for the next read
  // or drain.
  Reply read_reply() { return run(read()); }
  // Everything the server sends until it closes.
  std::string read_to_end() { return run(drain()); }
  // True when the server closed (or reset) the connection within the deadline.
  bool closed_by_server() {
    // drain() throws unless the server ended the connection. An empty result therefore means
    // nothing more came before the close.
    std::string rest = run(drain());
    return rest.empty();
  }
  tcp::endpoint local_endpoint() const { return stream_.socket().local_endpoint(); }

 private:
  template <typename T>
  T run(asio::awaitable<T> task) {
    // Once run() runs out of work, the io_context stays stopped. Without restart() the next run()
    // would return at once, and result.get() would block for ever.
    ioc_.restart();
    auto result = asio::co_spawn(ioc_, std::move(task), asio::use_future);
    // Nothing else is queued on this io_context, so run() returns when the coroutine ends.
    ioc_.run();
    return result.get();
  }
  asio::awaitable<void> connect(tcp::endpoint server) {
    stream_.expires_after(kDeadline);
    co_await stream_.async_connect(server, asio::use_awaitable);
  }
  asio::awaitable<void> write(Request request) {
    stream_.expires_after(kDeadline);
    co_await bhttp::async_write(stream_, request, asio::use_awaitable);
  }
  asio::awaitable<void> write_raw(std::string bytes) {
    stream_.expires_after(kDeadline);
    co_await asio::async_write(stream_, asio::buffer(bytes), asio::use_awaitable);
  }
  asio::awaitable<Reply> read() {
    stream_.expires_after(kDeadline);
    Reply reply;
    co_await bhttp::async_read(stream_, buffer_, reply, asio::use_awaitable);
    co_return reply;
  }
  asio::awaitable<std::string> drain() {
    stream_.expires_after(kDeadline);
    // Starts with whatever an earlier read left in buffer_, so bytes already received are not
    // lost, then empties buffer_.
    std::string bytes(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.clear();
    // With a dynamic buffer, async_read keeps reading until an error occurs. End of stream or a
    // reset is the only way this ends well.
    auto [ec, n] = co_await asio::async_read(stream_, asio::dynamic_buffer(bytes), use_nothrow);
    // Any other error, the expiry included, means the server kept the connection open past the
    // deadline.
    if (ec != asio::error::eof && ec != asio::error::connection_reset) {
      throw std::runtime_error("server did not close the connection: " + ec.message());
    }
    co_return bytes;
  }

  asio::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

// Wraps a plain function that returns a body into a Handler that answers 200 with text/plain.
Handler reply_with(std::function<std::string(RequestContext&)> body) {
  return [body = std::move(body)](RequestContext& context) -> asio::awaitable<Response> {
    co_return make_response(Status::ok, body(context), "text/plain");
  };
}
Handler reply_text(std::string text) {
  return reply_with([text](RequestContext&) { return text; });
}
// params.at throws for a missing name. The route table must therefore declare that name as a :name
// segment.
Handler reply_param(std::string prefix, std::string name) {
  return reply_with([prefix, name](RequestContext& c) { return prefix + c.params.at(name); });
}

class HttpServerTest : public ::testing::Test {
 protected:
  // The pool is stopped and joined in the body. server_ is destroyed only after that, during
  // member destruction, once no thread can still be running its serve loop.
  ~HttpServerTest() override {
    pool_.stop();
    pool_.join();
  }
  // Port 0 lets the OS choose a free port, and local_endpoint() reports which one was chosen.
  // serve() shares one const Router across all connections.
  tcp::endpoint start(Router router, ServerOptions options = {}) {
    auto bound = Server::bind(pool_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, options);
    if (!bound) throw std::runtime_error("bind failed: " + bound.error().message());
    server_ = std::move(*bound);
    // The serve loop is detached: how it ends is not observed here.
    asio::co_spawn(pool_, server_->serve(std::make_shared<const Router>(std::move(router))), asio::detached);
    return server_->local_endpoint();
  }

  asio::thread_pool pool_{2};
  std::unique_ptr<Server> server_;
};

// Per the table, a lowercase hex escape decodes like an uppercase one, '+' stays literal, and a
// truncated or non-hex escape gives nullopt. %00 yields a one-byte string holding NUL.
TEST(HttpPercentDecode, DecodesEscapesAndRefusesMalformedOnes) {
  struct Case {
    std::string_view text;
    std::optional<std::string> decoded;
  } cases[] = {
      {"plain", "plain"},
      {"a%2Fb", "a/b"},
      {"a%2fb", "a/b"},
      {"%20", " "},
      {"a+b", "a+b"},
      {"%41%42", "AB"},
      {"", ""},
      {"%", std::nullopt},
      {"%2", std::nullopt},
      {"a%2", std::nullopt},
      {"%zz", std::nullopt},
      {"%g1", std::nullopt},
      {"%00", std::string(1, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.text), c.decoded) << c.text;
}

TEST_F(HttpServerTest, RoutesByPathAndMethod) {
  Router whep;
  // A sub-router whose paths are matched after the "/whep" prefix once it is mounted below.
  whep.route("/", Verb::post, reply_text("offer"))
      .route("/sessions", Verb::get, reply_text("whep-list"))
      .route("/:id", Verb::patch, reply_param("patch:", "id"))
      .route("/:id", Verb::delete_, reply_param("delete:", "id"));
  Router router;
  router.route("/health", Verb::get, reply_text("health"))
      .route("/sessions", Verb::get, reply_text("list"))
      .route("/sessions", Verb::post, reply_text("create"))
      .route("/sessions/:id/stats", Verb::get, reply_param("stats:", "id"))
      .route("/sessions/special/stats", Verb::get, reply_text("special"))
      .route("/sessions/:id/stop", Verb::post, reply_param("stop:", "id"))
      .route("/live/:segment", Verb::get, reply_param("live:", "segment"))
      .route("/query", Verb::get,
             reply_with([](RequestContext& c) { return "query:" + c.query + " path:" + c.path; }))
      .route("/throw", Verb::get,
             [](RequestContext&) -> asio::awaitable<Response> {
               throw std::runtime_error("handler broke");
               co_return empty_response(Status::ok);
             })
      .mount("/whep", whep);
  const auto server = start(std::move(router));

  // The table shows the rules. An exact segment is preferred over :id for the same verb, but a
  // path falls back to :id for a verb only it routes. A trailing slash or an empty segment does
  // not match. Parameters are decoded after the path is split, so %2F stays inside one segment. A
  // bad escape, or %FF, gives 400. A 405 lists the allowed verbs in route order. A throwing
  // handler gives 500. The query stays undecoded and apart from the path.
  struct Case {
    Verb verb;
    std::string target;
    unsigned status;
    std::string body;  // for 400 and 500: a prefix of the body
    std::string allow;
  } cases[] = {
      {Verb::get, "/health", 200, "health", ""},
      {Verb::get, "/health?x=1", 200, "health", ""},
      {Verb::get, "/health/", 404, "", ""},
      {Verb::post, "/sessions", 200, "create", ""},
      {Verb::delete_, "/sessions", 405, "", "GET,POST"},
      {Verb::get, "/sessions/abc/stats", 200, "stats:abc", ""},
      {Verb::get, "/sessions/special/stats", 200, "special", ""},
      {Verb::post, "/sessions/special/stop", 200, "stop:special", ""},
      {Verb::get, "/sessions/abc/stop", 405, "", "POST"},
      {Verb::get, "/sessions//stats", 404, "", ""},
      {Verb::get, "/live/a%2Fb", 200, "live:a/b", ""},
      {Verb::get, "/live/a%20b.ts", 200, "live:a b.ts", ""},
      {Verb::get, "/live/a/b", 404, "", ""},
      {Verb::get, "/live/bad%2", 400, "Invalid URL", ""},
      {Verb::get, "/live/%zz", 400, "Invalid URL", ""},
      {Verb::get, "/live/%FF", 400, "Invalid URL", ""},
      {Verb::get, "/nowhere", 404, "", ""},
      {Verb::get, "/throw", 500, "internal server error", ""},
      {Verb::get, "/query?a=1&b=%20", 200, "query:a=1&b=%20 path:/query", ""},
      {Verb::get, "/query", 200, "query: path:/query", ""},
      {Verb::post, "/whep", 200, "offer", ""},
      {Verb::post, "/whep/", 404, "", ""},
      {Verb::get, "/whep", 405, "", "POST"},
      {Verb::get, "/whep/sessions", 200, "whep-list", ""},
      {Verb::patch, "/whep/abc", 200, "patch:abc", ""},
      {Verb::delete_, "/whep/a%2Fb", 200, "delete:a/b", ""},
      {Verb::get, "/whep/abc", 405, "", "PATCH,DELETE"},
      {Verb::get, "/whepx", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(bhttp::to_string(c.verb)) + " " + c.target);
    Client client(server);
    const auto reply = client.request(c.verb, c.target);
    EXPECT_EQ(reply.result_int(), c.status);
    // Error bodies are checked by prefix only, and they must be plain text labelled utf-8.
    if (c.status == 400 || c.status == 500) {
      EXPECT_TRUE(reply.body().starts_with(c.body)) << reply.body();
      EXPECT_EQ(reply[bhttp::field::content_type], "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(reply.body(), c.body);
    }
    // Content-Length must match the body even for the empty 404 and 405 replies.
    EXPECT_EQ(reply[bhttp::field::content_length], std::to_string(reply.body().size()));
    // A missing header reads as an empty string, so non-405 replies must carry no Allow header.
    EXPECT_EQ(reply[bhttp::field::allow], c.allow);
  }
}

// Connections go round-robin to the given loops, and each is served wholly on its own loop.
TEST_F(HttpServerTest, SpreadsConnectionsOverTheGivenLoops) {
  // Accepting happens on pool_, but each connection's handlers run on one of these two loops.
  IoPool loops(2);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  Router router;
  router.route("/where", Verb::get, [&](RequestContext&) -> asio::awaitable<Response> {
    std::lock_guard lock(mutex);
    threads.insert(std::this_thread::get_id());
    co_return make_response(Status::ok, "here", "text/plain");
  });
  ServerOptions options;
  options.connection_executors = loops.executors();
  const auto endpoint = start(std::move(router), options);
  // Four connections of three requests each, spread round-robin over two loops. Handlers must have
  // run on exactly two distinct threads, so none of them ran on the pool_ threads.
  for (int i = 0; i < 4; ++i) {
    Client client(endpoint);
    for (int j = 0; j < 3; ++j) EXPECT_EQ(client.request(Verb::get, "/where").body(), "here");
  }
  EXPECT_EQ(threads.size(), 2u);
}

TEST_F(HttpServerTest, KeepsConnectionsAliveUnlessAskedNotTo) {
  Router router;
  router.route("/peer", Verb::get, reply_with([](RequestContext& c) {
                 return c.peer.address().to_string() + ":" + std::to_string(c.peer.port());
               }));
  const auto server = start(std::move(router));

  {  // two requests on one connection, both seeing the client's own address
    // Both requests go out on one connection, and the peer seen by the server must be the client's
    // own local address and port.
    Client client(server);
    const auto me = client.local_endpoint();
    const auto expected = me.address().to_string() + ":" + std::to_string(me.port());
    EXPECT_EQ(client.request(Verb::get, "/peer").body(), expected);
    EXPECT_EQ(client.request(Verb::get, "/peer").body(), expected);
  }
  struct Case {
    unsigned version;
    std::string_view connection;
    bool stays_open;
  } cases[] = {{11, "", true}, {11, "close", false}, {10, "", false}, {10, "keep-alive", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + " " + std::string(c.connection));
    Client client(server);
    const auto reply = client.request(Verb::get, "/peer", {}, c.version, c.connection);
    EXPECT_EQ(reply.result_int(), 200);
    EXPECT_EQ(reply.keep_alive(), c.stays_open);
    if (c.stays_open) {
      EXPECT_EQ(client.request(Verb::get, "/peer", {}, c.version, c.connection).result_int(), 200);
    } else {
      EXPECT_TRUE(client.closed_by_server());
    }
  }
}

TEST_F(HttpServerTest, RefusesOversizedAndMalformedRequests) {
  Router router;
  router.route("/echo", Verb::post, reply_with([](RequestContext& c) { return c.request.body(); }));
  ServerOptions options;
  // The body limit counts bytes. 16 passes and 17 gives 413. A Content-Length over the limit is
  // refused before any body arrives. Two 9-byte chunks total 18, which exceeds the limit.
  options.body_limit = 16;
  const auto server = start(std::move(router), options);

  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    unsigned status;
    std::string body;
  } cases[] = {
      {"at the limit", head + "Content-Length: 16\r\n\r\n" + std::string(16, 'a'), 200, std::string(16, 'a')},
      {"one over", head + "Content-Length: 17\r\n\r\n" + std::string(17, 'a'), 413, "request body too large"},
      {"announced only", head + "Content-Length: 99999999\r\n\r\n", 413, "request body too large"},
      {"chunked over",
       head + "Transfer-Encoding: chunked\r\n\r\n9\r\naaaaaaaaa\r\n9\r\naaaaaaaaa\r\n0\r\n\r\n", 413,
       "request body too large"},
      {"garbage", "NOT A REQUEST\r\n\r\n", 400, "bad request"},
      {"bad header line", "GET /echo HTTP/1.1\r\nno colon here\r\n\r\n", 400, "bad request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server);
    client.send_raw(c.bytes);
    const auto reply = client.read_reply();
    EXPECT_EQ(reply.result_int(), c.status);
    EXPECT_EQ(reply.body(), c.body);
    // Every refusal must also end the connection, not merely mark the reply as closing.
    if (c.status != 200) {
      EXPECT_FALSE(reply.keep_alive());
      EXPECT_TRUE(client.closed_by_server());
    }
  }

  {  // a client that waits for "100 Continue" before sending its body
    Client client(server);
    // Only the header is sent at first. The server must answer with an interim 100 before the body
    // is sent, and read_reply parses that 100 as a reply of its own.
    client.send_raw(head + "Content-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(client.read_reply().result_int(), 100);
    client.send_raw("body");
    const auto reply = client.read_reply();
    EXPECT_EQ(reply.result_int(), 200);
    EXPECT_EQ(reply.body(), "body");
  }
}

TEST_F(HttpServerTest, ClosesSilentConnections) {
  Router router;
  router.route("/", Verb::get, reply_text("ok"));
  ServerOptions options;
  // idle_timeout covers the wait after a finished request. request_timeout covers a request left
  // partly sent.
  options.request_timeout = std::chrono::seconds(1);
  options.idle_timeout = std::chrono::seconds(1);
  const auto server = start(std::move(router), options);

  Client idle(server);
  EXPECT_EQ(idle.request(Verb::get, "/").result_int(), 200);
  Client silent(server);
  Client half_header(server);
  half_header.send_raw("GET / HTTP/1.1\r\nHost: x\r\n");
  Client half_body(server);
  half_body.send_raw("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  // closed_by_server() waits up to kDeadline, well beyond the 1-second timeouts, so a close from
  // the server is observed here rather than an expiry on the client side.
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_TRUE(silent.closed_by_server());
  // A partial request gets a 408 before the close. An idle or silent connection is closed with no
  // reply at all.
  for (auto* client : {&half_header, &half_body}) {
    const auto reply = client->read_reply();
    EXPECT_EQ(reply.result_int(), 408);
    EXPECT_EQ(reply.body(), "request timeout");
    EXPECT_FALSE(reply.keep_alive());
    EXPECT_TRUE(client->closed_by_server());
  }
}

// A client that hangs up in the middle of its start line, or between requests, must not bring the server
// down.
TEST_F(HttpServerTest, SurvivesClientsThatHangUpEarly) {
  Router router;
  router.route("/", Verb::get, reply_text("ok"));
  const auto server = start(std::move(router));
  // Each prefix, the empty one included, is followed by a half-close. The server must close
  // without writing anything: any bytes received would make read_some succeed and fail the check.
  for (const char* partial : {"", "G", "GET / HT", "GET / HTTP/1.1\r\nHo"}) {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect(server);
    asio::write(socket, asio::buffer(std::string_view(partial)));
    socket.shutdown(tcp::socket::shutdown_send);
    std::array<char, 256> reply{};
    boost::system::error_code ec;
    socket.read_some(asio::buffer(reply), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << partial;
  }
  // A normal request afterwards shows the serve loop survived.
  Client after(server);
  EXPECT_EQ(after.request(Verb::get, "/").result_int(), 200);
}

// A request whose framing is not sound is answered 400 and the connection closed: nothing after its
// header is taken for a request of its own, whatever a proxy in front made of it.
TEST_F(HttpServerTest, RefusesUntrustworthyFraming) {
  Router router;
  router.route("/", Verb::post, reply_with([](RequestContext& c) { return "body=" + c.request.body(); }));
  router.route("/", Verb::get, reply_with([](RequestContext& c) { return std::string(c.header("host")); }));
  const auto server = start(std::move(router));

  // What follows each header is a chunk-size line, then a complete second request, then a last
  // chunk. A parser that framed the body differently would answer that second request as one of
  // its own.
  const std::string smuggled = "GET / HTTP/1.1\r\nHost: smuggled\r\n\r\n";
  const std::string body = std::to_string(smuggled.size()) + "\r\n";
  struct Case {
    std::string name;
    std::string header;  // the body that follows is the smuggled request
  } cases[] = {
      {"identity", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n"},
      {"chunked then identity", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n"},
      {"chunked then gzip", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n"},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n"},
      {"two fields",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: identity\r\n"},
      {"empty coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \r\n"},
      {"on HTTP/1.0", "POST / HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"},
      {"with Content-Length",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n"
       "Content-Length: 0\r\n"},
      {"Content-Length then chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
       "Transfer-Encoding: chunked\r\n"},
      {"chunked then Content-Length",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Content-Length: 0\r\n"},
      {"differing Content-Length",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 5\r\n"},
      {"two Host headers", "POST / HTTP/1.1\r\nHost: x\r\nHost: y\r\nContent-Length: 0\r\n"},
      {"folded Host", "POST / HTTP/1.1\r\nHost: x\r\n evil.example\r\nContent-Length: 0\r\n"},
      {"folded with a tab", "POST / HTTP/1.1\r\nHost: x\r\nX-Note: a\r\n\tb\r\nContent-Length: 0\r\n"},
      {"blank before the first field", "POST / HTTP/1.1\r\n Host: x\r\nContent-Length: 0\r\n"},
  };
  // Every case must get a 400 starting "bad request" and no keep-alive. read_to_end() then
  // confirms the server closed without answering anything more.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server);
    client.send_raw(c.header + "\r\n" + body + smuggled + "\r\n0\r\n\r\n");
    const auto reply = client.read_reply();
    EXPECT_EQ(reply.result_int(), 400);
    EXPECT_EQ(reply.body().rfind("bad request", 0), 0u) << reply.body();
    EXPECT_FALSE(reply.keep_alive());
    EXPECT_EQ(client.read_to_end(), "");  // no answer to the smuggled request
  }

  // Sound framing still works, a body in chunks included, and the next request is answered on its own.
  Client client(server);
  // The table here shows what is accepted: chunked as the last coding, chunked in any letter case,
  // two equal Content-Length values, a Host value trimmed of surrounding spaces, and no Host at
  // all. All of these are answered in turn on one connection.
  client.send_raw(
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(client.read_reply().body(), "body=abc");
  client.send_raw("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n1\r\nd\r\n0\r\n\r\n");
  EXPECT_EQ(client.read_reply().body(), "body=d");
  client.send_raw("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nef");
  EXPECT_EQ(client.read_reply().body(), "body=ef");
  client.send_raw("GET / HTTP/1.1\r\nHost: spaced host \r\n\r\n");
  EXPECT_EQ(client.read_reply().body(), "spaced host");
  client.send_raw("GET / HTTP/1.1\r\n\r\n");  // no Host at all is still served
  EXPECT_EQ(client.read_reply().result_int(), 200);
}

// framing_fault gets the parsed request together with the raw header text. A value means a fault.
// From the table: empty list items and extra whitespace are ignored, and codings may be split over
// several fields. A duplicate Host is refused whatever its case or value, as is any folded line.
TEST(HttpFraming, JudgesTheHeaderAsReceived) {
  struct Case {
    std::string_view header;
    bool sound;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip,  chunked \r\n\r\n", true},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: ,chunked,\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nX-Value: a b\tc\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: ,\r\n\r\n", false},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nHOST: a\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nX-A: a\r\n\tb\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    bhttp::request_parser<bhttp::empty_body> parser;
    // Without eager mode, put() stops once the header is complete.
    parser.eager(false);
    beast::error_code ec;
    parser.put(asio::buffer(c.header.data(), c.header.size()), ec);
    // The checks assume a complete header. A case the parser itself rejected would not reach
    // framing_fault.
    ASSERT_TRUE(parser.is_header_done()) << c.header << ": " << ec.message();
    EXPECT_EQ(!framing_fault(parser.get(), c.header).has_value(), c.sound) << c.header;
  }
}

TEST_F(HttpServerTest, TakenStreamBelongsToTheHandler) {
  Router router;
  // After take_stream() the handler owns the socket. The raw reply read back shows the socket is
  // close-on-exec and that the server does not send the returned response.
  router.route("/raw", Verb::get, [](RequestContext& c) -> asio::awaitable<Response> {
    auto stream = c.take_stream();
    const int flags = ::fcntl(stream.socket().native_handle(), F_GETFD);
    const std::string bytes = "raw:cloexec=" + std::to_string((flags & FD_CLOEXEC) != 0) + "\n";
    co_await asio::async_write(stream, asio::buffer(bytes), use_nothrow);
    co_return make_response(Status::ok, "must not be sent", "text/plain");
  });
  router.route("/ws", Verb::get, [](RequestContext& c) -> asio::awaitable<Response> {
    // The upgrade request has already been parsed by the server, so the handshake is accepted from
    // c.request instead of being read again.
    websocket::stream<beast::tcp_stream> ws(c.take_stream());
    auto [accept_ec] = co_await ws.async_accept(c.request, use_nothrow);
    beast::flat_buffer message;
    if (!accept_ec) {
      auto [read_ec, n] = co_await ws.async_read(message, use_nothrow);
      if (!read_ec) co_await ws.async_write(message.data(), use_nothrow);
    }
    co_return empty_response(Status::ok);
  });
  const auto server = start(std::move(router));

  {
    Client client(server);
    client.send_raw("GET /raw HTTP/1.1\r\nHost: x\r\n\r\n");
    // An exact match checks both things: the returned response was never written, and the
    // connection closes once the handler has finished with the stream.
    EXPECT_EQ(client.read_to_end(), "raw:cloexec=1\n");
  }
  {
    asio::io_context ioc;
    // A separate io_context, with the same expiry, so a failed upgrade fails the test instead of
    // hanging it.
    auto echo = [&]() -> asio::awaitable<std::string> {
      websocket::stream<beast::tcp_stream> ws(ioc);
      beast::get_lowest_layer(ws).expires_after(kDeadline);
      co_await beast::get_lowest_layer(ws).async_connect(server, asio::use_awaitable);
      co_await ws.async_handshake("127.0.0.1", "/ws", asio::use_awaitable);
      co_await ws.async_write(asio::buffer(std::string_view("ping")), asio::use_awaitable);
      beast::flat_buffer message;
      co_await ws.async_read(message, asio::use_awaitable);
      co_return beast::buffers_to_string(message.data());
    };
    auto result = asio::co_spawn(ioc, echo(), asio::use_future);
    ioc.run();
    EXPECT_EQ(result.get(), "ping");
  }
}

// The listening socket of this process bound to `port`, found among its open descriptors.
std::optional<int> listener_fd(unsigned short port) {
  // Descriptors that are not sockets, including the directory iterator's own, fail getsockname and
  // are skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    int listening = 0;
    socklen_t option_length = sizeof listening;
    if (address.sin_family != AF_INET || ntohs(address.sin_port) != port) continue;
    // SO_ACCEPTCONN tells the listening socket apart from a connected socket that may share its
    // local port.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &option_length) == 0 && listening) return fd;
  }
  return std::nullopt;
}

TEST(HttpServer, BindFailsOnAHeldPortAndListensCloseOnExec) {
  asio::io_context ioc;
  auto first = Server::bind(ioc.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(first) << first.error().message();
  const auto endpoint = (*first)->local_endpoint();
  ASSERT_NE(endpoint.port(), 0);

  // Binding the same endpoint twice must give an error value, not an exception.
  auto second = Server::bind(ioc.get_executor(), endpoint);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::errc::address_in_use) << second.error().message();
  EXPECT_FALSE(second.error().message().empty());

  const auto fd = listener_fd(endpoint.port());
  ASSERT_TRUE(fd);
  // FD_CLOEXEC makes the kernel close the listener in any program this process executes.
  EXPECT_TRUE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC);
}

// Uses up every descriptor the process may open, and gives them back when it goes.
class DescriptorExhaustion {
 public:
  // The soft limit is capped at 512 so the dup loop stays short. The loop ends when dup fails with
  // no descriptor left.
  DescriptorExhaustion() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) held_.push_back(fd);
  }
  // Descriptors are closed before the old limit is restored.
  ~DescriptorExhaustion() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

TEST(HttpServer, KeepsAcceptingAfterRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime checks open a pipe of their own and misreport once no descriptor is left.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  // The serve loop runs on an io_context driven by this thread, through run_for, so the test
  // decides when it runs.
  asio::io_context ioc;
  auto bound = Server::bind(ioc.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(bound) << bound.error().message();
  Router router;
  router.route("/", Verb::get, reply_text("ok"));
  std::optional<std::error_code> ended;
  asio::co_spawn(ioc, (*bound)->serve(std::make_shared<const Router>(std::move(router))),
                 [&](std::exception_ptr, std::error_code ec) {
                   ended = ec;
                   ioc.stop();
                 });
  tcp::socket client(ioc);
  // The socket is opened before exhaustion, so connecting needs no new descriptor.
  client.open(tcp::v4());
  {
    DescriptorExhaustion exhausted;
    client.connect((*bound)->local_endpoint());  // waits in the backlog: the server's accept fails
    // Nothing to poll for: the server must simply still be there after meeting EMFILE.
    ioc.run_for(std::chrono::milliseconds(300));
    ASSERT_FALSE(ended) << ended->message();
  }

  // Connection: close makes the server end the connection after replying, so async_read below
  // completes at end of stream.
  const std::string_view request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  asio::write(client, asio::buffer(request));
  std::string reply;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await asio::async_read(client, asio::dynamic_buffer(reply), use_nothrow);
      },
      [&](std::exception_ptr) { ioc.stop(); });
  // Clears a stop left over from the serve completion handler, if one fired. Otherwise this has no
  // effect.
  ioc.restart();
  ioc.run_for(kDeadline);
  // The status line and a body of "ok" show that the connection queued while accept was failing
  // was served.
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nok")) << reply;
}

}  // namespace
}  // namespace velmora::platform::http
