// The receiver's stop signal: one flag with a single sending side and any number of watchers. Dropping the
// sending side closes the signal, which every watcher sees as a change.
#pragma once
#include <boost/asio.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/wake.hpp"

namespace velmora::srtla {

namespace asio = boost::asio;

class ShutdownWatch;

namespace detail {
struct ShutdownState {
  std::mutex mutex;
  bool flag = false;
  bool closed = false;
  std::uint64_t version = 0;
  std::vector<platform::Wake*> wakes;  // one per live watcher, removed by the watcher before it goes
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
  ShutdownWatch& operator=(ShutdownWatch&& other) noexcept;
  ~ShutdownWatch();
  ShutdownWatch(const ShutdownWatch&) = delete;  // each watcher has its own wake-up; clone() makes another
  ShutdownWatch& operator=(const ShutdownWatch&) = delete;

  // A further watcher that has seen what this one has seen.
  ShutdownWatch clone(asio::any_io_executor executor) const;

  // True when the flag was sent again or the signal closed since this watcher last looked.
  bool has_changed() const;
  // Marks the current value as seen and gives it.
  Value observe();
  // Completes on a change, possibly a stale one: callers check has_changed() afterwards, and before they
  // start the wait. Start it on the executor the watch was made for. A plain async operation, so it can be
  // raced against other waits and cancelled.
  template <typename Token>
  auto async_wake(Token&& token) {
    return wake_->async_wait(std::forward<Token>(token));
  }
  // Ends a pending async_wake with an error; on the watch's executor.
  void cancel_wake() { wake_->cancel(); }

 private:
  friend class ShutdownSignal;
  ShutdownWatch(std::shared_ptr<detail::ShutdownState> state, asio::any_io_executor executor,
                std::uint64_t seen);
  std::shared_ptr<detail::ShutdownState> state_;
  void leave();
  std::unique_ptr<platform::Wake> wake_;
  std::uint64_t seen_ = 0;
};

}  // namespace velmora::srtla
