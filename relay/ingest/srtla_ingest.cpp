/*
 * Keeps the SRTLA receiver bound and running for good. Each pass binds the SRTLA port on every
 * IPv4 address with a burst-sized receive buffer, then starts a receiver that forwards to the SRT
 * listener on loopback. While the receiver runs, its status is stored once a second. A failed bind
 * or a finished receiver stores the empty status, logs, waits and starts the pass again.
 */
#include "relay/ingest/srtla_ingest.hpp"

#include "platform/coro.hpp"
#include "platform/log.hpp"
#include "platform/udp.hpp"
#include "relay/core/settings.hpp"
#include "srtla/address.hpp"
#include "srtla/receiver.hpp"
#include "srtla/status.hpp"

namespace velmora::relay {

namespace asio = boost::asio;
using asio::ip::udp;
using platform::sleep_for;
namespace log = platform::log;

namespace {

constexpr std::string_view kLogTarget = "velmora_relay::srtla_ingest";

}  // namespace

std::expected<std::shared_ptr<udp::socket>, boost::system::error_code> bind_srtla_socket(
    asio::any_io_executor executor, const udp::endpoint& address) {
  auto socket = std::make_shared<udp::socket>(executor);
  // A bonding sender's frame burst waits in the buffer while the receiver's thread is late; SRT cannot
  // always resend in time what the socket drops.
  auto ec = platform::open_for_bursts(*socket, address.protocol());
  // Binding is skipped when opening failed; either error ends up in the one return.
  if (!ec) socket->bind(address, ec);
  if (ec) return std::unexpected(ec);
  return socket;
}

std::expected<std::shared_ptr<udp::socket>, srtla::Error> srtla_bind_context(
    std::expected<std::shared_ptr<udp::socket>, boost::system::error_code> bound,
    const udp::endpoint& bind_address) {
  if (bound) return *bound;
  // The system message becomes the cause, so chain() shows the bind context first, then ": " and
  // the system's reason.
  return std::unexpected(srtla::Error(bound.error().message())
                             .context("SRTLA receiver bind " + srtla::socket_address_text(bind_address)));
}

asio::awaitable<void> run_srtla_ingest(asio::any_io_executor executor) {
  for (;;) {
    // Both ports are asked for again on every pass, not once.
    const auto srtla_port = srtla_ingest_port();
    const auto srt_port = srt_ingest_port();
    const udp::endpoint bind_address(asio::ip::address_v4::any(), srtla_port);
    const udp::endpoint target(asio::ip::address_v4::loopback(), srt_port);

    auto socket = srtla_bind_context(bind_srtla_socket(executor, bind_address), bind_address);
    std::optional<udp::endpoint> local;
    std::string failure;
    if (socket) {
      boost::system::error_code ec;
      // A bound socket that cannot report its local endpoint also counts as a failure, so the
      // listening line never names an address it could not read.
      local = (*socket)->local_endpoint(ec);
      if (ec) failure = ec.message();
    } else {
      failure = socket.error().chain();  // with the system's reason
    }
    if (!failure.empty()) {
      // Cleared so no status from an earlier receiver stays published through the retry wait.
      srtla::store_srtla_status(srtla::empty_srtla_status());
      log::error(kLogTarget, "SRTLA ingest: failed to bind {}: {}. Retrying in 5s",
                 srtla::socket_address_text(bind_address), failure);
      co_await sleep_for(std::chrono::seconds(5));
      continue;
    }

    {
      auto receiver = srtla::SrtlaReceiver::start(*socket, target);
      log::info(kLogTarget, "SRTLA ingest: listening on {} and forwarding recovered SRT to {}",
                srtla::socket_address_text(*local), srtla::socket_address_text(target));
      for (;;) {
        // Stored before the finished check, so the last status of a receiver that has just stopped
        // is published once before it is cleared.
        srtla::store_srtla_status(receiver.status());
        if (receiver.is_finished()) break;
        co_await sleep_for(std::chrono::seconds(1));
      }
      srtla::store_srtla_status(srtla::empty_srtla_status());
      log::warn(kLogTarget, "SRTLA ingest: receiver task stopped; restarting in 1s");
      co_await sleep_for(std::chrono::seconds(1));
    }  // dropping the handle closes the shutdown signal
  }
}

}  // namespace velmora::relay
