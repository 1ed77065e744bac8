// The libsrt adapter's thread: one libsrt epoll for every listener and connection, and the idle policy
// that lets a quiet relay sleep. Listeners and connections (platform/srt.cpp) are what it serves.
#pragma once
#include <srt/srt.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace velmora::platform::srt {

// libsrt's text of this thread's last error, with the system's cause when there is one (libsrt's own
// text of a failed bind leaves out "Address already in use").
std::string last_error();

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

// While a connection is open the adapter thread waits in libsrt, which sleeps in 10 ms slices whatever the
// timeout and has no event another thread could raise to end it early. With none open it sleeps on its own
// condition instead, so an idle relay does not pay for those slices, and it lengthens the receive timeout of
// the listeners' UDP sockets, which libsrt's receive thread reads.
class IdlePolicy {
 public:
  // SRT sockets held besides listeners (connection requests and connections).
  void hold() { ++held_; }
  void let_go() { --held_; }

  // A listener's own UDP socket, whose receive timeout follows the idle state while listed.
  void add_udp(int fd);
  // Before the descriptor is closed.
  void remove_udp(int fd);

  // Ends an idle sleep; any thread, libsrt's included.
  void alert();
  // The adapter thread's next libsrt wait in milliseconds, after an idle sleep when there is nothing to wait
  // for; `stop` ends that sleep once alerted.
  int64_t next_wait(const std::atomic<bool>& stop);

 private:
  void set_quiet(bool quiet);

  std::atomic<int> held_{0};
  std::mutex idle_mutex_;
  std::condition_variable idle_wake_;
  bool alerted_ = false;
  std::chrono::steady_clock::time_point warm_until_{};  // the adapter thread's alone
  std::mutex udp_mutex_;
  std::vector<int> udp_sockets_;
  bool quiet_ = false;
};

class Reactor {
 public:
  // Calls startup(), creates the epoll and starts the thread.
  Reactor();
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // Ends the thread; the epoll stays for the sockets still held.
  void stop();

  std::expected<void, std::string> watch(const std::shared_ptr<Watched>& watched);

  // The following take the socket's mutex held.

  // Out of the epoll while its consumer is behind, so level-triggered readiness does not spin the thread.
  void pause(Watched& watched);
  // On rejoining the epoll libsrt reports neither a connection that broke meanwhile nor callers already
  // waiting on a listener, so the adapter thread also tries the socket once directly.
  void resume(std::shared_ptr<Watched> watched);
  // Done with the socket; before srt_close, so the epoll never holds a dead id.
  void unwatch(Watched& watched);

  IdlePolicy& idle() { return idle_; }

 private:
  void forget(Watched& watched);
  void run();
  std::shared_ptr<Watched> find(SRTSOCKET socket);

  int eid_ = -1;
  std::string eid_error_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::unordered_map<SRTSOCKET, std::shared_ptr<Watched>> registry_;
  std::vector<std::shared_ptr<Watched>> kicks_;
  IdlePolicy idle_;
  std::thread thread_;
};

}  // namespace velmora::platform::srt
