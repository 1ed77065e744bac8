#include "srtla/receiver.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/env.hpp"
#include "platform/interval.hpp"
#include "platform/log.hpp"
#include "platform/os.hpp"
#include "platform/udp.hpp"
#include "platform/udp_batch.hpp"
#include "srtla/registration.hpp"
#include "srtla/send_queue.hpp"

namespace velmora::srtla {

// A group's target-side socket and whether the loop waits on it. The pending wait holds it too, so a wait
// that completes after its group was removed finds `entry` empty.
struct GroupSocket : TargetPort {
  std::shared_ptr<UdpSocket> socket;
  GroupTable::value_type* entry = nullptr;  // the group, while it is in the table
  bool waiting = false;                     // a wait is pending
  bool ready = false;                       // in the line of groups with datagrams to read
  bool stopped = false;                     // reading stopped after a receive error
};

namespace {

namespace log = platform::log;
using boost::system::error_code;
using Result = std::expected<void, Error>;

constexpr std::string_view kLogTarget = "velmora_srtla::receiver";
// Both ticks: the first is due at once, missed ones one after another.
constexpr auto kTickPeriod = std::chrono::seconds(1);

template <typename Code>
Error system_error(const Code& error) {
  return Error(error.message());
}

// Groups whose target-side socket has datagrams, first come first served; each is in the line at most once.
// A group removed meanwhile stays in the line with an empty watch.
class ReadyGroups {
 public:
  using Entry = std::shared_ptr<GroupSocket>;
  bool empty() const { return head_ == entries_.size(); }
  void push_back(Entry entry) { entries_.push_back(std::move(entry)); }
  Entry pop_front() {
    Entry entry = std::move(entries_[head_++]);
    if (head_ == entries_.size()) {
      entries_.clear();
      head_ = 0;
    } else if (head_ > 64 && head_ > entries_.size() / 2) {
      entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    return entry;
  }

 private:
  std::vector<Entry> entries_;
  std::size_t head_ = 0;
};

// The loop on one strand. Instead of racing a wait per source for every event, each source keeps one wait
// of its own pending, which marks the source ready and wakes the loop; the loop then takes the ready
// sources in turn from a random start, reading and sending in batches.
class Loop : public std::enable_shared_from_this<Loop>, private TargetPorts {
 public:
  Loop(asio::any_io_executor executor, std::shared_ptr<UdpSocket> socket, Endpoint target,
       std::shared_ptr<SrtlaStatusCell> receiver_status, ShutdownWatch shutdown, ReceiverLimits limits,
       ReceiverClock clock)
      : executor_(executor),
        socket_(std::move(socket)),
        target_(target),
        receiver_status_(std::move(receiver_status)),
        shutdown_(std::move(shutdown)),
        clock_(std::move(clock)),
        tick_timer_(executor),
        random_(std::random_device{}()),
        batch_(datagram_batch, datagram_buffer_size, true),
        protocol_(target, limits, receiver_status_, *this),
        sends_(protocol_.outbox(), socket_->native_handle(), &Loop::group_fd) {
    error_code error;
    const auto local = socket_->local_endpoint(error);
    if (!error) protocol_.set_srtla_port(local.port());
    refresh_local_addresses();
  }

  asio::awaitable<Result> run() {
    error_code error;
    socket_->non_blocking(true, error);
    if (error) co_return std::unexpected(system_error(error));
    // However the loop ends, its pending waits end with it; each holds the loop alive until then.
    struct StopOnExit {
      Loop& loop;
      ~StopOnExit() { loop.stop(); }
    } stop_on_exit{*this};
    socket_ready_ = true;
    unsigned busy_rounds = 0;
    for (;;) {
      std::optional<Result> end;
      const unsigned first = static_cast<unsigned>(random_() % event_kinds);
      bool handled = false;
      for (unsigned i = 0; i < event_kinds && !handled; ++i) {
        handled = handle(static_cast<EventKind>((first + i) % event_kinds), end);
      }
      if (!sends_.empty()) {
        auto blocked = sends_.send_ready();
        if (!blocked) co_return std::unexpected(system_error(blocked.error()));
        if (*blocked) {
          if (auto sent = co_await send_rest(**blocked); !sent) co_return sent;
        }
      }
      if (end) co_return std::move(*end);
      if (protocol_.status_stale()) protocol_.flush_status(now());
      if (!handled) {
        co_await sleep();
        busy_rounds = 0;
      } else if (++busy_rounds == rounds_between_yields) {
        // A socket that never runs dry would otherwise keep every completed wait (group sockets, and with
        // them return traffic) queued behind the loop for as long as the flood lasts.
        busy_rounds = 0;
        co_await asio::post(executor_, asio::use_awaitable);
      }
    }
  }

 private:
  static constexpr unsigned rounds_between_yields = 8;
  enum class EventKind { Shutdown, Datagram, Return, StatusTick, AckTick };
  static constexpr unsigned event_kinds = 5;
  using GroupEntry = GroupTable::value_type;

  // Handles the event of `kind` when one is ready; sends are only queued. Sets `end` when the loop is over.
  bool handle(EventKind kind, std::optional<Result>& end) {
    switch (kind) {
      case EventKind::Shutdown: {
        if (!shutdown_.has_changed()) return false;
        auto value = shutdown_.observe();
        if (value.flag || value.closed) {
          receiver_status_->store(empty_srtla_status());
          end = Result{};
        }
        return true;
      }
      case EventKind::Datagram:
        return handle_datagrams(end);
      case EventKind::Return:
        return handle_returns();
      case EventKind::StatusTick: {
        if (!status_tick_.take(Clock::now())) return false;
        refresh_local_addresses();
        protocol_.on_status_tick(now());
        mark_all_ready();
        return true;
      }
      case EventKind::AckTick:
        if (!ack_tick_.take(Clock::now())) return false;
        protocol_.on_ack_tick();
        return true;
    }
    return false;
  }

  // Waits for a source's wait to fire or the next tick to fall due. The tick timer stays armed across
  // wake-ups, and the sleeping coroutine is kept here and resumed by the handler that wakes it: re-arming a
  // timer or completing a cancelled wait on every wake-up costs system calls and hand-overs.
  asio::awaitable<void> sleep() {
    arm_socket();
    arm_shutdown();
    arm_tick();
    if (woken_ || shutdown_.has_changed()) {
      woken_ = false;
      co_return;
    }
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto resume) { sleeper_ = [resume = std::move(resume)]() mutable { std::move(resume)(); }; },
        asio::use_awaitable);
    woken_ = false;
  }

  // Called by the handlers of the waits, which all run on the loop's strand.
  void wake() {
    woken_ = true;
    if (sleeper_) std::exchange(sleeper_, nullptr)();
  }

  // The tick wait is pending whenever the loop sleeps. Should the context go away first, its handler is
  // destroyed without running and drops the sleeping coroutine, which would otherwise keep the loop (and
  // the loop the coroutine) alive.
  struct TickHandler {
    explicit TickHandler(std::shared_ptr<Loop> loop) : self(std::move(loop)) {}
    TickHandler(TickHandler&&) noexcept = default;  // leaves the moved-from handler without a loop
    std::shared_ptr<Loop> self;
    bool ran = false;
    void operator()(const error_code&) {
      ran = true;
      self->tick_waiting_ = false;
      if (!self->stopping_) self->wake();
    }
    ~TickHandler() {
      if (self && !ran) self->sleeper_ = nullptr;
    }
  };

  void arm_tick() {
    if (tick_waiting_ || stopping_) return;
    tick_waiting_ = true;
    tick_timer_.expires_at(std::min(status_tick_.next(), ack_tick_.next()));
    tick_timer_.async_wait(TickHandler{shared_from_this()});
  }

  // Each source's wait completes on the loop's strand. The SRTLA socket belongs to the plain I/O executor
  // it was opened with, so its wait is bound to the strand explicitly.
  void arm_socket() {
    if (socket_waiting_ || socket_ready_ || stopping_) return;
    socket_waiting_ = true;
    socket_->async_wait(UdpSocket::wait_read,
                        asio::bind_executor(executor_, [self = shared_from_this()](const error_code&) {
                          self->socket_waiting_ = false;
                          if (self->stopping_) return;
                          self->socket_ready_ = true;  // a failed wait shows its error in the next read
                          self->wake();
                        }));
  }

  void arm_shutdown() {
    if (shutdown_waiting_ || stopping_) return;
    shutdown_waiting_ = true;
    shutdown_.async_wake([self = shared_from_this()](const error_code&) {
      self->shutdown_waiting_ = false;
      if (!self->stopping_) self->wake();
    });
  }

  static std::shared_ptr<GroupSocket> port_of(GroupEntry& entry) {
    return std::static_pointer_cast<GroupSocket>(entry.second.port);
  }

  void arm_group(GroupEntry& entry) {
    auto watch = port_of(entry);
    if (watch->waiting || watch->ready || watch->stopped || stopping_) return;
    watch->waiting = true;
    watch->socket->async_wait(
        UdpSocket::wait_read,
        asio::bind_executor(executor_, [self = shared_from_this(), watch](const error_code&) {
          watch->waiting = false;
          if (self->stopping_ || !watch->entry) return;
          self->mark_ready(watch);
          self->wake();
        }));
  }

  void mark_ready(const std::shared_ptr<GroupSocket>& watch) {
    if (watch->ready || watch->stopped) return;
    watch->ready = true;
    ready_groups_.push_back(watch);
  }

  // Every socket is read once more on the status tick. On the relay's one-thread loop no completed wait is
  // lost; the read costs one empty recvmmsg per group and bounds any miss to a second all the same.
  void mark_all_ready() {
    socket_ready_ = true;
    for (auto& entry : protocol_.groups()) mark_ready(port_of(entry));
  }

  // Addresses come and go with the interfaces; a second late is soon enough for the sources they refuse.
  void refresh_local_addresses() {
    if (auto found = platform::local_addresses()) protocol_.set_local_addresses(std::move(*found));
  }

  void stop() {
    stopping_ = true;
    error_code ignored;
    socket_->cancel(ignored);
    tick_timer_.cancel();
    for (auto& entry : protocol_.groups()) port_of(entry)->socket->close(ignored);
    shutdown_.cancel_wake();
  }

  bool handle_datagrams(std::optional<Result>& end) {
    if (!socket_ready_) return false;
    const auto received = batch_.receive(socket_->native_handle());
    if (!received) {
      // A passing error (a shortage of memory, an error reported for one peer) is read past.
      if (platform::SendBatch::fails_the_socket(received.error())) {
        end = std::unexpected(system_error(received.error()));
        return true;
      }
      socket_ready_ = false;
      return false;
    }
    const std::size_t count = *received;
    if (count < datagram_batch) socket_ready_ = false;
    if (count == 0) return false;
    const auto now = this->now();  // one reading serves the batch, which arrived all at once
    for (std::size_t i = 0; i < count; ++i) protocol_.on_datagram(batch_.datagram(i), batch_.source(i), now);
    return true;
  }

  // One batch from the first ready group; a group that has more goes to the back of the line.
  bool handle_returns() {
    while (!ready_groups_.empty()) {
      const auto watch = ready_groups_.pop_front();
      watch->ready = false;
      if (!watch->entry) continue;  // removed since it became ready
      GroupEntry& entry = *watch->entry;
      const auto received = batch_.receive(watch->socket->native_handle());
      if (!received) {
        // ECONNREFUSED while the SRT listener is down says nothing of the listener's next datagram.
        if (!platform::SendBatch::fails_the_socket(received.error())) {
          arm_group(entry);
          continue;
        }
        log::debug(kLogTarget, "SRTLA receiver group target socket stopped: {}", received.error().message());
        watch->stopped = true;
        continue;
      }
      const std::size_t count = *received;
      if (count == datagram_batch) {
        mark_ready(watch);
      } else {
        arm_group(entry);
      }
      if (count == 0) continue;
      const auto now = this->now();
      for (std::size_t i = 0; i < count; ++i) protocol_.on_return(entry, batch_.datagram(i), now);
      return true;
    }
    return false;
  }

  static int group_fd(TargetPort& via) { return static_cast<GroupSocket&>(via).socket->native_handle(); }

  // Sends the rest of the queue once the socket of `via` (null: the SRTLA socket) has room again, and so on
  // until all is sent.
  asio::awaitable<Result> send_rest(TargetPort* via) {
    for (;;) {
      UdpSocket& blocked = via ? *static_cast<GroupSocket*>(via)->socket : *socket_;
      auto [wait_error] = co_await blocked.async_wait(
          UdpSocket::wait_write, asio::bind_executor(executor_, asio::as_tuple(asio::use_awaitable)));
      if (wait_error) {
        sends_.clear();
        co_return std::unexpected(system_error(wait_error));
      }
      auto next = sends_.send_ready();
      if (!next) co_return std::unexpected(system_error(next.error()));
      if (!*next) co_return Result{};
      via = **next;
    }
  }

  std::expected<Opened, Error> open() override {
    auto socket = std::make_shared<UdpSocket>(executor_);
    error_code error = platform::bind_loopback(*socket);
    if (error)
      return std::unexpected(system_error(error).context("SRTLA receiver group target-side UDP bind"));
    const auto local = socket->local_endpoint(error);
    if (error) return std::unexpected(system_error(error));
    // Only the SRT listener's datagrams are taken, and sent out over the group's links.
    socket->connect(target_, error);
    if (error)
      return std::unexpected(system_error(error).context("SRTLA receiver group target-side UDP connect"));
    socket->non_blocking(true, error);
    if (error) return std::unexpected(system_error(error));
    auto port = std::make_shared<GroupSocket>();
    port->socket = std::move(socket);
    return Opened{std::move(port), local};
  }

  void added(GroupEntry& entry) override {
    port_of(entry)->entry = &entry;
    arm_group(entry);
  }

  // Closing the socket ends its pending wait.
  void removed(GroupEntry& entry) override {
    auto port = port_of(entry);
    port->entry = nullptr;
    error_code ignored;
    port->socket->close(ignored);
  }

  Instant now() const { return clock_ ? clock_() : Clock::now(); }

  asio::any_io_executor executor_;
  std::shared_ptr<UdpSocket> socket_;
  Endpoint target_;
  std::shared_ptr<SrtlaStatusCell> receiver_status_;
  ShutdownWatch shutdown_;
  ReceiverClock clock_;
  asio::steady_timer tick_timer_;            // due at the earlier of the two ticks
  std::move_only_function<void()> sleeper_;  // the loop's coroutine while it sleeps
  bool woken_ = false;
  bool tick_waiting_ = false;
  bool stopping_ = false;
  bool socket_ready_ = false;
  bool socket_waiting_ = false;
  bool shutdown_waiting_ = false;
  ReadyGroups ready_groups_;
  const Instant start_ = Clock::now();
  platform::IntervalSchedule status_tick_{kTickPeriod, start_};
  platform::IntervalSchedule ack_tick_{kTickPeriod, start_};
  std::minstd_rand random_;
  platform::ReceiveBatch batch_;
  Protocol protocol_;
  SendQueue sends_;
};

}  // namespace

ReceiverLimits receiver_limits_from_env() {
  ReceiverLimits limits;
  limits.max_groups = platform::env_count("VELMORA_SRTLA_MAX_GROUPS", limits.max_groups);
  limits.max_links = platform::env_count("VELMORA_SRTLA_MAX_LINKS", limits.max_links);
  limits.max_groups_per_address =
      platform::env_count("VELMORA_SRTLA_MAX_GROUPS_PER_ADDRESS", limits.max_groups_per_address);
  return limits;
}

asio::awaitable<std::expected<void, Error>> receive_loop(std::shared_ptr<UdpSocket> socket, Endpoint target,
                                                         std::shared_ptr<SrtlaStatusCell> receiver_status,
                                                         ShutdownWatch shutdown, ReceiverLimits limits,
                                                         ReceiverClock clock) {
  auto executor = co_await asio::this_coro::executor;
  auto loop = std::make_shared<Loop>(executor, std::move(socket), target, std::move(receiver_status),
                                     std::move(shutdown), limits, std::move(clock));
  co_return co_await loop->run();
}

asio::awaitable<void> run_srtla_receiver(std::shared_ptr<UdpSocket> socket, Endpoint target,
                                         std::shared_ptr<SrtlaStatusCell> receiver_status,
                                         ShutdownWatch shutdown, ReceiverLimits limits, ReceiverClock clock) {
  std::expected<void, Error> result;
  try {
    result = co_await receive_loop(std::move(socket), target, receiver_status, std::move(shutdown), limits,
                                   std::move(clock));
  } catch (const std::exception& e) {
    result = std::unexpected(Error(e.what()));
  }
  if (!result) log::warn(kLogTarget, "SRTLA receiver stopped with error: {:#}", result.error());
  receiver_status->store(empty_srtla_status());
}

SrtlaReceiver SrtlaReceiver::start(std::shared_ptr<UdpSocket> socket, Endpoint target, ReceiverLimits limits,
                                   ReceiverClock clock) {
  SrtlaReceiver receiver;
  asio::any_io_executor strand = asio::make_strand(socket->get_executor());
  auto watch = receiver.shutdown_.subscribe(strand);
  asio::co_spawn(strand,
                 run_srtla_receiver(std::move(socket), target, receiver.receiver_status_, std::move(watch),
                                    limits, std::move(clock)),
                 [finished = receiver.finished_](std::exception_ptr) { finished->store(true); });
  return receiver;
}

}  // namespace velmora::srtla
