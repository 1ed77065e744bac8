#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <numeric>
#include <system_error>
#include <thread>

#include "platform/log.hpp"
#include "platform/pipe.hpp"
#include "relay/hold/transport_sender.hpp"
#include "wait.hpp"

using namespace velmora::relay;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace vlog = velmora::platform::log;
using Clock = TransportSwitch::Clock;

namespace {

const TransportAction kDrop{};
const TransportAction kForward{.forward = true};
const TransportAction kToLive{.switch_to = MediaSource::Live, .forward = true};
const TransportAction kToFallback{.switch_to = MediaSource::Fallback, .forward = true};
const TransportAction kTickToFallback{.switch_to = MediaSource::Fallback};

const Clock::time_point t0 = Clock::time_point{} + 1000s;

// A switch that forwards the live source since t0.
TransportSwitch forwarding_live() {
  TransportSwitch s;
  EXPECT_EQ(s.on_tick(true), kDrop);
  EXPECT_EQ(s.on_live(t0), kToLive);
  return s;
}

}  // namespace

TEST(TransportSwitch, FallbackForwardedBeforeAnyLiveDatagram) {
  TransportSwitch s;
  EXPECT_EQ(s.on_fallback(t0), kForward);
  EXPECT_EQ(s.on_tick(true), kDrop);  // ingest live, live feeder still settling: no switch
  EXPECT_EQ(s.on_fallback(t0 + 1s), kForward);
  EXPECT_EQ(s.source(), MediaSource::Fallback);
}

TEST(TransportSwitch, LiveHoldsFallbackOffUntilFourWholeSeconds) {
  struct Case {
    Clock::duration gap;
    TransportAction fallback;
  } cases[] = {{0s, kDrop},     {1s, kDrop},       {3s, kDrop},           {3900ms, kDrop},
               {3999ms, kDrop}, {4s, kToFallback}, {4001ms, kToFallback}, {60s, kToFallback}};
  for (const auto& c : cases) {
    auto s = forwarding_live();
    EXPECT_EQ(s.on_live(t0 + 500ms), kForward);
    EXPECT_EQ(s.on_fallback(t0 + 500ms + c.gap), c.fallback) << c.gap.count();
    // Once back on the fallback, the next fallback datagram is forwarded without a second switch.
    if (c.fallback == kToFallback) {
      EXPECT_EQ(s.on_fallback(t0 + 500ms + c.gap + 1ms), kForward);
    }
  }
}

TEST(TransportSwitch, TickWithIngestOffSwitchesAtOnceAndClearsLastArrival) {
  auto s = forwarding_live();
  ASSERT_TRUE(s.last_live_arrival());
  EXPECT_EQ(s.on_tick(false), kTickToFallback);
  EXPECT_EQ(s.source(), MediaSource::Fallback);
  EXPECT_FALSE(s.last_live_arrival());
  EXPECT_FALSE(s.live_enabled());
  // Live datagrams still arriving are dropped; the fallback goes through right away.
  EXPECT_EQ(s.on_live(t0 + 10ms), kDrop);
  EXPECT_EQ(s.last_live_arrival(), t0 + 10ms);
  EXPECT_EQ(s.on_fallback(t0 + 20ms), kForward);
  // A second tick with ingest off changes nothing more.
  EXPECT_EQ(s.on_tick(false), kDrop);
}

TEST(TransportSwitch, LiveDroppedWhileLiveDisabled) {
  TransportSwitch s;
  EXPECT_EQ(s.on_live(t0), kDrop);  // no tick has read ingest live yet
  EXPECT_EQ(s.last_live_arrival(), t0);
  EXPECT_EQ(s.on_fallback(t0 + 1ms), kForward);  // the hold-off needs live enabled
  EXPECT_EQ(s.on_tick(true), kDrop);
  // Ingest is now live and a live datagram came 1 ms ago: the fallback is held off although never switched.
  EXPECT_EQ(s.on_fallback(t0 + 2ms), kDrop);
  EXPECT_EQ(s.on_live(t0 + 3ms), kToLive);
}

TEST(TransportSwitch, TickWithIngestOnKeepsLive) {
  auto s = forwarding_live();
  EXPECT_EQ(s.on_tick(true), kDrop);
  EXPECT_EQ(s.source(), MediaSource::Live);
  EXPECT_EQ(s.on_live(t0 + 100ms), kForward);
}

TEST(SetForwardingSource, RecordsAndLogs) {
  struct Case {
    bool ingest_live, publisher_running, live;
    DestinationHoldPhase phase_before;
    bool forwarding_live;
    DestinationHoldPhase phase_after;
    const char* word;
  } cases[] = {
      {true, false, true, DestinationHoldPhase::Starting, true, DestinationHoldPhase::Starting,
       "live ingest"},
      {true, false, false, DestinationHoldPhase::Reconnecting, false, DestinationHoldPhase::Reconnecting,
       "fallback"},
      {true, true, true, DestinationHoldPhase::Holding, true, DestinationHoldPhase::Live, "live ingest"},
      {true, true, false, DestinationHoldPhase::Live, false, DestinationHoldPhase::Holding, "fallback"},
      // Ingest stopped after the sender's last tick: never "live", but the line follows the request.
      {false, true, true, DestinationHoldPhase::Holding, false, DestinationHoldPhase::Holding, "live ingest"},
      {false, false, true, DestinationHoldPhase::Failed, false, DestinationHoldPhase::Failed, "live ingest"},
  };
  vlog::set_filter("velmora_relay::destination_hold=info");
  vlog::set_color(false);
  for (const auto& c : cases) {
    auto state = new_app_state(AuthSettings{});
    auto& status = state->hold_status.status;
    status.ingest_live = c.ingest_live;
    status.publisher_running = c.publisher_running;
    status.phase = c.phase_before;
    status.forwarding_live = !c.live;
    testing::internal::CaptureStdout();
    set_forwarding_source(*state, c.live);
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status.forwarding_live, c.forwarding_live);
    EXPECT_EQ(status.phase, c.phase_after);
    EXPECT_NE(
        out.find(std::string(" INFO velmora_relay::destination_hold: Viewer hold media source switched to ") +
                 c.word + "\n"),
        std::string::npos)
        << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
  vlog::set_color(true);
  vlog::set_filter("");
}

// ---- cutting a pipe's bytes into TS packets ----

namespace {

// `count` TS packets of PID 0x100 without PES, numbered from `first` (in the bytes after the header).
std::vector<std::uint8_t> ts_packets(int count, int first = 0) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count) * kTsPacket, 0);
  for (int i = 0; i < count; ++i) {
    auto* packet = bytes.data() + static_cast<std::size_t>(i) * kTsPacket;
    packet[0] = TsAligner::kSync;
    packet[1] = 0x01;
    packet[2] = 0x00;
    packet[3] = 0x10;
    const int number = first + i;
    std::memcpy(packet + 4, &number, sizeof number);
  }
  return bytes;
}

// Feeds `bytes` to the aligner in reads of the given sizes (the last one repeated); gives the units.
std::vector<std::vector<std::uint8_t>> cut(TsAligner& aligner, const std::vector<std::uint8_t>& bytes,
                                           std::vector<std::size_t> reads) {
  std::vector<std::vector<std::uint8_t>> units;
  for (std::size_t at = 0, i = 0; at < bytes.size(); ++i) {
    const auto size = std::min({reads[std::min(i, reads.size() - 1)], bytes.size() - at, TsAligner::kRead});
    std::memcpy(aligner.space().data(), bytes.data() + at, size);
    aligner.commit(size, [&](std::span<const std::uint8_t> unit) { units.emplace_back(unit.begin(), unit.end()); });
    at += size;
  }
  return units;
}

std::vector<std::uint8_t> joined(const std::vector<std::vector<std::uint8_t>>& units) {
  std::vector<std::uint8_t> all;
  for (const auto& unit : units) all.insert(all.end(), unit.begin(), unit.end());
  return all;
}

}  // namespace

TEST(TsAligner, CutsWholePacketsInUnitsOfSevenHoweverTheReadsFall) {
  const auto stream = ts_packets(50);
  const std::vector<std::vector<std::size_t>> reads{{188}, {1316}, {1}, {187, 189}, {100, 5000}, {65536}, {7}};
  for (const auto& pattern : reads) {
    TsAligner aligner;
    const auto units = cut(aligner, stream, pattern);
    EXPECT_EQ(joined(units), stream) << pattern[0];
    for (const auto& unit : units) {
      EXPECT_EQ(unit.size() % kTsPacket, 0u);
      EXPECT_LE(unit.size(), kTsUnit);
    }
    EXPECT_EQ(aligner.skipped(), 0u);
  }
}

TEST(TsAligner, SkipsBytesOutOfStepAndFindsTheStepAgain) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> stream;
    std::vector<std::uint8_t> want;
    std::uint64_t skipped;
  };
  auto with = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const std::vector<std::uint8_t> junk{1, 2, 3, TsAligner::kSync, 5, 6, 7};
  auto broken = ts_packets(1, 3);
  broken[0] = 0x00;  // a packet whose sync byte was lost: skipped whole, as its bytes hold no step
  const auto third = ts_packets(1, 2);
  const std::vector<std::uint8_t> partial(third.begin(), third.begin() + 100);
  const Case cases[] = {
      {"junk before the first packet", with({junk, ts_packets(9)}), ts_packets(9), 7},
      {"junk between packets", with({ts_packets(3), junk, ts_packets(4, 3)}), with({ts_packets(3), ts_packets(4, 3)}),
       7},
      {"a lost sync byte", with({ts_packets(3), broken, ts_packets(5, 4)}), with({ts_packets(3), ts_packets(5, 4)}),
       188},
      {"a partial packet at the end waits", with({ts_packets(2), partial}), ts_packets(2), 0},
  };
  for (const auto& c : cases) {
    for (std::size_t read : {std::size_t{1}, std::size_t{300}, std::size_t{65536}}) {
      TsAligner aligner;
      EXPECT_EQ(joined(cut(aligner, c.stream, {read})), c.want) << c.name << ", reads of " << read;
      EXPECT_EQ(aligner.skipped(), c.skipped) << c.name << ", reads of " << read;
    }
  }
}

TEST(TsAligner, ANewPipeDropsTheOldOnesPartialPacket) {
  TsAligner aligner;
  const auto first = ts_packets(2);
  const std::vector<std::uint8_t> partial(first.begin(), first.begin() + 300);
  EXPECT_EQ(joined(cut(aligner, partial, {300})), ts_packets(1));
  aligner.reset();
  EXPECT_EQ(joined(cut(aligner, ts_packets(3, 10), {65536})), ts_packets(3, 10));
  EXPECT_EQ(aligner.skipped(), 0u);
}

TEST(PipeHandover, TheLastOfferIsTakenOnceAndSignalled) {
  PipeHandover handover;
  pollfd ready{handover.ready_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 0), 0);
  EXPECT_FALSE(handover.take());
  int ends[2][2];
  ASSERT_EQ(::pipe(ends[0]), 0);
  ASSERT_EQ(::pipe(ends[1]), 0);
  handover.offer(velmora::platform::Fd(ends[0][0]));
  handover.offer(velmora::platform::Fd(ends[1][0]));  // a newer run's pipe replaces one not yet taken
  EXPECT_EQ(::poll(&ready, 1, 0), 1);
  auto taken = handover.take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->get(), ends[1][0]);
  EXPECT_EQ(::poll(&ready, 1, 0), 0);
  EXPECT_FALSE(handover.take());
  ::close(ends[0][1]);
  ::close(ends[1][1]);
}

// ---- the sender, between real pipes ----

namespace {

using velmora::platform::Fd;
using velmora::test::poll_until;

struct Pipe {
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::system_category());
    read_end = Fd(ends[0]);
    write_end = Fd(ends[1]);
  }
  Fd read_end, write_end;
};

void set_nonblocking(const Fd& fd) {
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
}

// A feeder's pipe, handed over as a run of its ffmpeg hands it, written by the test.
Fd feed(PipeHandover& handover) {
  Pipe pipe;
  set_nonblocking(pipe.read_end);
  handover.offer(std::move(pipe.read_end));
  return std::move(pipe.write_end);
}

void write_all(const Fd& fd, const std::vector<std::uint8_t>& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const auto written = ::write(fd.get(), bytes.data() + at, bytes.size() - at);
    if (written > 0) at += static_cast<std::size_t>(written);
  }
}

// The destination's side: reads what the sender wrote, numbered packets, with a deadline.
struct Destination {
  Destination() {
    ::fcntl(pipe.write_end.get(), F_SETPIPE_SZ, velmora::platform::kPipeCapacity);
    set_nonblocking(pipe.write_end);
  }
  // The numbers of the next `count` packets, fewer when none comes within the deadline.
  std::vector<int> packets(std::size_t count, std::chrono::milliseconds deadline = 30s) {
    std::vector<int> numbers;
    while (numbers.size() < count) {
      while (bytes.size() >= kTsPacket && numbers.size() < count) {
        EXPECT_EQ(bytes[0], TsAligner::kSync);
        int number = 0;
        std::memcpy(&number, bytes.data() + 4, sizeof number);
        numbers.push_back(number);
        bytes.erase(bytes.begin(), bytes.begin() + kTsPacket);
      }
      if (numbers.size() == count) break;
      pollfd p{pipe.read_end.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(deadline.count())) <= 0) break;
      std::uint8_t buffer[65536];
      const auto got = ::read(pipe.read_end.get(), buffer, sizeof buffer);
      if (got <= 0) break;
      bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return numbers;
  }
  Pipe pipe;
  std::vector<std::uint8_t> bytes;
};

std::vector<int> numbers(int first, int count) {
  std::vector<int> want(static_cast<std::size_t>(count));
  std::iota(want.begin(), want.end(), first);
  return want;
}

struct SenderRun {
  SenderRun() {
    ::signal(SIGPIPE, SIG_IGN);  // as the relay does
    asio::co_spawn(io,
                   run_transport_sender(fallback, live, state, std::move(destination.pipe.write_end), report),
                   asio::bind_cancellation_slot(stop.slot(), asio::detached));
    runner = std::thread([this] { io.run(); });
  }
  ~SenderRun() { end(); }
  void end() {
    if (!runner.joinable()) return;
    asio::post(io, [this] { stop.emit(asio::cancellation_type::terminal); });
    runner.join();
  }
  void set_ingest_live(bool live_now) {
    std::lock_guard lock(state->hold_status.mutex);
    state->hold_status.status.ingest_live = live_now;
  }
  bool forwarding_live() {
    std::lock_guard lock(state->hold_status.mutex);
    return state->hold_status.status.forwarding_live;
  }
  asio::io_context io;
  SharedPipeHandover fallback = std::make_shared<PipeHandover>();
  SharedPipeHandover live = std::make_shared<PipeHandover>();
  std::shared_ptr<AppState> state = new_app_state(AuthSettings{});
  SharedSenderReport report = std::make_shared<SenderReport>();
  Destination destination;
  asio::cancellation_signal stop;
  std::thread runner;
};

}  // namespace

TEST(TransportSender, ForwardsWholePacketsBetweenPipesSwitchesAndTakesUpNewPipes) {
  SenderRun run;
  auto fallback = feed(*run.fallback);
  // Written in pieces that cut packets: what comes out is whole and in order.
  const auto first = ts_packets(20, 0);
  write_all(fallback, {first.begin(), first.begin() + 100});
  write_all(fallback, {first.begin() + 100, first.begin() + 2000});
  write_all(fallback, {first.begin() + 2000, first.end()});
  EXPECT_EQ(run.destination.packets(20), numbers(0, 20));
  EXPECT_EQ(run.report->fallback_delivered.load(), 20u);
  EXPECT_EQ(run.report->handed.load(), 20u);
  EXPECT_EQ(run.report->fallback_pipes.load(), 1u);

  // Ingest goes live: once a tick has read it, live packets switch the source, but the live feeder goes on the
  // air only from its first key frame, which these packets do not carry: until then the fallback stays on.
  auto live = feed(*run.live);
  run.set_ingest_live(true);
  int next = 1000;
  ASSERT_TRUE(poll_until([&] {
    write_all(live, ts_packets(1, next++));
    return run.forwarding_live();
  }));
  write_all(fallback, ts_packets(3, 1500));
  EXPECT_EQ(run.destination.packets(3), numbers(1500, 3));

  // Ingest stops: back to the fallback at the next tick. Its feeder restarts meanwhile: the new run's pipe
  // replaces the old one, whose unfinished packet is dropped.
  run.set_ingest_live(false);
  ASSERT_TRUE(poll_until([&] { return !run.forwarding_live(); }));
  const auto partial = ts_packets(1, 2999);
  write_all(fallback, {partial.begin(), partial.begin() + 50});
  fallback = feed(*run.fallback);
  ASSERT_TRUE(poll_until([&] { return run.report->fallback_pipes.load() == 2; }));
  write_all(fallback, ts_packets(9, 3000));
  EXPECT_EQ(run.destination.packets(9), numbers(3000, 9));
  EXPECT_EQ(run.report->skipped_bytes.load(), 0u);
}

// A key frame's burst arrives while the sender is held up (here by the hold-status lock, which every tick
// takes): the pipes keep it until the sender is back, and nothing is lost or reordered.
TEST(TransportSender, BurstWhileHeldUpIsForwardedWholeAndInOrder) {
  SenderRun run;
  auto fallback = feed(*run.fallback);
  ::fcntl(fallback.get(), F_SETPIPE_SZ, velmora::platform::kPipeCapacity);
  constexpr int kBurst = 2800;  // 526 kB
  {
    std::lock_guard lock(run.state->hold_status.mutex);
    std::this_thread::sleep_for(150ms);
    write_all(fallback, ts_packets(kBurst, 0));
  }
  EXPECT_EQ(run.destination.packets(kBurst), numbers(0, kBurst));
  EXPECT_EQ(run.report->dropped_packets.load(), 0u);
}

// A destination ffmpeg that takes nothing never blocks the sender: it keeps reading its feeders, keeps what
// fits its bounded buffer, counts what does not, and stops at once.
TEST(TransportSender, ADestinationThatTakesNothingHoldsNothingUp) {
  SenderRun run;
  auto fallback = feed(*run.fallback);
  constexpr int kPackets = 60000;  // 11 MB, more than the destination's pipe and the sender's buffer
  std::thread writer([&] { write_all(fallback, ts_packets(kPackets, 0)); });
  writer.join();  // returns only because the sender keeps reading
  ASSERT_TRUE(poll_until([&] { return run.report->fallback_delivered.load() == kPackets; }));
  // The pacer may still hold the last packets when the feeder's are all read: they go, or are dropped, soon.
  ASSERT_TRUE(poll_until([&] { return run.report->handed.load() == static_cast<std::uint64_t>(kPackets); }));
  EXPECT_GT(run.report->dropped_packets.load(), 0u);
  run.end();
  // What the destination's pipe holds is the stream's start, whole and in order: the losses came later.
  const auto kept = run.destination.packets(kPackets, 1s);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept, numbers(0, static_cast<int>(kept.size())));
  EXPECT_LT(kept.size() + run.report->dropped_packets.load(), static_cast<std::size_t>(kPackets));
}

// The destination ffmpeg closing its input neither kills the relay (SIGPIPE) nor spins the sender: the write
// error is logged once, and the feeders are still read.
TEST(TransportSender, ADestinationThatClosesItsInputIsAWriteError) {
  vlog::set_filter("velmora_relay::destination_hold=warn");
  vlog::set_color(false);
  testing::internal::CaptureStdout();
  {
    SenderRun run;
    run.destination.pipe.read_end.reset();
    auto fallback = feed(*run.fallback);
    for (int i = 0; i < 3; ++i) write_all(fallback, ts_packets(7, 7 * i));
    ASSERT_TRUE(poll_until([&] { return run.report->fallback_delivered.load() == 21; }));
    write_all(fallback, ts_packets(7, 21));
    ASSERT_TRUE(poll_until([&] { return run.report->fallback_delivered.load() == 28; }));
  }
  const auto out = testing::internal::GetCapturedStdout();
  vlog::set_color(true);
  vlog::set_filter("");
  const std::string line = "WARN velmora_relay::destination_hold: Viewer hold fallback transport send failed: Broken pipe\n";
  const auto at = out.find(line);
  EXPECT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find(line, at + 1), std::string::npos) << out;
}

// A feeder pipe that never runs dry (a writer bounded by a deadline) does not hold the sender's stop.
TEST(TransportSender, StopsUnderAPipeThatNeverRunsDry) {
  std::atomic<bool> sender_ended{false}, writer_gave_up{false};
  auto run = std::make_unique<SenderRun>();
  auto fallback = feed(*run->fallback);
  std::thread writer([&] {
    const auto packets = ts_packets(700, 0);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!sender_ended) {
      [[maybe_unused]] auto written = ::write(fallback.get(), packets.data(), packets.size());
      if (std::chrono::steady_clock::now() > deadline) {
        writer_gave_up = true;
        return;
      }
    }
  });
  ASSERT_TRUE(poll_until([&] { return run->report->fallback_delivered.load() > 10000; }));
  run->end();
  EXPECT_FALSE(writer_gave_up) << "the sender ended only once the writer had stopped";
  sender_ended = true;  // its pipe's reader is gone: the writer's writes fail at once now
  writer.join();
}
