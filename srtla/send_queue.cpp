/*
 * Drains the outbox in runs. Each pass gathers consecutive sends on one socket into the batch,
 * sends it without waiting, and moves next_ past what went out. A datagram refused on an earlier
 * one's account is retried once, tracked by resent_. Errors that fail the socket clear the queue
 * and are returned, and a would-block leaves the rest queued.
 */
#include "srtla/send_queue.hpp"

#include <fmt/format.h>

#include <string_view>

#include "platform/log.hpp"

namespace velmora::srtla {
namespace {

namespace log = platform::log;

constexpr std::string_view kLogTarget = "velmora_srtla::receiver";

void warn_lost(const Endpoint& to, const std::error_code& error) {
  if (!log::enabled(log::Level::Warn, kLogTarget)) return;
  log::write_bounded(
      log::Level::Warn, kLogTarget, "on SRTLA datagrams lost to send errors",
      fmt::format("SRTLA receiver lost a datagram to {}: {}", socket_address_text(to), error.message()));
}

}  // namespace

std::expected<std::optional<TargetPort*>, std::error_code> SendQueue::send_ready() {
  const auto entries = outbox_.sends();
  while (next_ < entries.size()) {
    const Outbox::Send& first = entries[next_];
    const int fd = fd_of(first);
    // The run ends at the first send on another socket or when the batch is full, which keeps the
    // order across sockets.
    for (std::size_t i = next_; i < entries.size() && !run_.full() && fd_of(entries[i]) == fd; ++i)
      run_.add(outbox_.bytes(entries[i]), entries[i].to);
    const auto run = entries.subspan(next_);
    const auto sent =
        run_.send(fd, platform::SendBatch::never_wait, [&](const std::error_code& error, std::size_t i) {
          if (platform::SendBatch::fails_the_socket(error)) return false;
          // A datagram that has already been resent once and is refused again is lost; otherwise
          // the batch stops so it can go again.
          if (platform::SendBatch::refused_earlier(error) && resent_ != next_ + i) return false;
          warn_lost(run[i].to, error);
          return true;
        });
    next_ += sent.done;
    if (!sent.error) continue;
    // A first refusal of this kind marks the datagram and goes round to send it again.
    if (platform::SendBatch::refused_earlier(sent.error) && resent_ != next_) {
      resent_ = next_;
      continue;
    }
    // The port to wait on; null stands for the SRTLA socket.
    if (platform::SendBatch::would_block(sent.error)) return first.via;
    clear();
    return std::unexpected(sent.error);
  }
  clear();
  return std::nullopt;
}

}  // namespace velmora::srtla
