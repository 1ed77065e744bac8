// A repeating timer whose first tick fires at once and whose missed ticks fire as soon as possible.
#pragma once
#include <boost/asio.hpp>

#include <chrono>
#include <utility>

namespace velmora::platform {

class Interval {
 public:
  Interval(boost::asio::any_io_executor executor, std::chrono::steady_clock::duration period)
      : timer_(executor), period_(period), next_(std::chrono::steady_clock::now()) {}

  boost::asio::awaitable<void> tick() {
    if (std::chrono::steady_clock::now() < next_) {
      timer_.expires_at(next_);
      co_await timer_.async_wait(boost::asio::use_awaitable);
    }
    next_ += period_;
  }

  // For a loop that races the tick against other events: takes the tick when it is due.
  bool take(std::chrono::steady_clock::time_point now) {
    if (now < next_) return false;
    next_ += period_;
    return true;
  }

  // Completes when the next tick is due, without taking it.
  template <typename Token>
  auto async_wait_due(Token&& token) {
    timer_.expires_at(next_);
    return timer_.async_wait(std::forward<Token>(token));
  }

 private:
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace velmora::platform
