#include "platform/srt.hpp"

#include <srt/access_control.h>
#include <srt/srt.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "platform/log.hpp"
#include "platform/srt_reactor.hpp"
#include "platform/udp.hpp"
#include "platform/wake.hpp"

namespace velmora::platform::srt {
namespace {

constexpr std::string_view kLogTarget = "velmora_platform::srt";
// Reads per socket per wake-up, so one busy connection cannot starve the others.
constexpr int kReadBatch = 64;
// 64 sessions take 16 MiB of the 64 MiB of pipe room the system grants a user before it shrinks new pipes.
constexpr int kPipeRoom = 256 * 1024;

bool connection_over(int code) {
  return code == SRT_ECONNLOST || code == SRT_ENOCONN || code == SRT_EINVSOCK;
}

bool socket_gone(SRTSOCKET socket) {
  auto status = srt_getsockstate(socket);
  return status == SRTS_BROKEN || status == SRTS_CLOSING || status == SRTS_CLOSED || status == SRTS_NONEXIST;
}

// Whether libsrt holds a message to read now, or an end to report. A read that finds nothing costs an
// exception inside libsrt, so past the read that the epoll announced the adapter asks this first.
bool readable_now(SRTSOCKET socket) {
  std::int32_t events = 0;
  int length = sizeof(events);
  if (srt_getsockflag(socket, SRTO_EVENT, &events, &length) == SRT_ERROR) return true;  // the read says why
  return (events & (SRT_EPOLL_IN | SRT_EPOLL_ERR)) != 0;
}

asio::ip::udp::endpoint to_endpoint(const sockaddr_storage& address, int length) {
  asio::ip::udp::endpoint endpoint;
  std::memcpy(endpoint.data(), &address, std::min<std::size_t>(length, endpoint.capacity()));
  endpoint.resize(std::min<std::size_t>(length, endpoint.capacity()));
  return endpoint;
}

std::optional<std::string> read_stream_id(SRTSOCKET socket) {
  std::array<char, 768> buffer{};
  int length = static_cast<int>(buffer.size());
  if (srt_getsockflag(socket, SRTO_STREAMID, buffer.data(), &length) == SRT_ERROR || length <= 0) {
    return std::nullopt;
  }
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

// The owner's end: the adapter thread may keep the state a little longer, but never its channel.
template <typename State>
void retire(const std::shared_ptr<State>& state) {
  if (!state) return;
  state->wake.release();
  state->close();
}

}  // namespace

void startup() {
  static std::once_flag once;
  std::call_once(once, [] { srt_startup(); });
}

Adapter::Adapter() : reactor_(std::make_shared<Reactor>()) {}

Adapter::~Adapter() {
  reactor_->stop();
}

// ---------------------------------------------------------------------------------------------------------
// Connection

struct Connection::State : Watched, std::enable_shared_from_this<State> {
  State(std::shared_ptr<Reactor> reactor, asio::any_io_executor executor, SRTSOCKET socket,
        asio::ip::udp::endpoint peer)
      : Watched(socket), reactor(std::move(reactor)), peer(std::move(peer)), wake(executor) {
    this->reactor->idle().hold();
  }
  ~State() override { reactor->idle().let_go(); }

  // Reads into the adapter thread's own batch and moves it into the queue under one lock, so the consumer's
  // lock is taken once per wake-up rather than once per message.
  void on_ready(int events) override {
    constexpr std::size_t kMessageRoom = 1500;  // a live-mode message is at most SRT_LIVE_MAX_PLSIZE
    std::size_t room = 0;                       // the queue only shrinks until this thread adds to it
    {
      std::lock_guard lock(mutex);
      if (closed || ended || paused) return;
      room = kQueueLimit - std::min(kQueueLimit, queue.size());
    }
    read.clear();
    std::optional<std::optional<std::string>> failure;  // set when the connection ended, with its error
    for (int i = 0; events == 0 || i < kReadBatch; ++i) {
      if ((i > 0 || !(events & (SRT_EPOLL_IN | SRT_EPOLL_ERR))) && !readable_now(socket)) break;
      SRT_MSGCTRL control = srt_msgctrl_default;
      auto buffer = read.room(kMessageRoom);
      int n = srt_recvmsg2(socket, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()),
                           &control);
      if (n == SRT_ERROR) {
        int code = srt_getlasterror(nullptr);
        if (code != SRT_EASYNCRCV) {
          failure.emplace(connection_over(code) ? std::nullopt : std::optional(last_error()));
        } else if ((events & SRT_EPOLL_ERR) && socket_gone(socket)) {
          failure.emplace(std::nullopt);
        }
        break;
      }
      read.commit(static_cast<std::size_t>(n));
      if (read.size() >= room) break;
    }
    bool delivered = false;
    if (!read.empty()) {
      std::lock_guard lock(mutex);
      if (closed) return;
      if (sink >= 0 && !sink_writing && queue.empty()) {
        delivered = write_to_sink();
      } else if (queue.empty()) {
        queue.swap(read);
        delivered = true;
      } else {
        queue.append(read);
        delivered = true;
      }
      if (queue.size() >= kQueueLimit) {
        paused = true;
        reactor->pause(*this);
        log::debug(kLogTarget, "SRT connection from {}: consumer behind, reading paused",
                   socket_address_text(peer));
      }
    }
    if (failure) finish(std::move(*failure));
    if (delivered) notify();
  }

  // Writes the adapter's batch straight into the sink, mutex held; a non-blocking write never waits. What
  // the pipe does not take becomes the queue, for the consumer to write. True when the consumer must wake.
  bool write_to_sink() {
    const auto bytes = read.bytes();
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(sink, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        sink_error = boost::system::error_code(errno, boost::system::system_category());
        sink_counted += read.message_end(done);
        sink = -1;
        return true;
      } else {
        break;
      }
    }
    sink_counted += done;
    if (done == bytes.size()) return false;
    queue.swap(read);
    queue_written = done;
    return true;
  }

  void finish(std::optional<std::string> failure) {
    {
      std::lock_guard lock(mutex);
      if (closed || ended) return;
      ended = true;
      error = std::move(failure);
      reactor->unwatch(*this);
    }
    notify();
  }

  void close() {
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      queue.clear();
      queue_written = 0;
      reactor->unwatch(*this);
    }
    srt_close(socket);
    notify();
  }

  // Moves the whole queue into `batch`, whose buffers become the queue. False when there is none. `written`
  // gets how much of it is in the sink already.
  bool take(MessageBatch& batch, std::size_t* written = nullptr) {
    batch.clear();
    std::lock_guard lock(mutex);
    if (queue.empty()) {
      sink_writing = false;  // the adapter writes on its own again
      return false;
    }
    queue.swap(batch);
    if (written) *written = std::exchange(queue_written, 0);
    sink_writing = sink >= 0;
    if (paused) {
      paused = false;
      reactor->resume(shared_from_this());
    }
    return true;
  }

  bool over() {
    std::lock_guard lock(mutex);
    return closed || (ended && queue.empty());
  }

  void notify() { wake.notify(); }

  const std::shared_ptr<Reactor> reactor;
  const asio::ip::udp::endpoint peer;
  Wake wake;
  MessageBatch queue;
  MessageBatch read;               // the adapter thread's alone
  MessageBatch one_by_one;         // receive()'s current batch, the consumer's alone
  int sink = -1;                   // forward_to()'s pipe while it runs and no write has failed
  bool sink_writing = false;       // the consumer writes a batch it took; the adapter queues behind it
  std::size_t queue_written = 0;   // leading bytes of the queue already in the sink
  std::uint64_t sink_counted = 0;  // by the adapter's writes
  boost::system::error_code sink_error;
  std::size_t next_one = 0;
  bool paused = false;  // the consumer is behind
  bool ended = false;   // by the peer or a receive error; buffered messages are still delivered
  bool closed = false;  // by the owner
  std::optional<std::string> error;
};

Connection::Connection(std::shared_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    retire(state_);
    state_ = std::move(other.state_);
  }
  return *this;
}
Connection::~Connection() {
  retire(state_);
}

asio::awaitable<bool> Connection::receive_batch(MessageBatch& batch) {
  batch.clear();
  if (!state_) co_return false;
  auto state = state_;
  for (;;) {
    if (state->take(batch)) co_return true;
    if (state->over()) co_return false;
    co_await state->wake.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<std::optional<Message>> Connection::receive() {
  if (!state_) co_return std::nullopt;
  auto state = state_;
  if (state->next_one >= state->one_by_one.size()) {
    state->next_one = 0;
    if (!co_await receive_batch(state->one_by_one)) co_return std::nullopt;
  }
  const auto payload = state->one_by_one[state->next_one++];
  co_return Message{std::chrono::steady_clock::now(), {payload.begin(), payload.end()}};
}

asio::awaitable<ForwardOutcome> Connection::forward_to(asio::writable_pipe& pipe) {
  ForwardOutcome outcome;
  if (!state_) co_return outcome;
  auto state = state_;
  const int fd = pipe.native_handle();
  // A blocking write would stall the adapter thread; asio sets the same flag on first use anyway.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Room for a key frame's burst, so the adapter's writes fit at once rather than leaving the rest to this
  // coroutine. Pages are only taken while full; where the system refuses, the default room stays.
  ::fcntl(fd, F_SETPIPE_SZ, kPipeRoom);
  {
    std::lock_guard lock(state->mutex);
    state->sink = fd;
    state->sink_writing = false;
  }
  // However this ends, cancellation included, the adapter lets go of the pipe before its owner closes it.
  struct Detach {
    State& state;
    ForwardOutcome& outcome;
    ~Detach() {
      std::lock_guard lock(state.mutex);
      state.sink = -1;
      state.sink_writing = false;
      outcome.bytes += std::exchange(state.sink_counted, 0);
      if (!outcome.write_error) outcome.write_error = state.sink_error;
    }
  };
  MessageBatch batch;
  {
    Detach detach{*state, outcome};
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->sink_error) break;
      }
      std::size_t done = 0;
      if (!state->take(batch, &done)) {
        if (state->over()) break;
        co_await state->wake.async_wait(asio::use_awaitable);
        continue;
      }
      const auto bytes = batch.bytes();
      const std::size_t start = done;
      auto [error, written] = co_await asio::async_write(
          pipe, asio::buffer(bytes.data(), bytes.size()) + done, asio::as_tuple(asio::use_awaitable));
      done += written;
      if (error) {
        outcome.bytes += batch.message_end(done) - start;
        outcome.write_error = error;
        break;
      }
      outcome.bytes += done - start;
    }
  }
  co_return outcome;
}

std::optional<std::string> Connection::error() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  return state_->error;
}

std::size_t Connection::queued() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

const asio::ip::udp::endpoint& Connection::peer() const {
  return state_->peer;
}

void Connection::close() {
  if (state_) state_->close();
}

// ---------------------------------------------------------------------------------------------------------
// ConnectionRequest

ConnectionRequest::ConnectionRequest(std::shared_ptr<Reactor> reactor, int socket,
                                     asio::ip::udp::endpoint peer, std::optional<std::string> stream_id,
                                     asio::any_io_executor executor)
    : reactor_(std::move(reactor)),
      socket_(socket),
      peer_(std::move(peer)),
      stream_id_(std::move(stream_id)),
      executor_(std::move(executor)) {
  reactor_->idle().hold();
}

// Every request counts while it lives, an emptied one too: its end is near, and counting it only delays
// quiet.
ConnectionRequest::ConnectionRequest(ConnectionRequest&& other) noexcept
    : reactor_(other.reactor_),
      socket_(std::exchange(other.socket_, SRT_INVALID_SOCK)),
      peer_(std::move(other.peer_)),
      stream_id_(std::move(other.stream_id_)),
      executor_(std::move(other.executor_)) {
  reactor_->idle().hold();
}

ConnectionRequest& ConnectionRequest::operator=(ConnectionRequest&& other) noexcept {
  if (this != &other) {
    if (socket_ != SRT_INVALID_SOCK) srt_close(socket_);
    if (reactor_ != other.reactor_) {
      reactor_->idle().let_go();
      reactor_ = other.reactor_;
      reactor_->idle().hold();
    }
    socket_ = std::exchange(other.socket_, SRT_INVALID_SOCK);
    peer_ = std::move(other.peer_);
    stream_id_ = std::move(other.stream_id_);
    executor_ = std::move(other.executor_);
  }
  return *this;
}

ConnectionRequest::~ConnectionRequest() {
  if (socket_ != SRT_INVALID_SOCK) srt_close(socket_);
  reactor_->idle().let_go();
}

std::expected<Connection, std::string> ConnectionRequest::accept() && {
  if (socket_ == SRT_INVALID_SOCK) return std::unexpected("connection request already taken");
  auto state = std::make_shared<Connection::State>(reactor_, executor_,
                                                   std::exchange(socket_, SRT_INVALID_SOCK), peer_);
  if (auto watched = reactor_->watch(state); !watched) {
    state->close();
    return std::unexpected(watched.error());
  }
  reactor_->idle().alert();
  return Connection(std::move(state));
}

// ---------------------------------------------------------------------------------------------------------
// Listener

struct ListenerAccess {
  static ConnectionRequest make(std::shared_ptr<Reactor> reactor, SRTSOCKET socket,
                                asio::ip::udp::endpoint peer, std::optional<std::string> stream_id,
                                asio::any_io_executor executor) {
    return ConnectionRequest(std::move(reactor), socket, std::move(peer), std::move(stream_id),
                             std::move(executor));
  }
};

// What libsrt's receive thread is given for each caller's handshake.
struct ListenHook {
  std::shared_ptr<Reactor> reactor;
  Admission admission;  // none admits everyone
};

struct Listener::State : Watched, std::enable_shared_from_this<State> {
  State(std::shared_ptr<Reactor> reactor, asio::any_io_executor executor, SRTSOCKET socket)
      : Watched(socket), reactor(std::move(reactor)), executor(executor), wake(executor) {}

  void on_ready(int events) override {
    // One accept per report: the readiness stays while libsrt holds more, and an srt_accept with nothing
    // pending writes an error line to libsrt's log.
    bool delivered = false;
    for (int i = 0; events == 0 || i < 1; ++i) {
      {
        std::lock_guard lock(mutex);
        if (closed || failed || paused) break;
      }
      sockaddr_storage address{};
      int length = sizeof(address);
      SRTSOCKET accepted = srt_accept(socket, reinterpret_cast<sockaddr*>(&address), &length);
      if (accepted == SRT_INVALID_SOCK) {
        int code = srt_getlasterror(nullptr);
        if (code != SRT_EASYNCRCV) {
          fail(last_error());
        } else if ((events & SRT_EPOLL_ERR) && srt_getsockstate(socket) != SRTS_LISTENING) {
          fail("SRT listener is no longer listening");
        }
        break;
      }
      // Inherited from the listener already; set again since the whole data path relies on it.
      bool blocking = false;
      srt_setsockflag(accepted, SRTO_RCVSYN, &blocking, sizeof(blocking));
      auto request = ListenerAccess::make(reactor, accepted, to_endpoint(address, length),
                                          read_stream_id(accepted), executor);
      std::lock_guard lock(mutex);
      if (closed) break;  // the request closes its socket
      pending.push_back(std::move(request));
      delivered = true;
      if (pending.size() >= kPendingLimit) {
        paused = true;
        reactor->pause(*this);
      }
    }
    if (delivered) notify();
  }

  void fail(std::string text) {
    {
      std::lock_guard lock(mutex);
      if (closed || failed) return;
      failed = std::move(text);
      reactor->unwatch(*this);
    }
    notify();
  }

  void close() {
    std::deque<ConnectionRequest> rejected;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      rejected.swap(pending);
      reactor->unwatch(*this);
    }
    srt_close(socket);
    if (udp >= 0) {
      reactor->idle().remove_udp(udp);
      ::close(std::exchange(udp, -1));
    }
    notify();
  }

  void notify() { wake.notify(); }

  const std::shared_ptr<Reactor> reactor;
  const asio::any_io_executor executor;
  int udp = -1;  // a second descriptor of the UDP socket libsrt reads, when the relay opened it
  Wake wake;
  // libsrt holds a plain pointer to it until the socket is closed.
  std::unique_ptr<ListenHook> hook;
  std::deque<ConnectionRequest> pending;
  bool paused = false;  // the consumer is behind
  bool closed = false;
  std::optional<std::string> failed;
};

namespace {

std::expected<void, std::string> set_option(SRTSOCKET socket, SRT_SOCKOPT option, const char* name,
                                            const auto& value) {
  if (srt_setsockflag(socket, option, &value, sizeof(value)) == SRT_ERROR) {
    return std::unexpected(fmt::format("setting {}: {}", name, last_error()));
  }
  return {};
}

std::expected<void, std::string> configure(SRTSOCKET socket, const asio::ip::udp::endpoint& endpoint,
                                           const ListenerOptions& options) {
  auto ms = [](std::chrono::milliseconds d) { return static_cast<int>(d.count()); };
  // The transport type comes first: it resets the other options to its own defaults.
  auto results = {
      set_option(socket, SRTO_TRANSTYPE, "SRTO_TRANSTYPE", SRTT_LIVE),
      set_option(socket, SRTO_MESSAGEAPI, "SRTO_MESSAGEAPI", true),
      set_option(socket, SRTO_RCVSYN, "SRTO_RCVSYN", false),
      set_option(socket, SRTO_RCVLATENCY, "SRTO_RCVLATENCY", ms(options.receive_latency)),
      set_option(socket, SRTO_PEERLATENCY, "SRTO_PEERLATENCY", ms(options.peer_latency)),
      set_option(socket, SRTO_PEERIDLETIMEO, "SRTO_PEERIDLETIMEO", ms(options.peer_idle_timeout)),
      set_option(socket, SRTO_PAYLOADSIZE, "SRTO_PAYLOADSIZE", options.payload_size),
      set_option(socket, SRTO_MSS, "SRTO_MSS", options.mss),
      set_option(socket, SRTO_TLPKTDROP, "SRTO_TLPKTDROP", options.too_late_packet_drop),
  };
  for (const auto& result : results) {
    if (!result) return result;
  }
  // libsrt refuses an IPv6 wildcard bind without an explicit choice; an IPv6 listener takes IPv6 only.
  if (endpoint.address().is_v6()) return set_option(socket, SRTO_IPV6ONLY, "SRTO_IPV6ONLY", 1);
  return {};
}

// A UDP socket bound as libsrt binds its own (no SO_REUSEADDR, IPv6 only for IPv6), for libsrt to take,
// and a second descriptor of it through which the adapter sets its receive timeout. None when the address
// cannot be bound so: libsrt then binds it itself, or reports why in its own words.
std::optional<std::pair<int, int>> open_udp(const asio::ip::udp::endpoint& endpoint) {
  const bool v6 = endpoint.address().is_v6();
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::nullopt;
  const int one = 1;
  int second = -1;
  if ((!v6 || ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) == 0) &&
      ::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) {
    second = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  }
  if (second < 0) {
    ::close(fd);
    return std::nullopt;
  }
  return std::pair{fd, second};
}

// Refuses a caller in its handshake when the admission check says no. An admitted caller ends an idle sleep
// of the adapter thread, so its connection is taken at once.
int listen_hook(void* opaque, SRTSOCKET caller, int, const sockaddr* peer, const char* stream_id) {
  const auto& hook = *static_cast<const ListenHook*>(opaque);
  if (hook.admission) {
    const auto& admission = hook.admission;
    sockaddr_storage address{};
    const int length = peer->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    std::memcpy(&address, peer, length);
    std::optional<std::string> id;
    if (stream_id != nullptr && *stream_id != '\0') id = stream_id;
    bool admitted = false;
    try {
      admitted = admission(to_endpoint(address, length), id);
    } catch (const std::exception& e) {  // must not unwind into libsrt
      log::error(kLogTarget, "SRT admission check failed: {}", e.what());
    }
    if (!admitted) {
      srt_setrejectreason(caller, SRT_REJX_OVERLOAD);
      return -1;
    }
  }
  hook.reactor->idle().alert();
  return 0;
}

}  // namespace

Listener::Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    retire(state_);
    state_ = std::move(other.state_);
  }
  return *this;
}
Listener::~Listener() {
  retire(state_);
}

std::expected<Listener, std::string> Listener::bind(Adapter& adapter, asio::any_io_executor executor,
                                                    const asio::ip::udp::endpoint& endpoint,
                                                    const ListenerOptions& options, Admission admission) {
  const auto& reactor = adapter.reactor_;
  SRTSOCKET socket = srt_create_socket();
  if (socket == SRT_INVALID_SOCK) return std::unexpected(last_error());
  auto fail = [socket](std::string text) {
    srt_close(socket);
    return std::unexpected(std::move(text));
  };
  if (auto configured = configure(socket, endpoint, options); !configured) return fail(configured.error());
  int udp = -1;
  if (auto own = open_udp(endpoint)) {
    if (srt_bind_acquire(socket, own->first) == SRT_ERROR) {
      // The given descriptor is left to libsrt even when it refuses it: closing it here could close one that
      // libsrt has closed already, and a leak on a fresh socket's refused bind is the lesser harm.
      ::close(own->second);
      return fail(last_error());
    }
    udp = own->second;
  } else if (srt_bind(socket, endpoint.data(), static_cast<int>(endpoint.size())) == SRT_ERROR) {
    return fail(last_error());
  }
  auto state = std::make_shared<State>(reactor, std::move(executor), socket);
  state->udp = udp;
  if (udp >= 0) reactor->idle().add_udp(udp);
  // Called on libsrt's receive thread for each caller's handshake.
  auto hook = std::make_unique<ListenHook>(ListenHook{reactor, std::move(admission)});
  if (srt_listen_callback(socket, &listen_hook, hook.get()) == SRT_ERROR ||
      srt_listen(socket, 64) == SRT_ERROR) {
    std::string text = last_error();
    state->close();
    return std::unexpected(std::move(text));
  }
  state->hook = std::move(hook);
  if (auto watched = reactor->watch(state); !watched) {
    state->close();
    return std::unexpected(watched.error());
  }
  return Listener(std::move(state));
}

asio::awaitable<std::expected<ConnectionRequest, std::string>> Listener::accept() {
  if (!state_) co_return std::unexpected("SRT listener closed");
  auto state = state_;
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (state->closed) co_return std::unexpected("SRT listener closed");
      if (!state->pending.empty()) {
        ConnectionRequest request = std::move(state->pending.front());
        state->pending.pop_front();
        if (state->paused && state->pending.size() <= kPendingLimit / 2) {
          state->paused = false;
          state->reactor->resume(state);
        }
        co_return request;
      }
      if (state->failed) co_return std::unexpected(*state->failed);
    }
    co_await state->wake.async_wait(asio::use_awaitable);
  }
}

asio::ip::udp::endpoint Listener::local_endpoint() const {
  sockaddr_storage address{};
  int length = sizeof(address);
  if (!state_ ||
      srt_getsockname(state_->socket, reinterpret_cast<sockaddr*>(&address), &length) == SRT_ERROR) {
    return {};
  }
  return to_endpoint(address, length);
}

void Listener::close() {
  if (state_) state_->close();
}

}  // namespace velmora::platform::srt
