// Waiting in a test for what other threads bring about.
#pragma once
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <thread>

namespace velmora::test {

inline constexpr std::chrono::seconds kPollDeadline{30};

// Polls `done` until it holds or `limit` has passed; false on the deadline. The outcome is looked at once
// more after the deadline, so a slow machine that lets the last poll run late still sees it.
inline bool poll_until(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration limit = kPollDeadline) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // poll interval, not a wait for an outcome
  }
  return true;
}

// Runs `body` to its end on a loop of its own, failing instead of hanging; rethrows what it threw.
inline void run_coroutine(const std::function<boost::asio::awaitable<void>()>& body,
                          std::chrono::seconds limit = std::chrono::seconds(40)) {
  boost::asio::io_context io;
  bool done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    failure = e;
  });
  io.run_for(limit);
  ASSERT_TRUE(done) << "timed out";
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velmora::test
