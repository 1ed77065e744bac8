// Waking a waiting coroutine from any thread.
//
// A wake-up given while nothing waits is kept (one, not counted) and ends the next wait at once, so a waiter
// checks its condition, waits, and checks again. A wait raced against other events may take a wake-up and
// still lose the race: racers check their condition after every completion.
//
// Why not a buffered channel alone: in Boost 1.81 cancelling a pending receive on an experimental channel
// (racing it with `||`, a cancellation slot, or cancel()) leaves a buffered channel refusing every try_send
// until the next receive waits, so a wake-up given meanwhile is lost (tests/unit/wake_test.cpp shows it).
// Here the kept wake-up is a flag of our own, and the channel is unbuffered: it only hands a wake-up to a
// receive that waits, and an unbuffered channel comes out of a cancellation whole.
//
// The io_context may wind down while another thread still wakes: from the context's shutdown on, notify()
// does nothing, and release() lets go of the channel before the context does.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <mutex>
#include <optional>
#include <utility>

namespace velmora::platform {

namespace asio = boost::asio;

class WakeHub;

class Wake {
 public:
  explicit Wake(const asio::any_io_executor& executor);
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  ~Wake();  // releases

  // Any thread.
  void notify();
  // Completes with no error on a wake-up, with an error when cancelled. The owner's side, one wait at a
  // time, until release().
  template <typename Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { start(std::move(handler)); }, token);
  }
  // Ends a pending wait with an error; a kept wake-up stays kept.
  void cancel();
  // The owner's last act when others still hold the object; may run inside the io_context's destruction.
  void release();

 private:
  friend class WakeHub;
  void abandon();

  // Under the lock, so a notify() cannot fall between looking at the flag and waiting.
  template <typename Handler>
  void start(Handler handler) {
    std::unique_lock lock(mutex_);
    if (!kept_) {
      channel_->async_receive(std::move(handler));
      return;
    }
    kept_ = false;
    lock.unlock();
    const auto executor = asio::get_associated_executor(handler, executor_);
    asio::post(executor, asio::append(std::move(handler), boost::system::error_code{}));
  }

  const asio::any_io_executor executor_;
  std::mutex mutex_;
  std::optional<asio::experimental::concurrent_channel<void(boost::system::error_code)>> channel_;
  bool kept_ = false;
  WakeHub& hub_;
  bool live_ = false;
};

}  // namespace velmora::platform
