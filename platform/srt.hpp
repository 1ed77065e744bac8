// libsrt adapter: SRT listeners and connections as awaitable operations.
//
// libsrt sockets are not file descriptors, so Asio cannot wait on them. One adapter thread (an Adapter, see
// platform/srt_reactor.hpp) waits on a single libsrt epoll for every listener and connection, reads with
// non-blocking calls and hands the results over through bounded queues, or writes them into a pipe itself. A
// full queue stops reading of that one socket until its consumer has taken it, so a slow consumer slows only
// its own connection and the adapter never drops.
//
// Each object serves one consumer at a time: at most one accept() or receive() pending per object. Like
// any Asio I/O object, a listener or connection goes before the io_context of its executor.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace velmora::platform::srt {

namespace asio = boost::asio;

// Messages buffered per connection before reading of its socket stops (live-mode messages are at most
// 1456 bytes, so about 1.5 MB, and as much again in the batch the consumer is writing); reading resumes
// once the consumer has taken the queue.
inline constexpr std::size_t kQueueLimit = 1024;
// Connection requests buffered per listener before accepting stops; libsrt's backlog holds the rest.
inline constexpr std::size_t kPendingLimit = 16;

// Calls srt_startup() once per process; libsrt is never cleaned up. Making an Adapter calls it too.
void startup();

class Reactor;

// The adapter's thread and its libsrt epoll, made once by the runtime and given to every listener; the
// connections a listener accepts are served by the same one.
class Adapter {
 public:
  Adapter();
  ~Adapter();  // ends the thread; sockets still open are no longer served
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

 private:
  friend class Listener;
  std::shared_ptr<Reactor> reactor_;
};

// The listener's fixed option set; inherited by every connection it accepts. Live mode, message API
// and no passphrase are always set; the defaults are the relay's values.
struct ListenerOptions {
  std::chrono::milliseconds receive_latency{200};     // SRTO_RCVLATENCY
  std::chrono::milliseconds peer_latency{200};        // SRTO_PEERLATENCY
  std::chrono::milliseconds peer_idle_timeout{5000};  // SRTO_PEERIDLETIMEO
  int payload_size = 1316;                            // SRTO_PAYLOADSIZE
  int mss = 1500;                                     // SRTO_MSS
  bool too_late_packet_drop = true;                   // SRTO_TLPKTDROP: libsrt's live-mode late drop
};

struct Message {
  std::chrono::steady_clock::time_point arrival;  // when the adapter took it from libsrt
  std::vector<std::uint8_t> payload;
};

// Messages handed over together: their payloads back to back in one buffer. The consumer keeps one batch
// and gives it back at every receive_batch(), where its buffers become the adapter's queue, so neither side
// allocates per message once the buffers have grown.
class MessageBatch {
 public:
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // The payload of message `i`.
  std::span<const std::uint8_t> operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return {bytes_.data() + begin, ends_[i] - begin};
  }
  // Every payload, in order, back to back.
  std::span<const std::uint8_t> bytes() const { return {bytes_.data(), used_}; }
  // Where the message holding byte `offset` of bytes() ends; bytes().size() past the last one.
  std::size_t message_end(std::size_t offset) const {
    auto it = std::upper_bound(ends_.begin(), ends_.end(), offset);
    return it == ends_.end() ? used_ : *it;
  }
  void clear() {
    used_ = 0;
    ends_.clear();
  }
  void append(std::span<const std::uint8_t> payload) {
    std::copy(payload.begin(), payload.end(), room(payload.size()).begin());
    commit(payload.size());
  }
  void append(const MessageBatch& other) {
    const std::size_t base = used_;
    const auto bytes = other.bytes();
    std::copy(bytes.begin(), bytes.end(), room(bytes.size()).begin());
    used_ += bytes.size();
    for (std::size_t end : other.ends_) ends_.push_back(base + end);
  }
  // Space for a next message of at most `size` bytes, to be received in place and then committed.
  std::span<std::uint8_t> room(std::size_t size) {
    if (bytes_.size() < used_ + size) bytes_.resize(std::max(2 * bytes_.size(), used_ + size));
    return {bytes_.data() + used_, size};
  }
  // Ends the next message after its first `size` bytes of room().
  void commit(std::size_t size) {
    used_ += size;
    ends_.push_back(used_);
  }
  void swap(MessageBatch& other) noexcept {
    bytes_.swap(other.bytes_);
    ends_.swap(other.ends_);
    std::swap(used_, other.used_);
  }

 private:
  std::vector<std::uint8_t> bytes_;  // grows, never shrinks: only the first used_ bytes count
  std::size_t used_ = 0;
  std::vector<std::size_t> ends_;  // end offset of each message in bytes_
};

// How Connection::forward_to() ended.
struct ForwardOutcome {
  // Bytes of the messages given to the pipe: every one written, and the whole of the message a failed write
  // stopped in, as if each message had been counted before its own write.
  std::uint64_t bytes = 0;
  boost::system::error_code write_error;  // set when a write failed; the connection is then left as it is
};

class Connection {
 public:
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();  // closes

  // Every message queued now (waiting for the first when there is none), in arrival order, into `batch`,
  // whose old content is dropped; false, with `batch` empty, once the connection is over: ended by the
  // peer, failed (then error() holds the text) or closed. A cancelled wait throws asio's operation_aborted.
  // Reading of a paused socket resumes as soon as its queue has been taken.
  asio::awaitable<bool> receive_batch(MessageBatch& batch);
  // Writes every message into `pipe`, in arrival order, until the connection is over (see receive_batch())
  // or a write fails. The adapter thread writes what the pipe takes at once, so a message costs no hand-over
  // to another thread; what does not fit is queued and written from here once the pipe has room, while the
  // adapter queues behind it, so a stalled reader holds back only this connection. The pipe is made
  // non-blocking; the process must ignore SIGPIPE. Not to be mixed with the receive calls.
  asio::awaitable<ForwardOutcome> forward_to(asio::writable_pipe& pipe);
  // The next message in arrival order, as receive_batch() ends; for consumers that want one at a time.
  asio::awaitable<std::optional<Message>> receive();
  // Set when the connection ended by a receive error rather than by the peer or close().
  std::optional<std::string> error() const;
  // Messages waiting in the adapter's queue.
  std::size_t queued() const;
  const asio::ip::udp::endpoint& peer() const;
  // Idempotent; wakes a pending receive(). Buffered messages are discarded.
  void close();

  struct State;  // shared with the adapter thread

 private:
  friend class ConnectionRequest;
  explicit Connection(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// A caller whose handshake libsrt has completed. Destroying it without accept() rejects it (closes).
class ConnectionRequest {
 public:
  ConnectionRequest(ConnectionRequest&&) noexcept;
  ConnectionRequest& operator=(ConnectionRequest&&) noexcept;
  ~ConnectionRequest();

  const asio::ip::udp::endpoint& peer() const { return peer_; }
  // SRTO_STREAMID; an empty stream id is none.
  const std::optional<std::string>& stream_id() const { return stream_id_; }
  // Takes the socket over; it is closed on failure.
  std::expected<Connection, std::string> accept() &&;

 private:
  friend struct ListenerAccess;
  ConnectionRequest(std::shared_ptr<Reactor> reactor, int socket, asio::ip::udp::endpoint peer,
                    std::optional<std::string> stream_id, asio::any_io_executor executor);
  std::shared_ptr<Reactor> reactor_;
  int socket_;  // SRTSOCKET
  asio::ip::udp::endpoint peer_;
  std::optional<std::string> stream_id_;
  asio::any_io_executor executor_;
};

// Asked during a caller's handshake, before any connection request exists; false rejects the handshake
// (the caller is told the server is overloaded). Runs on one of libsrt's threads: quick, never blocking.
using Admission =
    std::function<bool(const asio::ip::udp::endpoint& peer, const std::optional<std::string>& stream_id)>;

class Listener {
 public:
  // Creates the SRT socket, applies the options, binds the UDP address and listens. Errors carry libsrt's
  // text (srt_getlasterror_str). `adapter` serves it and its connections; `executor` is where accepted
  // connections wake their consumers.
  static std::expected<Listener, std::string> bind(Adapter& adapter, asio::any_io_executor executor,
                                                   const asio::ip::udp::endpoint& endpoint,
                                                   const ListenerOptions& options, Admission admission = {});

  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();  // closes; connections already accepted live on

  // The next connection request in arrival order; an error once the listener has failed or was closed,
  // after which the owner drops it and binds again.
  asio::awaitable<std::expected<ConnectionRequest, std::string>> accept();
  asio::ip::udp::endpoint local_endpoint() const;
  // Idempotent; rejects buffered requests and wakes a pending accept().
  void close();

  struct State;  // shared with the adapter thread

 private:
  explicit Listener(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace velmora::platform::srt
