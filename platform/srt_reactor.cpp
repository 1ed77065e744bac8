#include "platform/srt_reactor.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "platform/log.hpp"
#include "platform/srt.hpp"

namespace velmora::platform::srt {
namespace {

constexpr std::string_view kLogTarget = "velmora_platform::srt";
const int kWatchEvents = int{SRT_EPOLL_IN} | int{SRT_EPOLL_ERR};
// While a connection is open the adapter thread also wakes this often to run resumed sockets and to
// notice shutdown. A longer or endless wait would save nothing: libsrt's wait itself sleeps in 10 ms
// slices whatever the timeout, and it has no event that another thread could raise to end it early.
constexpr int64_t kWaitMs = 20;
// With no connection open the thread sleeps on its own condition instead, so an idle relay does not pay
// for those slices: it looks at the listeners this often, and at once when libsrt reports a caller's
// handshake, a connection is accepted or a socket resumes; then it waits in libsrt's way for a while.
constexpr auto kIdleWait = std::chrono::milliseconds(250);
constexpr auto kWarmPeriod = std::chrono::seconds(2);
// libsrt's receive thread reads a listener's UDP socket with this timeout (the kernel rounds it up to one
// tick) and runs its connections' timers between reads. With no connection there are no timers to run, so a
// quiet relay gives the read a long timeout instead: a caller's first datagram still ends it at once.
constexpr timeval kBusyReceiveTimeout{0, 100};
constexpr timeval kQuietReceiveTimeout{0, 250'000};

void set_receive_timeout(int fd, bool quiet) {
  const timeval timeout = quiet ? kQuietReceiveTimeout : kBusyReceiveTimeout;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
}

}  // namespace

std::string last_error() {
  int system_error = 0;
  srt_getlasterror(&system_error);
  std::string text = srt_getlasterror_str();
  if (system_error != 0) {
    std::string cause = std::system_category().message(system_error);
    if (!text.ends_with(cause)) text += ": " + cause;
  }
  return text;
}

// ---------------------------------------------------------------------------------------------------------
// IdlePolicy

void IdlePolicy::add_udp(int fd) {
  std::lock_guard lock(udp_mutex_);
  udp_sockets_.push_back(fd);
  set_receive_timeout(fd, quiet_);
}

void IdlePolicy::remove_udp(int fd) {
  std::lock_guard lock(udp_mutex_);
  std::erase(udp_sockets_, fd);
}

// libsrt's receive thread calls it in a caller's handshake, so its next read already has the short timeout
// the new connection needs.
void IdlePolicy::alert() {
  {
    std::lock_guard lock(idle_mutex_);
    alerted_ = true;
    set_quiet(false);
  }
  idle_wake_.notify_one();
}

// Idle mutex held, so an alert never interleaves with going quiet.
void IdlePolicy::set_quiet(bool quiet) {
  std::lock_guard lock(udp_mutex_);
  if (quiet_ == quiet) return;
  quiet_ = quiet;
  for (int fd : udp_sockets_) set_receive_timeout(fd, quiet);
}

// With no SRT socket held but listeners and nothing lately, sleeps until alerted or kIdleWait; then looks
// without waiting. Otherwise waits in libsrt.
int64_t IdlePolicy::next_wait(const std::atomic<bool>& stop) {
  const auto now = std::chrono::steady_clock::now();
  if (held_.load() > 0 || now < warm_until_) return kWaitMs;
  std::unique_lock lock(idle_mutex_);
  if (!alerted_) set_quiet(true);
  idle_wake_.wait_for(lock, kIdleWait, [&] { return alerted_ || stop; });
  if (alerted_) {
    alerted_ = false;
    warm_until_ = std::chrono::steady_clock::now() + kWarmPeriod;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------------
// Reactor

Reactor::Reactor() {
  startup();
  // Brings the log state up before the thread, so it outlives the thread at process exit.
  (void)log::enabled(log::Level::Debug, kLogTarget);
  eid_ = srt_epoll_create();
  if (eid_ < 0) {
    eid_error_ = last_error();
    return;
  }
  srt_epoll_set(eid_, SRT_EPOLL_ENABLE_EMPTY);
  thread_ = std::thread([this] { run(); });
}

Reactor::~Reactor() {
  stop();
  if (eid_ >= 0) srt_epoll_release(eid_);
}

void Reactor::stop() {
  stop_ = true;
  idle_.alert();
  if (thread_.joinable()) thread_.join();
}

std::expected<void, std::string> Reactor::watch(const std::shared_ptr<Watched>& watched) {
  if (eid_ < 0) return std::unexpected(eid_error_);
  {
    std::lock_guard lock(mutex_);
    registry_[watched->socket] = watched;
  }
  std::lock_guard lock(watched->mutex);
  if (srt_epoll_add_usock(eid_, watched->socket, &kWatchEvents) == SRT_ERROR) {
    std::string text = last_error();
    forget(*watched);
    return std::unexpected(std::move(text));
  }
  watched->subscribed = true;
  return {};
}

void Reactor::pause(Watched& watched) {
  if (!watched.subscribed) return;
  srt_epoll_remove_usock(eid_, watched.socket);
  watched.subscribed = false;
}

void Reactor::resume(std::shared_ptr<Watched> watched) {
  if (!watched->subscribed && srt_epoll_add_usock(eid_, watched->socket, &kWatchEvents) != SRT_ERROR) {
    watched->subscribed = true;
  }
  {
    std::lock_guard lock(mutex_);
    kicks_.push_back(std::move(watched));
  }
  idle_.alert();
}

void Reactor::unwatch(Watched& watched) {
  pause(watched);
  forget(watched);
}

void Reactor::forget(Watched& watched) {
  std::lock_guard lock(mutex_);
  // The caller holds a reference, so this never runs the object's destructor under the lock.
  registry_.erase(watched.socket);
}

void Reactor::run() {
  std::array<SRT_EPOLL_EVENT, 64> events;
  while (!stop_) {
    int n = srt_epoll_uwait(eid_, events.data(), static_cast<int>(events.size()), idle_.next_wait(stop_));
    for (int i = 0; i < std::min(n, static_cast<int>(events.size())); ++i) {
      if (auto watched = find(events[i].fd)) watched->on_ready(events[i].events);
    }
    std::vector<std::shared_ptr<Watched>> kicks;
    {
      std::lock_guard lock(mutex_);
      kicks.swap(kicks_);
    }
    for (auto& watched : kicks) watched->on_ready(0);
  }
}

std::shared_ptr<Watched> Reactor::find(SRTSOCKET socket) {
  std::lock_guard lock(mutex_);
  auto it = registry_.find(socket);
  return it == registry_.end() ? nullptr : it->second;
}

}  // namespace velmora::platform::srt
