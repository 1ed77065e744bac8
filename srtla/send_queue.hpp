// Sends the outbox of one batch of events over the SRTLA socket and the group sockets.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <system_error>

#include "platform/udp_batch.hpp"
#include "srtla/protocol.hpp"

namespace velmora::srtla {

// Sends by runs of consecutive sends on the same socket, one batch per run, so the order across sockets
// stays the order of handling (an ACK goes before the datagram it acknowledges is forwarded).
class SendQueue {
 public:
  // The descriptor of a group port's socket.
  using SocketOf = int (*)(TargetPort& via);

  SendQueue(Outbox& outbox, int srtla_fd, SocketOf socket_of)
      : outbox_(outbox), srtla_fd_(srtla_fd), socket_of_(socket_of) {}

  bool empty() const { return next_ == outbox_.sends().size(); }

  // Sends what the sockets take now. A datagram whose send fails for its own sake (its destination, its
  // size, a passing shortage: see SendBatch::fails_the_socket) is lost alone, with a bounded warning, and
  // the rest goes on; one held back by an earlier datagram's refusal (SendBatch::refused_earlier) is sent
  // once more first, and lost only when that fails too. Gives nullopt when all is sent; the port whose socket
  // has no room when a send would block (null: the SRTLA socket), with the rest still queued; or the error of
  // a socket that failed, after which the rest is dropped.
  std::expected<std::optional<TargetPort*>, std::error_code> send_ready();

  void clear() {
    outbox_.clear();
    next_ = 0;
    resent_ = no_resend;
  }

 private:
  int fd_of(const Outbox::Send& send) const { return send.via ? socket_of_(*send.via) : srtla_fd_; }

  Outbox& outbox_;
  int srtla_fd_;
  SocketOf socket_of_;
  static constexpr std::size_t no_resend = SIZE_MAX;
  std::size_t next_ = 0;
  std::size_t resent_ = no_resend;  // the send that went again after a refusal that was not its own
  platform::SendBatch run_{datagram_batch};
};

}  // namespace velmora::srtla
