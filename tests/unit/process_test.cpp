/*
 * Tests ChildProcess on Linux with real programs: exit status mapping, spawn failures, piped and
 * discarded stdio, file descriptor and signal state in children, kill, wait cancellation,
 * destruction on the same or another thread, many children on a thread pool, and a child's death
 * when its parent dies. Most tests spawn through start, drive coroutines with run on the fixture's
 * io_context, and finish by checking with no_children or process_gone that no child is left
 * unreaped. Waits on the context are bounded by kDeadline.
 */
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>
#include <variant>

#include "pipe_lines.hpp"
#include "platform/process.hpp"
#include "wait.hpp"

using namespace velmora::platform;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using velmora::test::all_lines;
using velmora::test::kDeadline;
using velmora::test::poll_until;
using velmora::test::run;

// Runs script with sh -c; a spawn failure becomes an exception carrying spawn's error text.
std::unique_ptr<ChildProcess> start(asio::io_context& context, const std::string& script,
                                    ProcessOptions options = {}) {
  auto child = ChildProcess::spawn(context.get_executor(), "/bin/sh", {"-c", script}, options);
  if (!child) throw std::runtime_error("spawn failed: " + child.error());
  return std::move(*child);
}

// True once the pid names no process at all, not even a zombie.
bool process_gone(pid_t pid) {
  // Signal 0 only tests existence; a zombie still answers, so ESRCH means the pid is fully gone.
  return ::kill(pid, 0) == -1 && errno == ESRCH;
}

// No child of this process is left, running or unreaped.
bool no_children() {
  siginfo_t info{};
  // WNOHANG returns at once, WNOWAIT leaves any found child unreaped, and ECHILD means there is no
  // child at all.
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

class ProcessTest : public ::testing::Test {
 protected:
  // As the relay's start-up does: a write to a dead child's pipe must fail, not kill the process.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  asio::io_context context;
};

TEST(ProcessExitStatusText, DecimalOrHexWhenTopBitSet) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "exit code: 0"},
      {1, "exit code: 1"},
      {255, "exit code: 255"},
      {0x7fffffff, "exit code: 2147483647"},
      {0x80000000, "exit code: 0x80000000"},
      {0xC0000005, "exit code: 0xc0000005"},
  };
  // Codes with the top bit clear print in decimal; with it set, as lowercase 0x hex.
  for (auto [code, text] : cases) EXPECT_EQ(exit_status_text(code), text) << code;
}

TEST_F(ProcessTest, WaitGivesTheExitCodeOrSignalPlus128) {
  // A signal death reports 128 plus the signal number; $$ makes the shell kill itself.
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"kill -KILL $$", 128 + SIGKILL},
      {"kill -TERM $$", 128 + SIGTERM},
  };
  for (auto [script, code] : cases) {
    auto child = start(context, script);
    EXPECT_EQ(run(context, child->wait()), code) << script;
  }
  EXPECT_TRUE(no_children());
}

TEST_F(ProcessTest, UnrunnableProgramFailsInSpawn) {
  // The pid in the name keeps concurrent test runs from sharing the file.
  const auto plain_file =
      std::filesystem::temp_directory_path() / ("velmora-process-" + std::to_string(::getpid()));
  {
    std::FILE* file = std::fopen(plain_file.c_str(), "w");
    ASSERT_TRUE(file);
    std::fclose(file);
  }
  ::chmod(plain_file.c_str(), 0644);
  // The error text is the system's message; an empty program name counts as not found, and a file
  // without execute permission is refused.
  const std::pair<std::string, std::string> cases[] = {
      {"/nonexistent/velmora-program", "No such file or directory"},
      {plain_file.string(), "Permission denied"},
      {"", "No such file or directory"},
  };
  for (const auto& [program, text] : cases) {
    auto child = ChildProcess::spawn(context.get_executor(), program, {}, {});
    ASSERT_FALSE(child) << program;
    EXPECT_EQ(child.error(), text) << program;
  }
  std::filesystem::remove(plain_file);
  EXPECT_TRUE(no_children());  // the failed children were reaped
}

TEST_F(ProcessTest, PipedStdinComesBackThroughCat) {
  auto child =
      ChildProcess::spawn(context.get_executor(), "/bin/cat", {}, {.in = Stdio::Pipe, .out = Stdio::Pipe});
  ASSERT_TRUE(child) << child.error();
  auto& cat = **child;
  ASSERT_TRUE(cat.stdin_pipe() && cat.stdout_pipe());
  EXPECT_FALSE(cat.stderr_pipe());
  auto lines = run(context, [&]() -> asio::awaitable<std::vector<std::string>> {
    co_await asio::async_write(*cat.stdin_pipe(), asio::buffer(std::string("hello\nworld\n")),
                               asio::use_awaitable);
    cat.stdin_pipe().reset();  // end of input lets cat finish
    co_return co_await all_lines(*cat.stdout_pipe());
  }());
  EXPECT_EQ(lines, (std::vector<std::string>{"hello", "world"}));
  // With stdin closed and output drained, cat exits 0.
  EXPECT_EQ(run(context, cat.wait()), 0u);
}

// Each script writes to the discarded stream, then checks with -ef that its descriptor is the null
// device and reports on the piped stream; getting only "null" shows the discarded output went
// nowhere visible.
TEST_F(ProcessTest, DiscardIsTheNullDevice) {
  struct Case {
    ProcessOptions options;
    const char* script;
    bool read_stderr;
  };
  const Case cases[] = {
      {{.out = Stdio::Discard, .err = Stdio::Pipe},
       "echo hidden; [ /proc/self/fd/1 -ef /dev/null ] && echo null >&2",
       true},
      {{.out = Stdio::Pipe, .err = Stdio::Discard},
       "echo hidden >&2; [ /proc/self/fd/2 -ef /dev/null ] && echo null",
       false},
      {{.in = Stdio::Discard, .out = Stdio::Pipe},
       "cat; [ /proc/self/fd/0 -ef /dev/null ] && echo null",
       false},
  };
  for (const auto& c : cases) {
    auto child = start(context, c.script, c.options);
    // A reference, so the pipe is read in place.
    auto& pipe = c.read_stderr ? child->stderr_pipe() : child->stdout_pipe();
    ASSERT_TRUE(pipe) << c.script;
    EXPECT_EQ(run(context, all_lines(*pipe)), std::vector<std::string>{"null"}) << c.script;
    EXPECT_EQ(run(context, child->wait()), 0u) << c.script;
  }
}

TEST_F(ProcessTest, WritingToAnExitedChildGivesBrokenPipe) {
  // true exits without reading, so the write after wait finds a pipe with no reader; with SIGPIPE
  // ignored this comes back as an error code.
  auto child = ChildProcess::spawn(context.get_executor(), "/bin/true", {}, {.in = Stdio::Pipe});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(run(context, (*child)->wait()), 0u);
  auto ec = run(context, [&]() -> asio::awaitable<boost::system::error_code> {
    // as_tuple returns the error instead of throwing it.
    auto [ec, n] = co_await asio::async_write(*(*child)->stdin_pipe(), asio::buffer(std::string("data")),
                                              asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }());
  EXPECT_EQ(ec, asio::error::broken_pipe);
}

TEST_F(ProcessTest, ChildHoldsNoOtherPipes) {
  auto cat =
      ChildProcess::spawn(context.get_executor(), "/bin/cat", {}, {.in = Stdio::Pipe, .out = Stdio::Pipe});
  ASSERT_TRUE(cat) << cat.error();
  int plain[2];
  ASSERT_EQ(::pipe(plain), 0);  // opened without close-on-exec, as a careless library might
  auto other =
      start(context, "[ -e /proc/self/fd/" + std::to_string(plain[0]) + " ] && echo leaked; exec sleep 1000",
            {.out = Stdio::Pipe});
  ::close(plain[0]);
  ::close(plain[1]);
  // Had the second child inherited cat's stdin, cat would never see end of input.
  (*cat)->stdin_pipe().reset();
  // cat reaches end of input only if no other process holds its stdin's write end.
  EXPECT_EQ(run(context, all_lines(*(*cat)->stdout_pipe())), std::vector<std::string>{});
  EXPECT_EQ(run(context, (*cat)->wait()), 0u);
  // Killing the sleep closes its stdout, so the read below can finish; empty output shows nothing
  // was inherited.
  other->kill();
  EXPECT_EQ(run(context, all_lines(*other->stdout_pipe())), std::vector<std::string>{});
}

TEST_F(ProcessTest, ChildStartsWithDefaultSignalsWhateverTheSpawningThreadHas) {
  // The relay ignores SIGPIPE (the fixture does too); here the spawning thread also blocks a signal and
  // handles another. grep reads its own status: nothing blocked, SIGPIPE not ignored.
  sigset_t blocked, previous;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGUSR1);
  // Blocks SIGUSR1 and handles SIGUSR2 only around the spawn, restoring both right after.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  struct sigaction handler = {};
  struct sigaction old_handler = {};
  handler.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGUSR2, &handler, &old_handler), 0);
  // grep prints its own SigBlk and SigIgn lines from its status file.
  auto child = ChildProcess::spawn(context.get_executor(), "/bin/grep",
                                   {"-E", "^(SigBlk|SigIgn):", "/proc/self/status"}, {.out = Stdio::Pipe});
  ::sigaction(SIGUSR2, &old_handler, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(child) << child.error();
  std::map<std::string, std::uint64_t> masks;
  for (const auto& line : run(context, all_lines(*(*child)->stdout_pipe())))
    masks[line.substr(0, line.find(':'))] = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
  EXPECT_EQ(run(context, (*child)->wait()), 0u);
  ASSERT_EQ(masks.size(), 2u);
  EXPECT_EQ(masks["SigBlk"], 0u);
  // Bit SIGPIPE-1 because the masks put signal 1 at bit 0.
  EXPECT_EQ(masks["SigIgn"] & (1ull << (SIGPIPE - 1)), 0u);
}

TEST_F(ProcessTest, KillEndsTheChildAndIsHarmlessAfterwards) {
  auto child = start(context, "exec sleep 1000");
  child->kill();
  // kill sends SIGKILL, reported as 128 plus 9.
  EXPECT_EQ(run(context, child->wait()), 128u + SIGKILL);
  child->kill();
  // A second kill after reaping changes nothing and wait gives the same status again.
  EXPECT_EQ(run(context, child->wait()), 128u + SIGKILL);  // reaped once, same answer
}

TEST_F(ProcessTest, CancelledWaitLeavesTheChildRunning) {
  auto child = start(context, "read line; exit 5", {.in = Stdio::Pipe});
  auto first =
      run(context,
          [&]() -> asio::awaitable<std::variant<std::expected<std::uint32_t, std::string>, std::monostate>> {
            asio::steady_timer soon(co_await asio::this_coro::executor, 10ms);
            // The wait races a 10 ms timer; variant index 1 means the timer finished first and the
            // wait was cancelled.
            co_return co_await (child->wait() || soon.async_wait(asio::use_awaitable));
          }());
  EXPECT_EQ(first.index(), 1u);  // the timer won; the child still runs
  // Closing stdin ends the script's read, so it exits 5 and a fresh wait still reports it.
  child->stdin_pipe().reset();
  EXPECT_EQ(run(context, child->wait()), 5u);
}

TEST_F(ProcessTest, DestructorKillsAndReaps) {
  auto child = start(context, "exec sleep 1000");
  const pid_t pid = child->pid();
  // Destroying the object must kill and reap the child.
  child.reset();
  // Polled, since the pid disappears only once the child is reaped.
  EXPECT_TRUE(poll_until([&] { return process_gone(pid); }));
  EXPECT_TRUE(no_children());
}

TEST_F(ProcessTest, DestructorOnAnotherThreadAbortsAWait) {
  // Keeps the pool threads' run from returning while there is no work.
  auto work = asio::make_work_guard(context);
  std::vector<std::thread> pool;
  for (int i = 0; i < 2; ++i) pool.emplace_back([&] { context.run(); });
  auto child = start(context, "exec sleep 1000");
  const pid_t pid = child->pid();
  std::atomic<bool> waiting = false;
  auto result = asio::co_spawn(
      context,
      [&]() -> asio::awaitable<std::expected<std::uint32_t, std::string>> {
        auto wait = child->wait();
        waiting = true;
        co_return co_await std::move(wait);
      },
      asio::use_future);
  // Waits until the coroutine holds the wait before destroying the child from the test thread.
  ASSERT_TRUE(poll_until([&] { return waiting.load(); }));
  child.reset();
  // The suspended wait must complete rather than hang, with the aborted-operation message as its
  // error.
  ASSERT_EQ(result.wait_for(kDeadline), std::future_status::ready);
  auto code = result.get();
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), boost::system::error_code(asio::error::operation_aborted).message());
  // By the time the wait has ended, the child is already gone.
  EXPECT_TRUE(process_gone(pid));
  // Releasing the guard lets run return so the threads can join.
  work.reset();
  for (auto& thread : pool) thread.join();
}

TEST_F(ProcessTest, ManyConcurrentChildrenOnAThreadPool) {
  // Another user of SIGCHLD in the process must not disturb the waits.
  asio::signal_set sigchld(context, SIGCHLD);
  sigchld.async_wait([](auto, int) {});
  constexpr int kChildren = 16;
  std::atomic<int> correct = 0;
  std::atomic<int> finished = 0;
  for (int i = 0; i < kChildren; ++i) {
    asio::co_spawn(
        context,
        [&, i]() -> asio::awaitable<void> {
          std::vector<std::string> args(1, "-c");  // no braced list: GCC 12 miscompiles them in coroutines
          args.push_back("exit " + std::to_string(i));
          auto child =
              ChildProcess::spawn(co_await asio::this_coro::executor, "/bin/sh", args, {.err = Stdio::Pipe});
          if (child) {
            // Reads stderr and waits at the same time; the tuple holds the lines and then the exit
            // code.
            auto outcome = co_await (all_lines(*(*child)->stderr_pipe()) && (*child)->wait());
            // Counted only if the exit code is i and nothing was written to stderr.
            if (std::get<1>(outcome) == static_cast<std::uint32_t>(i) && std::get<0>(outcome).empty())
              ++correct;
          }
          ++finished;
        },
        asio::detached);
  }
  std::vector<std::thread> pool;
  // Four threads run the same context, each stopping after kDeadline at most.
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { context.run_for(kDeadline); });
  for (auto& thread : pool) thread.join();
  EXPECT_EQ(finished, kChildren);
  EXPECT_EQ(correct, kChildren);
  EXPECT_TRUE(no_children());
}

TEST_F(ProcessTest, ChildDiesWithItsParent) {
  // Orphans come back to this process, so the grandchild can be reaped and its death checked.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int report[2];
  // Close-on-exec keeps the grandchild from holding the report pipe open.
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  // In the forked child: spawn the grandchild, report its pid, then exit.
  if (parent == 0) {
    asio::io_context own;
    auto child = ChildProcess::spawn(own.get_executor(), "/bin/sh", {"-c", "exec sleep 1000"}, {});
    // -1 reports a failed spawn; the parent's check on the pid catches it.
    const pid_t grandchild = child ? (*child)->pid() : -1;
    [[maybe_unused]] auto written = ::write(report[1], &grandchild, sizeof grandchild);
    ::_exit(0);  // no destructors: only the parent-death signal can end the grandchild
  }
  ::close(report[1]);
  pid_t grandchild = -1;
  EXPECT_EQ(::read(report[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  ::close(report[0]);
  int status = 0;
  // Reaps the intermediate process, which is the grandchild's parent.
  EXPECT_EQ(::waitpid(parent, &status, 0), parent);
  ASSERT_GT(grandchild, 0);
  pid_t reaped = 0;
  // waitpid with WNOHANG returns 0 while the grandchild still runs.
  EXPECT_TRUE(poll_until([&] { return (reaped = ::waitpid(grandchild, &status, WNOHANG)) != 0; }));
  // If it never died, it is killed and reaped here so the test leaves nothing running.
  if (reaped == 0) {
    ::kill(grandchild, SIGKILL);
    ::waitpid(grandchild, &status, 0);
  }
  EXPECT_EQ(reaped, grandchild);
  // The grandchild must have died from SIGKILL, the signal it gets when its parent dies.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
