// Broadcast ring: every subscriber sees, in order, every value sent after it subscribed; one that falls more
// than `capacity` values behind loses the oldest it has not read and is told how many.
#pragma once
#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

namespace velmora::platform {

struct Lagged {
  std::uint64_t missed;
};

template <typename T>
class BroadcastChannel {
  using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  struct Shared {
    explicit Shared(std::size_t capacity) : ring(capacity) {}
    std::mutex mutex;
    std::vector<T> ring;
    std::uint64_t next_seq = 0;  // sequence number of the next value sent
    std::vector<std::weak_ptr<Wake>> waiters;
  };

 public:
  class Receiver {
   public:
    // The next value, or how many values were lost since the last receive.
    boost::asio::awaitable<std::variant<T, Lagged>> recv() {
      for (;;) {
        if (auto ready = try_recv()) co_return std::move(*ready);
        auto [ec] = co_await wake_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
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
    Receiver(std::shared_ptr<Shared> shared, std::shared_ptr<Wake> wake, std::uint64_t next)
        : shared_(std::move(shared)), wake_(std::move(wake)), next_(next) {}
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Wake> wake_;
    std::uint64_t next_;
  };

  explicit BroadcastChannel(std::size_t capacity) : shared_(std::make_shared<Shared>(capacity)) {}

  // Never waits; a value sent while nobody subscribes is lost.
  void send(T value) {
    std::lock_guard lock(shared_->mutex);
    const auto capacity = shared_->ring.size();
    shared_->ring[shared_->next_seq % capacity] = std::move(value);
    ++shared_->next_seq;
    auto& waiters = shared_->waiters;
    for (auto it = waiters.begin(); it != waiters.end();) {
      if (auto wake = it->lock()) {
        wake->try_send(boost::system::error_code{});  // a full wake slot already means "look again"
        ++it;
      } else {
        it = waiters.erase(it);
      }
    }
  }

  Receiver subscribe(boost::asio::any_io_executor executor) {
    auto wake = std::make_shared<Wake>(executor, 1);
    std::lock_guard lock(shared_->mutex);
    shared_->waiters.push_back(wake);
    return Receiver(shared_, std::move(wake), shared_->next_seq);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(shared_->mutex);
    std::size_t count = 0;
    for (auto& w : shared_->waiters) count += !w.expired();
    return count;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace velmora::platform
