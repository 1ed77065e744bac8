// Small coroutine helpers shared by the long-running tasks.
#pragma once
#include <boost/asio.hpp>

#include <chrono>

namespace velmora::platform {

// Throws operation_aborted when the task is cancelled meanwhile.
inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Whether the running task has been cancelled. A cancelled wait that reports its end as an error code
// rather than throwing looks like any other failure; this tells them apart.
inline boost::asio::awaitable<bool> is_cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace velmora::platform
