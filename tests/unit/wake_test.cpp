#include "platform/wake.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "wait.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using boost::system::error_code;
using velmora::platform::Wake;

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

using velmora::test::run_coroutine;

// Whether `wait` completes before a timer of `limit`: 1 for the wait, 0 when the timer ran out.
template <typename Wait>
asio::awaitable<std::size_t> race(Wait wait, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto winner = co_await (std::move(wait) || timer.async_wait(use_nothrow));
  co_return winner.index() == 0 ? 1 : 0;
}

// The library behaviour the primitive is built around: once a pending receive on a buffered channel has been
// cancelled, the channel refuses a send while no receive waits, and that wake-up is gone.
TEST(Wake, BufferedChannelRefusesSendsAfterACancelledReceive) {
  run_coroutine([]() -> asio::awaitable<void> {
    using Channel = asio::experimental::concurrent_channel<void(error_code)>;
    Channel channel(co_await asio::this_coro::executor, 1);
    EXPECT_TRUE(channel.try_send(error_code{}));  // an untouched buffered channel keeps one
    co_await channel.async_receive(use_nothrow);
    EXPECT_EQ(co_await race(channel.async_receive(use_nothrow), 1ms), 0u);  // cancelled by the timer
    EXPECT_FALSE(channel.try_send(error_code{}))
        << "the channel keeps a send after a cancelled receive: Wake could use its buffer again";
  });
}

// Every way a pending wait can be ended without a wake-up, each followed by the checks that the wake still
// works: a wake-up kept while nothing waits, and one given to a wait already pending.
struct CancelCase {
  const char* name;
  std::function<asio::awaitable<void>(Wake&)> end_a_wait;
};
void PrintTo(const CancelCase& c, std::ostream* os) {
  *os << c.name;
}

class WakeAfterCancel : public testing::TestWithParam<CancelCase> {};

TEST_P(WakeAfterCancel, KeepsAndDeliversWakeUps) {
  run_coroutine([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    Wake wake(executor);
    for (int round = 0; round < 3; ++round) co_await GetParam().end_a_wait(wake);

    wake.notify();
    EXPECT_EQ(co_await race(wake.async_wait(use_nothrow), 5s), 1u) << "kept wake-up lost";
    EXPECT_EQ(co_await race(wake.async_wait(use_nothrow), 20ms), 0u) << "one wake-up ended two waits";

    asio::steady_timer soon(executor, 5ms);
    soon.async_wait([&](error_code) { wake.notify(); });
    auto [ec] = co_await wake.async_wait(use_nothrow);
    EXPECT_FALSE(ec) << ec.message();
  });
}

INSTANTIATE_TEST_SUITE_P(
    Wake, WakeAfterCancel,
    testing::Values(CancelCase{"RacedAndLost",
                               [](Wake& wake) -> asio::awaitable<void> {
                                 EXPECT_EQ(co_await race(wake.async_wait(use_nothrow), 1ms), 0u);
                               }},
                    CancelCase{"Cancelled",
                               [](Wake& wake) -> asio::awaitable<void> {
                                 asio::post(co_await asio::this_coro::executor, [&] { wake.cancel(); });
                                 auto [ec] = co_await wake.async_wait(use_nothrow);
                                 EXPECT_TRUE(ec);
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

// The adapter thread, libsrt's threads and the HTTP loops wake coroutines of other loops.
TEST(Wake, AnotherThreadWakesAPendingWait) {
  run_coroutine([]() -> asio::awaitable<void> {
    Wake wake(co_await asio::this_coro::executor);
    std::atomic<bool> stop{false};
    std::jthread other([&] {
      while (!stop) {
        wake.notify();
        std::this_thread::sleep_for(1ms);  // spaces the wake-ups, so waits fall between them
      }
    });
    for (int i = 0; i < 100; ++i) {
      auto [ec] = co_await wake.async_wait(use_nothrow);
      EXPECT_FALSE(ec) << ec.message();
      if (ec) break;
    }
    stop = true;
  });
}

// A wake-up given after release() (the owner gone, the object still shared) reaches nothing.
TEST(Wake, NotifyAfterReleaseDoesNothing) {
  asio::io_context context;
  Wake wake(context.get_executor());
  wake.release();
  wake.notify();
  EXPECT_EQ(context.poll(), 0u);
}

}  // namespace
