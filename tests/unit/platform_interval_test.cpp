/*
 * Tests IntervalSchedule's tick arithmetic with explicit time points, then Interval's real timer
 * in a coroutine run by run_coroutine. The schedule's first tick is due at once; each successful
 * take consumes one due tick and moves the next due time on by one period, so ticks missed while
 * late are handed out back to back instead of being skipped.
 */
#include "platform/interval.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "wait.hpp"

namespace {

using namespace std::chrono_literals;
using velmora::platform::Interval;
using velmora::platform::IntervalSchedule;

TEST(IntervalSchedule, FirstTickAtOnceThenEveryPeriodAndMissedTicksInARow) {
  IntervalSchedule schedule(100ms);
  const auto start = schedule.next();
  EXPECT_LE(start, IntervalSchedule::Clock::now());
  EXPECT_TRUE(schedule.take(start));
  // 99 ms is still before the next due time at 100 ms.
  EXPECT_FALSE(schedule.take(start + 99ms));
  EXPECT_EQ(schedule.next(), start + 100ms);
  // Three periods late: the missed ticks are all due at once, then the next waits again.
  const auto late = start + 350ms;
  // At 350 ms the ticks due at 100, 200 and 300 ms are each taken in turn; the fourth take fails
  // and the next is due at 400 ms.
  EXPECT_TRUE(schedule.take(late));
  EXPECT_TRUE(schedule.take(late));
  EXPECT_TRUE(schedule.take(late));
  EXPECT_FALSE(schedule.take(late));
  EXPECT_EQ(schedule.next(), start + 400ms);
}

TEST(Interval, FirstTickAtOnceTheNextAfterThePeriod) {
  velmora::test::run_coroutine([]() -> boost::asio::awaitable<void> {
    Interval interval(co_await boost::asio::this_coro::executor, 50ms);
    const auto start = std::chrono::steady_clock::now();
    co_await interval.tick();
    co_await interval.tick();
    // Two ticks cannot complete sooner than one period apart.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  });
}

}  // namespace
