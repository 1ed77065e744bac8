// Child processes owned by RAII handles: a child never outlives its owner, nor the relay process.
#pragma once
#include <boost/asio.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::platform {

namespace asio = boost::asio;

// Discard is /dev/null.
enum class Stdio { Inherit, Pipe, Discard };

struct ProcessOptions {
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
};

// "exit code: N", or "exit code: 0x<hex>" when the code's top bit is set.
std::string exit_status_text(std::uint32_t code);

// Needs Linux 5.3 or later (pidfd). Nothing else in the process may reap children it did not start
// (waitpid(-1), SIGCHLD set to SIG_IGN): that would steal the exit status.
// Like any Asio object, a ChildProcess and its pipes must be destroyed before their io_context.
class ChildProcess {
 public:
  // Starts `program` (a path; no PATH search) with `args` (not including argv[0]). A program that cannot
  // be executed gives the system's error text, e.g. "No such file or directory".
  // The child gets a parent-death signal tied to the calling thread (PR_SET_PDEATHSIG fires when the
  // forking thread ends, not the process), so call this only from threads that live as long as the
  // relay: the io_context pool's.
  static std::expected<std::unique_ptr<ChildProcess>, std::string> spawn(asio::any_io_executor executor,
                                                                         const std::string& program,
                                                                         const std::vector<std::string>& args,
                                                                         ProcessOptions options);
  // Kills and reaps the child if it was not reaped yet. Safe from any thread, also while wait() is
  // suspended: that wait then ends with an error.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const;
  // Present when the stream was piped; the owner may move them out (the pipes stay open until closed).
  std::unique_ptr<asio::writable_pipe>& stdin_pipe();
  std::unique_ptr<asio::readable_pipe>& stdout_pipe();
  std::unique_ptr<asio::readable_pipe>& stderr_pipe();

  // Waits for the child to exit; gives its exit code (a signal death gives 128 + signal number, as
  // shells report it), or an error text when waiting fails. Only one wait at a time; once the child
  // was reaped, later waits give the same code at once. The awaitable does not refer to this object.
  asio::awaitable<std::expected<std::uint32_t, std::string>> wait();
  // Sends SIGKILL; harmless when the child has already exited.
  void kill();

 private:
  struct Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::platform
