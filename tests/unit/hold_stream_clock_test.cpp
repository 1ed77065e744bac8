#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "relay/hold/stream_clock.hpp"

using namespace velmora::relay;
using namespace std::chrono_literals;
using Clock = StreamPacer::Clock;

namespace {

constexpr std::uint16_t kVideoPid = 0x100;
constexpr std::uint16_t kAudioPid = 0x101;
constexpr std::int64_t kWrap = std::int64_t{1} << 33;
constexpr std::int64_t kFrame = 3000;  // 30 fps in 90 kHz ticks
const Clock::time_point t0 = Clock::time_point{} + 5000s;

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

// One TS packet: a PES start of the given stream with its PTS (video: a DTS one frame earlier and a PCR two
// frames earlier), or, without a PTS, a continuation packet of the stream.
struct Packet {
  std::array<std::uint8_t, 188> bytes{};

  Packet(std::uint16_t pid, std::optional<std::int64_t> pts) {
    bytes.fill(0xFF);
    bytes[0] = 0x47;
    bytes[1] = static_cast<std::uint8_t>((pts ? 0x40 : 0) | pid >> 8);
    bytes[2] = static_cast<std::uint8_t>(pid);
    bytes[3] = 0x10;
    if (!pts) return;
    const bool video = pid == kVideoPid;
    std::size_t at = 4;
    if (video) {
      bytes[3] = 0x30;
      bytes[4] = 7;
      bytes[5] = 0x10;
      const auto pcr = (*pts - 2 * kFrame) & (kWrap - 1);
      bytes[6] = static_cast<std::uint8_t>(pcr >> 25);
      bytes[7] = static_cast<std::uint8_t>(pcr >> 17);
      bytes[8] = static_cast<std::uint8_t>(pcr >> 9);
      bytes[9] = static_cast<std::uint8_t>(pcr >> 1);
      bytes[10] = static_cast<std::uint8_t>((pcr & 1) << 7 | 0x7E);
      bytes[11] = 0;
      at = 12;
    }
    const std::uint8_t header[] = {0,
                                   0,
                                   1,
                                   static_cast<std::uint8_t>(video ? 0xE0 : 0xC0),
                                   0,
                                   0,
                                   0x80,
                                   static_cast<std::uint8_t>(video ? 0xC0 : 0x80),
                                   static_cast<std::uint8_t>(video ? 10 : 5)};
    std::copy(std::begin(header), std::end(header), bytes.begin() + at);
    put_timestamp(&bytes[at + 9], video ? 3 : 2, *pts);
    if (video) put_timestamp(&bytes[at + 14], 1, *pts - kFrame);
  }
};

constexpr std::int64_t kAacFrame = 1920;  // 1024 samples at 48 kHz
constexpr int kFramesPerPes = 8;          // what ffmpeg's MPEG-TS muxer packs into one audio PES at 128k

// One audio PES of `frames` ADTS frames of `bytes` each (48 kHz), over as many TS packets as it takes; the
// last one is padded with adaptation-field stuffing.
std::vector<Packet> audio_pes(std::int64_t pts, int frames, std::size_t bytes = 300) {
  std::vector<std::uint8_t> es;
  for (int f = 0; f < frames; ++f) {
    const std::uint8_t header[] = {0xFF,
                                   0xF1,
                                   0x4C,
                                   static_cast<std::uint8_t>(0x80 | (bytes >> 11 & 3)),
                                   static_cast<std::uint8_t>(bytes >> 3),
                                   static_cast<std::uint8_t>((bytes & 7) << 5 | 0x1F),
                                   0xFC};
    es.insert(es.end(), std::begin(header), std::end(header));
    es.resize(es.size() + bytes - sizeof header, 0);
  }
  std::vector<Packet> out;
  std::size_t at = 0;
  for (bool first = true; at < es.size(); first = false) {
    Packet p(kAudioPid, first ? std::optional(pts) : std::nullopt);
    const std::size_t data = first ? 4 + 14 : 4;
    const std::size_t room = 188 - data;
    const std::size_t n = std::min(room, es.size() - at);
    if (n < room && first) {  // stuffing in the PES header, which the packet fills already
      p.bytes[12] = static_cast<std::uint8_t>(5 + room - n);
    } else if (n < room) {  // stuffing in an adaptation field ahead of the payload
      const std::size_t stuff = room - n;
      p.bytes[3] = 0x30;
      p.bytes[4] = static_cast<std::uint8_t>(stuff - 1);
      if (stuff > 1) p.bytes[5] = 0;
    }
    std::copy(es.begin() + static_cast<long>(at), es.begin() + static_cast<long>(at + n),
              p.bytes.end() - static_cast<long>(n));
    at += n;
    out.push_back(p);
  }
  return out;
}

std::uint16_t pid_of(std::span<const std::uint8_t> p) {
  return static_cast<std::uint16_t>((p[1] & 0x1F) << 8 | p[2]);
}
std::int64_t pts_of(std::span<const std::uint8_t> p) {
  return get_timestamp(&p[pid_of(p) == kVideoPid ? 21 : 13]);
}
std::int64_t dts_of(std::span<const std::uint8_t> p) {
  return get_timestamp(&p[26]);
}
std::int64_t pcr_of(std::span<const std::uint8_t> p) {
  return std::int64_t{p[6]} << 25 | std::int64_t{p[7]} << 17 | std::int64_t{p[8]} << 9 |
         std::int64_t{p[9]} << 1 | p[10] >> 7;
}
bool starts_pes(std::span<const std::uint8_t> p) {
  return (p[1] & 0x40) != 0;
}

struct Sent {
  Clock::time_point at;
  std::uint16_t pid;
  std::optional<std::int64_t> pts;
  std::optional<std::int64_t> dts;  // video
};

// Feeds the pacer one source's packets, as a feeder would, and takes what is due in between.
struct Stream {
  StreamPacer pacer;
  Clock::time_point now = t0;
  std::vector<Sent> sent;

  void take() {
    const auto count = pacer.due(now);
    for (std::size_t i = 0; i < count; ++i) {
      const auto bytes = pacer.queued(i);
      const bool video_start = starts_pes(bytes) && pid_of(bytes) == kVideoPid;
      sent.push_back({now, pid_of(bytes), starts_pes(bytes) ? std::optional(pts_of(bytes)) : std::nullopt,
                      video_start ? std::optional(dts_of(bytes)) : std::nullopt});
    }
    pacer.pop(count);
  }
  void push(const Packet& packet, MediaSource source) { pacer.push(packet.bytes, source, now); }
  // Lets time pass in steps of 1 ms, taking what comes due.
  void wait(Clock::duration d) {
    const auto end = now + d;
    for (; now + 1ms < end; now += 1ms) take();
    now = end;
    take();
  }

  std::vector<Sent> video() const {
    std::vector<Sent> out;
    for (const auto& s : sent)
      if (s.pid == kVideoPid && s.pts) out.push_back(s);
    return out;
  }
};

// A feeder: video frames on its own timeline starting at `origin`; a continuation packet after each frame
// and an audio PES of 15 AAC frames every ten frames, whose timestamps lie a third of a second behind the
// frame's.
struct Feeder {
  MediaSource source;
  std::int64_t origin;
  std::int64_t frame = 0;

  // The first `burst` frames come at once, the others at `pace`.
  void frames(Stream& stream, int count, Clock::duration pace = 33333us, int burst = 1) {
    for (int i = 0; i < count; ++i) {
      const auto pts = origin + frame * kFrame;
      stream.push(Packet(kVideoPid, pts), source);
      stream.push(Packet(kVideoPid, std::nullopt), source);
      if (frame % 10 == 0) stream.push(audio_pes(pts - 30000, 15, 10).at(0), source);
      ++frame;
      if (i + 1 >= burst) stream.wait(pace);
    }
  }
};

// Every step between consecutive video frames sent, and how far each one's stamp lay from its send time
// against the first one's (what a player following timestamps sees as media time minus wall time).
struct Shape {
  std::int64_t largest_step = 0;
  std::int64_t smallest_step = 0;
  double largest_drift = 0;
};

Shape shape(const std::vector<Sent>& video) {
  Shape s{0, kWrap, 0};
  for (std::size_t i = 1; i < video.size(); ++i) {
    const auto step = ts_difference(*video[i].pts, *video[i - 1].pts);
    s.largest_step = std::max(s.largest_step, step);
    s.smallest_step = std::min(s.smallest_step, step);
    const double media = static_cast<double>(ts_difference(*video[i].pts, *video[0].pts)) / 90000;
    const double wall = std::chrono::duration<double>(video[i].at - video[0].at).count();
    s.largest_drift = std::max(s.largest_drift, std::abs(media - wall));
  }
  return s;
}

// Every frame one frame after the one before, each sent when the wall clock reached its stamp.
void expect_one_clock(const std::vector<Sent>& video) {
  const auto s = shape(video);
  EXPECT_EQ(s.largest_step, kFrame);
  EXPECT_EQ(s.smallest_step, kFrame);
  EXPECT_LT(s.largest_drift, 0.01);
}

}  // namespace

TEST(TsDifference, TakesTheShortWayRound) {
  struct Case {
    std::int64_t a, b, expected;
  };
  for (const auto& c : {Case{10, 3, 7}, Case{3, 10, -7}, Case{5, kWrap - 5, 10}, Case{kWrap - 5, 5, -10},
                        Case{kWrap / 2 - 1, 0, kWrap / 2 - 1}})
    EXPECT_EQ(ts_difference(c.a, c.b), c.expected) << c.a << " - " << c.b;
}

// Cuts between feeders whose clocks lie far apart, either way, and across the 33-bit wrap: the stream the
// destination gets steps by one frame at every cut and keeps time with the wall clock.
TEST(StreamPacer, EveryCutContinuesOneFrameOnAndTheClockKeepsWallTime) {
  struct Case {
    const char* name;
    std::int64_t fallback_origin, live_origin;
  };
  for (const auto& c : {Case{"live ahead", 1'000'000, 1'000'000 + 171'000},
                        Case{"live behind", 1'000'000, 1'000'000 - 148'000},
                        Case{"across the wrap", kWrap - 200'000, 50'000}}) {
    SCOPED_TRACE(c.name);
    Stream stream;
    Feeder fallback{MediaSource::Fallback, c.fallback_origin};
    Feeder live{MediaSource::Live, c.live_origin};
    for (int cycle = 0; cycle < 4; ++cycle) {
      fallback.frames(stream, 45);
      stream.pacer.cut(MediaSource::Live);
      live.frames(stream, 45);
      stream.pacer.cut(MediaSource::Fallback);
      // Each feeder's own time goes on while the other is forwarded.
      fallback.frame += 45;
      live.frame += 45;
    }
    stream.wait(1s);
    const auto video = stream.video();
    ASSERT_GT(video.size(), 300u);
    expect_one_clock(video);
  }
}

// A live feeder's first second comes in one burst: it waits in the queue and goes out at the frames' pace;
// at the next cut what is still queued is dropped, so the fallback starts on time.
TEST(StreamPacer, EarlyBurstGoesOutAtThePaceOfItsFramesAndIsDroppedAtTheCut) {
  Stream stream;
  Feeder fallback{MediaSource::Fallback, 1'000'000};
  Feeder live{MediaSource::Live, 7'000'000};
  fallback.frames(stream, 30);
  stream.pacer.cut(MediaSource::Live);
  live.frames(stream, 60, 33333us, 30);  // a second's frames at once, then the pace
  EXPECT_GT(stream.pacer.size(), 50u) << "the burst's lead stays queued";
  const auto before_cut = stream.video().size();
  stream.pacer.cut(MediaSource::Fallback);
  EXPECT_EQ(stream.pacer.size(), 0u);
  fallback.frame += 60;
  fallback.frames(stream, 30);
  stream.wait(1s);
  const auto video = stream.video();
  ASSERT_GT(video.size(), before_cut + 25);
  expect_one_clock(video);
}

// A live feeder slower than real time: the stream's lag is measured, and after the cut the fallback is
// stretched, a whole frame at a time, until the stream is on time again; the lag follows it back.
TEST(StreamPacer, LateLiveIsMeasuredAndTheFallbackTakesTheLagBack) {
  Stream stream;
  Feeder fallback{MediaSource::Fallback, 1'000'000};
  Feeder live{MediaSource::Live, 4'000'000};
  fallback.frames(stream, 30);
  stream.pacer.cut(MediaSource::Live);
  live.frames(stream, 300, 50ms);  // 10 s of frames in 15 s
  const auto lag = stream.pacer.lag();
  ASSERT_TRUE(lag);
  // The least late of the last 32 frames: frame 268, 268 x (50 - 33.3) ms.
  EXPECT_NEAR(std::chrono::duration<double>(*lag).count(), 4.467, 0.01);
  stream.pacer.cut(MediaSource::Fallback);
  fallback.frames(stream, 10);
  EXPECT_GT(stream.pacer.lag(), 4s) << "the fallback takes the stream over as late as it was";
  fallback.frames(stream, 30 * 30 - 10);
  EXPECT_LT(stream.pacer.lag(), 50ms);
  const auto video = stream.video();
  const auto s = shape({video.end() - 30, video.end()});
  EXPECT_EQ(s.largest_step, kFrame) << "back on time, the fallback is no longer stretched";
  const auto media = static_cast<double>(ts_difference(*video.back().pts, *video.front().pts)) / 90000;
  const auto wall = std::chrono::duration<double>(video.back().at - video.front().at).count();
  EXPECT_NEAR(media, wall, 0.1);
  for (std::size_t i = 1; i < video.size(); ++i) {
    const auto step = ts_difference(*video[i].pts, *video[i - 1].pts);
    ASSERT_TRUE(step == kFrame || step == 2 * kFrame) << "frame " << i << " stepped " << step;
  }
}

// What carries timestamps is shifted as one; what the new source sends before its first video frame, and
// audio that would overlap the previous source's, turn into null packets.
TEST(StreamPacer, CutShiftsPcrPtsDtsAlikeAndNullsWhatHasNoPlace) {
  Stream stream;
  Feeder fallback{MediaSource::Fallback, 1'000'000};
  fallback.frames(stream, 30);
  stream.wait(1s);
  const auto last = *stream.video().back().pts;
  stream.pacer.cut(MediaSource::Live);
  const std::int64_t live_pts = 9'000'000;
  struct Case {
    const char* name;
    Packet packet;
    std::optional<std::uint16_t> expected_pid;
  };
  const Case cases[] = {
      {"audio before the first video frame", Packet(kAudioPid, live_pts - 30000), 0x1FFF},
      {"video continuation before it", Packet(kVideoPid, std::nullopt), 0x1FFF},
      {"the first video frame", Packet(kVideoPid, live_pts), kVideoPid},
      {"audio starting before the last audio ended", Packet(kAudioPid, live_pts - 60000), 0x1FFF},
      {"its continuation", Packet(kAudioPid, std::nullopt), 0x1FFF},
      {"audio after it", Packet(kAudioPid, live_pts + 3000), kAudioPid},
      {"video continuation after it", Packet(kVideoPid, std::nullopt), kVideoPid},
  };
  for (const auto& c : cases) stream.push(c.packet, MediaSource::Live);
  ASSERT_EQ(stream.pacer.due(stream.now + 1s), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(pid_of(stream.pacer.queued(i)), cases[i].expected_pid) << cases[i].name;
  const auto frame = stream.pacer.queued(2);
  EXPECT_EQ(pts_of(frame), last + kFrame);
  EXPECT_EQ(dts_of(frame), last);
  EXPECT_EQ(pcr_of(frame), last - kFrame);
  EXPECT_EQ(pts_of(stream.pacer.queued(5)), last + 2 * kFrame);
}

// Within one source: timestamps that move on with the time that passed (a feeder that stalled or restarted)
// stay as they are; a new origin (an input that skipped) continues one frame on, and audio that reaches it
// before the video does is dropped. The queue is bounded.
TEST(StreamPacer, NewOriginWithinASourceContinuesAndTheQueueIsBounded) {
  Stream stream;
  Feeder live{MediaSource::Live, 1'000'000};
  stream.pacer.cut(MediaSource::Live);
  live.frames(stream, 30);
  const auto before_stall = stream.video().size();
  live.frame += 30;  // a second with nothing
  stream.wait(1s);
  live.frames(stream, 30);
  auto video = stream.video();
  EXPECT_EQ(*video[before_stall].pts - *video[before_stall - 1].pts, 31 * kFrame) << "the time that passed";
  EXPECT_LT(shape(video).largest_drift, 0.01);

  live.origin = 40'000'000;
  stream.push(Packet(kAudioPid, live.origin + live.frame * kFrame - 30000), MediaSource::Live);
  live.frames(stream, 30);
  stream.wait(1s);
  video = stream.video();
  EXPECT_EQ(*video[before_stall + 30].pts - *video[before_stall + 29].pts, kFrame) << "one frame on";
  EXPECT_EQ(
      std::count_if(stream.sent.begin(), stream.sent.end(), [](const Sent& s) { return s.pid == 0x1FFF; }), 1)
      << "the audio that came first";
  EXPECT_LT(shape({video.begin() + static_cast<long>(before_stall), video.end()}).largest_drift, 0.01);

  StreamPacer pacer;
  const Packet filler(kVideoPid, std::nullopt);
  pacer.push(Packet(kVideoPid, 1'000'000).bytes, MediaSource::Fallback, t0);
  pacer.push(Packet(kVideoPid, 1'000'000 + 900'000).bytes, MediaSource::Fallback, t0);  // 10 s ahead
  EXPECT_EQ(pacer.due(t0), 1u);
  EXPECT_EQ(pacer.due(t0 + kMaxHold), 2u) << "held no longer than the bound";
  for (std::size_t i = 0; i < kMaxQueued; ++i) pacer.push(filler.bytes, MediaSource::Fallback, t0);
  EXPECT_EQ(pacer.due(t0), 2u) << "past the count, the oldest go at once";
}

// The report over live and fallback stretches: every "behind" line, raised only while live and at most one
// a minute, is followed by one "caught up" line as soon as the stream is back under 1 s, whichever source
// brought it back.
TEST(LagReport, EveryBehindLineIsFollowedByOneCaughtUpLine) {
  constexpr auto L = MediaSource::Live, F = MediaSource::Fallback;
  struct Step {
    std::optional<Clock::duration> lag;
    MediaSource source;
    Clock::duration at;
    std::optional<std::string> line;
  };
  const std::vector<Step> steps = {
      {std::nullopt, F, 0s, std::nullopt},
      {2500ms, F, 1s, std::nullopt},  // the fallback late: not the live feeder's doing
      {1500ms, L, 2s, std::nullopt},
      {2500ms, L, 3s, "Viewer hold live feeder is 2.5 s behind real time"},
      {7000ms, L, 4s, std::nullopt},
      {7000ms, F, 5s, std::nullopt},  // the live period ends behind; the fallback takes the lag back
      {1200ms, F, 20s, std::nullopt},
      {900ms, F, 21s, "Viewer hold live feeder caught up with real time (0.9 s behind)"},
      {300ms, F, 22s, std::nullopt},
      {3000ms, L, 30s, std::nullopt},  // behind again within the minute of the last such line
      {500ms, L, 40s, std::nullopt},
      {3000ms, L, 63s, "Viewer hold live feeder is 3.0 s behind real time"},
      {std::nullopt, L, 64s, std::nullopt},
      {800ms, L, 65s, "Viewer hold live feeder caught up with real time (0.8 s behind)"},  // live caught up
      {2100ms, L, 200s, "Viewer hold live feeder is 2.1 s behind real time"},
      {1000ms, L, 201s, std::nullopt},  // under 1 s means under
  };
  LagReport report;
  for (const auto& step : steps)
    EXPECT_EQ(report.update(step.lag, step.source, t0 + step.at), step.line)
        << "at " << std::chrono::duration_cast<std::chrono::seconds>(step.at).count() << " s";
}

namespace {

// A feeder at any frame rate: video frames on the 90 kHz grid of its rate (rounded as a muxer does), and
// audio in PES of eight AAC frames, continuous, a third of a second behind the video as muxed.
struct RateFeeder {
  MediaSource source;
  std::int64_t origin;
  std::int64_t num, den;  // frames per second as num/den
  std::int64_t frame = 0;
  std::int64_t audio = 0;  // next audio sample time, from the origin

  std::int64_t video_at(std::int64_t n) const { return origin + n * 90000 * den / num; }
  Clock::duration period() const { return std::chrono::nanoseconds(1'000'000'000 * den / num); }

  // `count` frames; each comes `pace` later than the one before (the feeder's speed), default its own rate.
  void frames(Stream& stream, int count, std::optional<Clock::duration> pace = std::nullopt) {
    for (int i = 0; i < count; ++i) {
      const auto pts = video_at(frame);
      stream.push(Packet(kVideoPid, pts), source);
      stream.push(Packet(kVideoPid, std::nullopt), source);
      while (origin + audio + kFramesPerPes * kAacFrame <= pts - 30000) {
        for (const auto& p : audio_pes(origin + audio, kFramesPerPes)) stream.push(p, source);
        audio += kFramesPerPes * kAacFrame;
      }
      ++frame;
      stream.wait(pace.value_or(period()));
    }
  }
  // Its own time goes on while the other source is forwarded.
  void skip(Clock::duration d) {
    const auto n = d / period();
    frame += n;
    audio = video_at(frame) - origin - 30000;
  }
};

}  // namespace

// Through a late live period, the fallback's stretch, its end and every cut, at the rates a hold runs at and
// the 1001-based ones: each stream's timestamps strictly increase as sent, every video step is whole frames
// (one, or two while stretched), one frame once the stretch has ended, and audio never begins before the
// last audio sent has ended.
TEST(StreamPacer, TimestampsStayOnTheFrameGridAndNeverGoBack) {
  struct Case {
    const char* name;
    std::int64_t num, den;
  };
  for (const auto& c :
       {Case{"15 fps", 15, 1}, Case{"25 fps", 25, 1}, Case{"30 fps", 30, 1}, Case{"50 fps", 50, 1},
        Case{"60 fps", 60, 1}, Case{"29.97 fps", 30000, 1001}, Case{"59.94 fps", 60000, 1001}}) {
    SCOPED_TRACE(c.name);
    Stream stream;
    RateFeeder fallback{MediaSource::Fallback, 1'000'000, c.num, c.den};
    RateFeeder live{MediaSource::Live, kWrap - 3'000'000, c.num, c.den};  // across the wrap
    const int second = static_cast<int>(c.num / c.den);
    fallback.frames(stream, 2 * second);
    for (int cycle = 0; cycle < 3; ++cycle) {
      stream.pacer.cut(MediaSource::Live);
      live.frames(stream, 3 * second, live.period() * 3 / 2);  // 3 s of frames in 4.5 s
      stream.pacer.cut(MediaSource::Fallback);
      fallback.skip(5s);
      fallback.frames(stream, 10 * second);  // long enough to take the lag back
      live.skip(10s);
    }
    const double frame = 90000.0 * static_cast<double>(c.den) / static_cast<double>(c.num);
    std::optional<std::int64_t> last_video, last_audio, audio_end;
    std::vector<std::int64_t> steps;
    int audio_pes = 0;
    for (const auto& s : stream.sent) {
      if (!s.pts) continue;
      {
        if (s.pid == kVideoPid) {
          const auto dts = *s.dts;
          if (last_video) {
            const auto step = ts_difference(dts, *last_video);
            ASSERT_GT(step, 0) << "video DTS went back or repeated";
            const double frames = static_cast<double>(step) / frame;
            ASSERT_NEAR(frames, std::round(frames), 1.001 / frame)
                << "a step of " << step << " is off the grid";
            steps.push_back(std::lround(frames));
          }
          last_video = dts;
        } else if (s.pid == kAudioPid) {
          const auto pts = *s.pts;
          ++audio_pes;
          if (last_audio) {
            ASSERT_GT(ts_difference(pts, *last_audio), 0) << "audio PTS went back or repeated";
          }
          if (audio_end) {
            ASSERT_GE(ts_difference(pts, *audio_end), 0) << "audio began before the last one ended";
          }
          last_audio = pts;
          audio_end = pts + kFramesPerPes * kAacFrame;
        }
      }
    }
    ASSERT_GT(steps.size(), static_cast<std::size_t>(30 * second));
    EXPECT_GT(audio_pes, 20);
    EXPECT_GT(std::count(steps.begin(), steps.end(), 2), 0) << "the fallback was stretched";
    EXPECT_EQ(std::count_if(steps.begin(), steps.end(), [](std::int64_t n) { return n < 1 || n > 2; }), 0);
    // The last fallback second: on time again, one frame per step.
    EXPECT_TRUE(std::all_of(steps.end() - second, steps.end(), [](std::int64_t n) { return n == 1; }));
    EXPECT_LT(stream.pacer.lag(), 100ms);
  }
}

// A PES whose first packet became a null packet is nulled to its end, over however many packets it runs and
// however far after the new source's first video frame they come: one begun before the new source's first
// datagram came, one begun before its first video frame, and one that would overlap the audio sent. The
// next PES that fits goes through whole.
TEST(StreamPacer, APesNulledAtItsStartIsNulledToItsEnd) {
  struct Case {
    const char* name;
    std::vector<Packet> packets;
    bool forwarded;
  };
  struct Scenario {
    const char* name;
    std::vector<Case> cases;
  };
  const std::int64_t live = 9'000'000;  // its first video frame lands one frame after the last one sent
  const auto before_cut = audio_pes(live - 50'000, kFramesPerPes);
  const auto before_video = audio_pes(live - 20'000, kFramesPerPes);
  const std::vector<Packet> first_packet(before_video.begin(), before_video.begin() + 1);
  const std::vector<Packet> rest(before_video.begin() + 1, before_video.end());
  const std::vector<Packet> rest_before_cut(before_cut.begin() + 1, before_cut.end());
  ASSERT_GT(rest.size(), 3u) << "the PES runs over several packets";
  const Packet video(kVideoPid, live);
  const Packet continuation(kVideoPid, std::nullopt);
  // What fits: audio from where the last sent ends (a PTS the test fills in), and one tick earlier.
  constexpr std::int64_t kAtEnd = kWrap - 1, kTickEarly = kWrap - 2;
  const auto placeholder = [&](const std::vector<Packet>& packets) {
    const auto& p = packets.front().bytes;
    return packets.size() == 1 && pid_of(p) == kAudioPid && starts_pes(p) && pts_of(p) >= kTickEarly;
  };
  const std::vector<Scenario> scenarios = {
      {"begun before the cut",
       {{"the first video frame", {video}, true},
        {"the rest of an audio PES begun before the cut", rest_before_cut, false},
        {"the next audio PES", {Packet(kAudioPid, kAtEnd)}, true}}},
      {"begun before the first video frame",
       {{"an audio PES's first packet", first_packet, false},
        {"the first video frame", {video}, true},
        {"that PES's other packets", rest, false},
        {"video continuation", {continuation}, true},
        {"the next audio PES", {Packet(kAudioPid, kAtEnd)}, true}}},
      {"overlapping the audio sent",
       {{"the first video frame", {video}, true},
        {"an audio PES one tick before the last one's end", {Packet(kAudioPid, kTickEarly)}, false},
        {"video continuation", {continuation}, true},
        {"the next audio PES, at that end", {Packet(kAudioPid, kAtEnd)}, true}}},
  };
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    Stream stream;
    RateFeeder fallback{MediaSource::Fallback, 1'000'000, 30, 1};
    fallback.frames(stream, 60);
    stream.wait(1s);
    std::int64_t last_video = 0, audio_end = 0;
    for (const auto& s : stream.sent) {
      if (s.pid == kVideoPid && s.pts) last_video = *s.pts;
      if (s.pid == kAudioPid && s.pts) audio_end = *s.pts + kFramesPerPes * kAacFrame;
    }
    const auto to_live = [&](std::int64_t sent) { return sent - (last_video + kFrame) + live; };
    stream.pacer.cut(MediaSource::Live);
    std::size_t count = 0;
    for (const auto& c : scenario.cases) {
      auto packets = c.packets;
      if (placeholder(c.packets))
        packets =
            audio_pes(to_live(audio_end) - (pts_of(c.packets[0].bytes) == kTickEarly ? 1 : 0), kFramesPerPes);
      for (const auto& p : packets) stream.push(p, MediaSource::Live);
      count += packets.size();
    }
    ASSERT_EQ(stream.pacer.due(stream.now + 1s), count);
    std::size_t i = 0;
    for (const auto& c : scenario.cases) {
      const bool filled = placeholder(c.packets);
      const auto n = filled ? audio_pes(0, kFramesPerPes).size() : c.packets.size();
      for (std::size_t k = 0; k < n; ++k, ++i) {
        const auto sent = stream.pacer.queued(i);
        EXPECT_EQ(pid_of(sent),
                  c.forwarded ? pid_of(c.packets[std::min(k, c.packets.size() - 1)].bytes) : 0x1FFF)
            << c.name << ", packet " << k;
        if (filled && c.forwarded && k == 0) {
          EXPECT_EQ(pts_of(sent), audio_end) << c.name;
        }
      }
    }
  }
}
