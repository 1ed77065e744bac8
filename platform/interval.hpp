// A repeating tick whose first tick is due at once and whose missed ticks are due as soon as possible.
#pragma once
#include <boost/asio.hpp>

#include <chrono>

namespace velmora::platform {

// The ticks alone, for a loop that waits by other means (a thread with ppoll) and takes a tick when due.
class IntervalSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  explicit IntervalSchedule(Clock::duration period) : IntervalSchedule(period, Clock::now()) {}
  // Schedules that share a first tick stay due together, so one wake-up serves them all.
  IntervalSchedule(Clock::duration period, Clock::time_point first) : period_(period), next_(first) {}

  Clock::time_point next() const { return next_; }
  // Takes the tick when it is due.
  bool take(Clock::time_point now) {
    if (now < next_) return false;
    next_ += period_;
    return true;
  }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

// The same as an awaitable, on a timer of the executor.
class Interval {
 public:
  Interval(boost::asio::any_io_executor executor, std::chrono::steady_clock::duration period)
      : timer_(executor), schedule_(period) {}

  boost::asio::awaitable<void> tick() {
    if (std::chrono::steady_clock::now() < schedule_.next()) {
      timer_.expires_at(schedule_.next());
      co_await timer_.async_wait(boost::asio::use_awaitable);
    }
    schedule_.take(schedule_.next());
  }

 private:
  boost::asio::steady_timer timer_;
  IntervalSchedule schedule_;
};

}  // namespace velmora::platform
