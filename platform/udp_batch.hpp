// recvmmsg and sendmmsg with their buffers: many datagrams per system call, for the hot UDP forwarders.
#pragma once
#include <boost/asio/ip/udp.hpp>

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <system_error>
#include <type_traits>
#include <vector>

namespace velmora::platform {

// The buffers of one recvmmsg, reused for every batch. Slots are written by the kernel before they are read,
// so their pages are touched only as far as datagrams reach.
class ReceiveBatch {
 public:
  // `with_sources`: each datagram's source address is kept (a reader that needs none saves the copies).
  ReceiveBatch(std::size_t capacity, std::size_t datagram_size, bool with_sources);
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;
  ReceiveBatch(ReceiveBatch&&) noexcept = default;
  ReceiveBatch& operator=(ReceiveBatch&&) noexcept = default;

  // Datagrams now waiting, up to the capacity, without waiting; 0 when none is.
  std::expected<std::size_t, std::error_code> receive(int fd);

  // Datagram `i` of the last receive, cut to the slot's size when it was longer.
  std::span<std::uint8_t> datagram(std::size_t i);
  std::span<const std::uint8_t> datagram(std::size_t i) const;
  // Whether datagram `i` was longer than its slot; the rest of it is lost.
  bool truncated(std::size_t i) const { return (headers_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
  // Where datagram `i` came from; only for a batch made with sources.
  const boost::asio::ip::udp::endpoint& source(std::size_t i) const { return sources_[i]; }
  std::size_t capacity() const { return headers_.size(); }

 private:
  std::size_t datagram_size_;
  std::unique_ptr<std::uint8_t[]> storage_;
  std::vector<iovec> iovecs_;
  std::vector<mmsghdr> headers_;
  std::vector<boost::asio::ip::udp::endpoint> sources_;
};

// Why a send stopped before the end: a full send buffer that the caller chose not to wait for, or an error
// that it chose to stop at.
struct SendResult {
  std::size_t done = 0;   // datagrams from the front that were sent, or dropped by the error handler
  std::error_code error;  // clear when every datagram is done
};

// The datagrams of one run, sent in order with as few sendmmsg calls as the kernel allows. The bytes and the
// addresses are the caller's and must stay valid until the batch is sent or cleared.
class SendBatch {
 public:
  explicit SendBatch(std::size_t capacity);

  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == headers_.size(); }
  std::size_t size() const { return count_; }
  // Queues one datagram; the batch must not be full.
  void add(std::span<const std::uint8_t> bytes, const boost::asio::ip::udp::endpoint& to);
  void clear() { count_ = 0; }

  // Sends from `fd` (non-blocking) and then clears the batch. When the send buffer is full, `wait_for_room()`
  // decides: true to try again (after waiting, as a blocking send would), false to stop there. A send error
  // goes to `on_error(error)`, or `on_error(error, i)` with the datagram's place in the batch: true drops
  // that datagram and goes on, false stops there.
  template <typename WaitForRoom, typename OnError>
  SendResult send(int fd, WaitForRoom&& wait_for_room, OnError&& on_error) {
    SendResult result;
    while (result.done < count_) {
      const auto sent = send_some(fd, result.done);
      if (sent) {
        result.done += *sent;
      } else if (would_block(sent.error()) ? !wait_for_room()
                                           : !report(on_error, sent.error(), result.done)) {
        result.error = sent.error();
        break;
      } else if (!would_block(sent.error())) {
        ++result.done;
      }
    }
    clear();
    return result;
  }

  // For a sender that never waits: a full send buffer stops the send.
  static bool never_wait() { return false; }
  static bool would_block(const std::error_code& error);
  // Whether a send or receive error leaves the socket of no more use, whatever is retried: EBADF, ENOTSOCK,
  // EFAULT, EOPNOTSUPP, ENOTCONN, EDESTADDRREQ, EPIPE, ESHUTDOWN. Every other error concerns one datagram:
  // its destination refused or unreachable (EACCES for a broadcast address, EPERM from a firewall rule,
  // ENETUNREACH, EHOSTUNREACH, EHOSTDOWN, ENETDOWN, EADDRNOTAVAIL, EAFNOSUPPORT, EINVAL for an address the
  // socket cannot send to, ECONNREFUSED reported for an earlier datagram of a connected socket), its size
  // (EMSGSIZE), or a shortage that passes (ENOBUFS, ENOMEM); the next datagram may well go.
  static bool fails_the_socket(const std::error_code& error);
  // ECONNREFUSED on a connected socket: the port unreachable that an earlier datagram brought back, which
  // the kernel reports at the next send instead of sending it. Sent again, that datagram may well go.
  static bool refused_earlier(const std::error_code& error);

 private:
  template <typename OnError>
  static bool report(OnError& on_error, const std::error_code& error, std::size_t index) {
    if constexpr (std::is_invocable_v<OnError&, const std::error_code&, std::size_t>) {
      return on_error(error, index);
    } else {
      return on_error(error);
    }
  }

  // One sendmmsg of what is left from `from`; EINTR is retried.
  std::expected<std::size_t, std::error_code> send_some(int fd, std::size_t from);

  std::vector<iovec> iovecs_;
  std::vector<mmsghdr> headers_;
  std::size_t count_ = 0;
};

}  // namespace velmora::platform
