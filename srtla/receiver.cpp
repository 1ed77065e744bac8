#include "srtla/receiver.hpp"

#include <boost/asio/experimental/parallel_group.hpp>

#include <array>
#include <charconv>
#include <optional>
#include <random>
#include <string_view>

#include "platform/env.hpp"
#include "platform/log.hpp"

namespace velmora::srtla {
namespace {

namespace log = platform::log;
using boost::system::error_code;
using Result = std::expected<void, Error>;

constexpr std::string_view log_target = "velmora_srtla::receiver";

std::size_t limit_from_env(const char* name, std::size_t fallback) {
  auto text = platform::env_text(name);
  if (!text) return fallback;
  std::size_t value = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc{} || end != text->data() + text->size() || value == 0) return fallback;
  return value;
}

bool is_would_block(const error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

// Sends on a non-blocking socket, waiting for room when the send buffer is full.
asio::awaitable<error_code> send_datagram(UdpSocket& socket, std::span<const std::uint8_t> bytes,
                                          const Endpoint& to) {
  for (;;) {
    error_code error;
    socket.send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, error);
    if (!is_would_block(error)) co_return error;
    auto [wait_error] =
        co_await socket.async_wait(UdpSocket::wait_write, asio::as_tuple(asio::use_awaitable));
    if (wait_error) co_return wait_error;
  }
}

Error system_error(const error_code& error) {
  return Error(error.message());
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

class Loop {
 public:
  Loop(asio::any_io_executor executor, std::shared_ptr<UdpSocket> socket, Endpoint target,
       std::shared_ptr<SrtlaStatusCell> receiver_status, ShutdownWatch shutdown, ReceiverLimits limits)
      : executor_(executor),
        socket_(std::move(socket)),
        target_(target),
        receiver_status_(std::move(receiver_status)),
        shutdown_(std::move(shutdown)),
        limits_(limits),
        returns_(std::make_shared<ReturnQueue>(executor, return_queue_capacity)),
        status_timer_(executor),
        ack_timer_(executor),
        random_(std::random_device{}()) {}

  ~Loop() { returns_->close(); }

  asio::awaitable<Result> run() {
    error_code error;
    socket_->non_blocking(true, error);
    if (error) co_return std::unexpected(system_error(error));
    const auto start = Clock::now();
    status_tick_.next = start;
    ack_tick_.next = start;
    for (;;) {
      Event event = co_await receive_loop_select();
      switch (event.kind) {
        case EventKind::Shutdown: {
          auto value = shutdown_.observe();
          if (value.flag || value.closed) {
            receiver_status_->store(empty_srtla_status());
            co_return Result{};
          }
          break;
        }
        case EventKind::Datagram:
          if (event.error) co_return std::unexpected(system_error(event.error));
          if (auto result = co_await on_datagram(event.size, event.source); !result) co_return result;
          break;
        case EventKind::Return:
          if (auto result = co_await on_return(event.returned); !result) co_return result;
          break;
        case EventKind::StatusTick:
          publish(Clock::now());
          break;
        case EventKind::AckTick:
          if (auto result = co_await on_ack_tick(); !result) co_return result;
          break;
      }
    }
  }

 private:
  enum class EventKind { Shutdown, Datagram, Return, StatusTick, AckTick };
  static constexpr unsigned event_kinds = 5;

  struct Event {
    EventKind kind = EventKind::Shutdown;
    error_code error;
    std::size_t size = 0;
    Endpoint source;
    ReturnDatagram returned;
  };

  // Polls the five sources in order from a random start, so none can starve the others; when none is ready,
  // waits for any of them and polls again.
  asio::awaitable<Event> receive_loop_select() {
    for (;;) {
      const unsigned first = static_cast<unsigned>(random_() % event_kinds);
      for (unsigned i = 0; i < event_kinds; ++i) {
        if (auto event = poll(static_cast<EventKind>((first + i) % event_kinds))) co_return std::move(*event);
      }
      co_await wait_for_any();
    }
  }

  std::optional<Event> poll(EventKind kind) {
    Event event;
    event.kind = kind;
    switch (kind) {
      case EventKind::Shutdown:
        if (!shutdown_.has_changed()) return std::nullopt;
        return event;
      case EventKind::Datagram:
        event.size = socket_->receive_from(asio::buffer(buffer_), event.source, 0, event.error);
        if (is_would_block(event.error)) return std::nullopt;
        return event;
      case EventKind::Return: {
        auto datagram = returns_->try_pop();
        if (!datagram) return std::nullopt;
        event.returned = std::move(*datagram);
        return event;
      }
      case EventKind::StatusTick:
        if (!status_tick_.take(Clock::now())) return std::nullopt;
        return event;
      case EventKind::AckTick:
        if (!ack_tick_.take(Clock::now())) return std::nullopt;
        return event;
    }
    return std::nullopt;
  }

  asio::awaitable<void> wait_for_any() {
    status_timer_.expires_at(status_tick_.next);
    ack_timer_.expires_at(ack_tick_.next);
    // Only wake-ups are raced here; the datagrams themselves are taken by poll(), so giving a wait up loses
    // nothing. Each wait must complete on the loop's strand: the group cancels the losers from the winner's
    // completion, and none of the loop's state may be touched off the strand. The timers and the wake-ups
    // belong to the strand already, but the SRTLA socket belongs to the plain I/O executor it was opened
    // with, so its wait is bound to the strand explicitly.
    co_await asio::experimental::make_parallel_group(
        shutdown_.async_wake(asio::deferred),
        socket_->async_wait(UdpSocket::wait_read, asio::bind_executor(executor_, asio::deferred)),
        returns_->async_wait_ready(asio::deferred), status_timer_.async_wait(asio::deferred),
        ack_timer_.async_wait(asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  }

  asio::awaitable<Result> send(UdpSocket& socket, std::span<const std::uint8_t> bytes, const Endpoint& to) {
    if (auto error = co_await send_datagram(socket, bytes, to))
      co_return std::unexpected(system_error(error));
    co_return Result{};
  }
  asio::awaitable<Result> reply(const SrtlaPacket& packet, const Endpoint& to) {
    co_return co_await send(*socket_, encode_packet(packet), to);
  }

  // The status is rebuilt only when a handled event can change it: a registration, a keepalive, datagram or
  // return datagram that makes a link healthy or active again, and the 1-second tick. Links that fall out of
  // the health window are therefore reported at the next tick, up to a second later than a rebuild after
  // every datagram would report them; in exchange forwarding does not pay for a rebuild per datagram.
  void publish(Instant now) { publish_receiver_status(links_, groups_, first_link_, *receiver_status_, now); }

  static bool healthy_and_active(const SrtlaLink* link, Instant now) {
    return link && is_healthy(*link, now) && is_active(*link, now);
  }

  asio::awaitable<Result> on_datagram(std::size_t size, const Endpoint& source) {
    if (source.port() == 0) {
      // No reply can be sent to port 0 (the send fails, which would end the loop for every group).
      log::debug(log_target, "SRTLA receiver ignored datagram from {}: source port 0",
                 socket_address_text(source));
      co_return Result{};
    }
    auto packet = parse_packet(std::span<const std::uint8_t>(buffer_.data(), size));
    if (!packet) {
      log::debug(log_target, "SRTLA receiver ignored malformed packet from {}: {}",
                 socket_address_text(source), packet.error());
      co_return Result{};
    }
    if (auto* reg1 = std::get_if<Reg1>(&*packet)) co_return co_await on_reg1(reg1->group_id, source);
    if (auto* reg2 = std::get_if<Reg2>(&*packet)) co_return co_await on_reg2(reg2->group_id, source);
    if (std::holds_alternative<Keepalive>(*packet)) co_return co_await on_keepalive(source);
    if (auto* srt = std::get_if<Srt>(&*packet)) co_return co_await on_srt(std::move(srt->payload), source);
    co_return Result{};  // REG3, REG_ERR, REG_NGP, REG_NAK and ACK from a client mean nothing here
  }

  asio::awaitable<Result> on_reg1(const GroupId& client_id, const Endpoint& source) {
    const GroupId id = complete_group_id(client_id);
    if (!groups_.contains(id)) {
      if (groups_.size() >= limits_.max_groups) co_return co_await reply(RegErr{}, source);
      auto group = open_group(id);
      if (!group) co_return std::unexpected(std::move(group.error()));
      groups_.emplace(id, std::move(*group));
    }
    co_return co_await reply(Reg2{id}, source);
  }

  std::expected<SrtlaGroup, Error> open_group(const GroupId& id) {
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
    spawn_group_target_task(executor_, id, socket, returns_, shutdown_.clone(executor_));
    SrtlaGroup group;
    group.target_addr = local;
    group.target_socket = std::move(socket);
    return group;
  }

  asio::awaitable<Result> on_reg2(const GroupId& id, const Endpoint& source) {
    auto group_it = groups_.find(id);
    if (group_it == groups_.end()) co_return co_await reply(RegNgp{}, source);
    auto& group = group_it->second;
    const auto now = Clock::now();
    auto* link = find_link(links_, source);
    const bool joins_group = !link || link->group_id != id;
    if ((!link && links_.size() >= limits_.max_links) ||
        (joins_group && group.links.size() >= limits_.max_links_per_group)) {
      co_return co_await reply(RegErr{}, source);
    }
    if (link) {
      if (joins_group) move_link(*link, source, group);
      link->group_id = id;
      link->last_seen = now;
    } else {
      links_.emplace(source, new_link(source, id, now));
      group.links.push_back(source);
    }
    if (!group.first_link) group.first_link = source;
    if (!first_link_) first_link_ = source;
    auto result = co_await reply(Reg3{}, source);
    if (result) publish(now);
    co_return result;
  }

  void move_link(const SrtlaLink& link, const Endpoint& address, SrtlaGroup& to) {
    if (auto old = groups_.find(link.group_id); old != groups_.end()) {
      std::erase_if(old->second.links, [&](const Endpoint& e) { return same_socket_address(e, address); });
    }
    to.links.push_back(address);
  }

  asio::awaitable<Result> on_keepalive(const Endpoint& source) {
    const auto now = Clock::now();
    const auto* link = find_link(links_, source);
    const bool revived = link && !is_healthy(*link, now);
    touch_link(links_, source, now);
    auto result = co_await reply(Keepalive{}, source);
    if (result && revived) publish(now);
    co_return result;
  }

  asio::awaitable<Result> on_srt(std::vector<std::uint8_t> payload, const Endpoint& source) {
    auto* link = find_link(links_, source);
    if (!link) {
      log::debug(log_target, "SRTLA receiver ignored media from unregistered link {}",
                 socket_address_text(source));
      co_return Result{};
    }
    const auto now = Clock::now();
    const bool revived = !healthy_and_active(link, now);
    mark_link_media(links_, source, now);
    auto group_it = groups_.find(link->group_id);
    if (group_it == groups_.end()) {
      log::debug(log_target, "SRTLA receiver ignored media for missing group from {}",
                 socket_address_text(source));
      co_return Result{};
    }
    auto& group = group_it->second;
    group.last_media_link = source;
    if (is_srt_data(payload)) {
      link->pending_acks.push_back(sequence_number(payload));
      if (link->pending_acks.size() >= ack_batch) {
        Ack ack{std::exchange(link->pending_acks, {})};
        link->pending_acks.reserve(ack_batch);
        if (auto result = co_await reply(ack, source); !result) co_return result;
      }
    }
    if (auto result = co_await send(*group.target_socket, payload, target_); !result) co_return result;
    if (revived) publish(now);
    co_return Result{};
  }

  asio::awaitable<Result> on_return(const ReturnDatagram& datagram) {
    auto group_it = groups_.find(datagram.group_id);
    if (group_it == groups_.end()) co_return Result{};
    const auto& group = group_it->second;
    const auto now = Clock::now();
    if (is_srt_ack(datagram.payload)) {
      for (const auto& address : healthy_group_links(links_, group, datagram.group_id, now)) {
        if (auto result = co_await send(*socket_, datagram.payload, address); !result) co_return result;
      }
      co_return Result{};
    }
    auto chosen = choose_return_link(group, links_, datagram.group_id, now);
    if (!chosen) co_return Result{};
    const bool revived = !healthy_and_active(find_link(links_, *chosen), now);
    mark_link_media(links_, *chosen, now);
    auto result = co_await send(*socket_, datagram.payload, *chosen);
    if (result && revived) publish(now);
    co_return result;
  }

  asio::awaitable<Result> on_ack_tick() {
    std::vector<std::pair<Endpoint, std::vector<std::uint8_t>>> acks;
    for (auto& [address, link] : links_) {
      if (link.pending_acks.empty()) continue;
      acks.emplace_back(address, encode_packet(Ack{std::exchange(link.pending_acks, {})}));
      link.pending_acks.reserve(ack_batch);
    }
    for (const auto& [address, bytes] : acks) {
      if (auto result = co_await send(*socket_, bytes, address); !result) co_return result;
    }
    co_return Result{};
  }

  asio::any_io_executor executor_;
  std::shared_ptr<UdpSocket> socket_;
  Endpoint target_;
  std::shared_ptr<SrtlaStatusCell> receiver_status_;
  ShutdownWatch shutdown_;
  ReceiverLimits limits_;
  std::shared_ptr<ReturnQueue> returns_;  // closed when the loop ends, which ends the group tasks' pushes
  asio::steady_timer status_timer_;
  asio::steady_timer ack_timer_;
  Tick status_tick_{};
  Tick ack_tick_{};
  std::minstd_rand random_;
  std::array<std::uint8_t, datagram_buffer_size> buffer_{};
  LinkTable links_;
  GroupTable groups_;
  std::optional<Endpoint> first_link_;
};

}  // namespace

ReturnQueue::ReturnQueue(asio::any_io_executor executor, std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity),
      ready_(executor, asio::steady_timer::time_point::max()),
      room_(std::move(executor), asio::steady_timer::time_point::max()) {}

asio::awaitable<bool> ReturnQueue::push(ReturnDatagram datagram) {
  while (!closed_ && items_.size() >= capacity_) {
    co_await room_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (closed_) co_return false;
  items_.push_back(std::move(datagram));
  ready_.cancel();
  co_return true;
}

std::optional<ReturnDatagram> ReturnQueue::try_pop() {
  if (items_.empty()) return std::nullopt;
  ReturnDatagram datagram = std::move(items_.front());
  items_.pop_front();
  room_.cancel();
  return datagram;
}

void ReturnQueue::close() {
  closed_ = true;
  items_.clear();
  ready_.cancel();
  room_.cancel();
}

ReceiverLimits receiver_limits_from_env() {
  ReceiverLimits limits;
  limits.max_groups = limit_from_env("VELMORA_SRTLA_MAX_GROUPS", limits.max_groups);
  limits.max_links = limit_from_env("VELMORA_SRTLA_MAX_LINKS", limits.max_links);
  return limits;
}

asio::awaitable<std::expected<void, Error>> receive_loop(std::shared_ptr<UdpSocket> socket, Endpoint target,
                                                         std::shared_ptr<SrtlaStatusCell> receiver_status,
                                                         ShutdownWatch shutdown, ReceiverLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  Loop loop(executor, std::move(socket), target, std::move(receiver_status), std::move(shutdown), limits);
  co_return co_await loop.run();
}

asio::awaitable<void> run_group_target_socket(GroupId group_id, std::shared_ptr<UdpSocket> target_socket,
                                              std::shared_ptr<ReturnQueue> returns,
                                              ShutdownWatch shutdown) {
  std::array<std::uint8_t, datagram_buffer_size> buffer{};
  for (;;) {
    // group_target_select: the first of a shutdown change and a datagram.
    Endpoint sender;
    auto [order, wake_error, receive_error, size] =
        co_await asio::experimental::make_parallel_group(
            shutdown.async_wake(asio::deferred),
            target_socket->async_receive_from(asio::buffer(buffer), sender, asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1 || !receive_error) {
      if (receive_error) {
        log::debug(log_target, "SRTLA receiver group target socket stopped: {}", receive_error.message());
        co_return;
      }
      ReturnDatagram datagram{group_id, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + size)};
      if (!co_await returns->push(std::move(datagram))) co_return;  // the loop has ended
    }
    if (shutdown.has_changed()) {
      auto value = shutdown.observe();
      if (value.flag || value.closed) co_return;
    }
  }
}

void spawn_group_target_task(asio::any_io_executor executor, const GroupId& group_id,
                             std::shared_ptr<UdpSocket> target_socket, std::shared_ptr<ReturnQueue> returns,
                             ShutdownWatch shutdown) {
  asio::co_spawn(
      executor,
      run_group_target_socket(group_id, std::move(target_socket), std::move(returns), std::move(shutdown)),
      asio::detached);
}

asio::awaitable<void> run_srtla_receiver(std::shared_ptr<UdpSocket> socket, Endpoint target,
                                         std::shared_ptr<SrtlaStatusCell> receiver_status,
                                         ShutdownWatch shutdown, ReceiverLimits limits) {
  std::expected<void, Error> result;
  try {
    result = co_await receive_loop(std::move(socket), target, receiver_status, std::move(shutdown), limits);
  } catch (const std::exception& e) {
    result = std::unexpected(Error(e.what()));
  }
  if (!result) log::warn(log_target, "SRTLA receiver stopped with error: {:#}", result.error());
  receiver_status->store(empty_srtla_status());
}

SrtlaReceiver SrtlaReceiver::start(std::shared_ptr<UdpSocket> socket, Endpoint target,
                                   ReceiverLimits limits) {
  SrtlaReceiver receiver;
  asio::any_io_executor strand = asio::make_strand(socket->get_executor());
  auto watch = receiver.shutdown_.subscribe(strand);
  asio::co_spawn(
      strand,
      run_srtla_receiver(std::move(socket), target, receiver.receiver_status_, std::move(watch), limits),
      [finished = receiver.finished_](std::exception_ptr) { finished->store(true); });
  return receiver;
}

}  // namespace velmora::srtla
