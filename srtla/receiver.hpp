// The SRTLA bonding receiver: registers groups and links on the SRTLA socket, acknowledges and forwards each
// group's SRT traffic to the local SRT listener from a loopback socket of the group's own, and sends the
// listener's replies back over the group's links.
#pragma once
#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "srtla/address.hpp"
#include "srtla/error.hpp"
#include "srtla/protocol.hpp"
#include "srtla/shutdown.hpp"
#include "srtla/status.hpp"
#include "srtla/wire.hpp"

namespace velmora::srtla {

namespace asio = boost::asio;
using UdpSocket = asio::ip::udp::socket;

// The clock of the link and group times; Clock::now when empty. The ticks keep the system's steady clock.
using ReceiverClock = std::function<Instant()>;

// The defaults, with VELMORA_SRTLA_MAX_GROUPS, VELMORA_SRTLA_MAX_LINKS and
// VELMORA_SRTLA_MAX_GROUPS_PER_ADDRESS (decimal with an optional "+", at least 1) taking the place of
// max_groups, max_links and max_groups_per_address when set; other values fall back to the defaults.
ReceiverLimits receiver_limits_from_env();

// Runs until the shutdown flag turns true or the signal closes (then it stores the empty status and gives
// success) or until a socket fails in a way no retry mends (SendBatch::fails_the_socket). A send that fails
// for one destination loses that datagram alone, and a group socket that cannot be opened refuses that
// group alone. The tables live in this coroutine alone. It also
// reads every group's target-side socket itself, in place of a task per group, and its waits complete on
// its executor, so it must run on a strand (or a single-threaded context).
asio::awaitable<std::expected<void, Error>> receive_loop(std::shared_ptr<UdpSocket> socket, Endpoint target,
                                                         std::shared_ptr<SrtlaStatusCell> receiver_status,
                                                         ShutdownWatch shutdown, ReceiverLimits limits = {},
                                                         ReceiverClock clock = {});

// The receiver task: runs the loop, logs how it ended with an error, and resets the status cell.
asio::awaitable<void> run_srtla_receiver(std::shared_ptr<UdpSocket> socket, Endpoint target,
                                         std::shared_ptr<SrtlaStatusCell> receiver_status,
                                         ShutdownWatch shutdown, ReceiverLimits limits = {},
                                         ReceiverClock clock = {});

// Handle of one running receiver. Dropping it closes the shutdown signal, which ends the loop.
class SrtlaReceiver {
 public:
  // Starts run_srtla_receiver on a new strand of the socket's executor. The relay gives the socket a
  // single-threaded loop of its own, so every datagram is handled on one thread.
  static SrtlaReceiver start(std::shared_ptr<UdpSocket> socket, Endpoint target,
                             ReceiverLimits limits = receiver_limits_from_env(), ReceiverClock clock = {});

  SrtlaStatus status() const { return receiver_status_->copy(); }
  bool is_finished() const { return finished_->load(); }

 private:
  SrtlaReceiver() = default;
  std::shared_ptr<SrtlaStatusCell> receiver_status_ = std::make_shared<SrtlaStatusCell>();
  ShutdownSignal shutdown_;
  std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace velmora::srtla
