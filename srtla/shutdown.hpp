// The receiver's stop signal: one flag with a single sending side and any number of watchers. Dropping the
// sending side closes the signal, which every watcher sees as a change.
#pragma once
#include <boost/asio.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora::srtla {

namespace asio = boost::asio;

class ShutdownWatch;

namespace detail {
// A timer that never expires: a wake-up cancels its pending wait. The cancel is posted to the watcher's
// executor, so the timer is only touched there; a wake-up that finds no pending wait is not kept, which is
// safe because watchers check has_changed() before they wait again. (A buffered asio channel cannot be used
// here: cancelling a pending receive on one, as racing it against other waits does, leaves the channel
// unable to take a value in Boost 1.81.)
struct ShutdownWaiter {
  explicit ShutdownWaiter(asio::any_io_executor executor)
      : executor(executor), wake(std::move(executor), asio::steady_timer::time_point::max()) {}
  asio::any_io_executor executor;
  asio::steady_timer wake;
};
struct ShutdownState {
  std::mutex mutex;
  bool flag = false;
  bool closed = false;
  std::uint64_t version = 0;
  std::vector<std::weak_ptr<ShutdownWaiter>> waiters;
  void notify_locked();
};
}  // namespace detail

class ShutdownSignal {
 public:
  ShutdownSignal();
  ~ShutdownSignal();  // closes the signal
  ShutdownSignal(ShutdownSignal&&) noexcept = default;
  ShutdownSignal& operator=(ShutdownSignal&& other) noexcept;
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  void send(bool flag);
  ShutdownWatch subscribe(asio::any_io_executor executor) const;

 private:
  void close();
  std::shared_ptr<detail::ShutdownState> state_;
};

class ShutdownWatch {
 public:
  struct Value {
    bool flag = false;
    bool closed = false;
  };

  ShutdownWatch(ShutdownWatch&&) noexcept = default;
  ShutdownWatch& operator=(ShutdownWatch&&) noexcept = default;
  ShutdownWatch(const ShutdownWatch&) = delete;  // each watcher has its own wake-up; clone() makes another
  ShutdownWatch& operator=(const ShutdownWatch&) = delete;

  // A further watcher that has seen what this one has seen.
  ShutdownWatch clone(asio::any_io_executor executor) const;

  // True when the flag was sent again or the signal closed since this watcher last looked.
  bool has_changed() const;
  // Marks the current value as seen and gives it.
  Value observe();
  // Completes on a change, possibly a stale one: callers check has_changed() afterwards, and before they
  // start the wait, since a change while no wait is pending is not kept. Start it on the executor the watch
  // was made for. A plain async operation, so it can be raced against other waits and cancelled.
  template <typename Token>
  auto async_wake(Token&& token) {
    return waiter_->wake.async_wait(std::forward<Token>(token));
  }
  // Ends a pending async_wake with operation_aborted; on the watch's executor.
  void cancel_wake() { waiter_->wake.cancel(); }

 private:
  friend class ShutdownSignal;
  ShutdownWatch(std::shared_ptr<detail::ShutdownState> state, asio::any_io_executor executor,
                std::uint64_t seen);
  std::shared_ptr<detail::ShutdownState> state_;
  std::shared_ptr<detail::ShutdownWaiter> waiter_;
  std::uint64_t seen_ = 0;
};

}  // namespace velmora::srtla
