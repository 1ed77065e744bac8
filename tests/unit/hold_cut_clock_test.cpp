#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "relay/hold/cut_clock.hpp"

using namespace velmora::relay;
using namespace std::chrono_literals;
using Clock = CutClock::Clock;

namespace {

constexpr std::uint16_t kVideoPid = 0x100;
constexpr std::uint16_t kAudioPid = 0x101;
constexpr std::int64_t kWrap = std::int64_t{1} << 33;
constexpr std::int64_t kFrame = kTicksPerSecond / 30;
const Clock::time_point t0 = Clock::time_point{} + 5000s;

std::int64_t ticks_at(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() *
         kTicksPerSecond / 1000000;
}

void put_timestamp(std::uint8_t* b, std::uint8_t prefix, std::int64_t v) {
  v &= kWrap - 1;
  b[0] = static_cast<std::uint8_t>(prefix << 4 | ((v >> 29) & 0x0E) | 1);
  b[1] = static_cast<std::uint8_t>(v >> 22);
  b[2] = static_cast<std::uint8_t>(((v >> 14) & 0xFE) | 1);
  b[3] = static_cast<std::uint8_t>(v >> 7);
  b[4] = static_cast<std::uint8_t>(((v << 1) & 0xFE) | 1);
}

std::int64_t get_timestamp(const std::uint8_t* b) {
  return (std::int64_t{b[0] >> 1} & 7) << 30 | std::int64_t{b[1]} << 22 | std::int64_t{b[2] >> 1} << 15 |
         std::int64_t{b[3]} << 7 | std::int64_t{b[4] >> 1};
}

// One TS packet starting a PES of the given stream, with PTS (and DTS one frame earlier) and, for video, a
// PCR one frame before the DTS.
struct Packet {
  std::array<std::uint8_t, 188> bytes{};

  Packet(std::uint16_t pid, std::int64_t pts, bool with_dts = false) {
    bytes.fill(0xFF);
    bytes[0] = 0x47;
    bytes[1] = static_cast<std::uint8_t>(0x40 | pid >> 8);
    bytes[2] = static_cast<std::uint8_t>(pid);
    const bool video = pid == kVideoPid;
    std::size_t at = 4;
    if (video) {
      bytes[3] = 0x30;
      bytes[4] = 7;
      bytes[5] = 0x10;
      const auto pcr = (pts - 2 * kFrame) & (kWrap - 1);
      bytes[6] = static_cast<std::uint8_t>(pcr >> 25);
      bytes[7] = static_cast<std::uint8_t>(pcr >> 17);
      bytes[8] = static_cast<std::uint8_t>(pcr >> 9);
      bytes[9] = static_cast<std::uint8_t>(pcr >> 1);
      bytes[10] = static_cast<std::uint8_t>((pcr & 1) << 7 | 0x7E);
      bytes[11] = 0;
      at = 12;
    } else {
      bytes[3] = 0x10;
    }
    const std::uint8_t header[] = {0,
                                   0,
                                   1,
                                   static_cast<std::uint8_t>(video ? 0xE0 : 0xC0),
                                   0,
                                   0,
                                   0x80,
                                   static_cast<std::uint8_t>(with_dts ? 0xC0 : 0x80),
                                   static_cast<std::uint8_t>(with_dts ? 10 : 5)};
    std::copy(std::begin(header), std::end(header), bytes.begin() + at);
    put_timestamp(&bytes[at + 9], with_dts ? 3 : 2, pts);
    if (with_dts) put_timestamp(&bytes[at + 14], 1, pts - kFrame);
  }

  std::uint16_t pid() const { return static_cast<std::uint16_t>((bytes[1] & 0x1F) << 8 | bytes[2]); }
  bool video() const { return pid() == kVideoPid; }
  std::size_t pes() const { return video() ? 12 : 4; }
  std::int64_t pts() const { return get_timestamp(&bytes[pes() + 9]); }
  std::int64_t dts() const { return get_timestamp(&bytes[pes() + 14]); }
  std::int64_t pcr() const {
    return std::int64_t{bytes[6]} << 25 | std::int64_t{bytes[7]} << 17 | std::int64_t{bytes[8]} << 9 |
           std::int64_t{bytes[9]} << 1 | bytes[10] >> 7;
  }
};

// A feeder whose video timestamps lie `lead` ticks ahead of the wall clock at arrival (negative: behind).
struct Feeder {
  MediaSource source;
  std::int64_t lead;

  Packet frame(Clock::time_point now) const { return Packet(kVideoPid, ticks_at(now) + lead + kWrap * 4); }
};

struct Forwarded {
  Clock::time_point at;
  std::int64_t pts;
};

// Feeds both feeders' frames at 30 fps for `seconds`, forwarding `forwarded`'s; returns what went out.
std::vector<Forwarded> run(CutClock& clock, Feeder& fallback, Feeder& live, MediaSource forwarded,
                           Clock::time_point& now, double seconds, std::int64_t live_lead_step = 0) {
  std::vector<Forwarded> out;
  for (int i = 0; i < seconds * 30; ++i) {
    now += 33333us;
    for (auto* feeder : {&fallback, &live}) {
      auto packet = feeder->frame(now);
      const bool forward = feeder->source == forwarded;
      clock.on_datagram(packet.bytes, feeder->source, forward, now);
      if (forward) out.push_back({now, packet.pts()});
    }
    live.lead -= live_lead_step;
  }
  return out;
}

// The forwarded stream's lead over the wall clock at its first and last frame.
std::int64_t lead_of(const Forwarded& f) {
  return ts_difference(f.pts, ticks_at(f.at));
}

}  // namespace

TEST(CutClock, TimestampDifferenceTakesTheShortWayRound) {
  struct Case {
    std::int64_t a, b, want;
  };
  for (auto c : {Case{10, 4, 6}, Case{4, 10, -6}, Case{5, kWrap - 5, 10}, Case{kWrap - 5, 5, -10},
                 Case{kWrap * 3 + 7, 2, 5}})
    EXPECT_EQ(ts_difference(c.a, c.b), c.want) << c.a << " - " << c.b;
}

// At every cut the forwarded timestamps go on one frame after where the previous source left them, however
// far apart the two feeders' clocks lie, and the fallback's own clock is back once the shift is taken back.
TEST(CutClock, CutsContinueTheForwardedClock) {
  struct Case {
    const char* name;
    std::int64_t live_lead;
  };
  for (auto c : {Case{"live behind", -kTicksPerSecond / 4}, Case{"live ahead", kTicksPerSecond * 2},
                 Case{"same clock", 0}, Case{"live far behind", -kTicksPerSecond * 9}}) {
    SCOPED_TRACE(c.name);
    CutClock clock;
    Feeder fallback{MediaSource::Fallback, kTicksPerSecond / 10};
    Feeder live{MediaSource::Live, c.live_lead};
    auto now = t0;
    auto before = run(clock, fallback, live, MediaSource::Fallback, now, 1);
    for (int cycle = 0; cycle < 3; ++cycle) {
      clock.on_switch(MediaSource::Live);
      auto during = run(clock, fallback, live, MediaSource::Live, now, 1);
      EXPECT_NEAR(ts_difference(during.front().pts, before.back().pts), kFrame, 2);
      clock.on_switch(MediaSource::Fallback);
      auto after = run(clock, fallback, live, MediaSource::Fallback, now, 1);
      EXPECT_NEAR(ts_difference(after.front().pts, during.back().pts), kFrame, 2);
      EXPECT_NEAR(lead_of(after.back()), fallback.lead, 2);
      before = after;
    }
  }
}

// Lead the live source lost while forwarded is carried over the cut, then taken back a little per frame.
TEST(CutClock, LostLeadIsTakenBackGraduallyOnTheFallback) {
  CutClock clock;
  Feeder fallback{MediaSource::Fallback, 0};
  Feeder live{MediaSource::Live, 0};
  auto now = t0;
  run(clock, fallback, live, MediaSource::Fallback, now, 1);
  clock.on_switch(MediaSource::Live);
  // 100 ms of lead lost per second over 30 s: 3 s behind.
  auto during = run(clock, fallback, live, MediaSource::Live, now, 30, kTicksPerSecond / 10 / 30);
  ASSERT_TRUE(clock.live_lag());
  EXPECT_NEAR(static_cast<double>(*clock.live_lag()), 3.0 * kTicksPerSecond, kTicksPerSecond / 10);
  clock.on_switch(MediaSource::Fallback);
  EXPECT_FALSE(clock.live_lag());
  auto after = run(clock, fallback, live, MediaSource::Fallback, now, 60);
  const auto stretched = kFrame + kFrame * kStretchPercent / 100;
  EXPECT_NEAR(ts_difference(after.front().pts, during.back().pts), kFrame, stretched - kFrame + 2);
  for (std::size_t i = 1; i < after.size(); ++i) {
    const auto step = ts_difference(after[i].pts, after[i - 1].pts);
    ASSERT_GE(step, kFrame - 1);
    ASSERT_LE(step, stretched + 1);
  }
  EXPECT_NEAR(lead_of(after.back()), 0, 2);
}

// One shift for every stream of a source, PCR and DTS included; what the new source sends before its first
// video frame is blanked, as its shift is not known yet.
TEST(CutClock, OneShiftForAllStreamsOfASource) {
  CutClock clock;
  auto now = t0;
  const std::int64_t live_behind = kTicksPerSecond / 2;
  for (int i = 0; i < 30; ++i) {
    now += 33333us;
    Packet fallback(kVideoPid, ticks_at(now));
    clock.on_datagram(fallback.bytes, MediaSource::Fallback, true, now);
  }
  clock.on_switch(MediaSource::Live);
  Packet early_audio(kAudioPid, ticks_at(now) - live_behind);
  Packet first(kVideoPid, ticks_at(now) - live_behind);
  clock.on_datagram(early_audio.bytes, MediaSource::Live, true, now);  // PID not yet known: passes
  now += 1ms;
  Packet second_audio(kAudioPid, ticks_at(now) - live_behind);
  clock.on_datagram(second_audio.bytes, MediaSource::Live, true, now);
  EXPECT_EQ(second_audio.pid(), 0x1FFF) << "audio before the first video frame is blanked";
  Packet video(kVideoPid, ticks_at(now) - live_behind, true);
  const auto pts = video.pts(), dts = video.dts(), pcr = video.pcr();
  clock.on_datagram(video.bytes, MediaSource::Live, true, now);
  const auto shift = clock.offset(MediaSource::Live);
  EXPECT_NEAR(shift, live_behind + kFrame, 100) << "one frame after the last forwarded one";
  EXPECT_EQ(video.pts(), (pts + shift) & (kWrap - 1));
  EXPECT_EQ(video.dts(), (dts + shift) & (kWrap - 1));
  EXPECT_EQ(video.pcr(), (pcr + shift) & (kWrap - 1));
  Packet audio(kAudioPid, ticks_at(now) - live_behind);
  const auto audio_pts = audio.pts();
  clock.on_datagram(audio.bytes, MediaSource::Live, true, now);
  EXPECT_EQ(audio.pid(), kAudioPid);
  EXPECT_EQ(audio.pts(), (audio_pts + shift) & (kWrap - 1));
  // A datagram that is only measured is left as it came.
  Packet dropped(kVideoPid, ticks_at(now));
  const auto untouched = dropped.bytes;
  clock.on_datagram(dropped.bytes, MediaSource::Fallback, false, now);
  EXPECT_EQ(dropped.bytes, untouched);
}

// Behind the wall clock the fallback is stretched quickly; ahead of it, pressed together slowly; never past
// 0.
TEST(CutClock, DrainRates) {
  struct Case {
    std::int64_t offset, step, want;
  };
  for (auto c : {Case{-90000, 3000, -89700}, Case{-100, 3000, 0}, Case{90000, 3000, 89940}, Case{30, 3000, 0},
                 Case{0, 3000, 0}, Case{-90000, 0, -90000}})
    EXPECT_EQ(drained(c.offset, c.step), c.want) << c.offset << " after " << c.step;
}

TEST(LagReport, AtMostOneLineAMinuteBehindAndOnceCaughtUp) {
  struct Step {
    std::chrono::seconds at;
    std::optional<double> lag_seconds;
    const char* want;  // nullptr: no line
  };
  const Step steps[] = {
      {0s, 0.5, nullptr},
      {10s, 2.5, "Viewer hold live feeder is 2.5 s behind real time"},
      {20s, 4.0, nullptr},
      {30s, 0.4, nullptr},  // caught up, but within the minute of the last line
      {70s, 0.4, "Viewer hold live feeder caught up with real time (0.4 s behind)"},
      {80s, 1.5, nullptr},
      {140s, 9.0, "Viewer hold live feeder is 9.0 s behind real time"},
      {200s, 9.5, "Viewer hold live feeder is 9.5 s behind real time"},
      {210s, std::nullopt, nullptr},  // the live source ended
      {300s, 0.2, nullptr},
  };
  LagReport report;
  for (const auto& step : steps) {
    std::optional<std::int64_t> lag;
    if (step.lag_seconds) lag = static_cast<std::int64_t>(*step.lag_seconds * kTicksPerSecond);
    auto line = report.update(lag, t0 + step.at);
    if (step.want)
      EXPECT_EQ(line, std::optional<std::string>(step.want)) << "at " << step.at.count();
    else
      EXPECT_EQ(line, std::nullopt) << "at " << step.at.count();
  }
}
