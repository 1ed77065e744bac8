#include "srtla/receiver.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <optional>
#include <random>
#include <string_view>
#include <utility>

#include "platform/env.hpp"
#include "platform/log.hpp"
#include "srtla/registration.hpp"

namespace velmora::srtla {

// Whether the loop waits on a group's target-side socket. The pending wait holds it too, so a wait that
// completes after its group was removed finds `entry` empty.
struct ReturnWatch {
  GroupTable::value_type* entry = nullptr;  // the group, while it is in the table
  bool waiting = false;                     // a wait is pending
  bool ready = false;                       // in the line of groups with datagrams to read
  bool stopped = false;                     // reading stopped after a receive error
};

namespace {

namespace log = platform::log;
using boost::system::error_code;
using Result = std::expected<void, Error>;

constexpr std::string_view log_target = "velmora_srtla::receiver";

Error system_error(const error_code& error) {
  return Error(error.message());
}

error_code errno_error() {
  return error_code(errno, boost::system::system_category());
}

bool would_block(int code) {
  return code == EAGAIN || code == EWOULDBLOCK;
}

// A 1-second interval: the first tick is due at once, missed ticks are due one after another.
struct Tick {
  Instant next;
  bool take(Instant now) {
    if (now < next) return false;
    next += std::chrono::seconds(1);
    return true;
  }
};

bool is_srt_data(std::span<const std::uint8_t> payload) {
  return payload.size() >= 16 && (payload[0] & 0x80) == 0;
}

bool is_srt_ack(std::span<const std::uint8_t> payload) {
  return payload.size() >= 2 && payload[0] == 0x80 && payload[1] == 0x02;
}

std::uint32_t sequence_number(std::span<const std::uint8_t> payload) {
  return (std::uint32_t{payload[0]} << 24) | (std::uint32_t{payload[1]} << 16) |
         (std::uint32_t{payload[2]} << 8) | std::uint32_t{payload[3]};
}

// Buffers of one recvmmsg, reused for every batch.
class ReceiveBatch {
 public:
  ReceiveBatch() {
    for (std::size_t i = 0; i < datagram_batch; ++i) {
      iovecs_[i] = {buffers_[i].data(), buffers_[i].size()};
    }
  }

  // The number of datagrams read; 0 with `error` clear when none is waiting.
  std::size_t receive(int fd, error_code& error) {
    for (std::size_t i = 0; i < datagram_batch; ++i) {
      headers_[i] = {};
      headers_[i].msg_hdr.msg_name = sources_[i].data();
      headers_[i].msg_hdr.msg_namelen = static_cast<socklen_t>(sources_[i].capacity());
      headers_[i].msg_hdr.msg_iov = &iovecs_[i];
      headers_[i].msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
      const int n = ::recvmmsg(fd, headers_.data(), datagram_batch, MSG_DONTWAIT, nullptr);
      if (n >= 0) {
        for (int i = 0; i < n; ++i) sources_[i].resize(headers_[i].msg_hdr.msg_namelen);
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) continue;
      if (!would_block(errno)) error = errno_error();
      return 0;
    }
  }

  std::span<const std::uint8_t> bytes(std::size_t i) const {
    return {buffers_[i].data(), std::min<std::size_t>(headers_[i].msg_len, datagram_buffer_size)};
  }
  const Endpoint& source(std::size_t i) const { return sources_[i]; }

 private:
  std::array<std::array<std::uint8_t, datagram_buffer_size>, datagram_batch> buffers_{};
  std::array<Endpoint, datagram_batch> sources_{};
  std::array<iovec, datagram_batch> iovecs_{};
  std::array<mmsghdr, datagram_batch> headers_{};
};

// The sends of one batch, in the order the handlers made them. They leave by runs of consecutive sends on
// the same socket, one sendmmsg per run, so the order across sockets stays the order of handling (an ACK
// goes before the datagram it acknowledges is forwarded). Bytes are either the received datagram itself
// (valid until the next receive) or a reply written into the arena; both buffers keep their capacity.
class SendQueue {
 public:
  SendQueue() {
    entries_.reserve(4 * datagram_batch);
    arena_.reserve(16 * 1024);
  }

  bool empty() const { return next_ == entries_.size(); }

  void forward(UdpSocket& socket, std::span<const std::uint8_t> bytes, const Endpoint& to) {
    entries_.push_back(Entry{&socket, to, bytes.data(), 0, bytes.size()});
  }
  // Appends a reply written by `write` into the arena.
  template <typename Write>
  void reply(UdpSocket& socket, const Endpoint& to, Write&& write) {
    const std::size_t offset = arena_.size();
    write(arena_);
    entries_.push_back(Entry{&socket, to, nullptr, offset, arena_.size() - offset});
  }

  // Sends what the sockets take now. Gives the socket that has no room when a send would block (the rest
  // stays queued), or an error, after which the rest is dropped.
  std::expected<UdpSocket*, error_code> send_ready() {
    while (next_ < entries_.size()) {
      UdpSocket* socket = entries_[next_].socket;
      std::size_t count = 0;
      while (next_ + count < entries_.size() && count < datagram_batch &&
             entries_[next_ + count].socket == socket) {
        auto& entry = entries_[next_ + count];
        iovecs_[count] = {const_cast<std::uint8_t*>(entry.data ? entry.data : arena_.data() + entry.offset),
                          entry.size};
        headers_[count] = {};
        headers_[count].msg_hdr.msg_name = entry.to.data();
        headers_[count].msg_hdr.msg_namelen = static_cast<socklen_t>(entry.to.size());
        headers_[count].msg_hdr.msg_iov = &iovecs_[count];
        headers_[count].msg_hdr.msg_iovlen = 1;
        ++count;
      }
      const int sent = ::sendmmsg(socket->native_handle(), headers_.data(), static_cast<unsigned>(count), 0);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (would_block(errno)) return socket;
        const auto error = errno_error();
        clear();
        return std::unexpected(error);
      }
      next_ += static_cast<std::size_t>(sent);
    }
    clear();
    return nullptr;
  }

  void clear() {
    entries_.clear();
    arena_.clear();
    next_ = 0;
  }

 private:
  struct Entry {
    UdpSocket* socket;
    Endpoint to;
    const std::uint8_t* data;  // null: the bytes are in the arena at `offset`
    std::size_t offset;
    std::size_t size;
  };
  std::vector<Entry> entries_;
  std::vector<std::uint8_t> arena_;
  std::size_t next_ = 0;
  std::array<iovec, datagram_batch> iovecs_{};
  std::array<mmsghdr, datagram_batch> headers_{};
};

// Groups whose target-side socket has datagrams, first come first served; each is in the line at most once.
// A group removed meanwhile stays in the line with an empty watch.
class ReadyGroups {
 public:
  using Entry = std::shared_ptr<ReturnWatch>;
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

void write_packet(std::vector<std::uint8_t>& out, const SrtlaPacket& packet) {
  const auto bytes = encode_packet(packet);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The loop on one strand. Instead of racing a wait per source for every event, each source keeps one wait
// of its own pending, which marks the source ready and wakes the loop; the loop then takes the ready
// sources in turn from a random start, reading and sending in batches.
class Loop : public std::enable_shared_from_this<Loop> {
 public:
  Loop(asio::any_io_executor executor, std::shared_ptr<UdpSocket> socket, Endpoint target,
       std::shared_ptr<SrtlaStatusCell> receiver_status, ShutdownWatch shutdown, ReceiverLimits limits,
       ReceiverClock clock)
      : executor_(executor),
        socket_(std::move(socket)),
        target_(target),
        receiver_status_(std::move(receiver_status)),
        shutdown_(std::move(shutdown)),
        limits_(limits),
        clock_(std::move(clock)),
        tick_timer_(executor),
        random_(std::random_device{}()),
        batch_(std::make_unique<ReceiveBatch>()) {}

  asio::awaitable<Result> run() {
    error_code error;
    socket_->non_blocking(true, error);
    if (error) co_return std::unexpected(system_error(error));
    // However the loop ends, its pending waits end with it; each holds the loop alive until then.
    struct StopOnExit {
      Loop& loop;
      ~StopOnExit() { loop.stop(); }
    } stop_on_exit{*this};
    const auto start = Clock::now();
    status_tick_.next = start;
    ack_tick_.next = start;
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
          if (auto sent = co_await send_rest(*blocked); !sent) co_return sent;
        }
      }
      if (end) co_return std::move(*end);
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
        const auto now = this->now();
        reclaim(now);
        publish(now);
        mark_all_ready();
        return true;
      }
      case EventKind::AckTick:
        if (!ack_tick_.take(Clock::now())) return false;
        queue_tick_acks();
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
    tick_timer_.expires_at(std::min(status_tick_.next, ack_tick_.next));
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

  void arm_group(GroupEntry& entry) {
    auto& watch = *entry.second.watch;
    if (watch.waiting || watch.ready || watch.stopped || stopping_) return;
    watch.waiting = true;
    entry.second.target_socket->async_wait(
        UdpSocket::wait_read, asio::bind_executor(executor_, [self = shared_from_this(),
                                                              watch = entry.second.watch](const error_code&) {
          watch->waiting = false;
          if (self->stopping_ || !watch->entry) return;
          self->mark_ready(watch);
          self->wake();
        }));
  }

  void mark_ready(const std::shared_ptr<ReturnWatch>& watch) {
    if (watch->ready || watch->stopped) return;
    watch->ready = true;
    ready_groups_.push_back(watch);
  }

  // A datagram that arrives while a wait is being replaced can go unreported on a context run by several
  // threads; the 1-second tick reads every socket once more, so nothing waits longer than that.
  void mark_all_ready() {
    socket_ready_ = true;
    for (auto& [id, group] : groups_) mark_ready(group.watch);
  }

  void stop() {
    stopping_ = true;
    error_code ignored;
    socket_->cancel(ignored);
    tick_timer_.cancel();
    for (auto& [id, group] : groups_) group.target_socket->close(ignored);
    shutdown_.cancel_wake();
  }

  bool handle_datagrams(std::optional<Result>& end) {
    if (!socket_ready_) return false;
    error_code error;
    const std::size_t count = batch_->receive(socket_->native_handle(), error);
    if (error) {
      end = std::unexpected(system_error(error));
      return true;
    }
    if (count < datagram_batch) socket_ready_ = false;
    if (count == 0) return false;
    const auto now = this->now();  // one reading serves the batch, which arrived all at once
    for (std::size_t i = 0; i < count; ++i) {
      if (auto result = on_datagram(batch_->bytes(i), batch_->source(i), now); !result) {
        end = std::move(result);
        break;
      }
    }
    return true;
  }

  // One batch from the first ready group; a group that has more goes to the back of the line.
  bool handle_returns() {
    while (!ready_groups_.empty()) {
      const auto watch = ready_groups_.pop_front();
      watch->ready = false;
      if (!watch->entry) continue;  // removed since it became ready
      GroupEntry& entry = *watch->entry;
      error_code error;
      const std::size_t count = batch_->receive(entry.second.target_socket->native_handle(), error);
      if (error) {
        log::debug(log_target, "SRTLA receiver group target socket stopped: {}", error.message());
        watch->stopped = true;
        continue;
      }
      if (count == datagram_batch) {
        mark_ready(watch);
      } else {
        arm_group(entry);
      }
      if (count == 0) continue;
      const auto now = this->now();
      for (std::size_t i = 0; i < count; ++i) on_return(entry, batch_->bytes(i), now);
      return true;
    }
    return false;
  }

  // Sends the rest of the queue once `blocked` has room again, and so on until all is sent.
  asio::awaitable<Result> send_rest(UdpSocket* blocked) {
    while (blocked) {
      auto [wait_error] = co_await blocked->async_wait(
          UdpSocket::wait_write, asio::bind_executor(executor_, asio::as_tuple(asio::use_awaitable)));
      if (wait_error) {
        sends_.clear();
        co_return std::unexpected(system_error(wait_error));
      }
      auto next = sends_.send_ready();
      if (!next) co_return std::unexpected(system_error(next.error()));
      blocked = *next;
    }
    co_return Result{};
  }

  void reply(const SrtlaPacket& packet, const Endpoint& to) {
    sends_.reply(*socket_, to, [&](std::vector<std::uint8_t>& out) { write_packet(out, packet); });
  }

  // The status is rebuilt only when a handled event can change it: a registration, a keepalive, datagram or
  // return datagram that makes a link healthy or active again, and the 1-second tick. Links that fall out of
  // the health window are therefore reported at the next tick, up to a second later than a rebuild after
  // every datagram would report them; in exchange forwarding does not pay for a rebuild per datagram.
  void publish(Instant now) { publish_receiver_status(links_, groups_, first_link_, *receiver_status_, now); }

  static bool healthy_and_active(const SrtlaLink* link, Instant now) {
    return link && is_healthy(*link, now) && is_active(*link, now);
  }

  Result on_datagram(std::span<const std::uint8_t> bytes, const Endpoint& source, Instant now) {
    if (source.port() == 0) {
      // No reply can be sent to port 0 (the send fails, which would end the loop for every group).
      log::debug(log_target, "SRTLA receiver ignored datagram from {}: source port 0",
                 socket_address_text(source));
      return Result{};
    }
    if (!is_srtla_control(bytes)) return on_srt(bytes, source, now);
    auto packet = parse_packet(bytes);
    if (!packet) {
      log::debug(log_target, "SRTLA receiver ignored malformed packet from {}: {}",
                 socket_address_text(source), packet.error());
      return Result{};
    }
    if (auto* reg1 = std::get_if<Reg1>(&*packet)) return on_reg1(reg1->group_id, source, now);
    if (auto* reg2 = std::get_if<Reg2>(&*packet)) return on_reg2(reg2->group_id, source, now);
    if (std::holds_alternative<Keepalive>(*packet)) return on_keepalive(source, now);
    return Result{};  // REG3, REG_ERR, REG_NGP, REG_NAK and ACK from a client mean nothing here
  }

  Result on_reg1(const GroupId& client_id, const Endpoint& source, Instant now) {
    if (groups_.size() >= limits_.max_groups) {
      reply(RegErr{}, source);
      return Result{};
    }
    // Written into the send queue in place: a REG1 flood then allocates nothing.
    const GroupId id = seal_.issue(client_id, source, now);
    sends_.reply(*socket_, source, [&](std::vector<std::uint8_t>& out) {
      out.push_back(static_cast<std::uint8_t>(type_reg2 >> 8));
      out.push_back(static_cast<std::uint8_t>(type_reg2 & 0xff));
      out.insert(out.end(), id.begin(), id.end());
    });
    return Result{};
  }

  // The group of a REG2 whose id names none yet: made when this receiver issued the id within the join
  // window and every bound has room for it and for the link; otherwise the refusal is queued and it gives
  // the end of the table.
  std::expected<GroupTable::iterator, Error> create_group(const GroupId& id, const Endpoint& source,
                                                          Instant now) {
    const auto requester = seal_.check(id, now);
    if (!requester) {
      reply(RegNgp{}, source);
      return groups_.end();
    }
    auto held = groups_per_requester_.find(*requester);
    if (groups_.size() >= limits_.max_groups ||
        (held != groups_per_requester_.end() && held->second >= limits_.max_groups_per_address) ||
        (!find_link(links_, source) && links_.size() >= limits_.max_links)) {
      reply(RegErr{}, source);
      return groups_.end();
    }
    auto group = open_group(*requester);
    if (!group) return std::unexpected(std::move(group.error()));
    auto it = groups_.emplace(id, std::move(*group)).first;
    it->second.watch->entry = &*it;
    ++groups_per_requester_[*requester];
    arm_group(*it);
    return it;
  }

  // Closes the group's target-side socket, which ends its pending wait, and drops the group.
  template <typename Reason>
  void remove_group(GroupTable::iterator it, Reason&& reason) {
    auto& group = it->second;
    if (log::enabled(log::Level::Debug, log_target)) {
      log::debug(log_target, "SRTLA receiver removed group {} (target {}): {}", group_id_text(it->first),
                 socket_address_text(group.target_addr), reason());
    }
    group.watch->entry = nullptr;
    error_code ignored;
    group.target_socket->close(ignored);
    if (auto held = groups_per_requester_.find(group.requester); held != groups_per_requester_.end()) {
      if (--held->second == 0) groups_per_requester_.erase(held);
    }
    groups_.erase(it);
  }

  // Gives back the places that carry nothing; runs on the status tick, before the status is rebuilt.
  void reclaim(Instant now) {
    for (auto it = links_.begin(); it != links_.end();) {
      if (now - it->second.last_heard <= idle_link_time) {
        ++it;
        continue;
      }
      log::debug(log_target, "SRTLA receiver removed link {}: nothing received from it for more than {} s",
                 it->second.id, idle_link_time.count());
      auto group = groups_.find(it->second.group_id);
      if (group != groups_.end()) {
        std::erase_if(group->second.links,
                      [&](const Endpoint& e) { return same_socket_address(e, it->first); });
        if (group->second.links.empty())
          remove_group(group, [] { return std::string("its last link went idle"); });
      }
      it = links_.erase(it);
    }
    for (auto it = groups_.begin(); it != groups_.end();) {
      auto& group = it->second;
      if (!group.links.empty() || now - group.vacant_since <= vacant_group_time) {
        ++it;
        continue;
      }
      remove_group(it++, [] {
        return fmt::format("no link for more than {} s since its last link left", vacant_group_time.count());
      });
    }
  }

  std::expected<SrtlaGroup, Error> open_group(const RequesterKey& requester) {
    auto socket = std::make_shared<UdpSocket>(executor_);
    error_code error;
    socket->open(asio::ip::udp::v4(), error);
    if (!error) socket->bind(Endpoint(asio::ip::address_v4::loopback(), 0), error);
    if (error)
      return std::unexpected(system_error(error).context("SRTLA receiver group target-side UDP bind"));
    const auto local = socket->local_endpoint(error);
    if (error) return std::unexpected(system_error(error));
    socket->non_blocking(true, error);
    if (error) return std::unexpected(system_error(error));
    SrtlaGroup group;
    group.target_addr = local;
    group.target_socket = std::move(socket);
    group.requester = requester;
    group.watch = std::make_shared<ReturnWatch>();
    return group;
  }

  Result on_reg2(const GroupId& id, const Endpoint& source, Instant now) {
    auto group_it = groups_.find(id);
    if (group_it == groups_.end()) {
      auto created = create_group(id, source, now);
      if (!created) return std::unexpected(std::move(created.error()));
      group_it = *created;
      if (group_it == groups_.end()) return Result{};
    }
    auto& group = group_it->second;
    auto* link = find_link(links_, source);
    const bool joins_group = !link || link->group_id != id;
    if ((!link && links_.size() >= limits_.max_links) ||
        (joins_group && group.links.size() >= limits_.max_links_per_group)) {
      reply(RegErr{}, source);
      return Result{};
    }
    if (link) {
      if (joins_group) move_link(*link, source, group, now);
      link->group_id = id;
      link->last_seen = now;
      link->last_heard = now;
    } else {
      links_.emplace(source, new_link(source, id, now));
      group.links.push_back(source);
    }
    if (!group.first_link) group.first_link = source;
    if (!first_link_) first_link_ = source;
    reply(Reg3{}, source);
    publish(now);
    return Result{};
  }

  void move_link(const SrtlaLink& link, const Endpoint& address, SrtlaGroup& to, Instant now) {
    if (auto old = groups_.find(link.group_id); old != groups_.end()) {
      std::erase_if(old->second.links, [&](const Endpoint& e) { return same_socket_address(e, address); });
      if (old->second.links.empty()) old->second.vacant_since = now;
    }
    to.links.push_back(address);
  }

  // Only a link hears its keepalive back: a sender refused a place takes an echo for a live link and then
  // never registers again.
  Result on_keepalive(const Endpoint& source, Instant now) {
    auto* link = find_link(links_, source);
    if (!link) return Result{};
    const bool revived = !is_healthy(*link, now);
    touch_link(links_, source, now);
    sends_.reply(*socket_, source, [](std::vector<std::uint8_t>& out) {
      out.push_back(static_cast<std::uint8_t>(type_keepalive >> 8));
      out.push_back(static_cast<std::uint8_t>(type_keepalive & 0xff));
    });
    if (revived) publish(now);
    return Result{};
  }

  void queue_ack(SrtlaLink& link, const Endpoint& to) {
    sends_.reply(*socket_, to, [&](std::vector<std::uint8_t>& out) { append_ack(out, link.pending_acks); });
    link.pending_acks.clear();  // keeps its room for the next batch
  }

  Result on_srt(std::span<const std::uint8_t> payload, const Endpoint& source, Instant now) {
    auto* link = find_link(links_, source);
    if (!link) {
      if (log::enabled(log::Level::Debug, log_target)) {
        log::debug(log_target, "SRTLA receiver ignored media from unregistered link {}",
                   socket_address_text(source));
      }
      return Result{};
    }
    const bool revived = !healthy_and_active(link, now);
    link->last_seen = now;
    link->last_heard = now;
    link->last_media = now;
    auto group_it = groups_.find(link->group_id);
    if (group_it == groups_.end()) {
      log::debug(log_target, "SRTLA receiver ignored media for missing group from {}",
                 socket_address_text(source));
      return Result{};
    }
    auto& group = group_it->second;
    group.last_media_link = source;
    if (is_srt_data(payload)) {
      link->pending_acks.push_back(sequence_number(payload));
      if (link->pending_acks.size() >= ack_batch) queue_ack(*link, source);
    }
    sends_.forward(*group.target_socket, payload, target_);
    if (revived) publish(now);
    return Result{};
  }

  void on_return(GroupEntry& entry, std::span<const std::uint8_t> payload, Instant now) {
    const auto& [id, group] = entry;
    if (is_srt_ack(payload)) {
      visit_healthy_group_links(links_, group, id, now, [&](const Endpoint& address) {
        sends_.forward(*socket_, payload, address);
        return true;
      });
      return;
    }
    auto chosen = choose_return_link(group, links_, id, now);
    if (!chosen) return;
    const bool revived = !healthy_and_active(find_link(links_, *chosen), now);
    mark_link_media(links_, *chosen, now);
    sends_.forward(*socket_, payload, *chosen);
    if (revived) publish(now);
  }

  void queue_tick_acks() {
    for (auto& [address, link] : links_) {
      if (!link.pending_acks.empty()) queue_ack(link, address);
    }
  }

  Instant now() const { return clock_ ? clock_() : Clock::now(); }

  asio::any_io_executor executor_;
  std::shared_ptr<UdpSocket> socket_;
  Endpoint target_;
  std::shared_ptr<SrtlaStatusCell> receiver_status_;
  ShutdownWatch shutdown_;
  ReceiverLimits limits_;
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
  Tick status_tick_{};
  Tick ack_tick_{};
  std::minstd_rand random_;
  std::unique_ptr<ReceiveBatch> batch_;
  SendQueue sends_;
  LinkTable links_;
  GroupTable groups_;
  std::unordered_map<RequesterKey, std::size_t, RequesterKeyHash> groups_per_requester_;
  GroupIdSeal seal_;
  std::optional<Endpoint> first_link_;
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
  if (!result) log::warn(log_target, "SRTLA receiver stopped with error: {:#}", result.error());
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
