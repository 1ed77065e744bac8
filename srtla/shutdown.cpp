/*
 * Keeps one shared state behind a mutex. send bumps the version and close sets closed, and both
 * wake every registered watcher; a watcher detects a change by comparing the version with the one
 * it last observed. Each watcher registers its wake when it is made and removes it in leave, so
 * notify never reaches a destroyed wake. Assigning to a signal first closes the one it held.
 */
#include "srtla/shutdown.hpp"

#include <algorithm>

namespace velmora::srtla {

// The caller holds the mutex, so the list cannot change during the walk.
void detail::ShutdownState::notify_locked() {
  for (platform::Wake* wake : wakes) wake->notify();
}

ShutdownSignal::ShutdownSignal() : state_(std::make_shared<detail::ShutdownState>()) {}

ShutdownSignal::~ShutdownSignal() {
  close();
}

ShutdownSignal& ShutdownSignal::operator=(ShutdownSignal&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

void ShutdownSignal::close() {
  // A moved-from signal has no state, so its destructor does nothing.
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  state_->notify_locked();
}

void ShutdownSignal::send(bool flag) {
  std::lock_guard lock(state_->mutex);
  state_->flag = flag;
  // The version marks the change, not the flag, so sending the same value twice still wakes
  // watchers.
  ++state_->version;
  state_->notify_locked();
}

ShutdownWatch ShutdownSignal::subscribe(asio::any_io_executor executor) const {
  std::uint64_t seen;
  {
    std::lock_guard lock(state_->mutex);
    // A new watcher starts at the current version, so earlier sends are not changes for it.
    seen = state_->version;
  }
  return ShutdownWatch(state_, std::move(executor), seen);
}

ShutdownWatch::ShutdownWatch(std::shared_ptr<detail::ShutdownState> state, asio::any_io_executor executor,
                             std::uint64_t seen)
    : state_(std::move(state)), wake_(std::make_unique<platform::Wake>(executor)), seen_(seen) {
  std::lock_guard lock(state_->mutex);
  state_->wakes.push_back(wake_.get());
}

ShutdownWatch::~ShutdownWatch() {
  leave();
}

ShutdownWatch& ShutdownWatch::operator=(ShutdownWatch&& other) noexcept {
  if (this != &other) {
    // The old wake leaves its list first; the wake taken from other stays registered, and other,
    // now without a wake, leaves nothing.
    leave();
    state_ = std::move(other.state_);
    wake_ = std::move(other.wake_);
    seen_ = other.seen_;
  }
  return *this;
}

// Off the list first, so the signal's side never wakes a watcher that is gone.
void ShutdownWatch::leave() {
  if (!wake_) return;
  {
    std::lock_guard lock(state_->mutex);
    std::erase(state_->wakes, wake_.get());
  }
  wake_.reset();
}

ShutdownWatch ShutdownWatch::clone(asio::any_io_executor executor) const {
  // The clone shares the seen version, so a send this watcher has not observed is a change for the
  // clone too.
  return ShutdownWatch(state_, std::move(executor), seen_);
}

bool ShutdownWatch::has_changed() const {
  std::lock_guard lock(state_->mutex);
  // Closed stays true, so after a close has_changed stays true even after observe.
  return state_->closed || state_->version != seen_;
}

ShutdownWatch::Value ShutdownWatch::observe() {
  std::lock_guard lock(state_->mutex);
  seen_ = state_->version;
  return Value{state_->flag, state_->closed};
}

}  // namespace velmora::srtla
