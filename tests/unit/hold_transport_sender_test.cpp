#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <numeric>
#include <thread>

#include "platform/log.hpp"
#include "platform/udp.hpp"
#include "relay/hold/transport_sender.hpp"
#include "wait.hpp"

using namespace velmora::relay;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace vlog = velmora::platform::log;
using Udp = asio::ip::udp;
using Clock = TransportSwitch::Clock;

namespace {

const TransportAction kDrop{};
const TransportAction kForward{.forward = true};
const TransportAction kToLive{.switch_to = MediaSource::Live, .forward = true};
const TransportAction kToFallback{.switch_to = MediaSource::Fallback, .forward = true};
const TransportAction kTickToFallback{.switch_to = MediaSource::Fallback};

const Clock::time_point t0 = Clock::time_point{} + 1000s;

// A switch that forwards the live source since t0.
TransportSwitch forwarding_live() {
  TransportSwitch s;
  EXPECT_EQ(s.on_tick(true), kDrop);
  EXPECT_EQ(s.on_live(t0), kToLive);
  return s;
}

}  // namespace

TEST(TransportSwitch, FallbackForwardedBeforeAnyLiveDatagram) {
  TransportSwitch s;
  EXPECT_EQ(s.on_fallback(t0), kForward);
  EXPECT_EQ(s.on_tick(true), kDrop);  // ingest live, live feeder still settling: no switch
  EXPECT_EQ(s.on_fallback(t0 + 1s), kForward);
  EXPECT_EQ(s.source(), MediaSource::Fallback);
}

TEST(TransportSwitch, LiveHoldsFallbackOffUntilFourWholeSeconds) {
  struct Case {
    Clock::duration gap;
    TransportAction fallback;
  } cases[] = {{0s, kDrop},     {1s, kDrop},       {3s, kDrop},           {3900ms, kDrop},
               {3999ms, kDrop}, {4s, kToFallback}, {4001ms, kToFallback}, {60s, kToFallback}};
  for (const auto& c : cases) {
    auto s = forwarding_live();
    EXPECT_EQ(s.on_live(t0 + 500ms), kForward);
    EXPECT_EQ(s.on_fallback(t0 + 500ms + c.gap), c.fallback) << c.gap.count();
    // Once back on the fallback, the next fallback datagram is forwarded without a second switch.
    if (c.fallback == kToFallback) {
      EXPECT_EQ(s.on_fallback(t0 + 500ms + c.gap + 1ms), kForward);
    }
  }
}

TEST(TransportSwitch, TickWithIngestOffSwitchesAtOnceAndClearsLastArrival) {
  auto s = forwarding_live();
  ASSERT_TRUE(s.last_live_arrival());
  EXPECT_EQ(s.on_tick(false), kTickToFallback);
  EXPECT_EQ(s.source(), MediaSource::Fallback);
  EXPECT_FALSE(s.last_live_arrival());
  EXPECT_FALSE(s.live_enabled());
  // Live datagrams still arriving are dropped; the fallback goes through right away.
  EXPECT_EQ(s.on_live(t0 + 10ms), kDrop);
  EXPECT_EQ(s.last_live_arrival(), t0 + 10ms);
  EXPECT_EQ(s.on_fallback(t0 + 20ms), kForward);
  // A second tick with ingest off changes nothing more.
  EXPECT_EQ(s.on_tick(false), kDrop);
}

TEST(TransportSwitch, LiveDroppedWhileLiveDisabled) {
  TransportSwitch s;
  EXPECT_EQ(s.on_live(t0), kDrop);  // no tick has read ingest live yet
  EXPECT_EQ(s.last_live_arrival(), t0);
  EXPECT_EQ(s.on_fallback(t0 + 1ms), kForward);  // the hold-off needs live enabled
  EXPECT_EQ(s.on_tick(true), kDrop);
  // Ingest is now live and a live datagram came 1 ms ago: the fallback is held off although never switched.
  EXPECT_EQ(s.on_fallback(t0 + 2ms), kDrop);
  EXPECT_EQ(s.on_live(t0 + 3ms), kToLive);
}

TEST(TransportSwitch, TickWithIngestOnKeepsLive) {
  auto s = forwarding_live();
  EXPECT_EQ(s.on_tick(true), kDrop);
  EXPECT_EQ(s.source(), MediaSource::Live);
  EXPECT_EQ(s.on_live(t0 + 100ms), kForward);
}

TEST(SetForwardingSource, RecordsAndLogs) {
  struct Case {
    bool ingest_live, publisher_running, live;
    DestinationHoldPhase phase_before;
    bool forwarding_live;
    DestinationHoldPhase phase_after;
    const char* word;
  } cases[] = {
      {true, false, true, DestinationHoldPhase::Starting, true, DestinationHoldPhase::Starting,
       "live ingest"},
      {true, false, false, DestinationHoldPhase::Reconnecting, false, DestinationHoldPhase::Reconnecting,
       "fallback"},
      {true, true, true, DestinationHoldPhase::Holding, true, DestinationHoldPhase::Live, "live ingest"},
      {true, true, false, DestinationHoldPhase::Live, false, DestinationHoldPhase::Holding, "fallback"},
      // Ingest stopped after the sender's last tick: never "live", but the line follows the request.
      {false, true, true, DestinationHoldPhase::Holding, false, DestinationHoldPhase::Holding, "live ingest"},
      {false, false, true, DestinationHoldPhase::Failed, false, DestinationHoldPhase::Failed, "live ingest"},
  };
  vlog::set_filter("velmora_relay::destination_hold=info");
  vlog::set_color(false);
  for (const auto& c : cases) {
    auto state = new_app_state(AuthSettings{});
    auto& status = state->hold_status.status;
    status.ingest_live = c.ingest_live;
    status.publisher_running = c.publisher_running;
    status.phase = c.phase_before;
    status.forwarding_live = !c.live;
    testing::internal::CaptureStdout();
    set_forwarding_source(*state, c.live);
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status.forwarding_live, c.forwarding_live);
    EXPECT_EQ(status.phase, c.phase_after);
    EXPECT_NE(
        out.find(std::string(" INFO velmora_relay::destination_hold: Viewer hold media source switched to ") +
                 c.word + "\n"),
        std::string::npos)
        << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
  vlog::set_color(true);
  vlog::set_filter("");
}

namespace {

// A socket the test reads the forwarded datagrams from, without the io_context.
struct Receiver {
  Receiver() : socket(io, Udp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  std::optional<std::size_t> receive(std::chrono::milliseconds timeout = 30s) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    return socket.receive(asio::buffer(buffer));
  }
  asio::io_context io;
  Udp::socket socket;
  std::vector<char> buffer = std::vector<char>(65536);
};

using velmora::platform::ReceiveBuffer;
using velmora::platform::UdpSocket;
using velmora::test::poll_until;

}  // namespace

TEST(TransportSender, ForwardsOverLoopbackAndSwitches) {
  asio::io_context io;
  const Udp::endpoint any_loopback(asio::ip::address_v4::loopback(), 0);
  auto fallback = std::make_shared<UdpSocket>(*UdpSocket::bind_loopback());
  auto live = std::make_shared<UdpSocket>(*UdpSocket::bind_loopback());
  Receiver publisher;
  Udp::socket feeder(io, any_loopback);
  const auto fallback_at = *fallback->local_endpoint();
  const auto live_at = *live->local_endpoint();
  auto state = new_app_state(AuthSettings{});
  {
    std::lock_guard lock(state->hold_status.mutex);
    state->hold_status.status.publisher_running = true;
    state->hold_status.status.phase = DestinationHoldPhase::Holding;
  }
  auto hold = [&] {
    std::lock_guard lock(state->hold_status.mutex);
    return state->hold_status.status;
  };

  asio::cancellation_signal stop;
  asio::co_spawn(io, run_transport_sender(fallback, live, state, publisher.socket.local_endpoint()),
                 asio::bind_cancellation_slot(stop.slot(), asio::detached));
  std::thread runner([&] { io.run(); });

  const std::string big(1316, 'f'), odd(777, 'o'), tiny(1, 't');
  for (const auto* payload : {&big, &odd, &tiny}) {
    feeder.send_to(asio::buffer(*payload), fallback_at);
    EXPECT_EQ(publisher.receive(), payload->size());
  }

  // Ingest goes live: once a tick has read it, a live datagram switches the source before it is forwarded.
  {
    std::lock_guard lock(state->hold_status.mutex);
    state->hold_status.status.ingest_live = true;
  }
  ASSERT_TRUE(poll_until([&] {
    feeder.send_to(asio::buffer(odd), live_at);
    return publisher.receive(50ms) == odd.size();
  }));
  auto status = hold();
  EXPECT_TRUE(status.forwarding_live);
  EXPECT_EQ(status.phase, DestinationHoldPhase::Live);
  feeder.send_to(asio::buffer(big), live_at);
  // Probes sent while the first was still on its way may come before it.
  auto size = publisher.receive();
  while (size == odd.size()) size = publisher.receive();
  EXPECT_EQ(size, big.size());

  // Ingest stops: the next tick switches back to the fallback at once.
  {
    std::lock_guard lock(state->hold_status.mutex);
    state->hold_status.status.ingest_live = false;
  }
  ASSERT_TRUE(poll_until([&] { return hold().phase == DestinationHoldPhase::Holding; }));
  EXPECT_FALSE(hold().forwarding_live);
  while (publisher.receive(0ms)) {
  }
  feeder.send_to(asio::buffer(tiny), fallback_at);
  EXPECT_EQ(publisher.receive(), tiny.size());

  asio::post(io, [&] { stop.emit(asio::cancellation_type::terminal); });
  runner.join();
}

namespace {

constexpr int kBurst = 400;
constexpr std::size_t kBurstDatagram = 1316;

// What a datagram of the burst costs a socket's receive buffer is more than its payload.
bool holds_a_burst(int fd) {
  return velmora::platform::receive_buffer_size(fd) >= kBurst * 2 * static_cast<int>(kBurstDatagram);
}

// Numbered datagrams of 1316 bytes, sent at once.
void send_burst(Udp::socket& feeder, const Udp::endpoint& to, int first) {
  std::vector<std::uint8_t> payload(kBurstDatagram);
  for (int i = 0; i < kBurst; ++i) {
    std::memcpy(payload.data(), &(first += 1), sizeof first);
    feeder.send_to(asio::buffer(payload), to);
  }
}

}  // namespace

// A key frame's burst arrives while the sender is held up (here by the hold-status lock, which every tick
// takes): the transports keep it until the sender is back, and nothing is lost or reordered.
TEST(TransportSender, BurstWhileHeldUpIsForwardedWholeAndInOrder) {
  asio::io_context io;
  auto fallback_bound = UdpSocket::bind_loopback(ReceiveBuffer::Bursts);
  auto live_bound = UdpSocket::bind_loopback(ReceiveBuffer::Bursts);
  ASSERT_TRUE(fallback_bound && live_bound);
  auto fallback = std::make_shared<UdpSocket>(std::move(*fallback_bound));
  auto live = std::make_shared<UdpSocket>(std::move(*live_bound));
  if (!holds_a_burst(live->native_handle()))
    GTEST_SKIP() << "this system caps receive buffers below a burst (net.core.rmem_max)";
  Receiver publisher;
  const int big = velmora::platform::burst_receive_buffer;
  ::setsockopt(publisher.socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  Udp::socket feeder(io, Udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto state = new_app_state(AuthSettings{});
  auto set_ingest_live = [&](bool live_now) {
    std::lock_guard lock(state->hold_status.mutex);
    state->hold_status.status.ingest_live = live_now;
  };
  auto forwarding_live = [&] {
    std::lock_guard lock(state->hold_status.mutex);
    return state->hold_status.status.forwarding_live;
  };
  asio::cancellation_signal stop;
  asio::co_spawn(io, run_transport_sender(fallback, live, state, publisher.socket.local_endpoint()),
                 asio::bind_cancellation_slot(stop.slot(), asio::detached));
  std::thread runner([&] { io.run(); });

  // The numbers of the burst's datagrams that reach the publisher, in arrival order; probes are skipped.
  auto forwarded_burst = [&] {
    std::vector<int> numbers;
    while (numbers.size() < kBurst) {
      auto size = publisher.receive(10s);
      if (!size) break;
      if (*size != kBurstDatagram) continue;
      int number = 0;
      std::memcpy(&number, publisher.buffer.data(), sizeof number);
      numbers.push_back(number);
    }
    return numbers;
  };
  auto numbers = [](int first) {
    std::vector<int> want(kBurst);
    std::iota(want.begin(), want.end(), first);
    return want;
  };
  // The lock is taken a tick period before the burst, so the sender is stuck at a tick while it arrives.
  auto burst_while_held_up = [&](const Udp::endpoint& to, int first) {
    std::lock_guard lock(state->hold_status.mutex);
    std::this_thread::sleep_for(150ms);
    send_burst(feeder, to, first - 1);
  };

  set_ingest_live(true);
  const std::string probe(7, 'p');
  ASSERT_TRUE(poll_until([&] {
    feeder.send_to(asio::buffer(probe), *live->local_endpoint());
    return publisher.receive(50ms) == probe.size();
  }));
  burst_while_held_up(*live->local_endpoint(), 1);
  EXPECT_EQ(forwarded_burst(), numbers(1));

  set_ingest_live(false);
  ASSERT_TRUE(poll_until([&] { return !forwarding_live(); }));
  burst_while_held_up(*fallback->local_endpoint(), 1001);
  EXPECT_EQ(forwarded_burst(), numbers(1001));

  asio::post(io, [&] { stop.emit(asio::cancellation_type::terminal); });
  runner.join();
}

// A flood that never lets the transport run dry (two loopback senders, bounded by a deadline) does not hold
// the sender's stop: the task ends while the flood still runs.
TEST(TransportSender, StopsUnderAFloodThatNeverRunsDry) {
  asio::io_context io;
  auto fallback = std::make_shared<UdpSocket>(*UdpSocket::bind_loopback(ReceiveBuffer::Bursts));
  auto live = std::make_shared<UdpSocket>(*UdpSocket::bind_loopback());
  Receiver publisher;
  auto state = new_app_state(AuthSettings{});
  const auto target = *fallback->local_endpoint();
  std::atomic<bool> sender_ended{false}, flood_gave_up{false};
  std::atomic<int> flooding{0};
  auto flood = [&] {
    asio::io_context own;
    Udp::socket socket(own, Udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::vector<char> datagram(188, 'x');
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    ++flooding;
    while (!sender_ended) {
      for (int i = 0; i < 256; ++i) {
        boost::system::error_code ignored;
        socket.send_to(asio::buffer(datagram), target, 0, ignored);
      }
      if (std::chrono::steady_clock::now() > deadline) {
        flood_gave_up = true;
        return;
      }
    }
  };
  std::thread floods[] = {std::thread(flood), std::thread(flood)};
  ASSERT_TRUE(poll_until([&] { return flooding == 2; }));

  asio::cancellation_signal stop;
  asio::co_spawn(io, run_transport_sender(fallback, live, state, publisher.socket.local_endpoint()),
                 asio::bind_cancellation_slot(stop.slot(), asio::detached));
  std::thread runner([&] { io.run(); });
  EXPECT_TRUE(publisher.receive());  // forwarding, under the flood
  asio::post(io, [&] { stop.emit(asio::cancellation_type::terminal); });
  runner.join();
  EXPECT_FALSE(flood_gave_up) << "the sender ended only once the flood had stopped";
  sender_ended = true;
  for (auto& f : floods) f.join();
}
