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
constexpr std::uint16_t kNullPid = 0x1FFF;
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

// One TS packet: a PES start of the given stream with its PTS (video: a DTS one frame earlier, a PCR
// `pcr_lead` earlier, and the random-access indicator on a key frame), or, without a PTS, a continuation
// packet of the stream.
struct Packet {
  std::array<std::uint8_t, 188> bytes{};

  Packet(std::uint16_t pid, std::optional<std::int64_t> pts, bool key = true, std::int64_t pcr_lead = 2 * kFrame) {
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
      bytes[5] = static_cast<std::uint8_t>(key ? 0x50 : 0x10);
      const auto pcr = (*pts - pcr_lead) & (kWrap - 1);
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
    std::copy(std::begin(header), std::end(header), bytes.begin() + static_cast<long>(at));
    put_timestamp(&bytes[at + 9], video ? 3 : 2, *pts);
    if (video) put_timestamp(&bytes[at + 14], 1, *pts - kFrame);
  }
};

constexpr std::int64_t kAacFrame = 1920;  // 1024 samples at 48 kHz
constexpr int kFramesPerPes = 8;          // what ffmpeg's MPEG-TS muxer packs into one audio PES at 128k

// One audio PES of `frames` ADTS frames of `bytes` each (48 kHz), over as many TS packets as it takes, its
// length in its header; the last packet is padded with adaptation-field stuffing.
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
    if (first) {  // its length, as ffmpeg's muxer writes it for audio
      const auto length = 3 + p.bytes[12] + es.size();
      p.bytes[8] = static_cast<std::uint8_t>(length >> 8);
      p.bytes[9] = static_cast<std::uint8_t>(length);
    }
    at += n;
    out.push_back(p);
  }
  return out;
}

std::uint16_t pid_of(std::span<const std::uint8_t> p) {
  return static_cast<std::uint16_t>((p[1] & 0x1F) << 8 | p[2]);
}
bool starts_pes(std::span<const std::uint8_t> p) {
  return (p[1] & 0x40) != 0;
}
std::int64_t pts_of(std::span<const std::uint8_t> p) {
  return get_timestamp(&p[pid_of(p) == kVideoPid ? 21 : 4 + ((p[3] & 0x20) ? 1 + p[4] : 0) + 9]);
}
std::int64_t dts_of(std::span<const std::uint8_t> p) {
  return get_timestamp(&p[26]);
}
std::int64_t pcr_of(std::span<const std::uint8_t> p) {
  return std::int64_t{p[6]} << 25 | std::int64_t{p[7]} << 17 | std::int64_t{p[8]} << 9 |
         std::int64_t{p[9]} << 1 | p[10] >> 7;
}
bool is_key(std::span<const std::uint8_t> p) {
  return (p[3] & 0x20) && p[4] > 0 && (p[5] & 0x40);
}
// A stuffing packet as the standard has it: nothing of a stream left on it.
bool proper_null(std::span<const std::uint8_t> p) {
  return pid_of(p) == kNullPid && !starts_pes(p) && (p[3] & 0x30) == 0x10 &&
         std::all_of(p.begin() + 4, p.end(), [](std::uint8_t b) { return b == 0xFF; });
}

struct Sent {
  Clock::time_point at;
  std::uint16_t pid;
  std::optional<std::int64_t> pts;
  std::optional<std::int64_t> dts;  // video
  bool key = false;
  int aac_frames = 0;  // audio: the ADTS frames of its PES
  std::int64_t pcr = 0;
};

// Reads what the destination's demuxer would: continuity counters per PID, and the AAC frames of each PES.
struct Demux {
  std::array<int, 8192> cc;
  int breaks = 0;
  std::uint32_t skip = 0;  // bytes of the ADTS frame being read still to come
  int have = 0;
  std::array<std::uint8_t, 7> header{};
  Demux() { cc.fill(-1); }

  void read(std::span<const std::uint8_t> p, std::vector<Sent>& sent) {
    const auto pid = pid_of(p);
    if (pid == kNullPid) return;
    const int counter = p[3] & 0x0F;
    if (p[3] & 0x10) {
      if (cc[pid] >= 0 && counter != ((cc[pid] + 1) & 0x0F)) ++breaks;
      cc[pid] = counter;
    }
    if (pid != kAudioPid) return;
    std::size_t at = 4 + ((p[3] & 0x20) ? 1 + p[4] : 0);
    if (starts_pes(p)) at += 9 + p[at + 8];
    for (; at < p.size(); ++at) {
      if (skip > 0) {
        --skip;
        continue;
      }
      header[static_cast<std::size_t>(have++)] = p[at];
      if ((have == 1 && header[0] != 0xFF) || (have == 2 && (header[1] & 0xF6) != 0xF0)) {
        have = 0;
        continue;
      }
      if (have < 7) continue;
      have = 0;
      skip = ((header[3] & 3u) << 11 | header[4] << 3 | header[5] >> 5) - 7;
      for (auto s = sent.rbegin(); s != sent.rend(); ++s)
        if (s->pid == kAudioPid && s->pts) {
          ++s->aac_frames;
          break;
        }
    }
  }
};

// Feeds the pacer as the transport sender does: the source on the air is pushed, the other kept; and takes
// what is due in between.
struct Stream {
  StreamPacer pacer;
  MediaSource on_air = MediaSource::Fallback;
  Clock::time_point now = t0;
  std::vector<Sent> sent;
  std::vector<std::array<std::uint8_t, 188>> nulls;
  Demux demux;

  void take() {
    const auto count = pacer.due(now);
    for (std::size_t i = 0; i < count; ++i) {
      const auto unit = pacer.queued(i);
      for (std::size_t at = 0; at + 188 <= unit.size(); at += 188) {
        const auto bytes = unit.subspan(at, 188);
        if (pid_of(bytes) == kNullPid) {
          nulls.emplace_back();
          std::copy(bytes.begin(), bytes.end(), nulls.back().begin());
          continue;
        }
        const bool start = starts_pes(bytes);
        const bool video_start = start && pid_of(bytes) == kVideoPid;
        sent.push_back({now, pid_of(bytes), start ? std::optional(pts_of(bytes)) : std::nullopt,
                        video_start ? std::optional(dts_of(bytes)) : std::nullopt,
                        video_start && is_key(bytes), 0, video_start ? pcr_of(bytes) : 0});
        demux.read(bytes, sent);
      }
    }
    pacer.pop(count);
  }
  void push(const Packet& packet, MediaSource source) {
    if (source == on_air)
      pacer.push(packet.bytes, source, now);
    else
      pacer.keep(packet.bytes, source, now);
  }
  // What is due goes out first, as the sender does.
  void cut(MediaSource to) {
    take();
    on_air = to;
    pacer.cut(to, now);
  }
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
  std::vector<Sent> audio() const {
    std::vector<Sent> out;
    for (const auto& s : sent)
      if (s.pid == kAudioPid && s.pts) out.push_back(s);
    return out;
  }
  // The largest hole in the audio sent, in ticks (0: none), and whether any PES began before the last ended.
  std::pair<std::int64_t, bool> audio_holes() const {
    std::int64_t largest = 0;
    bool overlap = false;
    std::optional<std::int64_t> end;
    for (const auto& a : audio()) {
      if (end) {
        const auto hole = ts_difference(*a.pts, *end);
        largest = std::max(largest, hole);
        overlap = overlap || hole < 0;
      }
      end = *a.pts + a.aac_frames * kAacFrame;
    }
    return {largest, overlap};
  }
};

// A feeder: video frames on its own timeline starting at `origin`, a key frame every `gop` frames; a
// continuation packet after each frame, and audio of one AAC frame per PES (or `per_pes`), continuous, a
// few frames behind the video as muxed. Its packets carry counters of its own.
struct Feeder {
  MediaSource source;
  std::int64_t origin;
  int gop = 1;
  int per_pes = 1;
  std::int64_t pcr_lead = 2 * kFrame;  // tells the sources apart in what is sent
  std::int64_t frame = 0;
  std::int64_t audio = 0;  // the next audio sample time from the origin, in ticks
  std::array<std::uint8_t, 8192> cc{};

  std::int64_t pts(std::int64_t n) const { return origin + n * kFrame; }
  void send(Stream& stream, Packet p) {
    const auto pid = pid_of(p.bytes);
    p.bytes[3] = static_cast<std::uint8_t>((p.bytes[3] & 0xF0) | (cc[pid]++ & 0x0F));
    stream.push(p, source);
  }
  // One frame and the audio that fits before it.
  void one(Stream& stream) {
    send(stream, Packet(kVideoPid, pts(frame), frame % gop == 0, pcr_lead));
    send(stream, Packet(kVideoPid, std::nullopt));
    while (audio + per_pes * kAacFrame <= frame * kFrame - 6000) {
      for (const auto& p : audio_pes(origin + audio, per_pes)) send(stream, p);
      audio += per_pes * kAacFrame;
    }
    ++frame;
  }
  void frames(Stream& stream, int count, Clock::duration pace = 33333us, int burst = 1) {
    for (int i = 0; i < count; ++i) {
      one(stream);
      if (i + 1 >= burst) stream.wait(pace);
    }
  }
  // Its own time goes on while the other source is forwarded.
  void skip(std::int64_t frames) {
    frame += frames;
    audio = frame * kFrame - 6000;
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

// Every frame one frame after the one before, each sent when the wall clock reached its stamp (within the
// frame a unit waits for the end of its PES).
void expect_one_clock(const std::vector<Sent>& video) {
  const auto s = shape(video);
  EXPECT_EQ(s.largest_step, kFrame);
  EXPECT_EQ(s.smallest_step, kFrame);
  EXPECT_LT(s.largest_drift, 0.04);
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

// Cuts between feeders whose clocks lie far apart, either way, and across the 33-bit wrap, with both
// feeders delivering all along: the stream the destination gets steps by one frame at every cut, keeps
// time with the wall clock, and its counters run on without a break.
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
    for (int frame = 0; frame < 360; ++frame) {
      if (frame % 45 == 0 && frame > 0)
        stream.cut(stream.on_air == MediaSource::Live ? MediaSource::Fallback : MediaSource::Live);
      fallback.one(stream);
      live.one(stream);
      stream.wait(33333us);
    }
    stream.wait(1s);
    const auto video = stream.video();
    ASSERT_GT(video.size(), 300u);
    expect_one_clock(video);
    EXPECT_EQ(stream.demux.breaks, 0);
    EXPECT_EQ(stream.audio_holes(), std::make_pair(std::int64_t{0}, false));
  }
}

// A live feeder's first second comes in one burst: it waits in the queue and goes out at the pace of its
// frames; at the next cut what is still queued is dropped, so the fallback starts on time.
TEST(StreamPacer, EarlyBurstGoesOutAtThePaceOfItsFramesAndIsDroppedAtTheCut) {
  Stream stream;
  Feeder fallback{MediaSource::Fallback, 1'000'000};
  Feeder live{MediaSource::Live, 7'000'000};
  fallback.frames(stream, 30);
  stream.cut(MediaSource::Live);
  live.frames(stream, 60, 33333us, 30);  // a second's frames at once, then the pace
  EXPECT_GT(stream.pacer.size(), 50u) << "the burst's lead stays queued";
  const auto before_cut = stream.video().size();
  fallback.skip(60);
  fallback.one(stream);  // kept: the cut starts from it
  stream.cut(MediaSource::Fallback);
  EXPECT_LT(stream.pacer.size(), 20u) << "the burst's lead is dropped";
  fallback.frames(stream, 30);
  stream.wait(1s);
  const auto video = stream.video();
  ASSERT_GT(video.size(), before_cut + 25);
  expect_one_clock(video);
}

// A live feeder slower than real time: the stream's lag is measured, and after the cut the fallback is
// stretched, a whole frame at a time, until the stream is on time again; the lag follows it back, and the
// audio has no hole over one AAC frame throughout: the stretch's added time is filled with the fallback's
// silent frame.
TEST(StreamPacer, LateLiveIsMeasuredAndTheFallbackTakesTheLagBackWithoutAudioHoles) {
  Stream stream;
  Feeder fallback{MediaSource::Fallback, 1'000'000};
  Feeder live{MediaSource::Live, 4'000'000};
  fallback.frames(stream, 30);
  stream.cut(MediaSource::Live);
  live.frames(stream, 300, 50ms);  // 10 s of frames in 15 s
  const auto lag = stream.pacer.lag();
  ASSERT_TRUE(lag);
  // The least late of the last 32 frames: frame 268, 268 x (50 - 33.3) ms, and a frame more: the
  // fallback's last frame had not ended at the cut and was dropped whole.
  EXPECT_NEAR(std::chrono::duration<double>(*lag).count(), 4.5, 0.01);
  stream.cut(MediaSource::Fallback);
  fallback.skip(450);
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
  int stretched = 0;
  for (std::size_t i = 1; i < video.size(); ++i) {
    const auto step = ts_difference(*video[i].pts, *video[i - 1].pts);
    ASSERT_TRUE(step == kFrame || step == 2 * kFrame) << "frame " << i << " stepped " << step;
    stretched += step == 2 * kFrame;
  }
  EXPECT_GT(stretched, 100);
  const auto [hole, overlap] = stream.audio_holes();
  EXPECT_LT(hole, kAacFrame) << "a hole of a frame or more";
  EXPECT_FALSE(overlap);
  EXPECT_EQ(stream.demux.breaks, 0);
}

// A cut starts the new source on a key frame, one frame after the old source's last frame, with PCR, PTS
// and DTS shifted alike: to the slate at once from the key frame kept of its current group of pictures,
// then its frames since in order; to a source without a fresh kept key frame (a live feeder's group begun
// before it was sent, a fallback that stalled) at its next key frame, the old source on the air until then.
TEST(StreamPacer, ACutStartsTheNewSourceOnAKeyFrame) {
  struct Case {
    const char* name;
    MediaSource to;
    int sent;     // frames the new source delivered before the cut (a key frame every 15)
    int stalled;  // of which the last this many did not come
    bool at_once;
  };
  for (const auto& c : {Case{"to the slate, from the kept key frame", MediaSource::Fallback, 38, 0, true},
                        Case{"to the slate at the end of its group", MediaSource::Fallback, 45, 0, true},
                        Case{"to a slate that stalled", MediaSource::Fallback, 40, 30, false},
                        Case{"to live mid-group", MediaSource::Live, 40, 30, false}}) {
    SCOPED_TRACE(c.name);
    Stream stream;
    const auto from = c.to == MediaSource::Live ? MediaSource::Fallback : MediaSource::Live;
    Feeder old_source{from, 1'000'000, 15, 1, 2 * kFrame};
    Feeder next{c.to, 6'000'000, 15, 1, 3 * kFrame};
    if (from == MediaSource::Live) stream.cut(MediaSource::Live);
    for (int i = 0; i < c.sent; ++i) {
      old_source.one(stream);
      if (i < c.sent - c.stalled)
        next.one(stream);
      else
        next.skip(1);
      stream.wait(33333us);
    }
    stream.take();
    const auto frames_sent = stream.video().size();
    stream.cut(c.to);
    EXPECT_EQ(stream.pacer.source(), c.at_once ? c.to : from);
    for (int i = 0; i < 30; ++i) {
      old_source.one(stream);
      next.one(stream);
      stream.wait(33333us);
    }
    const auto video = stream.video();
    const auto from_next = [&](const Sent& s) { return s.pcr - *s.pts == -next.pcr_lead; };
    const auto first = static_cast<std::size_t>(
        std::find_if(video.begin(), video.end(), from_next) - video.begin());
    ASSERT_LT(first + 15, video.size());
    ASSERT_GT(first, 0u);
    EXPECT_TRUE(video[first].key) << "the new source starts on a key frame";
    EXPECT_TRUE(std::all_of(video.begin() + static_cast<long>(first), video.end(), from_next))
        << "nothing of the old source after it";
    EXPECT_EQ(ts_difference(*video[first].pts, *video[first - 1].pts), kFrame) << "one frame on";
    EXPECT_EQ(ts_difference(*video[first].dts, *video[first].pts), -kFrame);
    if (c.at_once) {
      EXPECT_EQ(first, frames_sent) << "no wait for the slate's next key frame";
      // The kept group in order, then the frames that came since: the next key frame 15 frames on.
      for (std::size_t k = 1; k < 15; ++k) EXPECT_FALSE(video[first + k].key) << "frame " << k << " of the group";
      EXPECT_TRUE(video[first + 15].key);
    } else {
      EXPECT_EQ(first, frames_sent + 5) << "the old source ran on until the next key frame";
    }
    for (std::size_t i = 1; i < video.size(); ++i)
      ASSERT_EQ(ts_difference(*video[i].pts, *video[i - 1].pts), kFrame) << "frame " << i;
    EXPECT_EQ(stream.demux.breaks, 0) << "continuity counters run on across the cut";
  }
}

// The old source's last frame goes whole or not at all: a frame is not begun before its end has come (the
// next frame's start), so at the cut it is either sent with all its packets or dropped whole.
TEST(StreamPacer, TheOldSourcesLastFrameGoesWholeOrNotAtAll) {
  struct Case {
    const char* name;
    bool end_came;  // the last old frame's continuation, and the next frame's start, came before the cut
  };
  for (const auto& c : {Case{"its end came: sent whole", true}, Case{"its end never came: dropped", false}}) {
    SCOPED_TRACE(c.name);
    Stream stream;
    Feeder fallback{MediaSource::Fallback, 1'000'000};
    fallback.frames(stream, 30);
    const auto last = fallback.pts(fallback.frame);
    fallback.send(stream, Packet(kVideoPid, last));
    stream.wait(200ms);
    const auto begun = [&] {
      return std::count_if(stream.sent.begin(), stream.sent.end(),
                           [&](const Sent& s) { return s.pid == kVideoPid && s.pts == last && s.pcr == last - 2 * kFrame; });
    };
    EXPECT_EQ(begun(), 0) << "a frame is not begun before its end has come";
    if (c.end_came) {
      fallback.send(stream, Packet(kVideoPid, std::nullopt));
      fallback.send(stream, Packet(kVideoPid, std::nullopt));
      fallback.send(stream, Packet(kVideoPid, last + kFrame));
    }
    Feeder live{MediaSource::Live, 9'000'000, 1, 1, 3 * kFrame};
    live.send(stream, Packet(kVideoPid, live.origin, true, live.pcr_lead));  // kept
    stream.cut(MediaSource::Live);
    live.send(stream, Packet(kVideoPid, std::nullopt));
    live.send(stream, Packet(kVideoPid, live.origin + kFrame, false, live.pcr_lead));
    stream.wait(200ms);
    EXPECT_EQ(begun(), c.end_came ? 1 : 0);
    const auto video = stream.video();
    EXPECT_EQ(*video.back().pts, (c.end_came ? last : last - kFrame) + kFrame) << "the new source one frame on";
    EXPECT_EQ(video.back().pcr, *video.back().pts - live.pcr_lead);
    const auto continuations = std::count_if(stream.sent.begin(), stream.sent.end(), [](const Sent& s) {
      return s.pid == kVideoPid && !s.pts;
    });
    EXPECT_EQ(continuations, 31 + (c.end_came ? 2 : 0)) << "every frame sent has all its packets";
    EXPECT_EQ(stream.demux.breaks, 0);
  }
}

// Audio without holes at cuts: the old source's audio runs on up to the new source's first frame, the new
// source's audio begins where it ends (a PES that would overlap it is dropped whole), and a hole of whole
// AAC frames left between them is filled with the slate's silent frame. With one AAC frame per PES no hole
// reaches one frame; with several (a PES dropped whole) it is filled to under one frame.
TEST(StreamPacer, AudioRunsOnAcrossCutsWithoutHoles) {
  struct Case {
    const char* name;
    int per_pes;
  };
  for (const auto& c : {Case{"one AAC frame per PES", 1}, Case{"eight per PES", 8}}) {
    SCOPED_TRACE(c.name);
    Stream stream;
    Feeder fallback{MediaSource::Fallback, 1'000'000, 15, c.per_pes};
    Feeder live{MediaSource::Live, 5'000'000, 15, c.per_pes};
    for (int frame = 0; frame < 600; ++frame) {
      if (frame % 70 == 20)
        stream.cut(stream.on_air == MediaSource::Live ? MediaSource::Fallback : MediaSource::Live);
      fallback.one(stream);
      live.one(stream);
      stream.wait(33333us);
    }
    stream.wait(1s);
    const auto [hole, overlap] = stream.audio_holes();
    EXPECT_LT(hole, kAacFrame);
    EXPECT_FALSE(overlap) << "audio began before the last sent had ended";
    EXPECT_GT(stream.audio().size(), static_cast<std::size_t>(600 * kFrame / kAacFrame / c.per_pes / 2));
    EXPECT_EQ(stream.demux.breaks, 0);
  }
}

// A late feed is not a skip: a feeder that stalls and resumes with its timestamps running on (media time)
// loses nothing, whatever the wall clock did; only a jump of its own timestamps, forward or back, is a new
// origin, which continues one frame on (its audio reaching it first is dropped).
TEST(StreamPacer, ALateFeedIsNotASkip) {
  struct Case {
    const char* name;
    Clock::duration stall;
    std::int64_t jump;  // of the feeder's timestamps after the stall
    std::int64_t expected_step;
  };
  for (const auto& c : {Case{"a 1.5 s stall", 1500ms, 0, kFrame}, Case{"a 3 s stall", 3000ms, 0, kFrame},
                        Case{"a jump ahead", 0ms, 900'000, kFrame}, Case{"a jump back", 0ms, -900'000, kFrame},
                        Case{"a stall and a jump", 1500ms, 135'000, kFrame}}) {
    SCOPED_TRACE(c.name);
    Stream stream;
    Feeder live{MediaSource::Live, 1'000'000};
    stream.cut(MediaSource::Live);
    live.frames(stream, 30);
    const auto before = stream.video().size();
    const auto audio_before = stream.audio().size();
    stream.wait(c.stall);
    live.origin += c.jump;
    live.frames(stream, 30);
    stream.wait(1s);
    const auto video = stream.video();
    ASSERT_EQ(video.size(), before + 30) << "every frame sent but the last, which waits for its end";
    EXPECT_EQ(ts_difference(*video[before].pts, *video[before - 1].pts), c.expected_step);
    for (std::size_t i = 1; i < video.size(); ++i)
      ASSERT_EQ(ts_difference(*video[i].pts, *video[i - 1].pts), kFrame) << "frame " << i;
    const auto [hole, overlap] = stream.audio_holes();
    EXPECT_LT(hole, kAacFrame);
    EXPECT_FALSE(overlap);
    if (c.jump == 0) {
      EXPECT_TRUE(stream.nulls.empty()) << "nothing of a late feed is dropped";
      EXPECT_GT(stream.audio().size(), audio_before + 40);
    }
    EXPECT_EQ(stream.demux.breaks, 0);
  }
}

// What has no place on the stream's clock becomes a stuffing packet: PID 0x1FFF, no payload-unit start, an
// all-0xFF payload, nothing carried over from the packet it replaces.
TEST(StreamPacer, WhatHasNoPlaceBecomesProperNullPackets) {
  Stream stream;
  Feeder fallback{MediaSource::Fallback, 1'000'000};
  fallback.frames(stream, 30);
  stream.wait(1s);
  const std::int64_t live_pts = 9'000'000;
  const Packet cases[] = {
      Packet(kVideoPid, live_pts - kFrame, false),  // a frame before the key frame
      Packet(kAudioPid, live_pts - 30000),          // audio before it
      Packet(kVideoPid, std::nullopt),              // that frame's continuation
      Packet(kVideoPid, live_pts),                  // the key frame
      Packet(kAudioPid, live_pts - 60000),          // audio starting before the last audio ended
      Packet(kAudioPid, std::nullopt),              // its continuation
      Packet(kVideoPid, live_pts + kFrame, false),
  };
  stream.cut(MediaSource::Live);
  for (const auto& p : cases) stream.push(p, MediaSource::Live);
  stream.wait(1s);
  EXPECT_EQ(stream.nulls.size(), 2u) << "the audio that overlaps";
  for (const auto& n : stream.nulls) EXPECT_TRUE(proper_null(n));
  const auto video = stream.video();
  EXPECT_TRUE(video.back().key);
  EXPECT_EQ(*video.back().pts, *video[video.size() - 2].pts + kFrame);
}

// The queue is bounded: a unit waits no longer than kMaxHold, early or for the end of its PES, and past
// kMaxQueued the oldest go at once.
TEST(StreamPacer, TheQueueIsBounded) {
  StreamPacer pacer;
  const Packet filler(kVideoPid, std::nullopt);
  for (int frame = 0; frame < 150; ++frame)  // 5 s of frames at once
    pacer.push(Packet(kVideoPid, 1'000'000 + frame * kFrame).bytes, MediaSource::Fallback, t0);
  EXPECT_EQ(pacer.due(t0 + kMaxHold - 1ms), 120u);
  EXPECT_EQ(pacer.due(t0 + kMaxHold), 150u) << "held no longer than the bound, the last one though it never ended";
  for (std::size_t i = 0; i < kMaxQueued; ++i) pacer.push(filler.bytes, MediaSource::Fallback, t0);
  EXPECT_EQ(pacer.due(t0), 150u) << "past the count, the oldest go at once";
}

// The report over live and fallback stretches: every "behind" line, raised only while live and at most one
// a minute, is followed by one "caught up" line as soon as the stream is back under 1 s, whichever source
// brought it back, or when the attempt ends behind.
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
  // The attempt ends behind: its line is closed, once; the next attempt's stream starts on real time.
  EXPECT_EQ(report.close(), "Viewer hold live feeder caught up with real time (0.0 s behind)");
  EXPECT_EQ(report.close(), std::nullopt);
  LagReport on_time;
  EXPECT_EQ(on_time.close(), std::nullopt);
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
      stream.cut(MediaSource::Live);
      live.frames(stream, 3 * second, live.period() * 3 / 2);  // 3 s of frames in 4.5 s
      stream.cut(MediaSource::Fallback);
      fallback.skip(5s);
      fallback.frames(stream, 10 * second);  // long enough to take the lag back
      live.skip(10s);
    }
    const double frame = 90000.0 * static_cast<double>(c.den) / static_cast<double>(c.num);
    std::optional<std::int64_t> last_video, last_audio;
    std::vector<std::int64_t> steps;
    for (const auto& s : stream.video()) {
      if (last_video) {
        const auto step = ts_difference(*s.dts, *last_video);
        ASSERT_GT(step, 0) << "video DTS went back or repeated";
        const double frames = static_cast<double>(step) / frame;
        ASSERT_NEAR(frames, std::round(frames), 1.001 / frame) << "a step of " << step << " is off the grid";
        steps.push_back(std::lround(frames));
      }
      last_video = *s.dts;
    }
    for (const auto& s : stream.audio()) {
      if (last_audio) {
        ASSERT_GT(ts_difference(*s.pts, *last_audio), 0) << "audio PTS went back or repeated";
      }
      last_audio = *s.pts;
    }
    EXPECT_FALSE(stream.audio_holes().second) << "audio began before the last one ended";
    ASSERT_GT(steps.size(), static_cast<std::size_t>(30 * second));
    EXPECT_GT(stream.audio().size(), 20u);
    EXPECT_GT(std::count(steps.begin(), steps.end(), 2), 0) << "the fallback was stretched";
    EXPECT_EQ(std::count_if(steps.begin(), steps.end(), [](std::int64_t n) { return n < 1 || n > 2; }), 0);
    // The last fallback second: on time again, one frame per step.
    EXPECT_TRUE(std::all_of(steps.end() - second, steps.end(), [](std::int64_t n) { return n == 1; }));
    EXPECT_LT(stream.pacer.lag(), 100ms);
  }
}
