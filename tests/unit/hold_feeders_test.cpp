/*
 * Checks the ffmpeg argument lists built for the viewer hold's fallback and live feeders, then
 * drives the feeder loops on an asio strand against a scripted ffmpeg that records each run's
 * process id per feeder kind. Argument tests compare whole lists with kDefaultEncoder and kTail,
 * or slices at fixed offsets, so the layout is pinned: fallback input part (22), encoder (30),
 * muxer tail (13) for 65 entries, and live input part (13), encoder, tail for 56. Loop tests spawn
 * run_feeder or run_live_feeder_controller, flip the ingest flag with set_ingest_live and poll for
 * starts and exits. Each ends by aborting and waiting until every task is done.
 */
#include "relay/hold/feeders.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <limits>

#include "hold_test_support.hpp"
#include "platform/log.hpp"

using namespace velmora::relay;
using namespace hold_test;
namespace asio = boost::asio;
namespace vlog = velmora::platform::log;

namespace {

// Copies count strings starting at index from; the iterators are not checked, so from + count must
// stay within all.size(). For example, slice(args, 22, 30) on a 65-entry list takes indices 22 to
// 51.
std::vector<std::string> slice(const std::vector<std::string>& all, std::size_t from, std::size_t count) {
  return {all.begin() + from, all.begin() + from + count};
}

const std::vector<std::string> kDefaultEncoder{"-c:v",
                                               "libx264",
                                               "-preset",
                                               "veryfast",
                                               "-tune",
                                               "zerolatency",
                                               "-pix_fmt",
                                               "yuv420p",
                                               "-b:v",
                                               "2500k",
                                               "-maxrate",
                                               "3000k",
                                               "-bufsize",
                                               "5000k",
                                               "-g",
                                               "30",
                                               "-keyint_min",
                                               "30",
                                               "-sc_threshold",
                                               "0",
                                               "-x264-params",
                                               "repeat-headers=1",
                                               "-c:a",
                                               "aac",
                                               "-ar",
                                               "48000",
                                               "-ac",
                                               "2",
                                               "-b:a",
                                               "128k"};

// Thirteen entries ending in pipe:1, so each feeder writes its MPEG-TS to standard output; both
// feeder lists end with exactly these.
const std::vector<std::string> kTail{"-pes_payload_size",
                                     "0",
                                     "-max_delay",
                                     "50000",
                                     "-flush_packets",
                                     "1",
                                     "-mpegts_flags",
                                     "+resend_headers+initial_discontinuity",
                                     "-pat_period",
                                     "0.1",
                                     "-f",
                                     "mpegts",
                                     "pipe:1"};

TEST(HoldEncoderArgs, DefaultSettings) {
  EXPECT_EQ(hold_encoder_args(ViewerHoldSettings{}), kDefaultEncoder);
}

// Expected option strings for one video bitrate, fps and audio bitrate.
struct RateCase {
  std::uint32_t video;
  std::uint8_t fps;
  std::uint16_t audio;
  const char* bitrate;
  const char* maxrate;
  const char* bufsize;
  const char* gop;
  const char* audio_rate;
};

TEST(HoldEncoderArgs, RatesAndKeyInterval) {
  constexpr auto max = std::numeric_limits<std::uint32_t>::max();
  // Maxrate is the bitrate times 6, capped at 4294967295, then divided by 5, truncating: 333 gives
  // 1998 / 5 = 399, and 715827883 times 6 overflows 32 bits, so it caps and gives 858993459.
  // Bufsize is twice the bitrate, capped the same way: 2147483648 doubled caps at 4294967295.
  const RateCase cases[] = {
      {2500, 30, 128, "2500k", "3000k", "5000k", "30", "128k"},
      {333, 15, 64, "333k", "399k", "666k", "15", "64k"},
      {20000, 60, 320, "20000k", "24000k", "40000k", "60", "320k"},
      // The products saturate at the 32-bit maximum before the division.
      {max, 30, 128, "4294967295k", "858993459k", "4294967295k", "30", "128k"},
      {2147483648u, 30, 128, "2147483648k", "858993459k", "4294967295k", "30", "128k"},
      {715827883u, 30, 128, "715827883k", "858993459k", "1431655766k", "30", "128k"},
  };
  for (const auto& c : cases) {
    ViewerHoldSettings s;
    s.video_bitrate_kbps = c.video;
    s.fps = c.fps;
    s.audio_bitrate_kbps = c.audio;
    const auto args = hold_encoder_args(s);
    // Fatal, so the fixed indices below cannot read past a shorter list.
    ASSERT_EQ(args.size(), 30u);
    EXPECT_EQ(args[9], c.bitrate) << c.video;
    EXPECT_EQ(args[11], c.maxrate) << c.video;
    EXPECT_EQ(args[13], c.bufsize) << c.video;
    EXPECT_EQ(args[15], c.gop) << c.video;
    // -keyint_min takes the same value as -g, so the key interval is fixed.
    EXPECT_EQ(args[17], c.gop) << c.video;
    EXPECT_EQ(args[29], c.audio_rate) << c.video;
  }
}

TEST(FallbackFeederArgs, DefaultSettings) {
  // Two real-time lavfi sources, a solid colour and silent stereo; setpts and asetpts rebase both
  // streams to the wall-clock time ffmpeg started (RTCSTART is in microseconds, divided by
  // TB*1000000 into timebase units).
  std::vector<std::string> want{"-nostdin",
                                "-hide_banner",
                                "-loglevel",
                                "warning",
                                "-re",
                                "-f",
                                "lavfi",
                                "-i",
                                "color=c=0x101820:s=1280x720:r=30",
                                "-re",
                                "-f",
                                "lavfi",
                                "-i",
                                "anullsrc=r=48000:cl=stereo",
                                "-vf",
                                "setpts=PTS-STARTPTS+RTCSTART/(TB*1000000)",
                                "-af",
                                "asetpts=PTS-STARTPTS+RTCSTART/(TB*1000000)",
                                "-map",
                                "0:v:0",
                                "-map",
                                "1:a:0"};
  want.insert(want.end(), kDefaultEncoder.begin(), kDefaultEncoder.end());
  want.insert(want.end(), kTail.begin(), kTail.end());
  const auto args = fallback_feeder_args(ViewerHoldSettings{});
  // 22 input and filter entries plus 30 encoder plus 13 tail.
  EXPECT_EQ(args.size(), 65u);
  EXPECT_EQ(args, want);
}

TEST(FallbackFeederArgs, OtherSettings) {
  ViewerHoldSettings s;
  s.color = "0xFF8800";
  s.width = 320;
  s.height = 180;
  s.fps = 15;
  s.video_bitrate_kbps = 300;
  const auto args = fallback_feeder_args(s);
  ASSERT_EQ(args.size(), 65u);
  // Colour, size and frame rate all land in the one colour source at index 8.
  EXPECT_EQ(args[8], "color=c=0xFF8800:s=320x180:r=15");
  EXPECT_EQ(slice(args, 22, 30), hold_encoder_args(s));
  EXPECT_EQ(slice(args, 52, 13), kTail);
}

TEST(LiveFeederArgs, DefaultSettings) {
  ViewerHoldSettings s;
  s.input_url = "http://127.0.0.1:8080/live/stream.m3u8";
  // Input read in real time; the graph scales the picture to fit inside the frame, pads it centred
  // with the configured colour, forces fps and yuv420p, and resamples audio to 48 kHz stereo with
  // async=1, rebasing both to wall-clock time like the fallback.
  std::vector<std::string> want{
      "-nostdin",
      "-hide_banner",
      "-loglevel",
      "warning",
      "-re",
      "-i",
      "http://127.0.0.1:8080/live/stream.m3u8",
      "-filter_complex",
      "[0:v]scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/"
      "2:color=0x101820,"
      "fps=30,format=yuv420p,setpts=PTS-STARTPTS+RTCSTART/(TB*1000000)[v];[0:a]aresample=48000:async=1,"
      "aformat=sample_rates=48000:channel_layouts=stereo,asetpts=PTS-STARTPTS+RTCSTART/(TB*1000000)[a]",
      "-map",
      "[v]",
      "-map",
      "[a]"};
  want.insert(want.end(), kDefaultEncoder.begin(), kDefaultEncoder.end());
  want.insert(want.end(), kTail.begin(), kTail.end());
  const auto args = live_feeder_args(s);
  // 7 input entries, -filter_complex and its graph, 4 map entries, then 30 encoder and 13 tail.
  EXPECT_EQ(args.size(), 56u);
  EXPECT_EQ(args, want);
}

TEST(LiveFeederArgs, OtherSettingsFillTheGraph) {
  ViewerHoldSettings s;
  s.input_url = "https://example.test/x.m3u8";
  s.width = 3840;
  s.height = 2160;
  s.fps = 60;
  s.color = "0xABCDEF";
  const auto args = live_feeder_args(s);
  ASSERT_EQ(args.size(), 56u);
  // The URL is passed unchanged at index 6 and the graph sits at index 8.
  EXPECT_EQ(args[6], "https://example.test/x.m3u8");
  EXPECT_EQ(
      args[8],
      "[0:v]scale=3840:2160:force_original_aspect_ratio=decrease,pad=3840:2160:(ow-iw)/2:(oh-ih)/2:"
      "color=0xABCDEF,fps=60,format=yuv420p,setpts=PTS-STARTPTS+RTCSTART/(TB*1000000)[v];[0:a]aresample="
      "48000:async=1,aformat=sample_rates=48000:channel_layouts=stereo,asetpts=PTS-STARTPTS+RTCSTART/"
      "(TB*1000000)[a]");
  EXPECT_EQ(slice(args, 13, 30), hold_encoder_args(s));
  EXPECT_EQ(slice(args, 43, 13), kTail);
}

TEST(FeederArgs, BothEndWithTheMuxerArgs) {
  EXPECT_EQ(hold_muxer_args(), kTail);
}

TEST(LiveFilterGraph, SpacesAreRemoved) {
  ViewerHoldSettings s;
  s.color = "0x10 18 20";
  // Spaces are stripped from the whole graph, the colour value included, so "0x10 18 20" ends up
  // as 0x101820.
  EXPECT_EQ(live_filter_graph(s).find(' '), std::string::npos);
  EXPECT_NE(live_filter_graph(s).find("color=0x101820,"), std::string::npos);
}

TEST(FeederKind, Texts) {
  EXPECT_EQ(feeder_kind_text(FeederKind::Live), "live");
  EXPECT_EQ(feeder_kind_text(FeederKind::Fallback), "fallback");
}

// ---- the feeder loops, with a stand-in ffmpeg ----

using FeederTest = HoldTaskTest;

TEST_F(FeederTest, WaitForIngestStateReturnsOnceTheFlagMatches) {
  // The coroutine suspends until the ingest flag equals the requested value; the 300 ms timeout
  // shows it does not return while the flag is still false.
  auto waiting = asio::co_spawn(strand_, wait_for_ingest_state(state_, true), asio::use_future);
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  set_ingest_live(true);
  EXPECT_EQ(waiting.wait_for(kDeadline), std::future_status::ready);
  // Called with the flag already true, it finishes without suspending, so run_on_strand does not
  // block.
  run_on_strand(wait_for_ingest_state(state_, true));  // already there: returns at once
}

TEST_F(FeederTest, FallbackRestartsAfterEveryExitEvenCodeZero) {
  // A run that exits with code zero is still treated as stopped; three recorded starts prove at
  // least two restarts.
  write_ffmpeg("exit 1", "exit 0");
  start(run_feeder(FeederKind::Fallback, settings(), nullptr, nullptr));
  EXPECT_TRUE(poll_until([&] { return pids("fallback").size() >= 3; }));
  abort();
  EXPECT_TRUE(poll_until([&] { return all_tasks_done(); }));
}

TEST_F(FeederTest, AbortingTheFallbackFeederKillsItsFfmpeg) {
  write_ffmpeg("exit 1");
  start(run_feeder(FeederKind::Fallback, settings(), nullptr, nullptr));
  ASSERT_TRUE(poll_until([&] { return pids("fallback").size() == 1; }));
  abort();
  EXPECT_TRUE(poll_until([&] { return all_gone("fallback"); }));
  EXPECT_TRUE(poll_until([&] { return all_tasks_done(); }));
  // Abort kills the one running ffmpeg without a restart, so only one start was ever recorded.
  EXPECT_EQ(pids("fallback").size(), 1u);
}

// Each run of the feeder's ffmpeg hands its standard output over, a new pipe for each; what it wrote comes
// through whole, and its last standard-error line is logged at WARN with the end of the run.
TEST_F(FeederTest, EachRunHandsItsOutputOverAndSaysWhyItStopped) {
  // The second script prints "run N", N being the line count of fallback.pids, then two
  // standard-error lines; only the last should reach the log.
  write_ffmpeg("exit 1", "printf 'run %s' \"$(wc -l < \"$dir/fallback.pids\")\"; "
                         "printf 'first line\\n[udp @ 0x1] bind failed: Address in use\\n' >&2; exit 1");
  auto output = std::make_shared<PipeHandover>();
  // Warn level and no colour, so the captured lines match the literal text below.
  vlog::set_filter("velmora_relay::destination_hold=warn");
  vlog::set_color(false);
  testing::internal::CaptureStdout();
  auto s = settings();
  s.restart_delay = 1s;  // each run's pipe is taken before the next one's replaces it
  start(run_feeder(FeederKind::Fallback, s, output, nullptr));
  // What one run wrote, read to the end of its pipe.
  auto next_run = [&] {
    std::optional<velmora::platform::Fd> pipe;
    std::string text;
    if (!poll_until([&] { return (pipe = output->take()).has_value(); })) return text;
    poll_until([&] {
      char buffer[64];
      const auto got = ::read(pipe->get(), buffer, sizeof buffer);
      if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
      return got == 0;
    });
    return text;
  };
  EXPECT_EQ(next_run(), "run 1");
  EXPECT_EQ(next_run(), "run 2");
  abort();
  EXPECT_TRUE(poll_until([&] { return all_tasks_done(); }));
  const auto log = testing::internal::GetCapturedStdout();
  // Restores colour and the filter so later tests log normally.
  vlog::set_color(true);
  vlog::set_filter("");
  // The exit status is logged at WARN together with the retry.
  EXPECT_NE(log.find("WARN velmora_relay::destination_hold: Viewer hold fallback feeder stopped with status exit "
                     "code: 1; retrying\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("WARN velmora_relay::destination_hold: Viewer hold fallback feeder ffmpeg: [udp @ 0x1] bind "
                     "failed: Address in use\n"),
            std::string::npos)
      << log;
}

TEST_F(FeederTest, LiveFeederDoesNotStartWithoutIngest) {
  write_ffmpeg("exit 1");
  // With ingest off, the live feeder returns without starting ffmpeg, and run_on_strand waits for
  // that return.
  run_on_strand(run_feeder(FeederKind::Live, settings(), nullptr, state_));
  EXPECT_TRUE(pids("live").empty());
}

TEST_F(FeederTest, LiveFeederIsKilledWhenIngestStops) {
  write_ffmpeg("exit 1");
  set_ingest_live(true);
  auto run = asio::co_spawn(strand_, run_feeder(FeederKind::Live, settings(), nullptr, state_), asio::use_future);
  ASSERT_TRUE(poll_until([&] { return pids("live").size() == 1; }));
  // Ingest going off ends the loop and kills the running ffmpeg rather than waiting for it to
  // exit.
  set_ingest_live(false);
  EXPECT_EQ(run.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(process_gone(pids("live").front()));
}

TEST_F(FeederTest, LiveFeederThatExitsIsRestartedWhileIngestStaysLive) {
  // While ingest stays live, each exit of the live ffmpeg leads to a new start.
  write_ffmpeg("exit 1", "exit 3");
  set_ingest_live(true);
  auto run = asio::co_spawn(strand_, run_feeder(FeederKind::Live, settings(), nullptr, state_), asio::use_future);
  EXPECT_TRUE(poll_until([&] { return pids("live").size() >= 2; }));
  set_ingest_live(false);
  EXPECT_EQ(run.wait_for(kDeadline), std::future_status::ready);
}

TEST_F(FeederTest, ControllerStartsTheLiveFeederAfterTheSettleAndAgainAfterEachIngest) {
  write_ffmpeg("exit 1");
  // The controller waits kLiveFeederSettle after ingest goes live before its first start, kills
  // the feeder when ingest stops and starts it again on the next ingest; pids counts every start,
  // hence 2 after the second ingest.
  start(run_live_feeder_controller(settings(), state_, nullptr));
  const auto went_live = std::chrono::steady_clock::now();
  set_ingest_live(true);
  ASSERT_TRUE(poll_until([&] { return pids("live").size() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - went_live, kLiveFeederSettle);
  set_ingest_live(false);
  ASSERT_TRUE(poll_until([&] { return all_gone("live"); }));
  set_ingest_live(true);
  ASSERT_TRUE(poll_until([&] { return pids("live").size() == 2; }));
  abort();
  EXPECT_TRUE(poll_until([&] { return all_gone("live"); }));
  EXPECT_TRUE(poll_until([&] { return all_tasks_done(); }));
}

}  // namespace
