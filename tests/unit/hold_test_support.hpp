// A thread pool, a strand and a stand-in ffmpeg for the viewer-hold tests.
#pragma once
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "relay/core/state.hpp"
#include "relay/hold/publisher.hpp"
#include "relay/hold/settings.hpp"
#include "wait.hpp"

namespace hold_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr auto kDeadline = 30s;

using velmora::test::poll_until;

// True once the pid names no process at all, not even a zombie.
inline bool process_gone(pid_t pid) {
  return ::kill(pid, 0) == -1 && errno == ESRCH;
}

class HoldTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    static int counter = 0;
    dir_ = fs::temp_directory_path() /
           ("velmora-hold-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    state_ = velmora::relay::new_app_state({});
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    abort();  // a failed test may leave its tasks running
    guard_.reset();
    for (auto& thread : threads_) thread.join();
    fs::remove_all(dir_);
  }

  // Settings pointing at the stand-in ffmpeg, with short pauses.
  velmora::relay::ViewerHoldSettings settings() const {
    velmora::relay::ViewerHoldSettings s;
    s.ffmpeg_path = dir_ / "ffmpeg";
    s.input_url = "http://127.0.0.1:3000/live/stream.m3u8";
    s.destination_url = "rtmp://destination.invalid/app/SECRET-KEY";
    s.restart_delay = 100ms;
    return s;
  }

  // The stand-in: a destination publisher (its last argument is the destination URL) runs
  // `publisher_body`; a feeder records its pid in "<kind>.pids" (live when it reads the input URL) and runs
  // `feeder_body` (by default it waits to be killed).
  void write_ffmpeg(const std::string& publisher_body, const std::string& feeder_body = "exec sleep 60") {
    const auto script = dir_ / "ffmpeg";
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "dir='" << dir_.string() << "'\n"
        << "for last; do :; done\n"
        << "case \"$last\" in\n"
        << "  rtmp://*|srt://*)\n"
        << "    printf '%s\\n' \"$@\" > \"$dir/publisher.args\"\n"
        << "    echo $$ >> \"$dir/publisher.pids\"\n"
        << "    " << publisher_body << "\n"
        << "    ;;\n"
        << "esac\n"
        << "kind=fallback\n"
        << "case \" $* \" in *' -i http'*) kind=live ;; esac\n"
        << "echo $$ >> \"$dir/$kind.pids\"\n"
        << feeder_body << "\n";
    out.close();
    fs::permissions(script, fs::perms::owner_all);
  }

  std::vector<pid_t> pids(const std::string& kind) const {
    std::ifstream in(dir_ / (kind + ".pids"));
    std::vector<pid_t> all;
    for (pid_t pid; in >> pid;) all.push_back(pid);
    return all;
  }

  bool all_gone(const std::string& kind) const {
    for (auto pid : pids(kind))
      if (!process_gone(pid)) return false;
    return true;
  }

  velmora::relay::DestinationHoldStatus status() {
    std::lock_guard lock(state_->hold_status.mutex);
    return state_->hold_status.status;
  }

  void set_ingest_live(bool live) {
    std::lock_guard lock(state_->hold_status.mutex);
    state_->hold_status.status.ingest_live = live;
  }

  template <typename T>
  T run_on_strand(asio::awaitable<T> task) {
    auto result = asio::co_spawn(strand_, std::move(task), asio::use_future);
    if (result.wait_for(kDeadline) != std::future_status::ready) throw std::runtime_error("task timed out");
    return result.get();
  }

  // Starts an abortable task on the strand; abort() ends every task started so, and all_tasks_done()
  // tells when they have ended.
  void start(asio::awaitable<void> task) {
    std::promise<void> started;
    asio::post(strand_, [&] {
      tasks_.push_back(velmora::relay::spawn_hold_task(strand_, std::move(task)));
      started.set_value();
    });
    started.get_future().wait();
  }

  void abort() {
    std::promise<void> done;
    asio::post(strand_, [&] {
      finished_ = tasks_;
      velmora::relay::abort_tasks(tasks_);
      done.set_value();
    });
    done.get_future().wait();
  }

  bool all_tasks_done() {
    std::promise<bool> done;
    asio::post(strand_, [&] {
      bool all = true;
      for (auto& task : finished_) all = all && task.shared->done;
      done.set_value(all);
    });
    return done.get_future().get();
  }

  fs::path dir_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{io_.get_executor()};
  asio::any_io_executor strand_ = asio::make_strand(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<velmora::relay::AppState> state_;
  velmora::relay::HoldTaskList tasks_;
  velmora::relay::HoldTaskList finished_;
};

}  // namespace hold_test
