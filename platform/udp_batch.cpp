/*
 * Wraps recvmmsg and sendmmsg with buffers built once and reused for every batch. ReceiveBatch
 * gives each slot a fixed region of one storage block, an iovec and a header pointing at it, and
 * optionally an endpoint for the source address; receive fills slots from the front and the
 * accessors read them. SendBatch's add fills headers pointing into the caller's bytes and
 * endpoints; send_some hands the kernel everything from one index, and the header's send template
 * loops over it until done or stopped.
 */
#include "platform/udp_batch.hpp"

#include <cerrno>

namespace velmora::platform {

namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

}  // namespace

// Slot i starts at i * datagram_size, so capacity 64 and size 1500 give one 96,000-byte block. The
// vectors are never resized after this, so the pointers stored in the headers stay valid, and the
// defaulted moves keep them valid because moved vectors and unique_ptr keep their buffers.
ReceiveBatch::ReceiveBatch(std::size_t capacity, std::size_t datagram_size, bool with_sources)
    : datagram_size_(datagram_size),
      storage_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity * datagram_size)),
      iovecs_(capacity),
      headers_(capacity),
      sources_(with_sources ? capacity : 0) {
  for (std::size_t i = 0; i < capacity; ++i) {
    iovecs_[i] = {storage_.get() + i * datagram_size, datagram_size};
    headers_[i].msg_hdr.msg_iov = &iovecs_[i];
    headers_[i].msg_hdr.msg_iovlen = 1;
    if (with_sources) headers_[i].msg_hdr.msg_name = sources_[i].data();
  }
}

std::expected<std::size_t, std::error_code> ReceiveBatch::receive(int fd) {
  // The kernel writes each filled slot's address length over the capacity it reads there.
  for (std::size_t i = 0; i < sources_.size(); ++i)
    headers_[i].msg_hdr.msg_namelen = static_cast<socklen_t>(sources_[i].capacity());
  // MSG_DONTWAIT returns at once: EINTR is retried, an empty socket gives 0 and any other error is
  // returned.
  for (;;) {
    const int n =
        ::recvmmsg(fd, headers_.data(), static_cast<unsigned>(headers_.size()), MSG_DONTWAIT, nullptr);
    if (n >= 0) {
      // Only the filled slots adopt the address length the kernel wrote.
      for (std::size_t i = 0; i < std::min(sources_.size(), static_cast<std::size_t>(n)); ++i)
        sources_[i].resize(headers_[i].msg_hdr.msg_namelen);
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    if (SendBatch::would_block(last_error())) return 0;
    return std::unexpected(last_error());
  }
}

std::span<std::uint8_t> ReceiveBatch::datagram(std::size_t i) {
  // The min keeps the span inside the slot whatever length the header reports.
  return {storage_.get() + i * datagram_size_, std::min<std::size_t>(headers_[i].msg_len, datagram_size_)};
}

std::span<const std::uint8_t> ReceiveBatch::datagram(std::size_t i) const {
  return {storage_.get() + i * datagram_size_, std::min<std::size_t>(headers_[i].msg_len, datagram_size_)};
}

SendBatch::SendBatch(std::size_t capacity) : iovecs_(capacity), headers_(capacity) {}

// Writes slot count_ without a bounds check, so the batch must not be full; the header is zeroed
// so that fields from an earlier use, such as flags or control data, do not carry over.
void SendBatch::add(std::span<const std::uint8_t> bytes, const boost::asio::ip::udp::endpoint& to) {
  iovecs_[count_] = {const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  auto& header = headers_[count_].msg_hdr;
  header = {};
  header.msg_name = const_cast<sockaddr*>(to.data());
  header.msg_namelen = static_cast<socklen_t>(to.size());
  header.msg_iov = &iovecs_[count_];
  header.msg_iovlen = 1;
  ++count_;
}

// Both are tested since the platform may give them different values.
bool SendBatch::would_block(const std::error_code& error) {
  return error.value() == EAGAIN || error.value() == EWOULDBLOCK;
}

bool SendBatch::fails_the_socket(const std::error_code& error) {
  // Errors of other categories never fail the socket, since their values are not errno values.
  if (error.category() != std::system_category() && error.category() != std::generic_category()) return false;
  switch (error.value()) {
    case EBADF:
    case ENOTSOCK:
    case EFAULT:
    case EOPNOTSUPP:
    case ENOTCONN:
    case EDESTADDRREQ:
    case EPIPE:
    case ESHUTDOWN:
      return true;
    default:
      return false;
  }
}

bool SendBatch::refused_earlier(const std::error_code& error) {
  return (error.category() == std::system_category() || error.category() == std::generic_category()) &&
         error.value() == ECONNREFUSED;
}

// Returns how many datagrams from `from` were sent, which may be fewer than asked, and send
// resumes after them; sendmmsg fails only when the datagram at `from` was not sent.
std::expected<std::size_t, std::error_code> SendBatch::send_some(int fd, std::size_t from) {
  for (;;) {
    const int sent =
        ::sendmmsg(fd, headers_.data() + from, static_cast<unsigned>(count_ - from), MSG_DONTWAIT);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

}  // namespace velmora::platform
