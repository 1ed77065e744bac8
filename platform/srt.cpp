#include "platform/srt.hpp"

#include <srt/access_control.h>
#include <srt/srt.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/log.hpp"

namespace velmora::platform::srt {
namespace {

constexpr std::string_view kTarget = "velmora_platform::srt";
const int kWatchEvents = int{SRT_EPOLL_IN} | int{SRT_EPOLL_ERR};
// Reads per socket per wake-up, so one busy connection cannot starve the others.
constexpr int kReadBatch = 64;
// While a connection is open the adapter thread also wakes this often to run resumed sockets and to
// notice shutdown. A longer or endless wait would save nothing: libsrt's wait itself sleeps in 10 ms
// slices whatever the timeout, and it has no event that another thread could raise to end it early.
constexpr int64_t kWaitMs = 20;
// With no connection open the thread sleeps on its own condition instead, so an idle relay does not pay
// for those slices: it looks at the listeners this often, and at once when libsrt reports a caller's
// handshake, a connection is accepted or a socket resumes; then it waits in libsrt's way for a while.
constexpr auto kIdleWait = std::chrono::milliseconds(250);
constexpr auto kWarmPeriod = std::chrono::seconds(2);
// 64 sessions take 16 MiB of the 64 MiB of pipe room the system grants a user before it shrinks new pipes.
constexpr int kPipeRoom = 256 * 1024;

// SRT sockets held besides listeners (connection requests and connections); trivially destructible, so it
// outlives everything.
std::atomic<int> held_sockets{0};
// libsrt's receive thread reads a listener's UDP socket with this timeout (the kernel rounds it up to one
// tick) and runs its connections' timers between reads. With no connection there are no timers to run, so a
// quiet relay gives the read a long timeout instead: a caller's first datagram still ends it at once.
constexpr timeval kBusyReceiveTimeout{0, 100};
constexpr timeval kQuietReceiveTimeout{0, 250'000};

class Waker;

// One per io_context: tells its wakers when the context starts to wind down. From then on the adapter
// thread must not touch the context's channels or queue; the channels themselves go with their owners.
// Created right after the first channel, so it is newer than the channel service and shut down first.
class WakerHub : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit WakerHub(asio::execution_context& context) : service(context) {}

  bool add(Waker* waker) {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    wakers_.push_back(waker);
    return true;
  }
  void remove(Waker* waker) {
    std::lock_guard lock(mutex_);
    std::erase(wakers_, waker);
  }

 private:
  void shutdown() override;

  std::mutex mutex_;
  bool stopped_ = false;
  std::vector<Waker*> wakers_;
};

// Wakes the one coroutine waiting on a listener or connection; any thread may notify.
class Waker {
 public:
  explicit Waker(const asio::any_io_executor& executor)
      : channel_(std::in_place, executor, 1),
        hub_(asio::use_service<WakerHub>(asio::query(executor, asio::execution::context))) {
    live_ = hub_.add(this);
  }
  Waker(const Waker&) = delete;
  ~Waker() { release(); }

  void notify() {
    std::lock_guard lock(mutex_);
    if (channel_ && live_) channel_->try_send(boost::system::error_code{});
  }
  // The owner's side, while the owner lives.
  auto wait() { return channel_->async_receive(asio::use_awaitable); }
  // The owner's last act; may run inside the io_context's destruction.
  void release() {
    {
      std::lock_guard lock(mutex_);
      if (!channel_) return;
      channel_.reset();
    }
    hub_.remove(this);
  }
  void abandon() {
    std::lock_guard lock(mutex_);
    live_ = false;
  }

 private:
  std::mutex mutex_;
  std::optional<asio::experimental::concurrent_channel<void(boost::system::error_code)>> channel_;
  WakerHub& hub_;
  bool live_ = false;
};

void WakerHub::shutdown() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  for (Waker* waker : wakers_) waker->abandon();
  wakers_.clear();
}

// libsrt's text of this thread's last error, with the system's cause when there is one (libsrt's own
// text of a failed bind leaves out "Address already in use").
std::string last_error() {
  int system_error = 0;
  srt_getlasterror(&system_error);
  std::string text = srt_getlasterror_str();
  if (system_error != 0) {
    std::string cause = std::system_category().message(system_error);
    if (!text.ends_with(cause)) text += ": " + cause;
  }
  return text;
}

// A socket the adapter thread serves. `mutex` also guards the derived state; the reactor's own lock is
// only ever taken inside it.
struct Watched {
  explicit Watched(SRTSOCKET socket) : socket(socket) {}
  virtual ~Watched() = default;
  // `events` is 0 when the socket is retried after a pause rather than reported by the epoll.
  virtual void on_ready(int events) = 0;

  const SRTSOCKET socket;
  std::mutex mutex;
  // Whether the socket is in the epoll. libsrt logs an internal error when a socket is removed twice.
  bool subscribed = false;
};

class Reactor {
 public:
  static Reactor& instance() {
    static Reactor reactor;
    return reactor;
  }

  std::expected<void, std::string> watch(const std::shared_ptr<Watched>& watched) {
    if (eid_ < 0) return std::unexpected(eid_error_);
    {
      std::lock_guard lock(mutex_);
      registry_[watched->socket] = watched;
    }
    std::lock_guard lock(watched->mutex);
    if (srt_epoll_add_usock(eid_, watched->socket, &kWatchEvents) == SRT_ERROR) {
      std::string text = last_error();
      forget(*watched);
      return std::unexpected(std::move(text));
    }
    watched->subscribed = true;
    return {};
  }

  // The following take the socket's mutex held.

  // Out of the epoll while its consumer is behind, so level-triggered readiness does not spin the thread.
  void pause(Watched& watched) {
    if (!watched.subscribed) return;
    srt_epoll_remove_usock(eid_, watched.socket);
    watched.subscribed = false;
  }

  // On rejoining the epoll libsrt reports neither a connection that broke meanwhile nor callers already
  // waiting on a listener, so the adapter thread also tries the socket once directly.
  void resume(std::shared_ptr<Watched> watched) {
    if (!watched->subscribed && srt_epoll_add_usock(eid_, watched->socket, &kWatchEvents) != SRT_ERROR) {
      watched->subscribed = true;
    }
    {
      std::lock_guard lock(mutex_);
      kicks_.push_back(std::move(watched));
    }
    alert();
  }

  // Ends an idle sleep of the adapter thread; any thread, libsrt's included. libsrt's receive thread calls
  // it in a caller's handshake, so its next read already has the short timeout the new connection needs.
  void alert() {
    {
      std::lock_guard lock(idle_mutex_);
      alerted_ = true;
      set_quiet(false);
    }
    idle_wake_.notify_one();
  }

  // A listener's own UDP socket, whose receive timeout follows the adapter's idle state while listed.
  void add_udp(int fd) {
    std::lock_guard lock(udp_mutex_);
    udp_sockets_.push_back(fd);
    set_receive_timeout(fd, quiet_);
  }
  // Before the descriptor is closed.
  void remove_udp(int fd) {
    std::lock_guard lock(udp_mutex_);
    std::erase(udp_sockets_, fd);
  }

  // Done with the socket; before srt_close, so the epoll never holds a dead id.
  void unwatch(Watched& watched) {
    pause(watched);
    forget(watched);
  }

 private:
  Reactor() {
    startup();
    // Brings the log state up before the thread, so it outlives the thread at process exit.
    (void)log::enabled(log::Level::Debug, kTarget);
    eid_ = srt_epoll_create();
    if (eid_ < 0) {
      eid_error_ = last_error();
      return;
    }
    srt_epoll_set(eid_, SRT_EPOLL_ENABLE_EMPTY);
    thread_ = std::thread([this] { run(); });
  }

  ~Reactor() {
    stop_ = true;
    alert();
    if (thread_.joinable()) thread_.join();
    if (eid_ >= 0) srt_epoll_release(eid_);
  }

  void forget(Watched& watched) {
    std::lock_guard lock(mutex_);
    // The caller holds a reference, so this never runs the object's destructor under the lock.
    registry_.erase(watched.socket);
  }

  static void set_receive_timeout(int fd, bool quiet) {
    const timeval timeout = quiet ? kQuietReceiveTimeout : kBusyReceiveTimeout;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }

  // Idle mutex held, so an alert never interleaves with going quiet.
  void set_quiet(bool quiet) {
    std::lock_guard lock(udp_mutex_);
    if (quiet_ == quiet) return;
    quiet_ = quiet;
    for (int fd : udp_sockets_) set_receive_timeout(fd, quiet);
  }

  // With no SRT socket held but listeners and nothing lately, sleeps until alerted or kIdleWait; then looks
  // without waiting. Otherwise waits in libsrt.
  int64_t next_wait() {
    const auto now = std::chrono::steady_clock::now();
    if (held_sockets.load() > 0 || now < warm_until_) return kWaitMs;
    std::unique_lock lock(idle_mutex_);
    if (!alerted_) set_quiet(true);
    idle_wake_.wait_for(lock, kIdleWait, [&] { return alerted_ || stop_; });
    if (alerted_) {
      alerted_ = false;
      warm_until_ = std::chrono::steady_clock::now() + kWarmPeriod;
    }
    return 0;
  }

  void run() {
    std::array<SRT_EPOLL_EVENT, 64> events;
    while (!stop_) {
      int n = srt_epoll_uwait(eid_, events.data(), static_cast<int>(events.size()), next_wait());
      for (int i = 0; i < std::min(n, static_cast<int>(events.size())); ++i) {
        if (auto watched = find(events[i].fd)) watched->on_ready(events[i].events);
      }
      std::vector<std::shared_ptr<Watched>> kicks;
      {
        std::lock_guard lock(mutex_);
        kicks.swap(kicks_);
      }
      for (auto& watched : kicks) watched->on_ready(0);
    }
  }

  std::shared_ptr<Watched> find(SRTSOCKET socket) {
    std::lock_guard lock(mutex_);
    auto it = registry_.find(socket);
    return it == registry_.end() ? nullptr : it->second;
  }

  int eid_ = -1;
  std::string eid_error_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::unordered_map<SRTSOCKET, std::shared_ptr<Watched>> registry_;
  std::vector<std::shared_ptr<Watched>> kicks_;
  std::mutex idle_mutex_;
  std::condition_variable idle_wake_;
  bool alerted_ = false;
  std::chrono::steady_clock::time_point warm_until_{};  // the adapter thread's alone
  std::mutex udp_mutex_;
  std::vector<int> udp_sockets_;
  bool quiet_ = false;
  std::thread thread_;
};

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

// Address and port; an IPv6 address in brackets.
std::string endpoint_text(const asio::ip::udp::endpoint& endpoint) {
  const auto& address = endpoint.address();
  return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), endpoint.port())
                         : fmt::format("{}:{}", address.to_string(), endpoint.port());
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

// ---------------------------------------------------------------------------------------------------------
// Connection

struct Connection::State : Watched, std::enable_shared_from_this<State> {
  State(asio::any_io_executor executor, SRTSOCKET socket, asio::ip::udp::endpoint peer)
      : Watched(socket), peer(std::move(peer)), wake(executor) {
    ++held_sockets;
  }
  ~State() override { --held_sockets; }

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
        Reactor::instance().pause(*this);
        log::debug(kTarget, "SRT connection from {}: consumer behind, reading paused", endpoint_text(peer));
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
      Reactor::instance().unwatch(*this);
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
      Reactor::instance().unwatch(*this);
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
      Reactor::instance().resume(shared_from_this());
    }
    return true;
  }

  bool over() {
    std::lock_guard lock(mutex);
    return closed || (ended && queue.empty());
  }

  void notify() { wake.notify(); }

  const asio::ip::udp::endpoint peer;
  Waker wake;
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
    co_await state->wake.wait();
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
        co_await state->wake.wait();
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

ConnectionRequest::ConnectionRequest(int socket, asio::ip::udp::endpoint peer,
                                     std::optional<std::string> stream_id, asio::any_io_executor executor)
    : socket_(socket),
      peer_(std::move(peer)),
      stream_id_(std::move(stream_id)),
      executor_(std::move(executor)) {
  ++held_sockets;
}

// Every request counts while it lives, an emptied one too: its end is near, and counting it only delays
// quiet.
ConnectionRequest::ConnectionRequest(ConnectionRequest&& other) noexcept
    : socket_(std::exchange(other.socket_, SRT_INVALID_SOCK)),
      peer_(std::move(other.peer_)),
      stream_id_(std::move(other.stream_id_)),
      executor_(std::move(other.executor_)) {
  ++held_sockets;
}

ConnectionRequest& ConnectionRequest::operator=(ConnectionRequest&& other) noexcept {
  if (this != &other) {
    if (socket_ != SRT_INVALID_SOCK) srt_close(socket_);
    socket_ = std::exchange(other.socket_, SRT_INVALID_SOCK);
    peer_ = std::move(other.peer_);
    stream_id_ = std::move(other.stream_id_);
    executor_ = std::move(other.executor_);
  }
  return *this;
}

ConnectionRequest::~ConnectionRequest() {
  if (socket_ != SRT_INVALID_SOCK) srt_close(socket_);
  --held_sockets;
}

std::expected<Connection, std::string> ConnectionRequest::accept() && {
  if (socket_ == SRT_INVALID_SOCK) return std::unexpected("connection request already taken");
  auto state =
      std::make_shared<Connection::State>(executor_, std::exchange(socket_, SRT_INVALID_SOCK), peer_);
  if (auto watched = Reactor::instance().watch(state); !watched) {
    state->close();
    return std::unexpected(watched.error());
  }
  Reactor::instance().alert();
  return Connection(std::move(state));
}

// ---------------------------------------------------------------------------------------------------------
// Listener

struct ListenerAccess {
  static ConnectionRequest make(SRTSOCKET socket, asio::ip::udp::endpoint peer,
                                std::optional<std::string> stream_id, asio::any_io_executor executor) {
    return ConnectionRequest(socket, std::move(peer), std::move(stream_id), std::move(executor));
  }
};

struct Listener::State : Watched, std::enable_shared_from_this<State> {
  State(asio::any_io_executor executor, SRTSOCKET socket)
      : Watched(socket), executor(executor), wake(executor) {}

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
      auto request =
          ListenerAccess::make(accepted, to_endpoint(address, length), read_stream_id(accepted), executor);
      std::lock_guard lock(mutex);
      if (closed) break;  // the request closes its socket
      pending.push_back(std::move(request));
      delivered = true;
      if (pending.size() >= kPendingLimit) {
        paused = true;
        Reactor::instance().pause(*this);
      }
    }
    if (delivered) notify();
  }

  void fail(std::string text) {
    {
      std::lock_guard lock(mutex);
      if (closed || failed) return;
      failed = std::move(text);
      Reactor::instance().unwatch(*this);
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
      Reactor::instance().unwatch(*this);
    }
    srt_close(socket);
    if (udp >= 0) {
      Reactor::instance().remove_udp(udp);
      ::close(std::exchange(udp, -1));
    }
    notify();
  }

  void notify() { wake.notify(); }

  const asio::any_io_executor executor;
  int udp = -1;  // a second descriptor of the UDP socket libsrt reads, when the relay opened it
  Waker wake;
  // libsrt holds a plain pointer to it until the socket is closed.
  std::unique_ptr<Admission> admission;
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
  if (opaque != nullptr) {
    const auto& admission = *static_cast<const Admission*>(opaque);
    sockaddr_storage address{};
    const int length = peer->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    std::memcpy(&address, peer, length);
    std::optional<std::string> id;
    if (stream_id != nullptr && *stream_id != '\0') id = stream_id;
    bool admitted = false;
    try {
      admitted = admission(to_endpoint(address, length), id);
    } catch (const std::exception& e) {  // must not unwind into libsrt
      log::error(kTarget, "SRT admission check failed: {}", e.what());
    }
    if (!admitted) {
      srt_setrejectreason(caller, SRT_REJX_OVERLOAD);
      return -1;
    }
  }
  Reactor::instance().alert();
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

std::expected<Listener, std::string> Listener::bind(asio::any_io_executor executor,
                                                    const asio::ip::udp::endpoint& endpoint,
                                                    const ListenerOptions& options, Admission admission) {
  auto& reactor = Reactor::instance();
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
  auto state = std::make_shared<State>(std::move(executor), socket);
  state->udp = udp;
  if (udp >= 0) reactor.add_udp(udp);
  // Called on libsrt's receive thread for each caller's handshake.
  auto admission_check = admission ? std::make_unique<Admission>(std::move(admission)) : nullptr;
  if (srt_listen_callback(socket, &listen_hook, admission_check.get()) == SRT_ERROR ||
      srt_listen(socket, 64) == SRT_ERROR) {
    std::string text = last_error();
    state->close();
    return std::unexpected(std::move(text));
  }
  state->admission = std::move(admission_check);
  if (auto watched = reactor.watch(state); !watched) {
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
          Reactor::instance().resume(state);
        }
        co_return request;
      }
      if (state->failed) co_return std::unexpected(*state->failed);
    }
    co_await state->wake.wait();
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
