/*
 * Tests the per-session WebSocket event stream end to end, and the filter it uses. EventServer
 * serves session_events on a loopback port from one io_context thread; the test thread pushes
 * events into the shared channel through send_burst and watches receiver_count to learn when
 * streams have subscribed or gone. Client is a blocking-style WebSocket client that drives its own
 * io_context in deadline-bounded steps. The cases cover which events reach which client, the
 * refusal of a plain GET, the pause after lagging, independence from a stalled client, and how
 * client closes and oversized messages end a stream.
 */
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cctype>
#include <future>
#include <thread>

#include "platform/http.hpp"
#include "platform/uuid.hpp"
#include "relay/api/event_stream.hpp"

using namespace velmora::relay;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using velmora::platform::parse_uuid;
using velmora::platform::uuid_text;

namespace {

const std::string kIdA = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
const std::string kIdB = "0e3b4c3a-7f4e-4a5e-9f5c-2d9a1c3b4e5f";

// Builds a stats event for one session; `n` tells events apart and `padding` makes it as large as
// a test needs.
std::string event_for(const std::string& id, int n, std::size_t padding = 0) {
  return R"({"event":"session.stats","data":{"session_id":")" + id + R"(","n":)" + std::to_string(n) +
         R"(,"pad":")" + std::string(padding, 'x') + R"("}})";
}

// The relay side: one thread, so a burst of sends posted to it cannot interleave with the streams.
class EventServer {
 public:
  // Binds port 0 so the system picks a free port, read back into port_; serving starts on io_ and
  // only then does thread_ begin running it.
  EventServer() : state_(new_app_state(AuthSettings{})) {
    velmora::platform::http::Router router;
    router.route("/sessions/:id/events", velmora::platform::http::Verb::get,
                 [state = state_](velmora::platform::http::RequestContext& context) {
                   return session_events(state, context);
                 });
    auto server =
        velmora::platform::http::Server::bind(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(server);
    server_ = std::move(*server);
    port_ = server_->local_endpoint().port();
    asio::co_spawn(io_,
                   server_->serve(std::make_shared<const velmora::platform::http::Router>(std::move(router))),
                   asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EventServer() {
    // Stopping io_ makes run() return on the server thread, which is joined before state_ and
    // server_ are destroyed.
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  AppState& state() { return *state_; }

  // Sends every text in one handler of the relay's thread.
  void send_burst(std::vector<std::string> texts) {
    std::promise<void> done;
    // Capturing by reference holds because this call waits on done before returning; posting to
    // io_ runs all sends inside one handler, so no stream handler runs between them.
    asio::post(io_, [&] {
      for (auto& text : texts) send_event(*state_, std::move(text));
      done.set_value();
    });
    done.get_future().wait();
  }

  // Polls every 10 ms, as subscribing and unsubscribing happen on the server thread with no signal
  // back; returns true as soon as the count matches.
  bool wait_for_receivers(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (state_->events->receiver_count() == count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  // Concurrency hint 1: this context is run only by thread_.
  asio::io_context io_{1};
  std::shared_ptr<AppState> state_;
  std::unique_ptr<velmora::platform::http::Server> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A WebSocket client driven from the test thread; every wait has a deadline.
class Client {
 public:
  struct Read {
    std::optional<std::string> text;       // a message
    std::optional<beast::error_code> end;  // the stream ended
  };

  // The receive buffer is set before connect so the smaller window applies from the start; connect
  // and handshake are synchronous and finish before any async work.
  explicit Client(std::uint16_t port, const std::string& id, int receive_buffer = 0) : ws_(io_) {
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.open(asio::ip::tcp::v4());
    if (receive_buffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    ws_.handshake("127.0.0.1", "/sessions/" + id + "/events");
    // Control frames are seen only while a read is in progress, so pongs are counted only during
    // read or pump.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs;
    });
  }

  // The next message, or neither field set when none came within `timeout` (the read stays pending).
  Read read(std::chrono::milliseconds timeout = 10s) {
    // A read that timed out stays pending; the flag keeps a second async_read from being started
    // on the same stream.
    if (!reading_) {
      reading_ = true;
      ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) { result_ = ec; });
    }
    run_until([this] { return result_.has_value(); }, timeout);
    // Timed out: both fields empty, with reading_ left true so the next call picks up the same
    // read.
    if (!result_) return {};
    reading_ = false;
    // Clearing result_ lets the next call tell a new completion from this one.
    const auto ec = *std::exchange(result_, std::nullopt);
    if (ec) return {std::nullopt, ec};
    Read read{beast::buffers_to_string(buffer_.data()), std::nullopt};
    // Emptied so the next message does not land after this one in the buffer.
    buffer_.consume(buffer_.size());
    return read;
  }

  void ping() {
    write_op([this](auto done) { ws_.async_ping({}, done); });
  }
  void send_text(std::string text) {
    // Capturing text by reference holds because write_op waits for completion before returning.
    write_op([this, &text](auto done) { ws_.async_write(asio::buffer(text), done); });
  }
  void close() {
    write_op([this](auto done) { ws_.async_close(websocket::close_code::normal, done); });
  }
  // Runs the pending read, if any, for a while (pongs are counted inside it).
  void pump(std::chrono::milliseconds timeout) {
    // A condition that never holds runs the context for the whole timeout, letting a pending read
    // handle control frames.
    run_until([] { return false; }, timeout);
  }
  websocket::close_reason reason() const { return ws_.reason(); }

  int pongs = 0;

 private:
  template <typename Start>
  void write_op(Start start) {
    bool done = false;
    // The error is ignored; only completion within 10 s is checked.
    start([&done](beast::error_code, auto&&...) { done = true; });
    run_until([&] { return done; }, 10s);
    ASSERT_TRUE(done);
  }
  template <typename Done>
  void run_until(Done done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // restart is needed because the context stays stopped after running out of work; without it
    // later waits would return at once.
    io_.restart();
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // Each step waits at most until the deadline, so a silent peer cannot block past the
      // timeout.
      io_.run_one_for(deadline - std::chrono::steady_clock::now());
    }
  }

  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  bool reading_ = false;
  std::optional<beast::error_code> result_;
};

}  // namespace

TEST(EventMatchesSession, ComparesParsedUuids) {
  // The filter is a parsed UUID, so matching compares values rather than text.
  const auto filter = parse_uuid(kIdA);
  const std::string upper = [] {
    auto t = kIdA;
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::toupper(c); });
    return t;
  }();
  struct Case {
    std::string text;
    bool matches;
  } cases[] = {
      {event_for(kIdA, 1), true},
      {R"({"event":"x","data":{"session_id":")" + upper + R"("}})", true},
      {R"({"data":{"session_id":"6f9619ff8b86d011b42d00c04fc964ff"}})", true},
      {R"({"data":{"session_id":"{6f9619ff-8b86-d011-b42d-00c04fc964ff}"}})", true},
      {R"({"data":{"session_id":"urn:uuid:6f9619ff-8b86-d011-b42d-00c04fc964ff"}})", true},
      {R"({"data":{"other":1,"session_id":")" + kIdA + R"("}})", true},
      {event_for(kIdB, 1), false},
      {"{}", false},
      {"not json", false},
      {R"([{"data":{"session_id":")" + kIdA + R"("}}])", false},
      {R"({"data":")" + kIdA + R"("})", false},
      {R"({"data":{"id":")" + kIdA + R"("}})", false},
      {R"({"session_id":")" + kIdA + R"("})", false},
      {R"({"data":{"session_id":["6f9619ff-8b86-d011-b42d-00c04fc964ff"]}})", false},
      {R"({"data":{"session_id":" 6f9619ff-8b86-d011-b42d-00c04fc964ff"}})", false},
      {R"({"data":{"session_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff"}} trailing)", false},
  };
  // Matching parses data.session_id: uppercase, no hyphens, braces and urn:uuid forms match, while
  // a leading space, a non-string id, an id outside data, a non-object top level, invalid JSON or
  // trailing text do not.
  for (const auto& c : cases) EXPECT_EQ(event_matches_session(c.text, filter), c.matches) << c.text;
  // Without a filter no event matches.
  EXPECT_FALSE(event_matches_session(event_for(kIdA, 1), std::nullopt));
}

TEST(EventStream, PlainGetIsRefusedAndStartsNothing) {
  EventServer server;
  beast::tcp_stream stream(asio::system_executor{});
  stream.connect(asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), server.port()});
  beast::http::request<beast::http::empty_body> request{beast::http::verb::get,
                                                        "/sessions/" + kIdA + "/events", 11};
  request.set(beast::http::field::host, "127.0.0.1");
  beast::http::write(stream, request);
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> response;
  beast::http::read(stream, buffer, response);
  // Without the WebSocket upgrade headers the request gets 426 with a plain text body, and no
  // channel receiver is created for it.
  EXPECT_EQ(response.result(), beast::http::status::upgrade_required);
  EXPECT_EQ(response[beast::http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(server.state().events->receiver_count(), 0u);
}

TEST(EventStream, ForwardsOnlyItsOwnSessionsEventsExactlyAsSent) {
  EventServer server;
  std::string upper = kIdB;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // b asks with an uppercase id and still gets kIdB's events; the invalid id gives a stream with
  // no filter.
  Client a(server.port(), kIdA), b(server.port(), upper), none(server.port(), "not-a-uuid");
  ASSERT_TRUE(server.wait_for_receivers(3));
  // "{}" has no session id and reaches no client; each client gets its own two events in send
  // order.
  server.send_burst({event_for(kIdB, 1), event_for(kIdA, 2), "{}", event_for(kIdA, 3), event_for(kIdB, 4)});
  EXPECT_EQ(a.read().text, event_for(kIdA, 2));
  EXPECT_EQ(a.read().text, event_for(kIdA, 3));
  EXPECT_EQ(b.read().text, event_for(kIdB, 1));
  EXPECT_EQ(b.read().text, event_for(kIdB, 4));

  // The stream without a filter forwards nothing but answers pings.
  none.ping();
  // Nothing is forwarded to the unfiltered stream, but the read pending during this wait handles
  // the pong.
  auto quiet = none.read(300ms);
  EXPECT_FALSE(quiet.text || quiet.end);
  EXPECT_EQ(none.pongs, 1);
  // a got exactly its two events and nothing more.
  EXPECT_FALSE(a.read(200ms).text);
}

TEST(EventStream, AfterLaggingNothingIsForwardedUntilTheClientSendsAFrame) {
  EventServer server;
  Client client(server.port(), kIdA);
  ASSERT_TRUE(server.wait_for_receivers(1));
  std::vector<std::string> burst;
  for (int i = 0; i < 300; ++i) burst.push_back(event_for(kIdA, i));
  server.send_burst(burst);  // 44 more than the channel holds

  // After the lag the stream holds everything back, so nothing arrives although 256 events are
  // still queued.
  auto quiet = client.read(500ms);
  EXPECT_FALSE(quiet.text || quiet.end);
  // Any frame from the client, here a ping, lets the stream resume.
  client.ping();
  // Resumes with the oldest event the channel still holds.
  for (int i = 300 - static_cast<int>(kEventChannelCapacity); i < 300; ++i) {
    // 300 minus the capacity of 256 gives 44, the first index still held; indexes 44 through 299
    // must arrive in order.
    auto read = client.read();
    ASSERT_TRUE(read.text) << i;
    ASSERT_EQ(*read.text, event_for(kIdA, i));
  }
  server.send_burst({event_for(kIdA, 300)});
  EXPECT_EQ(client.read().text, event_for(kIdA, 300));
  EXPECT_EQ(client.pongs, 1);
}

TEST(EventStream, AStalledClientDoesNotHoldUpOthers) {
  EventServer server;
  // The stalled client never reads and has a 4096-byte receive buffer, so the server's writes to
  // it back up quickly.
  Client stalled(server.port(), kIdA, 4096), reader(server.port(), kIdB);
  ASSERT_TRUE(server.wait_for_receivers(2));
  // Far more than the socket buffers take: the stalled client's stream blocks in its send.
  std::vector<std::string> big;
  // 40 events of 256 KiB each, about 10 MiB for kIdA.
  for (int i = 0; i < 40; ++i) big.push_back(event_for(kIdA, i, 256 * 1024));
  server.send_burst(std::move(big));
  for (int i = 0; i < 5; ++i) {
    server.send_burst({event_for(kIdB, i)});
    // Each of the reader's events must arrive within 5 s while the other stream is blocked.
    EXPECT_EQ(reader.read(5s).text, event_for(kIdB, i));
  }
  // The stalled client still gets its events once it reads, oldest first.
  EXPECT_EQ(stalled.read().text, event_for(kIdA, 0, 256 * 1024));
}

TEST(EventStream, ClientCloseAndOversizedMessagesEndTheStream) {
  EventServer server;
  {
    Client client(server.port(), kIdA);
    ASSERT_TRUE(server.wait_for_receivers(1));
    client.send_text("ignored");
    // The earlier text is read and ignored; the normal close then ends the stream and its receiver
    // goes away.
    client.close();
    ASSERT_TRUE(server.wait_for_receivers(0));
  }
  Client client(server.port(), kIdA);
  ASSERT_TRUE(server.wait_for_receivers(1));
  client.send_text("small texts are read and ignored");
  server.send_burst({event_for(kIdA, 1)});
  EXPECT_EQ(client.read().text, event_for(kIdA, 1));
  // One byte over the limit the stream accepts from a client.
  client.send_text(std::string(kMaxClientMessageBytes + 1, 'x'));
  auto read = client.read();
  ASSERT_TRUE(read.end);
  // The server closes with the too_big code, and the receiver count falls back to zero.
  EXPECT_EQ(client.reason().code, websocket::close_code::too_big);
  EXPECT_TRUE(server.wait_for_receivers(0));
}
