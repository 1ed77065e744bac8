#include "relay/hold/transport_sender.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <mutex>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "platform/interval.hpp"
#include "platform/log.hpp"

namespace velmora::relay {

namespace asio = boost::asio;
namespace log = platform::log;
using Udp = asio::ip::udp;
using boost::system::error_code;

namespace {

constexpr std::string_view log_target = "velmora_relay::destination_hold";
constexpr std::size_t kDatagramBuffer = 65536;
constexpr auto kTickPeriod = std::chrono::milliseconds(100);
// Live datagrams hold the fallback off while the last one is at most this many whole seconds old.
constexpr auto kLiveHoldOff = std::chrono::seconds(3);

bool is_would_block(const error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

class Sender {
 public:
  Sender(asio::any_io_executor strand, std::shared_ptr<Udp::socket> fallback,
         std::shared_ptr<Udp::socket> live, std::shared_ptr<AppState> state, Udp::endpoint publisher,
         Udp::socket own)
      : strand_(strand),
        fallback_(std::move(fallback)),
        live_(std::move(live)),
        state_(std::move(state)),
        publisher_(publisher),
        own_(std::move(own)),
        tick_(strand, kTickPeriod),
        random_(std::random_device{}()) {}

  asio::awaitable<void> run() {
    error_code error;
    fallback_->non_blocking(true, error);
    live_->non_blocking(true, error);
    for (;;) {
      auto event = co_await transport_select();
      if (!event) co_return;
      switch (event->branch) {
        case Branch::Fallback:
          if (!event->error)
            co_await apply(transport_switch_.on_fallback(Clock::now()), fallback_buffer_, event->size,
                           "fallback");
          break;
        case Branch::Live:
          if (!event->error)
            co_await apply(transport_switch_.on_live(Clock::now()), live_buffer_, event->size, "live");
          break;
        case Branch::Tick:
          co_await apply(transport_switch_.on_tick(read_ingest_live()), {}, 0, "tick");
          break;
      }
    }
  }

 private:
  using Clock = TransportSwitch::Clock;
  enum class Branch : unsigned { Fallback, Live, Tick };
  static constexpr unsigned kBranches = 3;

  struct Event {
    Branch branch;
    error_code error{};
    std::size_t size = 0;
  };

  bool read_ingest_live() {
    std::lock_guard lock(state_->hold_status.mutex);
    return state_->hold_status.status.ingest_live;
  }

  // The switch is recorded before the datagram that caused it goes out.
  asio::awaitable<void> apply(TransportAction action, std::span<const std::uint8_t> buffer, std::size_t size,
                              std::string_view kind) {
    if (action.switch_to) set_forwarding_source(*state_, *action.switch_to == MediaSource::Live);
    if (!action.forward) co_return;
    auto [error, sent] = co_await own_.async_send_to(asio::buffer(buffer.data(), size), publisher_,
                                                     asio::as_tuple(asio::use_awaitable));
    if (error) log::warn(log_target, "Viewer hold {} transport send failed: {}", kind, error.message());
  }

  // Tries the three branches from a random one in cyclic order, so none is favoured when several are ready;
  // when none is, waits until one may be and tries again. Nothing when the task is to end.
  asio::awaitable<std::optional<Event>> transport_select() {
    for (;;) {
      auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
      if (cancelled != asio::cancellation_type::none) co_return std::nullopt;
      // A closed transport means the attempt is ending; waiting on it would spin.
      if (!fallback_->is_open() || !live_->is_open()) co_return std::nullopt;
      const unsigned first = static_cast<unsigned>(random_() % kBranches);
      for (unsigned i = 0; i < kBranches; ++i) {
        if (auto event = poll(static_cast<Branch>((first + i) % kBranches))) co_return event;
      }
      co_await wait_for_any();
    }
  }

  std::optional<Event> poll(Branch branch) {
    Event event{branch};
    switch (branch) {
      case Branch::Fallback:
        event.size = fallback_->receive(asio::buffer(fallback_buffer_), 0, event.error);
        break;
      case Branch::Live:
        event.size = live_->receive(asio::buffer(live_buffer_), 0, event.error);
        break;
      case Branch::Tick:
        if (!tick_.take(Clock::now())) return std::nullopt;
        return event;
    }
    if (is_would_block(event.error)) return std::nullopt;
    return event;
  }

  // Only wake-ups are raced: the datagrams are taken by poll(), so a wait given up loses nothing. The group
  // cancels the losers from the winner's completion, so every wait completes on this task's strand.
  asio::awaitable<void> wait_for_any() {
    co_await asio::experimental::make_parallel_group(
        fallback_->async_wait(Udp::socket::wait_read, asio::bind_executor(strand_, asio::deferred)),
        live_->async_wait(Udp::socket::wait_read, asio::bind_executor(strand_, asio::deferred)),
        tick_.async_wait_due(asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  }

  asio::any_io_executor strand_;
  std::shared_ptr<Udp::socket> fallback_;
  std::shared_ptr<Udp::socket> live_;
  std::shared_ptr<AppState> state_;
  Udp::endpoint publisher_;
  Udp::socket own_;
  std::vector<std::uint8_t> fallback_buffer_ = std::vector<std::uint8_t>(kDatagramBuffer);
  std::vector<std::uint8_t> live_buffer_ = std::vector<std::uint8_t>(kDatagramBuffer);
  platform::Interval tick_;
  TransportSwitch transport_switch_;
  std::minstd_rand random_;
};

asio::awaitable<void> sender_loop(std::shared_ptr<Udp::socket> fallback, std::shared_ptr<Udp::socket> live,
                                  std::shared_ptr<AppState> state, Udp::endpoint publisher) {
  auto strand = co_await asio::this_coro::executor;
  Udp::socket own(strand);
  if (auto error = bind_loopback(own)) {
    log::error(log_target, "Viewer hold transport sender failed to bind: {}", error.message());
    co_return;
  }
  Sender sender(strand, std::move(fallback), std::move(live), std::move(state), publisher, std::move(own));
  co_await sender.run();
}

}  // namespace

error_code bind_loopback(Udp::socket& socket) {
  error_code error;
  socket.open(Udp::v4(), error);
  if (!error) socket.bind(Udp::endpoint(asio::ip::address_v4::loopback(), 0), error);
  return error;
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
  log::info(log_target, "Viewer hold media source switched to {}", live ? "live ingest" : "fallback");
}

asio::awaitable<void> run_transport_sender(std::shared_ptr<Udp::socket> fallback_transport,
                                           std::shared_ptr<Udp::socket> live_transport,
                                           std::shared_ptr<AppState> state,
                                           Udp::endpoint publisher_transport) {
  // No hop to a strand of its own: a co_spawn awaited across executors can touch its frame after a
  // cancellation has freed it. The caller's executor is the attempt's strand.
  try {
    co_await sender_loop(std::move(fallback_transport), std::move(live_transport), std::move(state),
                         publisher_transport);
  } catch (const boost::system::system_error&) {
    // Cancelled: the attempt is over.
  }
}

}  // namespace velmora::relay
