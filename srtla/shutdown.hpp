// The receiver's stop signal: one flag with a single sending side and any number of watchers. Dropping the
// sending side closes the signal, which every watcher sees as a change.
#pragma once
#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora::srtla {

namespace asio = boost::asio;

class ShutdownWatch;

namespace detail {
struct ShutdownWaiter {
  explicit ShutdownWaiter(asio::any_io_executor executor) : wake(std::move(executor), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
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
  // Completes on a change, possibly a stale one: callers check has_changed() afterwards. A plain async
  // operation, so it can be raced against other waits and cancelled.
  template <typename Token>
  auto async_wake(Token&& token) {
    return waiter_->wake.async_receive(std::forward<Token>(token));
  }

 private:
  friend class ShutdownSignal;
  ShutdownWatch(std::shared_ptr<detail::ShutdownState> state, asio::any_io_executor executor,
                std::uint64_t seen);
  std::shared_ptr<detail::ShutdownState> state_;
  std::shared_ptr<detail::ShutdownWaiter> waiter_;
  std::uint64_t seen_ = 0;
};

}  // namespace velmora::srtla
