#include "platform/wake.hpp"

#include <boost/asio/execution_context.hpp>

#include <vector>

namespace velmora::platform {

// One per io_context: tells its wake-ups when the context starts to wind down. From then on no other thread
// may touch the context's channels; the channels themselves go with their owners. Created right after the
// first channel, so it is newer than the channel service and shut down first.
class WakeHub : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit WakeHub(asio::execution_context& context) : service(context) {}

  bool add(Wake* wake) {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    wakes_.push_back(wake);
    return true;
  }
  void remove(Wake* wake) {
    std::lock_guard lock(mutex_);
    std::erase(wakes_, wake);
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (Wake* wake : wakes_) wake->abandon();
    wakes_.clear();
  }

  std::mutex mutex_;
  bool stopped_ = false;
  std::vector<Wake*> wakes_;
};

Wake::Wake(const asio::any_io_executor& executor)
    : executor_(executor),
      channel_(std::in_place, executor, 0),
      hub_(asio::use_service<WakeHub>(asio::query(executor, asio::execution::context))) {
  live_ = hub_.add(this);
}

Wake::~Wake() {
  release();
}

void Wake::notify() {
  std::lock_guard lock(mutex_);
  if (!channel_ || !live_) return;
  // Handed to a waiting receive, or kept for the next wait; the channel posts the receive's completion.
  if (!channel_->try_send(boost::system::error_code{})) kept_ = true;
}

void Wake::cancel() {
  std::lock_guard lock(mutex_);
  if (channel_) channel_->cancel();
}

void Wake::release() {
  {
    std::lock_guard lock(mutex_);
    if (!channel_) return;
    channel_.reset();
  }
  hub_.remove(this);
}

void Wake::abandon() {
  std::lock_guard lock(mutex_);
  live_ = false;
}

}  // namespace velmora::platform
