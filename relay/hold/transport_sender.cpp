#include "relay/hold/transport_sender.hpp"
#include "relay/hold/settings.hpp"

#include <boost/asio.hpp>

#include <poll.h>
#include <sys/eventfd.h>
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
#include <vector>

#include "platform/interval.hpp"
#include "platform/log.hpp"

namespace velmora::relay {

namespace asio = boost::asio;
namespace log = platform::log;
using platform::Fd;

namespace {

using Clock = TransportSwitch::Clock;
constexpr std::string_view kLogTarget = kHoldLogTarget;
constexpr auto kTickPeriod = std::chrono::milliseconds(100);
// Live units hold the fallback off while the last one is at most this many whole seconds old.
constexpr auto kLiveHoldOff = std::chrono::seconds(3);
// A unit due this soon goes out with what is being sent now: a wake-up per frame of a few milliseconds'
// lead would cost more than the lead is worth.
constexpr auto kSendAhead = std::chrono::milliseconds(8);
// What waits for room in the destination's pipe, beyond the pipe itself: a second or more of a 1080p60
// stream. A destination that takes nothing for longer loses whole units, and the watch ends the attempt.
constexpr std::size_t kWriteBuffer = 4 * 1024 * 1024;
// The hop's losses are logged at most this often, once they grew.
constexpr auto kLossReportPeriod = std::chrono::seconds(1);

Fd event_fd() {
  Fd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) throw std::system_error(errno, std::system_category());
  return fd;
}

void signal_event(const Fd& fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(fd.get(), &one, sizeof one);
}

void clear_event(const Fd& fd) {
  std::uint64_t count = 0;
  [[maybe_unused]] auto read = ::read(fd.get(), &count, sizeof count);
}

// Bytes for the destination's pipe, written as far as it takes them; the rest waits, in order, so a packet
// cut by a partial write is finished by the next one.
class WriteBuffer {
 public:
  bool room_for(std::size_t count) const { return bytes_.size() - start_ + count <= kWriteBuffer; }
  bool empty() const { return start_ == bytes_.size(); }
  void append(std::span<const std::uint8_t> bytes) {
    if (start_ != 0 && bytes_.size() + bytes.size() > kWriteBuffer) {
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  // Writes what the pipe takes now; the error of a write that failed other than for want of room.
  std::optional<std::error_code> write(int fd) {
    while (!empty()) {
      const auto written = ::write(fd, bytes_.data() + start_, bytes_.size() - start_);
      if (written < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return std::nullopt;
        return std::error_code(errno, std::system_category());
      }
      start_ += static_cast<std::size_t>(written);
    }
    bytes_.clear();
    start_ = 0;
    return std::nullopt;
  }
  void clear() {
    bytes_.clear();
    start_ = 0;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t start_ = 0;
};

// The forwarding loop, on a thread of its own: a wait for several descriptors built and cancelled per unit
// cost several times the forwarding itself. Destroying it stops and joins the thread.
class ForwardingLoop {
 public:
  ForwardingLoop(SharedPipeHandover fallback, SharedPipeHandover live, std::shared_ptr<AppState> state,
                 Fd destination, SharedSenderReport report)
      : handovers_{std::move(fallback), std::move(live)},
        state_(std::move(state)),
        destination_(std::move(destination)),
        report_(report ? std::move(report) : std::make_shared<SenderReport>()),
        aligners_(std::make_unique<std::array<TsAligner, 2>>()),
        random_(std::random_device{}()),
        stop_(event_fd()),
        thread_([this] { run(); }) {}

  ForwardingLoop(const ForwardingLoop&) = delete;
  ForwardingLoop& operator=(const ForwardingLoop&) = delete;

  // Joins within a read's work: the thread looks at the stop between reads, and a pipe that never runs dry
  // never lets it reach its wait.
  ~ForwardingLoop() {
    stop_requested_.store(true, std::memory_order_release);
    signal_event(stop_);
    thread_.join();
    if (auto line = lag_report_.close()) log::warn(kLogTarget, "{}", *line);
  }

 private:
  enum Branch : unsigned { Fallback, Live, Tick };
  static constexpr unsigned kBranches = 3;

  void run() {
    // Whatever arrived before the thread began is looked at at once.
    std::array<bool, 2> readable{true, true};
    for (;;) {
      take_new_pipes(readable);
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

  // A feeder's new run replaces its pipe, once what its last run wrote has been read (that ffmpeg is gone,
  // so its pipe ends).
  void take_new_pipes(std::array<bool, 2>& readable) {
    for (unsigned branch : {Fallback, Live}) {
      auto pipe = handovers_[branch]->take();
      if (!pipe) continue;
      while (drain(static_cast<Branch>(branch)) && !stopped()) {
      }
      feeds_[branch] = std::move(*pipe);
      (*aligners_)[branch].reset();
      readable[branch] = true;
      if (branch == Fallback) report_->fallback_pipes.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // Waits for data or a new pipe from either feeder, room in the destination's pipe for what waits, the next
  // tick, the next unit due or the stop; false on the stop.
  bool wait(std::array<bool, 2>& readable) {
    const bool writing = destination_ && !pending_.empty();
    std::array<pollfd, 6> fds{pollfd{feeds_[Fallback].get(), POLLIN, 0},
                              pollfd{feeds_[Live].get(), POLLIN, 0},
                              pollfd{handovers_[Fallback]->ready_fd(), POLLIN, 0},
                              pollfd{handovers_[Live]->ready_fd(), POLLIN, 0},
                              pollfd{writing ? destination_.get() : -1, POLLOUT, 0},
                              pollfd{stop_.get(), POLLIN, 0}};
    const auto due = pacer_.next_due();
    const auto until = due ? std::min(tick_.next(), *due - kSendAhead) : tick_.next();
    const auto left = std::max(until - Clock::now(), Clock::duration::zero());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{seconds.count(),
                           std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count()};
    if (::ppoll(fds.data(), fds.size(), &timeout, nullptr) < 0) return true;  // EINTR: look again
    if (fds[5].revents != 0) return false;
    // An end or an error of a pipe shows in its next read.
    readable[Fallback] = fds[0].revents != 0;
    readable[Live] = fds[1].revents != 0;
    if (fds[4].revents != 0) flush();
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
    report_losses(now);
  }

  // The hop should lose nothing; when it does, the totals say how much, at most once a second.
  void report_losses(Clock::time_point now) {
    const auto skipped = (*aligners_)[Fallback].skipped() + (*aligners_)[Live].skipped();
    report_->skipped_bytes.store(skipped, std::memory_order_relaxed);
    report_->dropped_packets.store(dropped_, std::memory_order_relaxed);
    if (skipped + dropped_ == reported_losses_ || now - last_loss_report_ < kLossReportPeriod) return;
    reported_losses_ = skipped + dropped_;
    last_loss_report_ = now;
    log::warn(kLogTarget,
              "Viewer hold hop losses so far: {} bytes out of step on the feeder pipes, {} packets the "
              "destination's input had no room for",
              skipped, dropped_);
  }

  // Reads what one feeder's pipe holds, up to a read's worth, and forwards what the rules let through; true
  // while more may wait.
  bool drain(Branch source) {
    auto& feed = feeds_[source];
    if (!feed) return false;
    auto& aligner = (*aligners_)[source];
    const auto space = aligner.space();
    const auto count = ::read(feed.get(), space.data(), space.size());
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    if (count <= 0) {  // the feeder's ffmpeg is gone; its next run brings a new pipe
      feed.reset();
      aligner.reset();
      return false;
    }
    const auto now = Clock::now();
    const auto media = source == Fallback ? MediaSource::Fallback : MediaSource::Live;
    aligner.commit(static_cast<std::size_t>(count), [&](std::span<const std::uint8_t> unit) {
      if (source == Fallback)
        report_->fallback_delivered.fetch_add(unit.size() / kTsPacket, std::memory_order_relaxed);
      const auto action =
          source == Fallback ? transport_switch_.on_fallback(now) : transport_switch_.on_live(now);
      if (action.switch_to) {
        // What is due goes out first; the status changes before the unit that caused it.
        release(now);
        pacer_.cut(*action.switch_to, now);
        set_forwarding_source(*state_, *action.switch_to == MediaSource::Live);
      }
      // What is not forwarded is kept from its last key frame: a cut to it starts there.
      if (action.forward)
        pacer_.push(unit, media, now);
      else
        pacer_.keep(unit, media, now);
    });
    release(now);
    return static_cast<std::size_t>(count) == space.size();
  }

  // Hands the units due by `now` (or very soon after) to the destination's pipe.
  void release(Clock::time_point now) {
    const auto by = now + kSendAhead;
    const auto count = pacer_.due(by);
    if (count == 0) return;
    std::uint64_t packets = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const auto unit = pacer_.queued(i);
      packets += unit.size() / kTsPacket;
      if (!destination_) continue;  // the destination's input is closed: nothing more reaches it
      if (pending_.room_for(unit.size()))
        pending_.append(unit);
      else
        dropped_ += unit.size() / kTsPacket;
    }
    pacer_.pop(count);
    report_->handed.fetch_add(packets, std::memory_order_relaxed);
    flush();
  }

  void flush() {
    if (!destination_ || pending_.empty()) return;
    const auto error = pending_.write(destination_.get());
    if (!error) return;
    // The destination ffmpeg closed its input or is gone: its exit ends the attempt.
    log::warn(kLogTarget, "Viewer hold {} transport send failed: {}",
              transport_switch_.source() == MediaSource::Fallback ? "fallback" : "live", error->message());
    destination_.reset();
    pending_.clear();
  }

  // Set before the stop event is signalled, so a wake-up by the event always finds it set.
  bool stopped() const { return stop_requested_.load(std::memory_order_acquire); }

  std::array<SharedPipeHandover, 2> handovers_;
  std::shared_ptr<AppState> state_;
  Fd destination_;
  SharedSenderReport report_;
  std::array<Fd, 2> feeds_;
  std::unique_ptr<std::array<TsAligner, 2>> aligners_;
  WriteBuffer pending_;
  std::uint64_t dropped_ = 0;
  std::uint64_t reported_losses_ = 0;
  Clock::time_point last_loss_report_{};
  TransportSwitch transport_switch_;
  StreamPacer pacer_;
  LagReport lag_report_;
  std::minstd_rand random_;
  platform::IntervalSchedule tick_{kTickPeriod};  // the first tick at once
  std::atomic<bool> stop_requested_{false};
  Fd stop_;
  std::thread thread_;  // last: it starts once everything it uses is built
};

asio::awaitable<void> sender_loop(SharedPipeHandover fallback, SharedPipeHandover live,
                                  std::shared_ptr<AppState> state, Fd destination, SharedSenderReport report) {
  auto executor = co_await asio::this_coro::executor;
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  std::optional<ForwardingLoop> loop;
  try {
    loop.emplace(std::move(fallback), std::move(live), std::move(state), std::move(destination),
                 std::move(report));
  } catch (const std::system_error& e) {  // out of threads or descriptors: this attempt forwards nothing
    log::error(kLogTarget, "Viewer hold transport sender failed to start: {}", e.what());
    co_return;
  }
  asio::steady_timer until_cancelled(executor, Clock::time_point::max());
  co_await until_cancelled.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

PipeHandover::PipeHandover() : ready_(event_fd()) {}

void PipeHandover::offer(Fd pipe) {
  std::lock_guard lock(mutex_);
  pending_ = std::move(pipe);
  signal_event(ready_);
}

std::optional<Fd> PipeHandover::take() {
  std::lock_guard lock(mutex_);
  clear_event(ready_);
  return std::exchange(pending_, std::nullopt);
}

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

asio::awaitable<void> run_transport_sender(SharedPipeHandover fallback, SharedPipeHandover live,
                                           std::shared_ptr<AppState> state, Fd destination,
                                           SharedSenderReport report) {
  // No hop to a strand of its own: a co_spawn awaited across executors can touch its frame after a
  // cancellation has freed it.
  try {
    co_await sender_loop(std::move(fallback), std::move(live), std::move(state), std::move(destination),
                         std::move(report));
  } catch (const boost::system::system_error&) {
    // Cancelled: the attempt is over.
  }
}

}  // namespace velmora::relay
