// libsrt adapter: SRT listeners and connections as awaitable operations.
//
// libsrt sockets are not file descriptors, so Asio cannot wait on them. One adapter thread waits on a
// single libsrt epoll for every listener and connection, reads with non-blocking calls and hands the
// results over through bounded queues. A full queue stops reading of that one socket until its consumer
// has drained it to half, so a slow consumer slows only its own connection and the adapter never drops.
//
// Each object serves one consumer at a time: at most one accept() or receive() pending per object. Like
// any Asio I/O object, a listener or connection goes before the io_context of its executor.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::platform::srt {

namespace asio = boost::asio;

// Messages buffered per connection before reading of its socket stops (live-mode messages are at most
// 1456 bytes, so at most about 1.5 MB); reading resumes once the consumer is down to half of it.
inline constexpr std::size_t kQueueLimit = 1024;
// Connection requests buffered per listener before accepting stops; libsrt's backlog holds the rest.
inline constexpr std::size_t kPendingLimit = 16;

// Calls srt_startup() once per process; libsrt is never cleaned up. Binding a listener calls it too.
void startup();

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

class Connection {
 public:
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();  // closes

  // The next message in arrival order; nullopt once the connection is over: ended by the peer, failed
  // (then error() holds the text) or closed. A cancelled wait throws asio's operation_aborted.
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
  ConnectionRequest(int socket, asio::ip::udp::endpoint peer, std::optional<std::string> stream_id,
                    asio::any_io_executor executor);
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
  // text (srt_getlasterror_str). `executor` is where accepted connections wake their consumers.
  static std::expected<Listener, std::string> bind(asio::any_io_executor executor,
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
