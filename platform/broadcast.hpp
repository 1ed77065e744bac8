// Broadcast ring: every subscriber sees, in order, every value sent after it subscribed; one that falls more
// than `capacity` values behind loses the oldest it has not read and is told how many.
#pragma once
#include <boost/asio.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "platform/wake.hpp"

namespace velmora::platform {

struct Lagged {
  std::uint64_t missed;
};

template <typename T>
class BroadcastChannel {
  struct Shared {
    explicit Shared(std::size_t capacity) : ring(capacity) {}
    std::mutex mutex;
    std::vector<T> ring;
    std::uint64_t next_seq = 0;  // sequence number of the next value sent
    std::vector<Wake*> waiters;  // one per live receiver, which removes it when it goes
  };

 public:
  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept
        : shared_(std::move(other.shared_)), wake_(std::move(other.wake_)), next_(other.next_) {}
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        leave();
        shared_ = std::move(other.shared_);
        wake_ = std::move(other.wake_);
        next_ = other.next_;
      }
      return *this;
    }
    ~Receiver() { leave(); }

    // The next value, or how many values were lost since the last receive.
    boost::asio::awaitable<std::variant<T, Lagged>> recv() {
      for (;;) {
        if (auto ready = try_recv()) co_return std::move(*ready);
        auto [ec] = co_await wake_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
      }
    }

    std::optional<std::variant<T, Lagged>> try_recv() {
      std::lock_guard lock(shared_->mutex);
      if (next_ == shared_->next_seq) return std::nullopt;
      const std::uint64_t capacity = shared_->ring.size();
      const std::uint64_t oldest = shared_->next_seq > capacity ? shared_->next_seq - capacity : 0;
      if (next_ < oldest) {
        Lagged lag{oldest - next_};
        next_ = oldest;
        return std::variant<T, Lagged>(lag);
      }
      return std::variant<T, Lagged>(shared_->ring[next_++ % capacity]);
    }

   private:
    friend class BroadcastChannel;
    Receiver(std::shared_ptr<Shared> shared, std::unique_ptr<Wake> wake, std::uint64_t next)
        : shared_(std::move(shared)), wake_(std::move(wake)), next_(next) {}
    // A channel that never sends would otherwise keep every receiver's entry for good.
    void leave() {
      if (!wake_) return;
      std::lock_guard lock(shared_->mutex);
      std::erase(shared_->waiters, wake_.get());
    }
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<Wake> wake_;
    std::uint64_t next_;
  };

  explicit BroadcastChannel(std::size_t capacity) : shared_(std::make_shared<Shared>(capacity)) {}

  // Never waits; a value sent while nobody subscribes is lost.
  void send(T value) {
    std::lock_guard lock(shared_->mutex);
    const auto capacity = shared_->ring.size();
    shared_->ring[shared_->next_seq % capacity] = std::move(value);
    ++shared_->next_seq;
    // A wake-up given while the receiver does not wait is kept: it looks again.
    for (auto* wake : shared_->waiters) wake->notify();
  }

  Receiver subscribe(boost::asio::any_io_executor executor) {
    auto wake = std::make_unique<Wake>(executor);
    std::lock_guard lock(shared_->mutex);
    shared_->waiters.push_back(wake.get());
    return Receiver(shared_, std::move(wake), shared_->next_seq);
  }

  // Entries the channel holds: one per live receiver.
  std::size_t receiver_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->waiters.size();
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace velmora::platform
