/*
 * Tests the SRT adapter's listener and connection against real libsrt callers over loopback:
 * in-order delivery, the bounded receive queue under a stalled consumer, batched receives,
 * forwarding into a pipe, close and teardown, the listener socket's idle read timeout, bind
 * failures and admission refusal. A blocking `Caller` sends deterministic `payload_for` messages
 * from its own thread, so each receiver can check both order and content. Test bodies run as
 * coroutines through `run_coroutine`. They wait on cross-thread state with `eventually`, which
 * keeps the executor running the adapter's completions while it polls.
 */
#include "platform/srt.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <srt/access_control.h>
#include <srt/srt.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "wait.hpp"

namespace {

namespace asio = boost::asio;
namespace srt = velmora::platform::srt;
using velmora::test::poll_until;
using velmora::test::run_coroutine;
using namespace std::chrono_literals;
using asio::ip::udp;

// Size of every message; the byte totals the tests check are counts of messages times this value.
constexpr std::size_t kPayloadSize = 1316;

// Message `index`: its index in the first four bytes, then a pattern that depends on it.
std::vector<std::uint8_t> payload_for(std::uint32_t index) {
  std::vector<std::uint8_t> payload(kPayloadSize);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(index * 7 + i);
  // Written after the pattern loop so the index overwrites bytes 0..3 in host byte order; for
  // example, index 2 makes byte 4 equal to 2*7+4 = 18.
  std::memcpy(payload.data(), &index, sizeof(index));
  return payload;
}

// Polls `done` every 2 ms on a timer instead of blocking, so other work on the same executor keeps
// running. Returns false once the deadline has passed, and `done` is evaluated at least once.
asio::awaitable<bool> eventually(std::function<bool()> done, std::chrono::seconds limit = 20s) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    timer.expires_after(2ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// A plain blocking libsrt caller on its own thread: connects, sends `count` messages, waits until the
// listener has acknowledged all of them, then holds the connection open until released.
class Caller {
 public:
  // `stream_id` is set on the socket only when present; `count` is how many `payload_for` messages
  // are sent, starting at index 0.
  struct Plan {
    udp::endpoint target;
    std::optional<std::string> stream_id;
    std::uint32_t count = 0;
  };

  // `thread_` is declared last, so every other member is initialised before `run()` starts on the
  // new thread.
  explicit Caller(Plan plan) : plan_(std::move(plan)), thread_([this] { run(); }) {}
  // Releasing first ends both waits in `run()`, so the join does not sit out the 20 s or 60 s
  // limits.
  ~Caller() {
    release();
    thread_.join();
  }

  // Waits up to 20 s for the port `run()` publishes; 0 means connect failed or never finished. A
  // promise's future can be taken only once, so a second call throws `std::future_error`.
  std::uint16_t local_port() {
    auto future = local_port_.get_future();
    return future.wait_for(20s) == std::future_status::ready ? future.get() : 0;
  }
  bool all_acknowledged() const { return acknowledged_; }
  void release() { released_ = true; }
  std::string failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  void run() {
    SRTSOCKET socket = srt_create_socket();
    // Keeps the libsrt error text for this thread's last failed call; the mutex is needed because
    // `failure()` reads it from the test's thread.
    auto fail = [&](std::string what) {
      std::lock_guard lock(mutex_);
      failure_ = what + ": " + srt_getlasterror_str();
    };
    int live = SRTT_LIVE;
    srt_setsockflag(socket, SRTO_TRANSTYPE, &live, sizeof(live));
    if (plan_.stream_id) {
      srt_setsockflag(socket, SRTO_STREAMID, plan_.stream_id->data(),
                      static_cast<int>(plan_.stream_id->size()));
    }
    // Paced and without late drop, so on loopback every message arrives.
    bool drop = false;
    std::int64_t max_bandwidth = 20'000'000;  // bytes per second
    srt_setsockflag(socket, SRTO_TLPKTDROP, &drop, sizeof(drop));
    srt_setsockflag(socket, SRTO_MAXBW, &max_bandwidth, sizeof(max_bandwidth));
    // Blocking connect. On failure the port promise is still fulfilled with 0, so `local_port()`
    // returns at once instead of timing out.
    if (srt_connect(socket, plan_.target.data(), static_cast<int>(plan_.target.size())) == SRT_ERROR) {
      fail("connect");
      local_port_.set_value(0);
      srt_close(socket);
      return;
    }
    // libsrt reports the bound local address; it is copied into an asio endpoint, clamped to the
    // endpoint's capacity, so `local_port()` can match it against the listener's view of the peer.
    sockaddr_storage self{};
    int length = sizeof(self);
    srt_getsockname(socket, reinterpret_cast<sockaddr*>(&self), &length);
    udp::endpoint local;
    std::memcpy(local.data(), &self, std::min<std::size_t>(length, local.capacity()));
    local.resize(std::min<std::size_t>(length, local.capacity()));
    local_port_.set_value(local.port());

    // Sends stop early once released, so the destructor does not wait for a long send loop.
    for (std::uint32_t i = 0; i < plan_.count && !released_; ++i) {
      auto payload = payload_for(i);
      if (srt_sendmsg2(socket, reinterpret_cast<const char*>(payload.data()),
                       static_cast<int>(payload.size()), nullptr) == SRT_ERROR) {
        fail("send");
        break;
      }
    }
    // An empty send buffer means the listener has acknowledged every message. Release also ends
    // this wait, and in that case `acknowledged_` becomes true as well.
    acknowledged_ = poll_until(
        [&] {
          std::size_t blocks = 0, bytes = 0;
          return released_ || (srt_getsndbuffer(socket, &blocks, &bytes) == 0 && blocks == 0);
        },
        20s);
    // Keeps the connection open until `release()`, for at most 60 s, so the receiver controls when
    // the stream ends.
    poll_until([&] { return released_.load(); }, 60s);
    srt_close(socket);
  }

  Plan plan_;
  std::promise<std::uint16_t> local_port_;
  std::atomic<bool> acknowledged_{false};
  std::atomic<bool> released_{false};
  mutable std::mutex mutex_;
  std::string failure_;
  std::thread thread_;
};

// One adapter for the whole suite, as the relay has one.
srt::Adapter& adapter() {
  // A function-local static, built on first use and shared by every test in the process.
  static srt::Adapter instance;
  return instance;
}

// Turns the `expected` error into an exception so a test coroutine stops at a failed bind.
asio::awaitable<srt::Listener> bind_or_throw(const udp::endpoint& endpoint,
                                             srt::ListenerOptions options = {}) {
  auto listener = srt::Listener::bind(adapter(), co_await asio::this_coro::executor, endpoint, options);
  if (!listener) throw std::runtime_error("bind failed: " + listener.error());
  co_return std::move(*listener);
}

// Accepting takes two steps: the listener yields a connection request, then accepting that request
// on an rvalue turns it into a connection.
asio::awaitable<srt::Connection> accept_or_throw(srt::Listener& listener) {
  auto request = co_await listener.accept();
  if (!request) throw std::runtime_error("accept failed: " + request.error());
  auto connection = std::move(*request).accept();
  if (!connection) throw std::runtime_error("accepting the request failed: " + connection.error());
  co_return std::move(*connection);
}

// Receives `count` messages and checks each one is the next in order and intact.
asio::awaitable<std::size_t> receive_in_order(srt::Connection& connection, std::uint32_t count) {
  std::size_t bytes = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto message = co_await connection.receive();
    if (!message) {
      ADD_FAILURE() << "stream ended after " << i << " of " << count << " messages";
      break;
    }
    bytes += message->payload.size();
    if (message->payload != payload_for(i)) {
      std::uint32_t got = 0;
      // Reads the index out of the first four bytes, when there are that many, so the failure
      // message names the message actually received.
      if (message->payload.size() >= sizeof(got)) std::memcpy(&got, message->payload.data(), sizeof(got));
      ADD_FAILURE() << "message " << i << " is wrong (size " << message->payload.size() << ", index " << got
                    << ")";
      break;
    }
  }
  co_return bytes;
}

struct DeliveryCase {
  const char* name;
  const char* address;
  std::optional<std::string> stream_id;
};
// Lets gtest print a case by its name.
void PrintTo(const DeliveryCase& c, std::ostream* os) {
  *os << c.name;
}

class SrtDeliveryTest : public testing::TestWithParam<DeliveryCase> {};

TEST_P(SrtDeliveryTest, DeliversEveryMessageInOrderThenEnds) {
  const DeliveryCase& param = GetParam();
  auto loopback = asio::ip::make_address(param.address);
  {
    // Hosts without IPv6 loopback cannot run that case.
    asio::io_context probe;
    udp::socket socket(probe);
    boost::system::error_code ec;
    socket.open(udp::endpoint(loopback, 0).protocol(), ec);
    if (!ec) socket.bind(udp::endpoint(loopback, 0), ec);
    if (ec) GTEST_SKIP() << param.address << " unavailable: " << ec.message();
  }
  constexpr std::uint32_t kCount = 200;
  run_coroutine([&]() -> asio::awaitable<void> {
    srt::Listener listener = co_await bind_or_throw(udp::endpoint(loopback, 0));
    auto local = listener.local_endpoint();
    EXPECT_EQ(local.address(), loopback);
    EXPECT_NE(local.port(), 0);

    // The caller starts connecting as soon as it is constructed, before `accept()` is awaited, so
    // the listener must hold the pending connection.
    Caller caller({udp::endpoint(loopback, local.port()), param.stream_id, kCount});
    auto request = co_await listener.accept();
    if (!request) throw std::runtime_error(request.error());
    EXPECT_EQ(request->stream_id(), param.stream_id);
    EXPECT_EQ(request->peer().address(), loopback);
    // The peer port the listener reports must equal the port the caller's own socket was bound to.
    EXPECT_EQ(request->peer().port(), caller.local_port());
    auto connection = std::move(*request).accept();
    if (!connection) throw std::runtime_error(connection.error());
    EXPECT_EQ(connection->peer(), request->peer());

    std::size_t bytes = co_await receive_in_order(*connection, kCount);
    // 200 messages of 1316 bytes give 263200 bytes.
    EXPECT_EQ(bytes, kCount * kPayloadSize);
    EXPECT_EQ(caller.failure(), "");

    // Releasing makes the caller close. The next receive then yields nothing, and `error()` stays
    // empty, which marks a clean end rather than a failure.
    caller.release();
    auto after = co_await connection->receive();
    EXPECT_FALSE(after.has_value());
    EXPECT_EQ(connection->error(), std::nullopt);
  });
}

// The third argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Srt, SrtDeliveryTest,
    testing::Values(DeliveryCase{"Ipv4WithStreamId", "127.0.0.1", "#!::r=live/feed,m=publish"},
                    DeliveryCase{"Ipv4WithoutStreamId", "127.0.0.1", std::nullopt},
                    DeliveryCase{"Ipv6WithStreamId", "::1", "0f8c2d3e-5a6b-4c7d-8e9f-a0b1c2d3e4f5"}),
    [](const auto& info) { return std::string(info.param.name); });

struct StallCase {
  const char* name;
  bool caller_leaves_while_stalled;
};
void PrintTo(const StallCase& c, std::ostream* os) {
  *os << c.name;
}

class SrtBackPressureTest : public testing::TestWithParam<StallCase> {};

// A stalled consumer's messages stay deliverable however late it reads them.
asio::awaitable<srt::Listener> bind_keeping_late_messages() {
  srt::ListenerOptions options;
  // Without late-packet drop, messages waiting in libsrt stay deliverable however long the
  // consumer pauses.
  options.too_late_packet_drop = false;
  co_return co_await bind_or_throw(udp::endpoint(asio::ip::address_v4::loopback(), 0), options);
}

TEST_P(SrtBackPressureTest, StalledConsumerGetsEverythingInOrderAfterwards) {
  // Well past the adapter's bound, well within libsrt's own receive buffer.
  constexpr std::uint32_t kCount = 3 * srt::kQueueLimit;
  run_coroutine([&]() -> asio::awaitable<void> {
    srt::Listener listener = co_await bind_keeping_late_messages();
    Caller caller({listener.local_endpoint(), std::nullopt, kCount});
    srt::Connection connection = co_await accept_or_throw(listener);

    // Nobody reads: the adapter fills its queue to the bound and leaves the rest in libsrt.
    EXPECT_TRUE(co_await eventually([&] { return caller.all_acknowledged(); }));
    EXPECT_TRUE(co_await eventually([&] { return connection.queued() == srt::kQueueLimit; }));
    // Checked again after the wait, so a queue that overshot and came back down would still be
    // caught.
    EXPECT_EQ(connection.queued(), srt::kQueueLimit);
    EXPECT_EQ(caller.failure(), "");

    // In this case the caller stays connected, so all 3*kQueueLimit messages must arrive before
    // the end.
    if (!GetParam().caller_leaves_while_stalled) {
      EXPECT_EQ(co_await receive_in_order(connection, kCount), kCount * kPayloadSize);
      caller.release();
      EXPECT_FALSE((co_await connection.receive()).has_value());
      co_return;
    }
    // The connection breaks while reading is paused: what the adapter holds and what libsrt still delivers
    // comes in order, then the end. libsrt itself gives up messages whose play time had not come yet.
    caller.release();
    std::uint32_t received = 0;
    while (auto message = co_await connection.receive()) {
      if (message->payload != payload_for(received)) {
        ADD_FAILURE() << "message " << received << " is wrong";
        break;
      }
      ++received;
    }
    // At least the queued messages must arrive, since the adapter holds them; how many of the rest
    // libsrt still hands over varies.
    EXPECT_GE(received, srt::kQueueLimit);
    EXPECT_LE(received, kCount);
    EXPECT_EQ(connection.error(), std::nullopt);
  });
}

TEST(SrtBatches, StalledConsumerTakesTheWholeQueueAtOnceThenTheRestInOrder) {
  constexpr std::uint32_t kCount = 3 * srt::kQueueLimit;
  run_coroutine([&]() -> asio::awaitable<void> {
    srt::Listener listener = co_await bind_keeping_late_messages();
    Caller caller({listener.local_endpoint(), std::nullopt, kCount});
    srt::Connection connection = co_await accept_or_throw(listener);
    EXPECT_TRUE(co_await eventually([&] { return connection.queued() == srt::kQueueLimit; }));

    // One batch, kept by the consumer and handed back each time, as the SRT session does.
    srt::MessageBatch batch;
    std::uint32_t next = 0;
    bool first = true;
    while (next < kCount) {
      if (!co_await connection.receive_batch(batch)) {
        ADD_FAILURE() << "stream ended after " << next << " of " << kCount << " messages";
        break;
      }
      if (first) {
        // The queue was already at its bound, so the first call must return all of it at once.
        EXPECT_EQ(batch.size(), srt::kQueueLimit) << "the first batch is the whole queue";
      }
      first = false;
      std::size_t offset = 0;
      bool intact = true;
      // Each message view must lie inside `batch.bytes()` at the running offset, so the messages
      // sit back to back. For example, the second message starts at offset 1316.
      for (std::size_t i = 0; i < batch.size() && intact; ++i, ++next) {
        const auto expected = payload_for(next);
        const auto payload = batch[i];
        intact = std::equal(payload.begin(), payload.end(), expected.begin(), expected.end()) &&
                 payload.data() == batch.bytes().data() + offset;
        offset += payload.size();
      }
      if (!intact) {
        ADD_FAILURE() << "message " << next - 1 << " is wrong or not in place";
        break;
      }
      // The summed sizes must equal the whole byte buffer, leaving nothing after the last message.
      EXPECT_EQ(offset, batch.bytes().size());
    }
    EXPECT_EQ(next, kCount);
    caller.release();
    // At the end, `receive_batch` returns false and leaves the batch empty.
    EXPECT_FALSE(co_await connection.receive_batch(batch));
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(connection.error(), std::nullopt);
  });
}

INSTANTIATE_TEST_SUITE_P(Srt, SrtBackPressureTest,
                         testing::Values(StallCase{"CallerStays", false},
                                         StallCase{"CallerLeavesWhileStalled", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The read end of a pipe that forward_to() writes into, read on a thread of its own: from the start, only
// once released, or up to a number of bytes after which it closes its end.
class PipeReader {
 public:
  // Takes `close_after`, the number of bytes to read before closing the read end; the default of
  // SIZE_MAX is never reached. The write end goes into an asio pipe, which takes over `fds[1]`,
  // and the thread is started last, after all state is set up.
  PipeReader(asio::any_io_executor executor, bool start_at_once, std::size_t close_after = SIZE_MAX)
      : close_after_(close_after) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read_fd_ = fds[0];
    write_end_.emplace(executor, fds[1]);
    if (start_at_once) start();
    thread_ = std::thread([this] { run(); });
  }
  // Dropping the write end gives the reader end-of-file. Starting it wakes a reader still waiting
  // for `start()`, so the join ends. The read end is closed here unless `run()` already closed it.
  ~PipeReader() {
    write_end_.reset();  // ends the reader
    start();
    if (thread_.joinable()) thread_.join();
    if (read_fd_ >= 0) ::close(read_fd_);
  }
  asio::writable_pipe& write_end() { return *write_end_; }
  void start() { started_ = true; }
  bool closed() const { return closed_; }
  std::size_t count() const { return count_; }
  // What was read; complete once the write end is gone.
  std::vector<std::uint8_t> bytes() {
    write_end_.reset();
    start();
    if (thread_.joinable()) thread_.join();
    return bytes_;
  }

 private:
  void run() {
    // An unstarted reader begins reading anyway after 60 s.
    poll_until([&] { return started_.load(); }, 60s);
    std::array<std::uint8_t, 4096> chunk;
    for (;;) {
      // Never reads past `close_after_`. For example, with a limit of 66800, after 16 full
      // 4096-byte chunks (65536 bytes) it asks for only 1264 more.
      const std::size_t want = std::min(chunk.size(), close_after_ - bytes_.size());
      const ssize_t n = want == 0 ? 0 : ::read(read_fd_, chunk.data(), want);
      // Stops on end-of-file, on a read error, or when the limit has been reached.
      if (n <= 0) break;
      bytes_.insert(bytes_.end(), chunk.begin(), chunk.begin() + n);
      // Other threads poll this atomic copy of the size, since `bytes_` itself is safe to read
      // only after the join.
      count_ = bytes_.size();
    }
    // The read end is closed only when the exact limit was read, never on end-of-file before it.
    if (bytes_.size() == close_after_) {
      closed_ = true;  // first: the writer's broken pipe may end the test before this thread runs on
      ::close(std::exchange(read_fd_, -1));
    }
  }

  std::size_t close_after_;
  int read_fd_ = -1;
  std::optional<asio::writable_pipe> write_end_;
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> count_{0};
  std::vector<std::uint8_t> bytes_;
  std::thread thread_;
};

// The exact byte stream a pipe should receive for `count` messages, written in order and back to
// back.
std::vector<std::uint8_t> stream_of(std::uint32_t count) {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto payload = payload_for(i);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
  }
  return bytes;
}

// Runs forward_to() on its own, setting `outcome` when it ends.
void start_forwarding(asio::any_io_executor executor, srt::Connection& connection, PipeReader& reader,
                      std::optional<srt::ForwardOutcome>& outcome) {
  asio::co_spawn(
      executor,
      [&]() -> asio::awaitable<void> { outcome = co_await connection.forward_to(reader.write_end()); },
      asio::detached);
}

struct ForwardCase {
  const char* name;
  bool reader_stalls;  // until the adapter has queued up to its bound behind a full pipe
};
void PrintTo(const ForwardCase& c, std::ostream* os) {
  *os << c.name;
}

class SrtForwardTest : public testing::TestWithParam<ForwardCase> {};

TEST_P(SrtForwardTest, WritesEveryMessageInOrderIntoThePipe) {
  constexpr std::uint32_t kCount = 3 * srt::kQueueLimit;
  run_coroutine([&]() -> asio::awaitable<void> {
    srt::Listener listener = co_await bind_keeping_late_messages();
    Caller caller({listener.local_endpoint(), std::nullopt, kCount});
    srt::Connection connection = co_await accept_or_throw(listener);
    // A stalling reader does not start. The pipe then fills, forwarding stops writing, and the
    // adapter's queue grows.
    PipeReader reader(co_await asio::this_coro::executor, !GetParam().reader_stalls);
    std::optional<srt::ForwardOutcome> outcome;
    start_forwarding(co_await asio::this_coro::executor, connection, reader, outcome);
    if (GetParam().reader_stalls) {
      EXPECT_TRUE(co_await eventually([&] { return connection.queued() == srt::kQueueLimit; }));
      // Reading starts only once the queue is at its bound, so the test forwards both the queued
      // messages and the ones still held in libsrt.
      reader.start();
    }
    // libsrt drops what it holds for later play when the caller leaves, so the caller stays till the end.
    EXPECT_TRUE(co_await eventually([&] { return reader.count() == kCount * kPayloadSize; }));
    caller.release();
    EXPECT_TRUE(co_await eventually([&] { return outcome.has_value(); }));
    // Returns without dereferencing when forwarding never finished.
    if (!outcome) co_return;
    EXPECT_FALSE(outcome->write_error) << outcome->write_error.message();
    EXPECT_EQ(outcome->bytes, kCount * kPayloadSize);
    // `bytes()` drops the write end and joins the reader, so the comparison covers everything that
    // was read.
    EXPECT_TRUE(reader.bytes() == stream_of(kCount)) << "the pipe did not get every message in order";
    EXPECT_EQ(connection.error(), std::nullopt);
  });
}

INSTANTIATE_TEST_SUITE_P(Srt, SrtForwardTest,
                         testing::Values(ForwardCase{"ReaderKeepsUp", false},
                                         ForwardCase{"ReaderStalls", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A reader that goes away mid-message ends the forwarding with the write error; the message the failed
// write stopped in counts whole, so the count is in whole messages and covers what was read.
TEST(SrtForward, ReaderGoneEndsWithTheWriteErrorCountingWholeMessages) {
  constexpr std::uint32_t kCount = 3 * srt::kQueueLimit;
  // Limit = 66800 bytes, which falls 1000 bytes into message 50 (counting from 0).
  constexpr std::size_t kReadBeforeClosing = 50 * kPayloadSize + 1000;
  ::signal(SIGPIPE, SIG_IGN);  // as the relay does
  run_coroutine([&]() -> asio::awaitable<void> {
    srt::Listener listener = co_await bind_keeping_late_messages();
    Caller caller({listener.local_endpoint(), std::nullopt, kCount});
    srt::Connection connection = co_await accept_or_throw(listener);
    PipeReader reader(co_await asio::this_coro::executor, true, kReadBeforeClosing);
    std::optional<srt::ForwardOutcome> outcome;
    start_forwarding(co_await asio::this_coro::executor, connection, reader, outcome);
    EXPECT_TRUE(co_await eventually([&] { return outcome.has_value(); }));
    if (!outcome) co_return;
    EXPECT_TRUE(reader.closed());
    EXPECT_EQ(outcome->write_error, boost::system::errc::broken_pipe) << outcome->write_error.message();
    // Whole messages only; being above 66800 means the message the read end closed in is counted
    // too, so at least 51 messages.
    EXPECT_EQ(outcome->bytes % kPayloadSize, 0u) << outcome->bytes;
    EXPECT_GT(outcome->bytes, kReadBeforeClosing);
    EXPECT_LE(outcome->bytes, kCount * kPayloadSize);
    const auto read = reader.bytes();
    const auto expected = stream_of(kCount);
    // The pipe read at most 66800 bytes, so the bytes read must match the start of the expected
    // stream.
    EXPECT_TRUE(std::equal(read.begin(), read.end(), expected.begin())) << "the pipe got a wrong byte";
  });
}

TEST(SrtLifecycle, CloseWakesWaitersAndAcceptedConnectionsOutliveTheListener) {
  run_coroutine([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    srt::Listener listener = co_await bind_or_throw(udp::endpoint(asio::ip::address_v4::loopback(), 0));
    Caller caller({listener.local_endpoint(), std::nullopt, 1});
    srt::Connection connection = co_await accept_or_throw(listener);

    // A pending accept() ends with an error when its listener is closed.
    std::optional<std::expected<srt::ConnectionRequest, std::string>> accepted;
    asio::co_spawn(
        executor, [&]() -> asio::awaitable<void> { accepted = co_await listener.accept(); }, asio::detached);
    // Yields once so the spawned `accept()` starts and suspends before the listener is closed.
    co_await asio::post(executor, asio::use_awaitable);
    listener.close();
    EXPECT_TRUE(co_await eventually([&] { return accepted.has_value(); }));
    // The accept finished, and it finished with an error rather than a request.
    EXPECT_TRUE(accepted && !accepted->has_value());

    // The connection was accepted before the close and still delivers afterwards.
    EXPECT_EQ(co_await receive_in_order(connection, 1), kPayloadSize);

    // close() from elsewhere ends a pending receive() as a clean end; closing again is harmless.
    std::optional<std::optional<srt::Message>> received;
    asio::co_spawn(
        executor, [&]() -> asio::awaitable<void> { received = co_await connection.receive(); },
        asio::detached);
    // Yields so the spawned `receive()` is pending when `close()` runs.
    co_await asio::post(executor, asio::use_awaitable);
    connection.close();
    connection.close();
    EXPECT_TRUE(co_await eventually([&] { return received.has_value(); }));
    EXPECT_TRUE(received && !received->has_value());
    EXPECT_EQ(connection.error(), std::nullopt);
  });
}

TEST(SrtLifecycle, IoContextDestroyedWhileReceivingWithDataInFlight) {
  // Declared outside the io_context's scope, so the caller keeps sending while the context is
  // destroyed. It is released and joined only afterwards.
  std::optional<Caller> caller;
  std::atomic<int> received{0};
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          srt::Listener listener = co_await bind_or_throw(udp::endpoint(asio::ip::address_v4::loopback(), 0));
          // A million messages keep data arriving throughout the context's destruction.
          caller.emplace(Caller::Plan{listener.local_endpoint(), std::nullopt, 1'000'000});
          srt::Connection connection = co_await accept_or_throw(listener);
          while (co_await connection.receive()) ++received;
        },
        asio::detached);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (received < 100 && std::chrono::steady_clock::now() < deadline) io.run_for(10ms);
    EXPECT_GE(received, 100);
    // The coroutine stays suspended in receive() while the caller keeps sending; destroying the context
    // destroys it, and the adapter thread must not touch the context meanwhile.
  }
  caller.reset();
}

// The receive timeout of this process's UDP socket bound to `port`, in microseconds; -1 when there is none.
long receive_timeout_us(std::uint16_t port) {
  // Each entry in /proc/self/fd is named by a descriptor number. The first IPv4 datagram socket
  // bound to `port` is the one measured.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    int type = 0;
    socklen_t type_length = sizeof(type);
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 || type != SOCK_DGRAM ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET || ntohs(address.sin_port) != port) {
      continue;
    }
    timeval timeout{};
    socklen_t timeout_length = sizeof(timeout);
    ::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, &timeout_length);
    // An unset timeout reads as 0. For example, 0 s plus 250000 µs gives 250000.
    return timeout.tv_sec * 1'000'000L + timeout.tv_usec;
  }
  return -1;
}

// With no connection, libsrt's receive thread may sleep long between reads of the listener's socket; a
// caller's datagrams end that sleep, and while a connection is open the reads have their short timeout
// again, so the connection's timers run.
TEST(SrtQuiet, IdleListenerSleepsLongAndWakesForACaller) {
  run_coroutine([&]() -> asio::awaitable<void> {
    srt::Listener listener = co_await bind_or_throw(udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = listener.local_endpoint().port();
    // With no connection, the listener's socket read timeout must grow to at least 200 ms.
    EXPECT_TRUE(co_await eventually([&] { return receive_timeout_us(port) >= 200'000; }))
        << "timeout " << receive_timeout_us(port) << " us";

    // Two rounds check that the short timeout comes back for a second caller after the first
    // connection closes.
    for (int round = 0; round < 2; ++round) {
      Caller caller({listener.local_endpoint(), std::nullopt, 50});
      srt::Connection connection = co_await accept_or_throw(listener);
      // While a connection is open the read timeout must be at most 20 ms.
      EXPECT_LE(receive_timeout_us(port), 20'000);
      EXPECT_EQ(co_await receive_in_order(connection, 50), 50 * kPayloadSize);
      connection.close();
    }
    EXPECT_TRUE(co_await eventually([&] { return receive_timeout_us(port) >= 200'000; }));
  });
}

struct OccupiedCase {
  const char* name;
  bool occupant_is_srt;
  const char* cause;  // expected in the error text
};
void PrintTo(const OccupiedCase& c, std::ostream* os) {
  *os << c.name;
}

class SrtBindTest : public testing::TestWithParam<OccupiedCase> {};

TEST_P(SrtBindTest, FailsWithMessageWhenPortIsTaken) {
  run_coroutine([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    udp::endpoint any(asio::ip::address_v4::loopback(), 0);
    // Opened only in the UDP case. Both occupants stay alive until the coroutine ends, so the port
    // is still taken during the second bind.
    udp::socket plain(executor);
    std::optional<srt::Listener> srt_occupant;
    udp::endpoint taken;
    if (GetParam().occupant_is_srt) {
      srt_occupant.emplace(co_await bind_or_throw(any));
      taken = srt_occupant->local_endpoint();
    } else {
      plain.open(udp::v4());
      plain.bind(any);
      taken = plain.local_endpoint();
    }
    // Binds directly instead of through `bind_or_throw`, so the error text can be inspected.
    auto second = srt::Listener::bind(adapter(), executor, taken, {});
    if (second) {
      ADD_FAILURE() << "bound port " << taken.port() << " twice";
      co_return;
    }
    // The expected cause only has to appear somewhere in the error text.
    EXPECT_NE(second.error().find(GetParam().cause), std::string::npos) << second.error();
  });
}

INSTANTIATE_TEST_SUITE_P(Srt, SrtBindTest,
                         testing::Values(OccupiedCase{"ByUdpSocket", false, "Address already in use"},
                                         OccupiedCase{"BySrtListener", true, "already listening"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A caller that the admission turns away is refused in the handshake, with "overloaded" as the reason,
// and never becomes a connection request; the others connect as usual.
TEST(SrtAdmission, RefusedCallersGetNoConnectionRequest) {
  run_coroutine([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    std::atomic<int> asked{0};
    // The last argument decides admission for each caller's peer and stream id; returning false
    // refuses the caller.
    auto bound =
        srt::Listener::bind(adapter(), executor, udp::endpoint(asio::ip::address_v4::loopback(), 0), {},
                            [&](const udp::endpoint& peer, const std::optional<std::string>& stream_id) {
                              ++asked;
                              EXPECT_EQ(peer.address(), asio::ip::address_v4::loopback());
                              // A caller with no stream id compares unequal to "refused", so it is
                              // admitted.
                              return stream_id != "refused";
                            });
    if (!bound) throw std::runtime_error("bind failed: " + bound.error());
    auto& listener = *bound;
    const udp::endpoint target(asio::ip::address_v4::loopback(), listener.local_endpoint().port());

    // The connect blocks, so it runs on its own thread. The result is the reject reason when
    // connect failed, or 0 when it succeeded.
    auto refused = std::async(std::launch::async, [&] {
      SRTSOCKET socket = srt_create_socket();
      const std::string id = "refused";
      srt_setsockflag(socket, SRTO_STREAMID, id.data(), static_cast<int>(id.size()));
      const int result = srt_connect(socket, target.data(), static_cast<int>(target.size()));
      const int reason = srt_getrejectreason(socket);
      srt_close(socket);
      return result == SRT_ERROR ? reason : 0;
    });
    // Checks readiness with a zero wait so the executor is not blocked while the refused connect
    // finishes.
    EXPECT_TRUE(co_await eventually([&] { return refused.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(refused.get(), SRT_REJX_OVERLOAD);

    Caller admitted({target, std::string("welcome"), 1});
    auto request = co_await listener.accept();
    if (!request) throw std::runtime_error("accept failed: " + request.error());
    EXPECT_EQ(request->stream_id(), "welcome");  // the refused caller left no request before it
    // Both the refused and the admitted caller must have been put to the admission function.
    EXPECT_GE(asked.load(), 2);
    auto connection = std::move(*request).accept();
    EXPECT_TRUE(connection);
    admitted.release();
  });
}

}  // namespace
