/*
 * Tests load_viewer_hold_settings, which reads the VELMORA_VIEWER_HOLD_* variables and returns a
 * variant holding ViewerHoldDisabled, ViewerHoldRejected with one message, or ViewerHoldSettings.
 * Every case runs inside HoldSettingsEnv, which clears all ten variables and points FFMPEG_BIN at
 * an empty file. On top of that it layers a valid enabled configuration plus the case's variables
 * through a ScopedEnv that restores them. The last tests cover destination_protocol_text and how
 * record_hold_rejected and record_hold_accepted set DestinationHoldStatus as rendered by
 * hold_status_json.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <utility>
#include <vector>

#include "relay/core/hold_status.hpp"
#include "relay/hold/settings.hpp"
#include "test_env.hpp"

using namespace velmora::relay;
namespace fs = std::filesystem;

namespace {

using Vars = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Expected rejection messages are built from these names, so renaming a variable changes both the
// read and the message.
const std::string kEnabled = "VELMORA_VIEWER_HOLD_ENABLED";
const std::string kDestination = "VELMORA_VIEWER_HOLD_DESTINATION_URL";
const std::string kInput = "VELMORA_VIEWER_HOLD_INPUT_URL";
const std::string kWidth = "VELMORA_VIEWER_HOLD_WIDTH";
const std::string kHeight = "VELMORA_VIEWER_HOLD_HEIGHT";
const std::string kFps = "VELMORA_VIEWER_HOLD_FPS";
const std::string kVideo = "VELMORA_VIEWER_HOLD_VIDEO_BITRATE_KBPS";
const std::string kAudio = "VELMORA_VIEWER_HOLD_AUDIO_BITRATE_KBPS";
const std::string kColor = "VELMORA_VIEWER_HOLD_COLOR";
const std::string kDelay = "VELMORA_VIEWER_HOLD_RESTART_DELAY_MS";

// Every viewer-hold variable unset, and an ffmpeg that find_ffmpeg will find.
class HoldSettingsEnv {
 public:
  HoldSettingsEnv() {
    // mkdtemp fills in the XXXXXX of this writable array in place and creates the directory; an
    // empty file inside is enough for the lookup here.
    char pattern[] = "/tmp/velmora-hold-test-XXXXXX";
    dir_ = mkdtemp(pattern);
    ffmpeg_ = dir_ / "ffmpeg";
    std::ofstream(ffmpeg_) << "";
    // Every hold variable is unset so values from the surrounding environment cannot leak into a
    // case.
    for (const auto& name :
         {kEnabled, kDestination, kInput, kWidth, kHeight, kFps, kVideo, kAudio, kColor, kDelay})
      env.set(name, std::nullopt);
    env.set("FFMPEG_BIN", ffmpeg_.string());
  }
  ~HoldSettingsEnv() {
    // Errors go into ec so cleanup never throws from the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Applies `vars` on top of a valid enabled configuration, reads, and puts the variables back.
  ViewerHoldOutcome load_with(const Vars& vars, std::uint16_t port = 3000) {
    // A fresh ScopedEnv per call undoes this call's variables on return, so cases never see each
    // other's values. An entry holding nullopt unsets its variable.
    ScopedEnv scoped;
    scoped.set(kEnabled, "true");
    scoped.set(kDestination, "rtmp://live.example/app/key");
    for (const auto& [name, value] : vars) scoped.set(name, value);
    return load_viewer_hold_settings(port);
  }
  ScopedEnv env;
  fs::path ffmpeg_;

 private:
  fs::path dir_;
};

// Renders the case's variables as name=value pairs, with <unset> for nullopt, to label failures.
std::string describe(const Vars& vars) {
  std::string text;
  for (const auto& [name, value] : vars) text += fmt::format("{}={} ", name, value.value_or("<unset>"));
  return text;
}

}  // namespace

// Each of these values turns the hold off even though the destination, width and colour are all
// invalid, so disabling is decided before any other variable is checked. Case and surrounding
// whitespace do not matter, as " No\t" and "OFF" show.
TEST(HoldSettings, DisabledWhateverElseIsSet) {
  HoldSettingsEnv env;
  const Vars bad_rest = {{kDestination, "http://x"}, {kWidth, "1"}, {kColor, "nope"}};
  for (std::optional<std::string> word :
       {std::optional<std::string>(), std::optional<std::string>("0"), std::optional<std::string>(" No\t"),
        std::optional<std::string>("OFF"), std::optional<std::string>("false"),
        std::optional<std::string>("\xff")}) {
    Vars vars = bad_rest;
    vars.emplace_back(kEnabled, word);
    EXPECT_TRUE(std::holds_alternative<ViewerHoldDisabled>(env.load_with(vars))) << word.value_or("<unset>");
  }
}

// Numbers are parsed into their field's width before the range check. A value that does not fit
// gives "must be a number", while one that fits but is out of range gets the range message. For
// fps, 255 is out of range but 256 is not a number. 4294967296 (2^32) overflows the video bitrate.
// For the delay, 2^64 overflows while 2^64-1 is merely out of range.
TEST(HoldSettings, RejectedMessages) {
  HoldSettingsEnv env;
  const auto number = [](const std::string& name) { return name + " must be a number"; };
  const auto range = [](const std::string& name, int min, int max) {
    return fmt::format("{} must be between {} and {}", name, min, max);
  };
  const std::string color = kColor + " must be a six-digit RGB hex color";
  const std::string scheme = kDestination + " must use rtmp://, rtmps://, or srt://";
  // An empty enable value is rejected rather than read as unset. Schemes and the 0x prefix are
  // case-sensitive, and only one leading + is accepted. When several variables are bad, the order
  // destination, input, width, colour, delay decides which message is reported.
  struct Case {
    Vars vars;
    std::string message;
  } cases[] = {
      {{{kEnabled, ""}}, kEnabled + " must be true or false"},
      {{{kEnabled, " \u3000 "}}, kEnabled + " must be true or false"},
      {{{kEnabled, "enabled"}}, kEnabled + " must be true or false"},
      {{{kDestination, std::nullopt}}, kDestination + " is required when " + kEnabled + "=true"},
      {{{kDestination, " \u00a0\t"}}, kDestination + " is required when " + kEnabled + "=true"},
      {{{kDestination, "\xff"}}, kDestination + " is required when " + kEnabled + "=true"},
      {{{kDestination, "RTMP://live.example/app"}}, scheme},
      {{{kDestination, "http://live.example/app"}}, scheme},
      {{{kDestination, "live.example/app"}}, scheme},
      {{{kInput, "rtmp://127.0.0.1/live"}}, kInput + " must use http:// or https://"},
      {{{kInput, "HTTP://127.0.0.1/live"}}, kInput + " must use http:// or https://"},
      {{{kWidth, "319"}}, range(kWidth, 320, 3840)},
      {{{kWidth, "3841"}}, range(kWidth, 320, 3840)},
      {{{kWidth, "70000"}}, number(kWidth)},  // over 16 bits: the width is checked before the range
      {{{kWidth, "1e3"}}, number(kWidth)},
      {{{kWidth, "+"}}, number(kWidth)},
      {{{kWidth, ""}}, number(kWidth)},
      {{{kWidth, "-1280"}}, number(kWidth)},
      {{{kWidth, "++1280"}}, number(kWidth)},
      {{{kWidth, "12 80"}}, number(kWidth)},
      {{{kHeight, "179"}}, range(kHeight, 180, 2160)},
      {{{kHeight, "65536"}}, number(kHeight)},
      {{{kFps, "61"}}, range(kFps, 15, 60)},
      {{{kFps, "255"}}, range(kFps, 15, 60)},
      {{{kFps, "256"}}, number(kFps)},
      {{{kFps, "300"}}, number(kFps)},
      {{{kVideo, "299"}}, range(kVideo, 300, 20000)},
      {{{kVideo, "4294967296"}}, number(kVideo)},
      {{{kAudio, "321"}}, range(kAudio, 64, 320)},
      {{{kColor, "0XABCDEF"}}, color},
      {{{kColor, "#ff880"}}, color},
      {{{kColor, "0x"}}, color},
      {{{kColor, "##ff8800"}}, color},
      {{{kColor, "0xabcdeg"}}, color},
      {{{kColor, "ff8800ff"}}, color},
      {{{kDelay, "249"}}, range(kDelay, 250, 30000)},
      {{{kDelay, "30001"}}, range(kDelay, 250, 30000)},
      {{{kDelay, "18446744073709551616"}}, number(kDelay)},
      {{{kDelay, "18446744073709551615"}}, range(kDelay, 250, 30000)},
      // The first failing step wins; later variables are not read.
      {{{kDestination, "ftp://x"}, {kInput, "ftp://y"}, {kWidth, "x"}}, scheme},
      {{{kWidth, "1"}, {kHeight, "1"}, {kColor, "x"}}, range(kWidth, 320, 3840)},
      {{{kColor, "x"}, {kDelay, "1"}}, color},
  };
  for (const auto& c : cases) {
    auto outcome = env.load_with(c.vars);
    auto* rejected = std::get_if<ViewerHoldRejected>(&outcome);
    // ASSERT stops at the first case that was not rejected, because rejected is dereferenced on
    // the next line.
    ASSERT_NE(rejected, nullptr) << describe(c.vars);
    EXPECT_EQ(rejected->message, c.message) << describe(c.vars);
  }
}

// With FFMPEG_BIN unset and both PATH and XDG_DATA_HOME pointing at a new empty directory, the
// search finds no ffmpeg. That message wins over a width of 70000, so the lookup comes before
// numbers are parsed; a bad destination scheme is still reported ahead of it.
TEST(HoldSettings, MissingFfmpegIsReportedBeforeAnyNumber) {
  HoldSettingsEnv env;
  ScopedEnv scoped;
  char pattern[] = "/tmp/velmora-hold-empty-XXXXXX";
  const fs::path empty = mkdtemp(pattern);
  scoped.set("FFMPEG_BIN", std::nullopt);
  scoped.set("PATH", empty.string());
  scoped.set("XDG_DATA_HOME", empty.string());
  auto outcome = env.load_with({{kWidth, "70000"}});
  auto* rejected = std::get_if<ViewerHoldRejected>(&outcome);
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(rejected->message, "ffmpeg not found. Install media tools or set FFMPEG_BIN.");
  // A bad destination still comes first.
  outcome = env.load_with({{kDestination, "udp://x"}});
  EXPECT_EQ(std::get<ViewerHoldRejected>(outcome).message,
            kDestination + " must use rtmp://, rtmps://, or srt://");
  fs::remove_all(empty);
}

TEST(HoldSettings, Defaults) {
  HoldSettingsEnv env;
  // With only the two required variables set, every other field takes its default, and the port
  // argument 8080 goes into the default input URL.
  auto outcome = env.load_with({}, 8080);
  auto* s = std::get_if<ViewerHoldSettings>(&outcome);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ffmpeg_path, env.ffmpeg_);
  EXPECT_EQ(s->input_url, "http://127.0.0.1:8080/live/stream.m3u8");
  EXPECT_EQ(s->destination_url, "rtmp://live.example/app/key");
  EXPECT_EQ(s->protocol, DestinationProtocol::Rtmp);
  EXPECT_EQ(s->width, 1280);
  EXPECT_EQ(s->height, 720);
  EXPECT_EQ(s->fps, 30);
  EXPECT_EQ(s->video_bitrate_kbps, 2500u);
  EXPECT_EQ(s->audio_bitrate_kbps, 128);
  EXPECT_EQ(s->color, "0x101820");
  EXPECT_EQ(s->restart_delay, std::chrono::milliseconds(2000));
}

// Each case sets variables and reads one field back as text. Surrounding whitespace, including
// U+00A0 and U+3000, is trimmed, and a leading + or leading zeros are accepted. Colours take #, 0x
// or no prefix and come back as 0x with upper-case hex. A blank input falls back to the default
// URL, and rtmps maps to Rtmp. The delay counts nanoseconds, so 250 ms reads 250000000.
TEST(HoldSettings, AcceptedValues) {
  HoldSettingsEnv env;
  using Field = std::function<std::string(const ViewerHoldSettings&)>;
  const Field width = [](const auto& s) { return std::to_string(s.width); };
  const Field height = [](const auto& s) { return std::to_string(s.height); };
  const Field fps = [](const auto& s) { return std::to_string(s.fps); };
  const Field video = [](const auto& s) { return std::to_string(s.video_bitrate_kbps); };
  const Field audio = [](const auto& s) { return std::to_string(s.audio_bitrate_kbps); };
  const Field color = [](const auto& s) { return s.color; };
  const Field delay = [](const auto& s) { return std::to_string(s.restart_delay.count()); };
  const Field destination = [](const auto& s) {
    return s.destination_url + (s.protocol == DestinationProtocol::Rtmp ? " Rtmp" : " Srt");
  };
  const Field input = [](const auto& s) { return s.input_url; };
  struct Case {
    Vars vars;
    Field field;
    std::string expected;
  } cases[] = {
      {{{kEnabled, "TRUE"}}, width, "1280"},
      {{{kEnabled, " Yes "}}, width, "1280"},
      {{{kEnabled, "On"}}, width, "1280"},
      {{{kEnabled, "\u30001\u00a0"}}, width, "1280"},
      {{{kDestination, " rtmps://live.example/app/key\t"}}, destination, "rtmps://live.example/app/key Rtmp"},
      {{{kDestination, "srt://live.example:9000?streamid=a&latency=2"}},
       destination,
       "srt://live.example:9000?streamid=a&latency=2 Srt"},
      {{{kDestination, "\u3000srt://h:1\u3000"}}, destination, "srt://h:1 Srt"},
      {{{kInput, " https://cdn.example/live.m3u8 "}}, input, "https://cdn.example/live.m3u8"},
      {{{kInput, "  "}}, input, "http://127.0.0.1:3000/live/stream.m3u8"},
      {{{kWidth, "+1920"}}, width, "1920"},
      {{{kWidth, "0320"}}, width, "320"},
      {{{kWidth, "\u00a03840\u3000"}}, width, "3840"},
      {{{kHeight, "2160"}}, height, "2160"},
      {{{kFps, "15"}}, fps, "15"},
      {{{kFps, "060"}}, fps, "60"},
      {{{kVideo, "20000"}}, video, "20000"},
      {{{kAudio, "64"}}, audio, "64"},
      {{{kColor, "#ff8800"}}, color, "0xFF8800"},
      {{{kColor, "0xabcdef"}}, color, "0xABCDEF"},
      {{{kColor, "ABCDEF"}}, color, "0xABCDEF"},
      {{{kColor, " #00aA9f "}}, color, "0x00AA9F"},
      {{{kDelay, "250"}}, delay, "250000000"},
      {{{kDelay, "30000"}}, delay, "30000000000"},
      {{{kDelay, "1500"}}, delay, "1500000000"},
  };
  for (const auto& c : cases) {
    auto outcome = env.load_with(c.vars);
    auto* settings = std::get_if<ViewerHoldSettings>(&outcome);
    // The streamed message is built only when the assertion fails, so std::get runs only when the
    // outcome is known not to be settings.
    ASSERT_NE(settings, nullptr) << describe(c.vars) << std::get<ViewerHoldRejected>(outcome).message;
    EXPECT_EQ(c.field(*settings), c.expected) << describe(c.vars);
  }
}

TEST(HoldSettings, DestinationProtocolText) {
  EXPECT_EQ(destination_protocol_text("rtmps://a/b"), "rtmps");
  EXPECT_EQ(destination_protocol_text("srt://a://b"), "srt");
  EXPECT_EQ(destination_protocol_text("no-scheme"), "unknown");
}

// A rejection still reports enabled, with phase failed and the message. The count, flags and
// target_protocol keep their initial values, and the JSON is present.
TEST(HoldStartupStatus, RejectedKeepsEveryOtherFieldInitial) {
  DestinationHoldStatus status;
  record_hold_rejected(status, "VELMORA_VIEWER_HOLD_WIDTH must be a number");
  auto json = hold_status_json(status);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->dump(), R"({"enabled":true,"forwarding_live":false,"ingest_live":false,)"
                          R"("last_error":"VELMORA_VIEWER_HOLD_WIDTH must be a number","phase":"failed",)"
                          R"("publisher_running":false,"restart_count":0,"target_protocol":null})");
  // Ingest still toggles its flag afterwards, but the phase stays failed.
  mark_ingest_live(status);
  EXPECT_TRUE(status.ingest_live);
  EXPECT_EQ(status.phase, DestinationHoldPhase::Failed);
}

// Accepting clears what an earlier run left behind: the error, the count and all three flags go
// back to initial values and the phase to starting. target_protocol takes the scheme text of the
// destination.
TEST(HoldStartupStatus, AcceptedResetsToStarting) {
  DestinationHoldStatus status;
  status.last_error = "old";
  status.restart_count = 7;
  status.ingest_live = status.forwarding_live = status.publisher_running = true;
  record_hold_accepted(status, destination_protocol_text("srt://dest:9000"));
  auto json = hold_status_json(status);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->dump(),
            R"({"enabled":true,"forwarding_live":false,"ingest_live":false,"last_error":null,)"
            R"("phase":"starting","publisher_running":false,"restart_count":0,"target_protocol":"srt"})");
}
