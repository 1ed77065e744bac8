// The SRTLA bonding receiver: registers groups and links on the SRTLA socket, acknowledges and forwards each
// group's SRT traffic to the local SRT listener from a loopback socket of the group's own, and sends the
// listener's replies back over the group's links.
#pragma once
#include <boost/asio.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "srtla/address.hpp"
#include "srtla/error.hpp"
#include "srtla/shutdown.hpp"
#include "srtla/status.hpp"
#include "srtla/wire.hpp"

namespace velmora::srtla {

namespace asio = boost::asio;
using UdpSocket = asio::ip::udp::socket;

// Every REG1 would otherwise cost a socket and a task, and every REG2 from a new address a table entry, for
// as long as the receiver runs. A REG1 past max_groups, and a REG2 that would add a link past max_links or
// put one more link into a group that has max_links_per_group, are answered REG_ERR and change nothing.
struct ReceiverLimits {
  std::size_t max_groups = 256;
  std::size_t max_links = 1024;
  std::size_t max_links_per_group = 16;
};

// The defaults, with VELMORA_SRTLA_MAX_GROUPS and VELMORA_SRTLA_MAX_LINKS (decimal, at least 1) taking
// the place of max_groups and max_links when set; other values fall back to the defaults.
ReceiverLimits receiver_limits_from_env();

inline constexpr std::size_t datagram_buffer_size = 1500;
inline constexpr std::size_t return_queue_capacity = 128;

struct ReturnDatagram {
  GroupId group_id{};
  std::vector<std::uint8_t> payload;
};

// The group tasks' datagrams on their way to the loop. Every user runs on the loop's strand, so a plain
// queue and two never-expiring timers, cancelled as wake-ups, suffice; a waiter re-checks the queue after
// every wake-up and before it starts waiting. (An asio experimental channel cannot be used: the loop races
// its wait against other waits and gives it up when another comes first, and with Boost 1.81 giving up a
// pending channel receive corrupts the channel's state, so later sends are lost or handed to a receive
// that is no longer there.)
class ReturnQueue {
 public:
  ReturnQueue(asio::any_io_executor executor, std::size_t capacity);
  // Waits while the queue is full; false once the queue is closed (the datagram is then dropped).
  asio::awaitable<bool> push(ReturnDatagram datagram);
  std::optional<ReturnDatagram> try_pop();
  // Completes after a push or close, possibly a stale one; callers try_pop() before and after. Can be raced
  // against other waits and cancelled.
  template <typename Token>
  auto async_wait_ready(Token&& token) {
    return ready_.async_wait(std::forward<Token>(token));
  }
  void close();
  bool is_closed() const { return closed_; }

 private:
  std::deque<ReturnDatagram> items_;
  std::size_t capacity_;
  bool closed_ = false;
  asio::steady_timer ready_;  // the loop waits here for items
  asio::steady_timer room_;   // full pushers wait here for room
};

// Runs until the shutdown flag turns true or the signal closes (then it stores the empty status and gives
// success) or until the first receive, send or bind error. The tables live in this coroutine alone; the group
// tasks it starts share its executor, so it must run on a strand (or a single-threaded context).
asio::awaitable<std::expected<void, Error>> receive_loop(std::shared_ptr<UdpSocket> socket, Endpoint target,
                                                         std::shared_ptr<SrtlaStatusCell> receiver_status,
                                                         ShutdownWatch shutdown, ReceiverLimits limits = {});

// One group's task: passes every datagram arriving on the group's target-side socket to the loop.
asio::awaitable<void> run_group_target_socket(GroupId group_id, std::shared_ptr<UdpSocket> target_socket,
                                              std::shared_ptr<ReturnQueue> returns, ShutdownWatch shutdown);
void spawn_group_target_task(asio::any_io_executor executor, const GroupId& group_id,
                             std::shared_ptr<UdpSocket> target_socket, std::shared_ptr<ReturnQueue> returns,
                             ShutdownWatch shutdown);

// The receiver task: runs the loop, logs how it ended with an error, and resets the status cell.
asio::awaitable<void> run_srtla_receiver(std::shared_ptr<UdpSocket> socket, Endpoint target,
                                         std::shared_ptr<SrtlaStatusCell> receiver_status,
                                         ShutdownWatch shutdown, ReceiverLimits limits = {});

// Handle of one running receiver. Dropping it closes the shutdown signal, which ends the loop and the group
// tasks.
class SrtlaReceiver {
 public:
  // Starts run_srtla_receiver on a new strand of the socket's executor.
  static SrtlaReceiver start(std::shared_ptr<UdpSocket> socket, Endpoint target,
                             ReceiverLimits limits = receiver_limits_from_env());

  SrtlaStatus status() const { return receiver_status_->copy(); }
  bool is_finished() const { return finished_->load(); }

 private:
  SrtlaReceiver() = default;
  std::shared_ptr<SrtlaStatusCell> receiver_status_ = std::make_shared<SrtlaStatusCell>();
  ShutdownSignal shutdown_;
  std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace velmora::srtla
