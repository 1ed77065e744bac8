#include "platform/process.hpp"
#include "platform/fd.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <utility>

namespace velmora::platform {

using boost::system::error_code;

namespace {

std::string errno_text(int error) {
  return std::system_category().message(error);
}

// When the relay runs with a standard stream closed, a new descriptor can land on 0-2; moving it up
// keeps the child's dup2 calls from overwriting one of its own sources.
std::expected<Fd, int> above_stdio(int fd) {
  if (fd < 0) return std::unexpected(errno);
  Fd owned(fd);
  if (fd > STDERR_FILENO) return owned;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return std::unexpected(errno);
  return Fd(moved);
}

// The child's end of one standard stream (none when inherited) and the relay's end (pipes only).
// Both are created close-on-exec, so no other child started meanwhile can inherit them.
struct Stream {
  Fd child_end;
  Fd relay_end;
};

std::expected<Stream, int> make_stream(Stdio mode, bool child_reads) {
  Stream stream;
  if (mode == Stdio::Discard) {
    auto null = above_stdio(::open("/dev/null", (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
    if (!null) return std::unexpected(null.error());
    stream.child_end = std::move(*null);
  } else if (mode == Stdio::Pipe) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno);
    auto read_end = above_stdio(ends[0]);
    auto write_end = above_stdio(ends[1]);
    if (!read_end || !write_end) return std::unexpected(read_end ? write_end.error() : read_end.error());
    stream.child_end = std::move(child_reads ? *read_end : *write_end);
    stream.relay_end = std::move(child_reads ? *write_end : *read_end);
  }
  return stream;
}

template <typename PipeType>
std::expected<std::unique_ptr<PipeType>, std::string> wrap_pipe(asio::any_io_executor executor, Fd& fd) {
  if (fd.get() < 0) return nullptr;
  auto pipe = std::make_unique<PipeType>(executor);
  error_code ec;
  pipe->assign(fd.get(), ec);
  if (ec) return std::unexpected(ec.message());
  fd.release();
  return pipe;
}

// The child is started with CLONE_VM | CLONE_VFORK, as posix_spawn does, rather than with fork: a fork
// copies the page tables of the whole relay and holds every malloc arena lock meanwhile, which stalls all
// other threads (libsrt's receive thread, which does the SRT handshakes, among them) for tens of
// milliseconds per child once the relay holds many connections. posix_spawn itself cannot set the
// parent-death signal. The child shares the relay's memory until exec, so it only makes raw system
// calls (no sanitizer hooks, no libc state) on a stack of its own; the errno it sets is that of the
// spawning thread, which is suspended meanwhile.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  std::array<int, 3> stdio;  // the child's descriptors 0-2; -1 keeps the relay's own
  pid_t parent;
  std::atomic<int> error{0};  // set by the child when it fails before exec
};

// The kernel's own sigaction layout begins with the handler on every architecture this builds for.
constexpr std::size_t kKernelSigsetSize = 8;
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask[2];
};

#define VELMORA_CHILD_FAIL(call)                          \
  do {                                                    \
    if ((call) < 0) {                                     \
      plan.error.store(errno, std::memory_order_relaxed); \
      ::syscall(SYS_exit_group, 127);                     \
    }                                                     \
  } while (false)

__attribute__((no_sanitize("address", "undefined"))) int run_child(void* argument) {
  auto& plan = *static_cast<ChildPlan*>(argument);
  // PR_SET_PDEATHSIG fires when the thread that started the child ends, hence spawning from long-lived
  // threads only.
  VELMORA_CHILD_FAIL(::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0));
  // The parent may have died before prctl; no signal would ever come then.
  if (::syscall(SYS_getppid) != plan.parent) ::syscall(SYS_exit_group, 127);
  // No relay handler may run in this shared memory once signals are unblocked, and an ignored SIGPIPE
  // would survive exec: the child starts with the default dispositions and an empty mask.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction old{};
    if (::syscall(SYS_rt_sigaction, sig, nullptr, &old, kKernelSigsetSize) != 0) continue;
    if (old.handler == SIG_DFL || (old.handler == SIG_IGN && sig != SIGPIPE)) continue;
    KernelSigaction reset{};
    reset.handler = SIG_DFL;
    ::syscall(SYS_rt_sigaction, sig, &reset, nullptr, kKernelSigsetSize);
  }
  for (int target = 0; target < 3; ++target) {
    const int from = plan.stdio[target];
    if (from < 0) continue;
    // dup3 refuses equal descriptors; one that already sits in place only has to survive exec.
    if (from == target)
      VELMORA_CHILD_FAIL(::syscall(SYS_fcntl, target, F_SETFD, 0));
    else
      VELMORA_CHILD_FAIL(::syscall(SYS_dup3, from, target, 0));
  }
  // Descriptors that other code opened without close-on-exec must not reach the child either.
  ::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
  const std::uint64_t none = 0;
  VELMORA_CHILD_FAIL(::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kKernelSigsetSize));
  VELMORA_CHILD_FAIL(::syscall(SYS_execve, plan.path, plan.argv, plan.envp));
  return 127;  // not reached
}

#undef VELMORA_CHILD_FAIL

// Gives the child's pid once it has exec'd, or the errno of what failed.
std::expected<pid_t, int> launch(ChildPlan& plan) {
  constexpr std::size_t kStackSize = 64 * 1024;
  void* stack =
      ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return std::unexpected(errno);
  // Blocked until the child has reset its handlers; it unblocks them itself before exec.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  // Returns once the child has exec'd or exited.
  const pid_t child =
      ::clone(run_child, static_cast<char*>(stack) + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStackSize);
  if (child < 0) return std::unexpected(clone_error);
  if (const int error = plan.error.load(std::memory_order_relaxed); error != 0) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(error);
  }
  return child;
}

std::uint32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return static_cast<std::uint32_t>(status);
}

// Shared by the handle and a suspended wait, so that either may end first. The mutex guards every
// field and every call on exit_watch (an Asio object must not be used from two threads at once).
struct ExitState {
  explicit ExitState(asio::any_io_executor executor, pid_t child) : pid(child), exit_watch(executor) {}

  std::mutex mutex;
  const pid_t pid;
  bool reaped = false;  // from then on the pid may belong to another process: never signal it
  bool owner_gone = false;
  std::expected<std::uint32_t, std::string> result;
  asio::posix::stream_descriptor exit_watch;  // the child's pidfd: readable once it has exited

  // Caller holds the mutex. With WNOHANG, a running child leaves reaped false.
  void reap(int flags) {
    if (reaped) return;
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid, &status, flags)) < 0 && errno == EINTR) {
    }
    if (got == 0) return;
    const int error = errno;
    reaped = true;
    if (got > 0)
      result = exit_code_of(status);
    else
      result = std::unexpected(errno_text(error));
  }
};

void kill_and_reap(ExitState& state) {
  if (!state.reaped) ::kill(state.pid, SIGKILL);
  state.reap(0);  // a killed child dies at once, so this blocks only briefly
}

// Waits until the pidfd is readable. Cancelling goes through the state's mutex too, instead of the
// descriptor's own handler, so that it cannot race with the owner closing the pidfd on another thread.
asio::awaitable<std::tuple<error_code>> exit_signalled(std::shared_ptr<ExitState> state) {
  auto token = asio::as_tuple(asio::use_awaitable);
  return asio::async_initiate<decltype(token), void(error_code)>(
      [state](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::lock_guard lock(state->mutex);
        if (slot.is_connected())
          slot.assign([state](asio::cancellation_type) {
            std::lock_guard lock(state->mutex);
            error_code ignored;
            state->exit_watch.cancel(ignored);
          });
        // After the owner closed the pidfd this completes at once with an error.
        state->exit_watch.async_wait(
            asio::posix::descriptor_base::wait_read,
            asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler)));
      },
      token);
}

asio::awaitable<std::expected<std::uint32_t, std::string>> wait_for_exit(std::shared_ptr<ExitState> state) {
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (state->owner_gone) co_return std::unexpected(error_code(asio::error::operation_aborted).message());
      state->reap(WNOHANG);
      if (state->reaped) co_return state->result;
    }
    auto [ec] = co_await exit_signalled(state);
    if (ec) {
      std::lock_guard lock(state->mutex);
      co_return std::unexpected(state->owner_gone ? error_code(asio::error::operation_aborted).message()
                                                  : ec.message());
    }
  }
}

}  // namespace

std::string exit_status_text(std::uint32_t code) {
  if (code & 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
  return fmt::format("exit code: {}", code);
}

struct ChildProcess::Impl {
  std::shared_ptr<ExitState> state;
  std::unique_ptr<asio::writable_pipe> in;
  std::unique_ptr<asio::readable_pipe> out;
  std::unique_ptr<asio::readable_pipe> err;
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<ChildProcess>, std::string> ChildProcess::spawn(
    asio::any_io_executor executor, const std::string& program, const std::vector<std::string>& args,
    ProcessOptions options) {
  auto in = make_stream(options.in, true);
  auto out = make_stream(options.out, false);
  auto err = make_stream(options.err, false);
  for (auto* stream : {&in, &out, &err})
    if (!*stream) return std::unexpected(errno_text(stream->error()));

  auto impl = std::make_unique<Impl>();
  auto in_pipe = wrap_pipe<asio::writable_pipe>(executor, in->relay_end);
  auto out_pipe = wrap_pipe<asio::readable_pipe>(executor, out->relay_end);
  auto err_pipe = wrap_pipe<asio::readable_pipe>(executor, err->relay_end);
  if (!in_pipe) return std::unexpected(in_pipe.error());
  if (!out_pipe) return std::unexpected(out_pipe.error());
  if (!err_pipe) return std::unexpected(err_pipe.error());
  impl->in = std::move(*in_pipe);
  impl->out = std::move(*out_pipe);
  impl->err = std::move(*err_pipe);

  std::vector<const char*> argv{program.c_str()};
  for (const auto& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);

  ChildPlan plan{.path = program.c_str(),
                 .argv = const_cast<char* const*>(argv.data()),
                 .envp = environ,
                 .stdio = {in->child_end.get(), out->child_end.get(), err->child_end.get()},
                 .parent = ::getpid()};
  auto pid = launch(plan);
  if (!pid) return std::unexpected(errno_text(pid.error()));

  auto state = std::make_shared<ExitState>(executor, *pid);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  error_code ec;
  if (pidfd < 0) ec.assign(errno, boost::system::system_category());
  if (!ec) state->exit_watch.assign(pidfd, ec);
  if (ec) {
    if (pidfd >= 0 && !state->exit_watch.is_open()) ::close(pidfd);
    kill_and_reap(*state);
    return std::unexpected("pidfd_open: " + ec.message());
  }
  impl->state = std::move(state);
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

ChildProcess::~ChildProcess() {
  auto& state = *impl_->state;
  std::lock_guard lock(state.mutex);
  kill_and_reap(state);
  state.owner_gone = true;
  error_code ignored;
  state.exit_watch.close(ignored);  // a suspended wait completes with operation_aborted
}

int ChildProcess::pid() const {
  return impl_->state->pid;
}

std::unique_ptr<asio::writable_pipe>& ChildProcess::stdin_pipe() {
  return impl_->in;
}
std::unique_ptr<asio::readable_pipe>& ChildProcess::stdout_pipe() {
  return impl_->out;
}
std::unique_ptr<asio::readable_pipe>& ChildProcess::stderr_pipe() {
  return impl_->err;
}

asio::awaitable<std::expected<std::uint32_t, std::string>> ChildProcess::wait() {
  return wait_for_exit(impl_->state);
}

void ChildProcess::kill() {
  auto& state = *impl_->state;
  std::lock_guard lock(state.mutex);
  if (!state.reaped) ::kill(state.pid, SIGKILL);
}

}  // namespace velmora::platform
