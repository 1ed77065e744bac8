/*
 * Checks the destination side of the viewer hold: the ffmpeg argument list for RTMP and SRT
 * targets, DestinationWatch stall verdicts, parsing of ffmpeg progress sizes, URL redaction in
 * logged text, and whole publish attempts run against a shell script written in place of ffmpeg.
 * The attempt tests build on HoldTaskTest and use its strand, status, pid files and poll_until.
 * publish_once runs one attempt and returns the reason it ended. run_hold_publisher loops attempts
 * and records each phase in state_->hold_status until abort() stops it. Waits go through
 * poll_until because the scripts and feeders run as separate processes.
 */
#include "relay/hold/publisher.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <tuple>

#include "hold_test_support.hpp"
#include "relay/hold/feeders.hpp"
#include "relay/hold/transport_sender.hpp"

using namespace velmora::relay;
using namespace hold_test;
namespace asio = boost::asio;

namespace {

// Shared first 20 arguments of every publisher command: read MPEG-TS from stdin (pipe:0), keep the
// first video and first audio stream, and copy them without re-encoding. Only what follows these
// differs by protocol.
std::vector<std::string> publisher_head() {
  return {
      "-nostdin",
      "-hide_banner",
      "-loglevel",
      "info",
      "-fflags",
      "+genpts+discardcorrupt",
      "-analyzeduration",
      "1000000",
      "-probesize",
      "1000000",
      "-f",
      "mpegts",
      "-i",
      "pipe:0",
      "-map",
      "0:v:0",
      "-map",
      "0:a:0",
      "-c",
      "copy"};
}

// An rtmps URL still uses DestinationProtocol::Rtmp. The 20 shared arguments plus 7 FLV ones
// ending in the URL give 27.
TEST(HoldPublisherArgs, RtmpDestinationIsFlv) {
  ViewerHoldSettings s;
  s.destination_url = "rtmps://live.example.test/app/KEY";
  s.protocol = DestinationProtocol::Rtmp;
  auto want = publisher_head();
  want.insert(want.end(), {"-flvflags", "no_duration_filesize", "-rw_timeout", "10000000", "-f", "flv",
                           "rtmps://live.example.test/app/KEY"});
  const auto args = hold_publisher_args(s);
  EXPECT_EQ(args.size(), 27u);
  EXPECT_EQ(args, want);
}

// SRT drops the two -flvflags arguments and muxes MPEG-TS, so 20 + 5 = 25. The query string
// carrying the stream id stays a single argument.
TEST(HoldPublisherArgs, SrtDestinationIsMpegTs) {
  ViewerHoldSettings s;
  s.destination_url = "srt://ingest.example.test:9000?streamid=KEY&latency=200000";
  s.protocol = DestinationProtocol::Srt;
  auto want = publisher_head();
  want.insert(want.end(), {"-rw_timeout", "10000000", "-f", "mpegts",
                           "srt://ingest.example.test:9000?streamid=KEY&latency=200000"});
  const auto args = hold_publisher_args(s);
  EXPECT_EQ(args.size(), 25u);
  EXPECT_EQ(args, want);
}

// Samples once a second, as the attempt takes them. A step sets the second and what changed; the counts the
// sender reports grow by one each step unless the step holds them.
struct WatchStep {
  // Seconds after the watch's start time at which this sample is taken.
  int second;
  // Byte count the destination reports; empty when none is known, which the cases treat as no
  // progress.
  std::optional<std::uint64_t> taken;
  bool handed = true;     // the sender handed the destination new packets since the last step
  bool delivered = true;  // the fallback feeder delivered since the last step
  // Whether the fallback feeder rather than live is what the destination is being sent; fallback
  // stalls are only blamed while it is.
  bool fallback_source = true;
  // Whether the destination output has opened; until it has, elapsed time does not count against
  // the destination.
  bool open = true;
  // Verdict expected from this sample.
  WatchVerdict want = WatchVerdict::Fine;
  bool started = false;  // a fallback ffmpeg has started
};

// Each case replays its samples through a fresh DestinationWatch. Destination blame needs 10 s of
// intervals in which the sender kept being handed data while the taken count did not change. In
// "never anything taken", 1→2 and 2→10 add 9 s and 10→11 reaches 10. In "only time it was given
// data counts", 1→5 gives 4 s, and 5→20 is skipped because handed did not grow. Then 20→25 and
// 25→26 bring the total to 10.
TEST(HoldDestinationWatch, BlamesOnlyThePartThatStopped) {
  constexpr auto Destination = WatchVerdict::DestinationStalled;
  constexpr auto Fallback = WatchVerdict::FallbackStalled;
  constexpr auto Silent = WatchVerdict::FallbackSilent;
  constexpr auto Fine = WatchVerdict::Fine;
  constexpr bool Y = true, N = false;
  // Fallback cases use the same 10 s window, counted from the last delivery. In "fallback
  // delivering again", a delivery at 10 and none by 20 gives FallbackStalled. A fallback that
  // started but never delivered gets FallbackSilent instead, 10 s after its first sample. No
  // fallback verdict comes while live is the source or before its ffmpeg has started.
  struct Case {
    const char* name;
    std::vector<WatchStep> steps;
  } cases[] = {
      // {second, taken, handed, delivered, fallback is the source, output open, verdict, fallback started}
      {"never anything taken", {{1, {}}, {2, {}}, {10, {}}, {11, {}, Y, Y, Y, Y, Destination}}},
      {"growing", {{1, 100}, {6, 200}, {12, 300}, {21, 400}}},
      {"stops mid-stream", {{1, 100}, {5, 200}, {14, 200}, {15, 200, Y, Y, Y, Y, Destination}}},
      {"a known count going unknown is no progress",
       {{1, 50}, {2, 50}, {8, {}}, {12, {}, Y, Y, Y, Y, Destination}}},
      {"a new connection's count counts once",
       {{1, 9000}, {4, 12}, {13, 12}, {14, 12, Y, Y, Y, Y, Destination}}},
      {"given nothing: never blamed, however long", {{1, 100}, {2, 100, N}, {30, 100, N}, {60, 100, N}}},
      {"only time it was given data counts",
       {{1, 100}, {5, 100}, {20, 100, N}, {25, 100}, {26, 100, Y, Y, Y, Y, Destination}}},
      {"nothing counts before the output is open",
       {{1, {}, Y, Y, Y, N}, {15, {}, Y, Y, Y, N}, {16, {}}, {25, {}}, {26, {}, Y, Y, Y, Y, Destination}}},
      {"fallback source silent: the feeder is named",
       {{1, 100}, {2, 100, N, N}, {10, 100, N, N}, {11, 100, N, N, Y, Y, Fallback}}},
      {"fallback stopping before the output opens",
       {{1, {}, N, Y, Y, N}, {10, {}, N, N, Y, N}, {11, {}, N, N, Y, N, Fallback}}},
      {"a fallback whose ffmpeg has not started is not blamed", {{9, {}, N, N, Y, N}, {30, {}, N, N, Y, N}}},
      {"a fallback that started and never delivers is named",
       {{1, {}, N, N, Y, N, Fine, Y}, {10, {}, N, N, Y, N, Fine, Y}, {11, {}, N, N, Y, N, Silent, Y}}},
      {"a fallback that started is not blamed while live is the source",
       {{1, 100, Y, N, N, Y, Fine, Y}, {30, 200, Y, N, N, Y, Fine, Y}}},
      {"a started fallback's first packet ends the silence",
       {{1, {}, N, N, Y, N, Fine, Y}, {9, {}, N, N, Y, N, Fine, Y}, {10, {}, N, Y, Y, N, Fine, Y},
        {19, {}, N, N, Y, N, Fine, Y}, {20, {}, N, N, Y, N, Fallback, Y}}},
      {"fallback silent while live is the source", {{1, 100}, {30, 200, Y, N, N}, {31, 300, Y, N, N}}},
      {"fallback delivering again starts its count over",
       {{1, 100}, {9, 200, Y, N}, {10, 300}, {19, 400, Y, N}, {20, 500, Y, N, Y, Y, Fallback}}},
  };
  for (const auto& c : cases) {
    // A default time_point serves as the start and step seconds are offsets from it, so the runs
    // never read the real clock.
    const auto start = DestinationWatch::Clock::time_point{};
    DestinationWatch watch(start);
    WatchSample sample;
    // One sample is reused across steps so that handed and fallback_delivered act as running
    // counters that only rise; the other fields are overwritten at every step.
    for (const auto& step : c.steps) {
      sample.taken = step.taken;
      sample.output_open = step.open;
      sample.handed += step.handed ? 1 : 0;
      sample.fallback_delivered += step.delivered ? 1 : 0;
      sample.fallback_is_source = step.fallback_source;
      sample.fallback_started = step.started;
      // The case name and second are streamed so a failed expectation points at the exact step.
      EXPECT_EQ(watch.sample(start + std::chrono::seconds(step.second), sample), step.want)
          << c.name << " at " << step.second;
    }
  }
  // These texts carry the same 10 s window the cases above rely on.
  EXPECT_EQ(destination_stall_reason(), "destination took no data for 10 s");
  EXPECT_EQ(fallback_stall_reason(), "fallback feeder delivered no data for 10 s");
  EXPECT_EQ(fallback_silent_reason(), "fallback feeder delivered no data in 10 s since it started");
}

// Only a size= or Lsize= field yields a value. kB and KiB are 1024-byte units, so 1024kB gives
// 1048576, and B is plain bytes. N/A and size-like words inside other fields, such as bufsize= and
// "buffer size:", yield nothing.
TEST(HoldDestinationWatch, OutputSizeOfProgressLines) {
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"frame=  149 fps= 22 q=-1.0 size=    1024kB time=00:00:05.88 bitrate=1426.6kbits/s speed=1x", 1048576},
      {"frame=  149 fps= 22 q=-1.0 Lsize=      12kB time=00:00:05.88 bitrate=N/A", 12288},
      {"size=3KiB time=00:00:01.00", 3072},
      {"size=     512B time=00:00:00.10", 512},
      {"frame=    0 fps=0.0 q=-1.0 size=N/A time=00:00:00.00 bitrate=N/A", std::nullopt},
      {"Stream #0:0: Video: h264, buffer size: 49152 vbv_delay: N/A", std::nullopt},
      {"[flv @ 0x1] bufsize=100kB", std::nullopt},
      {"Output #0, flv, to '<destination-redacted>':", std::nullopt},
  };
  // The line itself is streamed so a failure shows which text was parsed.
  for (const auto& [line, want] : cases) EXPECT_EQ(reported_output_size(line), want) << line;
}

// The destination URL becomes <destination-redacted> and the input URL <relay-input> wherever they
// occur, including back-to-back copies. A mere prefix of a URL is left untouched, and empty text
// stays empty.
TEST(HoldRedact, ReplacesDestinationThenInput) {
  ViewerHoldSettings s;
  s.destination_url = "rtmp://a.test/app/KEY";
  s.input_url = "http://127.0.0.1:3000/live/stream.m3u8";
  const std::pair<std::string, std::string> cases[] = {
      {"nothing to hide", "nothing to hide"},
      {"", ""},
      {"Output #0, flv, to 'rtmp://a.test/app/KEY':", "Output #0, flv, to '<destination-redacted>':"},
      {"rtmp://a.test/app/KEY rtmp://a.test/app/KEYrtmp://a.test/app/KEY",
       "<destination-redacted> <destination-redacted><destination-redacted>"},
      {"Input #0, hls, from 'http://127.0.0.1:3000/live/stream.m3u8':",
       "Input #0, hls, from '<relay-input>':"},
      {"rtmp://a.test/app/KEY <- http://127.0.0.1:3000/live/stream.m3u8",
       "<destination-redacted> <- <relay-input>"},
      // Only the whole URL is replaced.
      {"rtmp://a.test/app/KE", "rtmp://a.test/app/KE"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(redact(text, s), want) << text;
}

// ffmpeg prints a URL with a line feed over two lines; neither may keep any part of it.
TEST(HoldRedact, EachLineOfAMultiLineUrl) {
  // When the text holds the whole multi-line URL, one placeholder covers all of it, as in the
  // third case; otherwise each line of the URL is replaced on its own. Both \r\n and a lone \r
  // split lines as \n does, and two line feeds in a row still leave KEY replaced.
  struct Case {
    std::string destination, input, text, want;
  } cases[] = {
      {"rtmp://127.0.0.1:58153/app/SEKRIT\nTAIL", "http://h/x", "rtmp://127.0.0.1:58153/app/SEKRIT",
       "<destination-redacted>"},
      {"rtmp://127.0.0.1:58153/app/SEKRIT\nTAIL", "http://h/x", "TAIL: Connection refused",
       "<destination-redacted>: Connection refused"},
      {"rtmp://127.0.0.1:58153/app/SEKRIT\nTAIL", "http://h/x", "to rtmp://127.0.0.1:58153/app/SEKRIT\nTAIL.",
       "to <destination-redacted>."},
      {"rtmp://a.test/app/SEK\r\nRIT", "http://h/x", "Output #0, flv, to 'rtmp://a.test/app/SEK",
       "Output #0, flv, to '<destination-redacted>"},
      {"rtmp://a.test/app/SEK\r\nRIT", "http://h/x", "RIT':", "<destination-redacted>':"},
      {"rtmp://a.test/app/SEK\rRIT", "http://h/x", "RIT':", "<destination-redacted>':"},
      {"rtmp://a.test/app/SEK\rRIT", "http://h/x", "to 'rtmp://a.test/app/SEK", "to '<destination-redacted>"},
      {"srt://a.test:9000?streamid=\n\nKEY", "http://h/x", "KEY: Input/output error",
       "<destination-redacted>: Input/output error"},
      {"rtmp://a.test/app/KEY", "http://127.0.0.1:3000/live/\nstream.m3u8",
       "Opening 'http://127.0.0.1:3000/live/", "Opening '<relay-input>"},
      {"rtmp://a.test/app/KEY", "http://127.0.0.1:3000/live/\nstream.m3u8", "stream.m3u8' for reading",
       "<relay-input>' for reading"},
  };
  // Settings are rebuilt per case because each case has its own pair of URLs.
  for (const auto& c : cases) {
    ViewerHoldSettings s;
    s.destination_url = c.destination;
    s.input_url = c.input;
    EXPECT_EQ(redact(c.text, s), c.want) << c.text;
  }
}

// The input URL sits inside the destination URL here. Replacing the destination first keeps the
// whole destination under one placeholder, instead of leaving its head around an input
// placeholder.
TEST(HoldRedact, DestinationFirstWhenOneUrlHoldsTheOther) {
  ViewerHoldSettings s;
  s.input_url = "http://h/x";
  s.destination_url = "rtmp://r/?u=http://h/x";
  EXPECT_EQ(redact("to rtmp://r/?u=http://h/x from http://h/x", s),
            "to <destination-redacted> from <relay-input>");
}

// ---- attempts with a stand-in ffmpeg ----

class PublisherTest : public HoldTaskTest {
 protected:
  // Runs one publish attempt on the test strand with the fixture's settings and returns the reason
  // the attempt ended with.
  std::string attempt() { return run_on_strand(publish_once(settings(), state_)); }

  // Reads dir_/publisher.args back one argument per line; if the file is absent the list comes
  // back empty.
  std::vector<std::string> publisher_args() const {
    std::ifstream in(dir_ / "publisher.args");
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }
};

// An ffmpeg_path naming a file that does not exist makes the spawn fail, and the attempt returns
// the system error text straight away.
TEST_F(PublisherTest, MissingFfmpegEndsTheAttemptAtTheStart) {
  auto s = settings();
  s.ffmpeg_path = dir_ / "missing";
  EXPECT_EQ(run_on_strand(publish_once(s, state_)),
            "failed to start destination ffmpeg: No such file or directory");
}

struct ReasonCase {
  // Becomes the test-name suffix through the generator at the end of INSTANTIATE_TEST_SUITE_P, so
  // it must stay a valid identifier.
  std::string name;
  std::string stderr_text;  // printf format
  int exit_code;            // negative: killed by that signal
  std::string reason;
};

class PublisherReasonTest : public PublisherTest, public ::testing::WithParamInterface<ReasonCase> {};

TEST_P(PublisherReasonTest, ExitAndLastErrorLineMakeTheReason) {
  const auto& c = GetParam();
  // A negative code makes the script kill itself with that signal; for example -9 gives "kill -9
  // $$". Any other code is passed to exit. The text sits in single quotes for printf, so the \\n
  // in the cases reach printf as \n.
  const auto end =
      c.exit_code < 0 ? "kill " + std::to_string(c.exit_code) + " $$" : "exit " + std::to_string(c.exit_code);
  write_ffmpeg("printf '" + c.stderr_text + "' >&2; " + end);
  EXPECT_EQ(attempt(), c.reason);
}

// The reason names the exit status and one redacted stderr line. That line is the last one holding
// a marker such as "failed", "Error", "error" or "Server returned"; all-caps "ERROR" is not a
// marker. A broken pipe or reset connection is named in preference to a later trailer error or
// "Conversion failed!". Exit code 0 ignores error lines entirely.
INSTANTIATE_TEST_SUITE_P(
    Cases, PublisherReasonTest,
    ::testing::Values(
        ReasonCase{
            "refused",
            "[tcp @ 0x1] Connection to tcp://destination.invalid:1935 failed: Connection refused\\n"
            "[out#0/flv @ 0x2] Error opening output rtmp://destination.invalid/app/SECRET-KEY: Connection "
            "refused\\nConversion ended\\n",
            1,
            "ffmpeg exited with status exit code: 1: [out#0/flv @ 0x2] Error opening output "
            "<destination-redacted>: Connection refused"},
        ReasonCase{"each_marker", "a failed b\\nServer returned 404\\nplain\\n", 8,
                   "ffmpeg exited with status exit code: 8: Server returned 404"},
        ReasonCase{"lower_case_error", "x error y\\nplain\\n", 2,
                   "ffmpeg exited with status exit code: 2: x error y"},
        ReasonCase{"timeout", "Cannot read RTMP handshake response\\nrtmp://x: Connection timed out\\n", 1,
                   "ffmpeg exited with status exit code: 1: rtmp://x: Connection timed out"},
        ReasonCase{"no_error_line", "all fine\\nERROR is not a marker\\n", 1,
                   "ffmpeg exited with status exit code: 1"},
        ReasonCase{"input_redacted", "Error reading http://127.0.0.1:3000/live/stream.m3u8\\n", 1,
                   "ffmpeg exited with status exit code: 1: Error reading <relay-input>"},
        ReasonCase{"code_zero_ignores_errors", "Error one\\n", 0, "ffmpeg exited normally"},
        // A signal death reads as 128 plus the signal number.
        ReasonCase{"killed", "Error\\n", -9, "ffmpeg exited with status exit code: 137: Error"},
        // A broken connection is named, not the "Conversion failed!" that follows it.
        ReasonCase{"broken_pipe",
                   "[flv @ 0x1] Failed to update header with correct duration.\\n"
                   "av_interleaved_write_frame(): Broken pipe\\n"
                   "Error writing trailer of rtmp://destination.invalid/app/SECRET-KEY: Broken pipe\\n"
                   "Conversion failed!\\n",
                   1, "ffmpeg exited with status exit code: 1: av_interleaved_write_frame(): Broken pipe"},
        ReasonCase{"reset",
                   "[tls @ 0x1] Error in the push function.\\n[out#0/flv @ 0x2] Error muxing a packet\\n"
                   "[rtmp @ 0x3] Connection reset by peer\\nConversion failed!\\n",
                   1, "ffmpeg exited with status exit code: 1: [rtmp @ 0x3] Connection reset by peer"},
        ReasonCase{"trailer_redacted",
                   "Error writing trailer of rtmp://destination.invalid/app/SECRET-KEY: I/O error\\n"
                   "Conversion failed!\\n",
                   1, "ffmpeg exited with status exit code: 1: Error writing trailer of <destination-redacted>: "
                   "I/O error"}),
    [](const auto& info) { return info.param.name; });

// Redaction touches only logged text: the process receives the real URL as its last argument.
// Index 13 is the pipe:0 input, matching publisher_head plus the RTMP tail.
TEST_F(PublisherTest, DestinationFfmpegGetsTheUrlUnredacted) {
  write_ffmpeg("exit 1");
  attempt();
  const auto args = publisher_args();
  ASSERT_EQ(args.size(), 27u);
  EXPECT_EQ(args.back(), "rtmp://destination.invalid/app/SECRET-KEY");
  EXPECT_EQ(args[13], "pipe:0");
}

TEST_F(PublisherTest, OutputLineMarksThePublisherRunningInTheSourcePhase) {
  {
    // Leftover status that the running mark has to replace. last_error is cleared, and with
    // forwarding_live set the phase reads Live.
    std::lock_guard lock(state_->hold_status.mutex);
    state_->hold_status.status.last_error = "old";
    state_->hold_status.status.forwarding_live = true;
  }
  // The stand-in waits for the "go" file so the running state can be seen.
  write_ffmpeg(
      "printf 'Output #0, flv, to x\\n' >&2; while [ ! -e \"$dir/go\" ]; do sleep 0.02; done; exit 1");
  // Spawned as a future rather than through attempt() so the status can be read while the attempt
  // is still running.
  auto run = asio::co_spawn(strand_, publish_once(settings(), state_), asio::use_future);
  // publisher_running turns true on the "Output #0" stderr line, while the script is still
  // waiting.
  ASSERT_TRUE(poll_until([&] { return status().publisher_running; }));
  const auto running = status();
  EXPECT_EQ(running.phase, DestinationHoldPhase::Live);
  EXPECT_FALSE(running.last_error);
  // Creating the go file lets the script exit with status 1, which ends the attempt.
  std::ofstream(dir_ / "go").put('\n');
  ASSERT_EQ(run.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(run.get(), "ffmpeg exited with status exit code: 1");
}

// The script exits only once fallback.pids is non-empty, which proves the attempt started a
// fallback feeder. After the attempt returns, that single recorded process must go away.
TEST_F(PublisherTest, FeedersDieWithTheAttempt) {
  // The destination stand-in ends once the fallback feeder runs.
  write_ffmpeg("while [ ! -s \"$dir/fallback.pids\" ]; do sleep 0.02; done; exit 1");
  EXPECT_EQ(attempt(), "ffmpeg exited with status exit code: 1");
  ASSERT_EQ(pids("fallback").size(), 1u);
  EXPECT_TRUE(poll_until([&] { return all_gone("fallback"); }));
}

TEST_F(PublisherTest, LiveFeederDiesWithTheAttempt) {
  // With ingest marked live, a live feeder is recorded as well. The script waits for it, and
  // afterwards both the live and the fallback processes must be gone.
  set_ingest_live(true);
  write_ffmpeg("while [ ! -s \"$dir/live.pids\" ]; do sleep 0.02; done; exit 1");
  EXPECT_EQ(attempt(), "ffmpeg exited with status exit code: 1");
  ASSERT_EQ(pids("live").size(), 1u);
  EXPECT_TRUE(poll_until([&] { return all_gone("live") && all_gone("fallback"); }));
}

// The loop's record: starting for the first attempt, failed with the redacted reason and a rising count
// after each, reconnecting for every later one.
TEST_F(PublisherTest, AttemptLoopPhases) {
  // The attempt number n is the line count of publisher.pids, so attempt 1 reads connect-1 and
  // end-1. The script waits for either file. connect-n prints an Output line, which marks the
  // publisher running. end-n prints an error naming the destination URL and exits 1.
  write_ffmpeg(
      "n=$(wc -l < \"$dir/publisher.pids\"); "
      "while [ ! -e \"$dir/connect-$n\" ] && [ ! -e \"$dir/end-$n\" ]; do sleep 0.02; done; "
      "if [ -e \"$dir/connect-$n\" ]; then printf 'Output #0\\n' >&2; fi; "
      "while [ ! -e \"$dir/end-$n\" ]; do sleep 0.02; done; "
      "printf 'Error at rtmp://destination.invalid/app/SECRET-KEY\\n' >&2; exit 1");
  auto s = settings();
  s.restart_delay = 1s;  // long enough to see each failed phase
  const auto touch = [&](const std::string& name) { std::ofstream(dir_ / name).put('\n'); };
  const auto phase_is = [&](DestinationHoldPhase phase) {
    return poll_until([&] { return status().phase == phase; });
  };
  start(run_hold_publisher(s, state_));

  // The first attempt shows Starting, with no restarts counted yet.
  ASSERT_TRUE(phase_is(DestinationHoldPhase::Starting));
  EXPECT_EQ(status().restart_count, 0u);
  ASSERT_TRUE(poll_until([&] { return pids("publisher").size() == 1; }));
  touch("connect-1");
  ASSERT_TRUE(phase_is(DestinationHoldPhase::Holding));
  EXPECT_TRUE(status().publisher_running);
  // Ending attempt 1 after it connected gives Failed, a count of 1 and the redacted error.
  touch("end-1");
  ASSERT_TRUE(phase_is(DestinationHoldPhase::Failed));
  auto failed = status();
  EXPECT_FALSE(failed.publisher_running);
  EXPECT_EQ(failed.restart_count, 1u);
  EXPECT_EQ(failed.last_error, "ffmpeg exited with status exit code: 1: Error at <destination-redacted>");

  // During the restart delay the phase moves to Reconnecting and last_error is cleared, while the
  // count stays at 1.
  ASSERT_TRUE(phase_is(DestinationHoldPhase::Reconnecting));
  EXPECT_EQ(status().restart_count, 1u);
  EXPECT_FALSE(status().last_error);
  ASSERT_TRUE(poll_until([&] { return pids("publisher").size() == 2; }));
  // Attempt 2 never connected, yet its end still counts as a failure and raises the count to 2.
  touch("end-2");  // ends before it connects: straight to failed
  ASSERT_TRUE(poll_until([&] { return status().restart_count == 2; }));
  EXPECT_EQ(status().phase, DestinationHoldPhase::Failed);
  ASSERT_TRUE(phase_is(DestinationHoldPhase::Reconnecting));
  touch("connect-3");
  ASSERT_TRUE(phase_is(DestinationHoldPhase::Holding));

  // abort() must end the loop task and every process it started, both the publisher and its
  // fallback feeder.
  abort();
  EXPECT_TRUE(poll_until([&] { return all_tasks_done(); }));
  EXPECT_TRUE(poll_until([&] { return all_gone("publisher") && all_gone("fallback"); }));
}

// Starting one below the maximum, two failed attempts would run past it. The count instead stops
// at the largest uint64_t.
TEST_F(PublisherTest, RestartCountSaturates) {
  write_ffmpeg("exit 1");
  {
    std::lock_guard lock(state_->hold_status.mutex);
    state_->hold_status.status.restart_count = std::numeric_limits<std::uint64_t>::max() - 1;
  }
  start(run_hold_publisher(settings(), state_));
  ASSERT_TRUE(poll_until([&] { return pids("publisher").size() >= 3; }));
  abort();
  EXPECT_TRUE(poll_until([&] { return all_tasks_done(); }));
  EXPECT_EQ(status().restart_count, std::numeric_limits<std::uint64_t>::max());
}

// Two fallback feeders run directly through run_feeder with a null last argument. abort() must
// leave tasks_ empty with both moved to finished_, and both processes must then exit.
TEST_F(PublisherTest, AbortTasksEmptiesTheList) {
  write_ffmpeg("exit 1");
  start(run_feeder(FeederKind::Fallback, settings(), {}, nullptr));
  start(run_feeder(FeederKind::Fallback, settings(), {}, nullptr));
  ASSERT_TRUE(poll_until([&] { return pids("fallback").size() == 2; }));
  abort();
  EXPECT_TRUE(tasks_.empty());
  EXPECT_EQ(finished_.size(), 2u);
  EXPECT_TRUE(poll_until([&] { return all_tasks_done() && all_gone("fallback"); }));
}

}  // namespace
