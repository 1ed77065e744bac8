#include "platform/process.hpp"

#include <fmt/format.h>

#include <boost/process/v2/posix/default_launcher.hpp>
#include <boost/process/v2/stdio.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/env.hpp"

namespace velmora::platform {

namespace bp = boost::process::v2;
using boost::system::error_code;

namespace {

std::string errno_text(int error) {
  return std::system_category().message(error);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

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

// The init hooks below run in the child between fork and exec, where a multi-threaded parent allows
// only async-signal-safe calls.

// PR_SET_PDEATHSIG fires when the thread that forked ends, hence spawning from long-lived threads only.
struct ParentDeathSignal {
  pid_t parent;
  error_code on_exec_setup(bp::posix::default_launcher&, const bp::filesystem::path&, const char* const*) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return {errno, boost::system::system_category()};
    // The parent may have died before prctl; no signal would ever come then.
    if (::getppid() != parent) ::_exit(127);
    return {};
  }
};

// An ignored SIGPIPE and a blocked signal mask survive exec; the child starts with the defaults.
struct DefaultSignals {
  error_code on_exec_setup(bp::posix::default_launcher&, const bp::filesystem::path&, const char* const*) {
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    return {};
  }
};

// Boost.Process 1.81's default_launcher is unfit for a multi-threaded parent: in the child it calls
// io_context::notify_fork (which takes mutexes other threads may have held at fork: the child hangs before
// exec, and so does the spawning thread), exits with exit() (atexit handlers run in the child), creates its
// error pipe and stdio pipes without O_CLOEXEC (a concurrent spawn can inherit them and hold them open),
// closes inherited descriptors with a faulty range, and never reaps a child whose exec failed. This launcher
// keeps its protocol (init hooks, exec errors reported through a close-on-exec pipe) without those faults.
struct ForkExecLauncher : bp::posix::default_launcher {
  template <typename... Inits>
  std::expected<pid_t, int> launch(const bp::filesystem::path& exe, const char* const* argv,
                                   Inits&... inits) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
    Fd report_read(report[0]);
    Fd report_write(report[1]);
    const pid_t child = ::fork();
    if (child < 0) return std::unexpected(errno);
    if (child == 0) run_child(exe, argv, report_write.get(), inits...);
    report_write.reset();

    int child_error = 0;
    ssize_t got;
    while ((got = ::read(report_read.get(), &child_error, sizeof child_error)) < 0 && errno == EINTR) {
    }
    if (got == 0) return child;  // closed by a successful exec
    const int error = got == sizeof child_error ? child_error : (got < 0 ? errno : EIO);
    ::kill(child, SIGKILL);  // still ours until reaped, so this cannot hit another process
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(error);
  }

 private:
  template <typename... Inits>
  [[noreturn]] void run_child(const bp::filesystem::path& exe, const char* const* argv, int report,
                              Inits&... inits) {
    error_code ec;
    ((ec = inits.on_exec_setup(*this, exe, argv), !ec) && ...);
    int error = ec.value();
    if (!ec) {
      // Descriptors that other code opened without close-on-exec must not reach the child either.
      ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
      ::execve(exe.c_str(), const_cast<char* const*>(argv), const_cast<char* const*>(env));
      error = errno;
    }
    [[maybe_unused]] auto written = ::write(report, &error, sizeof error);
    ::_exit(127);
  }
};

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

  bp::process_stdio stdio;  // an unset stream keeps the relay's own
  if (in->child_end.get() >= 0) stdio.in.fd = in->child_end.get();
  if (out->child_end.get() >= 0) stdio.out.fd = out->child_end.get();
  if (err->child_end.get() >= 0) stdio.err.fd = err->child_end.get();
  ParentDeathSignal death{::getpid()};
  DefaultSignals signals;
  ForkExecLauncher launcher;
  auto pid = launcher.launch(bp::filesystem::path(program), argv.data(), death, signals, stdio);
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

LineReader::LineReader(asio::readable_pipe& pipe) : pipe_(pipe) {}

namespace {

// Cuts an over-long line back to a character boundary, so a valid line stays valid.
void truncate_line(std::string& line) {
  if (line.size() <= LineReader::max_line) return;
  auto cut = LineReader::max_line;
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80; ++back)
    --cut;
  line.resize(cut);
}

}  // namespace

std::optional<std::string> LineReader::take_line() {
  for (;;) {
    const auto newline = buffer_.find('\n');
    if (discarding_) {
      if (newline == std::string::npos) {
        buffer_.clear();
        return std::nullopt;
      }
      buffer_.erase(0, newline + 1);
      discarding_ = false;
      continue;
    }
    std::string line;
    if (newline != std::string::npos) {
      line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
    } else if (buffer_.size() > max_line + 1 || (eof_ && buffer_.size() > max_line)) {
      // One byte of slack: a trailing '\r' may belong to a line feed still to come.
      line = std::move(buffer_);
      buffer_.clear();
      discarding_ = true;
    } else if (eof_ && !buffer_.empty()) {
      line = std::move(buffer_);
      buffer_.clear();
    } else {
      return std::nullopt;
    }
    truncate_line(line);
    return line;
  }
}

std::optional<std::string> LineReader::checked(std::string line) {
  if (is_valid_utf8(line)) return line;
  ended_ = true;
  buffer_.clear();
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> LineReader::next_line() {
  while (!ended_) {
    if (auto line = take_line()) co_return checked(std::move(*line));
    if (eof_) break;
    const auto filled = buffer_.size();
    buffer_.resize(filled + read_size);
    auto [ec, n] = co_await pipe_.async_read_some(asio::buffer(buffer_.data() + filled, read_size),
                                                  asio::as_tuple(asio::use_awaitable));
    buffer_.resize(filled + n);
    if (ec == asio::error::eof)
      eof_ = true;
    else if (ec)
      break;
  }
  ended_ = true;
  buffer_.clear();
  co_return std::nullopt;
}

}  // namespace velmora::platform
