#include "relay/hold/transport_sender.hpp"
#include "relay/hold/settings.hpp"

#include <boost/asio.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/interval.hpp"
#include "platform/log.hpp"
#include "platform/udp.hpp"
#include "platform/udp_batch.hpp"

namespace velmora::relay {

namespace asio = boost::asio;
namespace log = platform::log;
using Udp = asio::ip::udp;
using boost::system::error_code;
using platform::UdpSocket;

namespace {

using Clock = TransportSwitch::Clock;
constexpr std::string_view kLogTarget = kHoldLogTarget;
constexpr std::size_t kDatagramBuffer = 65536;
// Datagrams taken from one source per receive call, and so the most forwarded in one send call.
constexpr unsigned kBatch = 32;
constexpr auto kTickPeriod = std::chrono::milliseconds(100);
// Live datagrams hold the fallback off while the last one is at most this many whole seconds old.
constexpr auto kLiveHoldOff = std::chrono::seconds(3);
// A datagram due this soon goes out with what is being sent now: a wake-up per frame of a few milliseconds'
// lead would cost more than the lead is worth.
constexpr auto kSendAhead = std::chrono::milliseconds(8);

// The forwarding loop, on a thread of its own: a wait for several sockets built and cancelled per datagram
// cost several times the forwarding itself. Destroying it stops and joins the thread.
class ForwardingLoop {
 public:
  ForwardingLoop(std::shared_ptr<UdpSocket> fallback, std::shared_ptr<UdpSocket> live,
                 std::shared_ptr<AppState> state, UdpSocket own, const Udp::endpoint& publisher,
                 SharedSenderReport report)
      : fallback_(std::move(fallback)),
        live_(std::move(live)),
        state_(std::move(state)),
        own_(std::move(own)),
        publisher_(publisher),
        report_(report ? std::move(report) : std::make_shared<SenderReport>()),
        batches_{platform::ReceiveBatch(kBatch, kDatagramBuffer, false),
                 platform::ReceiveBatch(kBatch, kDatagramBuffer, false)},
        sends_(kBatch),
        random_(std::random_device{}()),
        thread_([this] { run(); }) {}

  ForwardingLoop(const ForwardingLoop&) = delete;
  ForwardingLoop& operator=(const ForwardingLoop&) = delete;

  // Joins within a batch's work: the thread looks at the stop between batches, and a flood never lets it
  // reach its wait.
  ~ForwardingLoop() {
    stop_requested_.store(true, std::memory_order_release);
    stop_.signal();
    thread_.join();
    if (auto line = lag_report_.close()) log::warn(kLogTarget, "{}", *line);
  }

 private:
  enum Branch : unsigned { Fallback, Live, Tick };
  static constexpr unsigned kBranches = 3;

  // Wakes the thread from its wait when the loop is destroyed.
  struct StopEvent {
    StopEvent() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
      if (fd < 0) throw std::system_error(errno, std::system_category());
    }
    StopEvent(const StopEvent&) = delete;
    StopEvent& operator=(const StopEvent&) = delete;
    ~StopEvent() { ::close(fd); }
    void signal() const {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
    }
    int fd;
  };

  void run() {
    // Whatever arrived before the thread began is read at once.
    std::array<bool, 2> readable{true, true};
    for (;;) {
      const auto now = Clock::now();
      release(now);
      if (stopped()) return;
      const bool tick_due = now >= tick_.next();
      if (!readable[Fallback] && !readable[Live] && !tick_due) {
        if (!wait(readable)) return;
        continue;
      }
      // A random branch first and the others in cyclic order, so none is favoured when several are ready.
      const unsigned first = static_cast<unsigned>(random_() % kBranches);
      for (unsigned i = 0; i < kBranches; ++i) {
        const auto branch = static_cast<Branch>((first + i) % kBranches);
        if (branch == Tick) {
          if (tick_due) on_tick();
        } else if (readable[branch] && !drain(branch)) {
          readable[branch] = false;
        }
        report_->fallback_is_source.store(transport_switch_.source() == MediaSource::Fallback,
                                          std::memory_order_relaxed);
        if (stopped()) return;
      }
    }
  }

  // Waits for a datagram on either transport, the next tick, the next datagram due or the stop; false on the
  // stop.
  bool wait(std::array<bool, 2>& readable) {
    std::array<pollfd, 3> fds{pollfd{fallback_->native_handle(), POLLIN, 0},
                              pollfd{live_->native_handle(), POLLIN, 0}, pollfd{stop_.fd, POLLIN, 0}};
    const auto due = pacer_.next_due();
    const auto until = due ? std::min(tick_.next(), *due - kSendAhead) : tick_.next();
    const auto left = std::max(until - Clock::now(), Clock::duration::zero());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{seconds.count(),
                           std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count()};
    if (::ppoll(fds.data(), fds.size(), &timeout, nullptr) < 0) return true;  // EINTR: look again
    if (fds[2].revents != 0) return false;
    // An error shows in the next receive, which clears it.
    readable[Fallback] = fds[0].revents != 0;
    readable[Live] = fds[1].revents != 0;
    return true;
  }

  void on_tick() {
    tick_.take(tick_.next());  // a late tick is followed by the missed ones as soon as possible
    bool ingest_live = false;
    {
      std::lock_guard lock(state_->hold_status.mutex);
      ingest_live = state_->hold_status.status.ingest_live;
    }
    const auto now = Clock::now();
    if (transport_switch_.on_tick(ingest_live).switch_to) {
      release(now);
      pacer_.cut(MediaSource::Fallback, now);
      set_forwarding_source(*state_, false);
    }
    if (auto line = lag_report_.update(pacer_.lag(), pacer_.source(), now))
      log::warn(kLogTarget, "{}", *line);
  }

  // Reads one batch from the source and forwards what the rules let through; true while more may wait.
  bool drain(Branch source) {
    auto& socket = source == Fallback ? *fallback_ : *live_;
    auto& batch = batches_[source];
    const auto count = batch.receive(socket.native_handle());
    if (!count || *count == 0) return false;  // a receive error loses the datagram, nothing more
    if (source == Fallback) report_->fallback_delivered.fetch_add(*count, std::memory_order_relaxed);
    const auto now = Clock::now();
    for (std::size_t i = 0; i < *count; ++i) {
      const auto action =
          source == Fallback ? transport_switch_.on_fallback(now) : transport_switch_.on_live(now);
      if (action.switch_to) {
        // What is due goes out first; the status changes before the datagram that caused it.
        release(now);
        pacer_.cut(*action.switch_to, now);
        set_forwarding_source(*state_, *action.switch_to == MediaSource::Live);
      }
      // What is not forwarded is kept from its last key frame: a cut to it starts there.
      const auto from = source == Fallback ? MediaSource::Fallback : MediaSource::Live;
      if (action.forward)
        pacer_.push(batch.datagram(i), from, now);
      else
        pacer_.keep(batch.datagram(i), from, now);
    }
    release(now);
    return *count == kBatch;
  }

  // Sends the datagrams due by `now` (or very soon after), in runs of at most a batch.
  void release(Clock::time_point now) {
    const auto by = now + kSendAhead;
    for (auto count = pacer_.due(by); count > 0 && !stopped(); count = pacer_.due(by)) {
      const auto run = std::min<std::size_t>(count, kBatch);
      for (std::size_t i = 0; i < run; ++i) sends_.add(pacer_.queued(i), publisher_);
      sends_.send(
          own_.native_handle(), [this] { return wait_writable(); },
          [&](const std::error_code& error) {
            log::warn(kLogTarget, "Viewer hold {} transport send failed: {}",
                      transport_switch_.source() == MediaSource::Fallback ? "fallback" : "live",
                      error.message());
            return true;  // that datagram is lost; the rest still go
          });
      report_->handed.fetch_add(run, std::memory_order_relaxed);
      pacer_.pop(run);
    }
  }

  // Set before the stop event is signalled, so a wake-up by the event always finds it set.
  bool stopped() const { return stop_requested_.load(std::memory_order_acquire); }

  // A full send buffer waits, as a blocking send would, but gives way to the stop; false on the stop.
  bool wait_writable() {
    std::array<pollfd, 2> fds{pollfd{own_.native_handle(), POLLOUT, 0}, pollfd{stop_.fd, POLLIN, 0}};
    ::poll(fds.data(), fds.size(), -1);
    return !stopped();
  }

  std::shared_ptr<UdpSocket> fallback_;
  std::shared_ptr<UdpSocket> live_;
  std::shared_ptr<AppState> state_;
  UdpSocket own_;
  Udp::endpoint publisher_;
  SharedSenderReport report_;
  std::array<platform::ReceiveBatch, 2> batches_;
  platform::SendBatch sends_;
  TransportSwitch transport_switch_;
  StreamPacer pacer_;
  LagReport lag_report_;
  std::minstd_rand random_;
  platform::IntervalSchedule tick_{kTickPeriod};  // the first tick at once
  std::atomic<bool> stop_requested_{false};
  StopEvent stop_;
  std::thread thread_;  // last: it starts once everything it uses is built
};

asio::awaitable<void> sender_loop(std::shared_ptr<UdpSocket> fallback, std::shared_ptr<UdpSocket> live,
                                  std::shared_ptr<AppState> state, Udp::endpoint publisher,
                                  std::optional<UdpSocket> own, SharedSenderReport report) {
  auto executor = co_await asio::this_coro::executor;
  if (!own) {
    auto bound = UdpSocket::bind_loopback();
    if (!bound) {
      log::error(kLogTarget, "Viewer hold transport sender failed to bind: {}", bound.error().message());
      co_return;
    }
    own = std::move(*bound);
  }
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  std::optional<ForwardingLoop> loop;
  try {
    loop.emplace(std::move(fallback), std::move(live), std::move(state), std::move(*own), publisher,
                 std::move(report));
  } catch (const std::system_error& e) {  // out of threads or descriptors: this attempt forwards nothing
    log::error(kLogTarget, "Viewer hold transport sender failed to start: {}", e.what());
    co_return;
  }
  asio::steady_timer until_cancelled(executor, Clock::time_point::max());
  co_await until_cancelled.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

TransportAction TransportSwitch::on_fallback(Clock::time_point now) {
  if (last_live_arrival_ && live_enabled_ &&
      std::chrono::duration_cast<std::chrono::seconds>(now - *last_live_arrival_) <= kLiveHoldOff)
    return {};
  TransportAction action{.forward = true};
  if (source_ == MediaSource::Live) {
    source_ = MediaSource::Fallback;
    action.switch_to = MediaSource::Fallback;
  }
  return action;
}

TransportAction TransportSwitch::on_live(Clock::time_point now) {
  last_live_arrival_ = now;
  if (!live_enabled_) return {};
  TransportAction action{.forward = true};
  if (source_ == MediaSource::Fallback) {
    source_ = MediaSource::Live;
    action.switch_to = MediaSource::Live;
  }
  return action;
}

TransportAction TransportSwitch::on_tick(bool ingest_live) {
  live_enabled_ = ingest_live;
  if (live_enabled_ || source_ != MediaSource::Live) return {};
  source_ = MediaSource::Fallback;
  last_live_arrival_.reset();
  return {.switch_to = MediaSource::Fallback};
}

void set_forwarding_source(AppState& state, bool live) {
  std::lock_guard lock(state.hold_status.mutex);
  record_forwarding_source(state.hold_status.status, live);
  log::info(kLogTarget, "Viewer hold media source switched to {}", live ? "live ingest" : "fallback");
}

asio::awaitable<void> run_transport_sender(std::shared_ptr<UdpSocket> fallback_transport,
                                           std::shared_ptr<UdpSocket> live_transport,
                                           std::shared_ptr<AppState> state, Udp::endpoint publisher_transport,
                                           std::optional<UdpSocket> own, SharedSenderReport report) {
  // No hop to a strand of its own: a co_spawn awaited across executors can touch its frame after a
  // cancellation has freed it.
  try {
    co_await sender_loop(std::move(fallback_transport), std::move(live_transport), std::move(state),
                         publisher_transport, std::move(own), std::move(report));
  } catch (const boost::system::system_error&) {
    // Cancelled: the attempt is over.
  }
}

}  // namespace velmora::relay
