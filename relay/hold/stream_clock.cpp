#include "relay/hold/stream_clock.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

namespace velmora::relay {

namespace {

using Clock = StreamPacer::Clock;
constexpr std::size_t kPacket = 188;
constexpr std::int64_t kWrap = std::int64_t{1} << 33;
constexpr std::uint16_t kNullPid = 0x1FFF;
constexpr std::int64_t kSecond = Ticks::period::den;
// Timestamps that moved this much more or less than the time since the source's previous frame come from a
// new origin (an input that skipped ahead or back). A feeder that stalled or restarted moves its wall-clock
// timestamps on with the time that passed, and stays on the stream's clock.
constexpr std::int64_t kNewOrigin = kSecond;
// The longest a video frame lasts (10 fps); a longer step is time that passed, not a frame.
constexpr std::int64_t kLongestFrame = kSecond / 10;
// A fallback frame later than this is behind the stream's clock.
constexpr auto kLateTolerance = std::chrono::milliseconds(50);

// How far timestamps moved beyond the time that passed between two arrivals.
std::int64_t origin_shift(std::int64_t step, Clock::time_point before, Clock::time_point now) {
  return step - std::chrono::duration_cast<Ticks>(now - before).count();
}

enum PidKind : std::uint8_t { Unknown = 0, Video = 1, Audio = 2 };

std::int64_t read_timestamp(const std::uint8_t* b) {
  return (std::int64_t{b[0] >> 1} & 7) << 30 | std::int64_t{b[1]} << 22 | std::int64_t{b[2] >> 1} << 15 |
         std::int64_t{b[3]} << 7 | std::int64_t{b[4] >> 1};
}

// Keeps the marker bits and the 4-bit prefix of the field.
void write_timestamp(std::uint8_t* b, std::int64_t value) {
  value &= kWrap - 1;
  b[0] = static_cast<std::uint8_t>((b[0] & 0xF1) | ((value >> 29) & 0x0E));
  b[1] = static_cast<std::uint8_t>(value >> 22);
  b[2] = static_cast<std::uint8_t>((b[2] & 0x01) | ((value >> 14) & 0xFE));
  b[3] = static_cast<std::uint8_t>(value >> 7);
  b[4] = static_cast<std::uint8_t>((b[4] & 0x01) | ((value << 1) & 0xFE));
}

// The PCR base, 33 bits at the start of the 6-byte field; the 9-bit extension is left as it is.
std::int64_t read_pcr_base(const std::uint8_t* b) {
  return std::int64_t{b[0]} << 25 | std::int64_t{b[1]} << 17 | std::int64_t{b[2]} << 9 |
         std::int64_t{b[3]} << 1 | std::int64_t{b[4] >> 7};
}

void write_pcr_base(std::uint8_t* b, std::int64_t value) {
  value &= kWrap - 1;
  b[0] = static_cast<std::uint8_t>(value >> 25);
  b[1] = static_cast<std::uint8_t>(value >> 17);
  b[2] = static_cast<std::uint8_t>(value >> 9);
  b[3] = static_cast<std::uint8_t>(value >> 1);
  b[4] = static_cast<std::uint8_t>((b[4] & 0x7F) | ((value & 1) << 7));
}

void shift_timestamp(std::uint8_t* field, std::int64_t by) {
  if (field) write_timestamp(field, read_timestamp(field) + by);
}

// Where one TS packet keeps the fields the clock reads and shifts.
struct PacketFields {
  std::uint16_t pid = 0;
  bool unit_start = false;
  std::uint8_t* pcr = nullptr;
  std::uint8_t* pts = nullptr;
  std::uint8_t* dts = nullptr;
  PidKind pes_kind = Unknown;  // set when a PES starts in this packet
  std::size_t data = kPacket;  // where the packet's elementary stream bytes begin (after any PES header)
};

std::optional<PacketFields> parse(std::uint8_t* p) {
  if (p[0] != 0x47) return std::nullopt;
  PacketFields fields;
  fields.pid = static_cast<std::uint16_t>((p[1] & 0x1F) << 8 | p[2]);
  fields.unit_start = (p[1] & 0x40) != 0;
  const int control = (p[3] >> 4) & 3;
  std::size_t payload = 4;
  if (control & 2) {
    const std::size_t length = p[4];
    if (length > kPacket - 5) return fields;
    if (length >= 7 && (p[5] & 0x10)) fields.pcr = p + 6;
    payload = 5 + length;
  }
  if (!(control & 1)) return fields;
  if (!fields.unit_start) {
    fields.data = payload;
    return fields;
  }
  if (payload + 14 > kPacket) return fields;
  const std::uint8_t* pes = p + payload;
  if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1) return fields;
  fields.data = std::min(kPacket, payload + 9 + pes[8]);
  const std::uint8_t id = pes[3];
  if ((id & 0xF0) == 0xE0)
    fields.pes_kind = Video;
  else if ((id & 0xE0) == 0xC0)
    fields.pes_kind = Audio;
  else
    return fields;
  const int flags = pes[7] >> 6;
  if (flags & 2) fields.pts = p + payload + 9;
  if (flags == 3 && payload + 19 <= kPacket) fields.dts = p + payload + 14;
  return fields;
}

void make_null(std::uint8_t* packet) {
  packet[1] = static_cast<std::uint8_t>((packet[1] & 0xE0) | (kNullPid >> 8));
  packet[2] = static_cast<std::uint8_t>(kNullPid & 0xFF);
}

}  // namespace

std::int64_t ts_difference(std::int64_t a, std::int64_t b) {
  auto d = (a - b) % kWrap;
  if (d < 0) d += kWrap;
  return d >= kWrap / 2 ? d - kWrap : d;
}

void StreamPacer::Frames::follow(const Frames& later) {
  if (later.video) video = later.video, video_step = later.video_step;
  if (later.audio_end) audio_end = later.audio_end;
}

void StreamPacer::AudioPes::start(std::int64_t shifted) {
  pts = shifted;
  samples = 0;
  skip = 0;
  have = 0;
}

// Counts the ADTS frames whose header begins in these bytes; a header may straddle two packets.
void StreamPacer::AudioPes::feed(const std::uint8_t* bytes, std::size_t size) {
  static constexpr std::array<std::int64_t, 13> kRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                          22050, 16000, 12000, 11025, 8000,  7350};
  while (size > 0) {
    if (skip > 0) {
      const auto n = std::min<std::size_t>(skip, size);
      skip -= static_cast<std::uint32_t>(n);
      bytes += n;
      size -= n;
      continue;
    }
    header[have++] = *bytes++;
    --size;
    // Out of step (not ADTS, or a frame lost): look for the next sync word.
    if ((have == 1 && header[0] != 0xFF) || (have == 2 && (header[1] & 0xF6) != 0xF0)) {
      have = 0;
      continue;
    }
    if (have < header.size()) continue;
    have = 0;
    const auto length = (header[3] & 3u) << 11 | header[4] << 3 | header[5] >> 5;
    const auto rate_index = static_cast<std::size_t>((header[2] >> 2) & 0xF);
    if (rate_index < kRates.size()) rate = kRates[rate_index];
    samples += 1024 * ((header[6] & 3) + 1);
    skip = length > header.size() ? length - static_cast<std::uint32_t>(header.size()) : 0;
  }
}

std::int64_t StreamPacer::AudioPes::end() const {
  return (pts + samples * kSecond / rate) & (kWrap - 1);
}

void StreamPacer::anchor(Source& source, std::int64_t pts, const Frames& after) {
  if (after.video) source.offset = ts_difference(*after.video + after.video_step, pts);
}

Clock::time_point StreamPacer::schedule(std::int64_t shifted_video, Clock::time_point now) {
  if (!base_) {
    base_ = now;
  } else {
    elapsed_ += ts_difference(shifted_video, *last_scheduled_);
  }
  last_scheduled_ = shifted_video;
  return *base_ + std::chrono::duration_cast<Clock::duration>(Ticks{elapsed_});
}

// One frame more of the source's time each time the stretch owed adds up to a whole one.
void StreamPacer::stretch(Source& source) {
  source.stretch += source.video_step * kCatchUpPercent / 100;
  if (source.stretch < source.video_step) return;
  source.stretch -= source.video_step;
  source.offset += source.video_step;
}

void StreamPacer::note_lateness(Clock::duration late) {
  lateness_[lateness_next_] = late;
  lateness_next_ = (lateness_next_ + 1) % lateness_.size();
  lateness_count_ = std::min<unsigned>(lateness_count_ + 1, lateness_.size());
}

void StreamPacer::cut(MediaSource to) {
  if (to == current_) return;
  current_ = to;
  anchored_ = false;
  new_origin_ = false;
  // What the new source sent while the other was forwarded is not a step of its own.
  sources_[index(to)].last_video.reset();
  sources_[index(to)].last_audio.reset();
  sources_[index(to)].stretch = 0;
  for (auto& pending : queue_) spare_.push_back(std::move(pending.bytes));
  queue_.clear();
  accepted_ = sent_;
  // The new source's audio begins where the last one sent ends, never earlier: a timestamp that repeats
  // or goes back is one the destination's muxer refuses or moves.
  audio_floor_ = sent_.audio_end;
  // A PES the new source began before its first datagram here has no start to follow.
  pid_dropping_.fill(true);
  last_due_ = {};
  late_ = false;
}

void StreamPacer::push(std::span<const std::uint8_t> datagram, MediaSource source, Clock::time_point now) {
  cut(source);
  Pending pending;
  if (!spare_.empty()) {
    pending.bytes = std::move(spare_.back());
    spare_.pop_back();
  }
  pending.bytes.assign(datagram.begin(), datagram.end());
  auto& state = sources_[index(source)];
  std::optional<std::int64_t> scheduled;
  for (std::size_t at = 0; at + kPacket <= pending.bytes.size(); at += kPacket) {
    auto* packet = pending.bytes.data() + at;
    auto fields = parse(packet);
    if (!fields) continue;
    if (fields->pes_kind != Unknown) pid_kind_[fields->pid] = fields->pes_kind;
    const auto kind = static_cast<PidKind>(pid_kind_[fields->pid]);
    if (fields->pes_kind == Video && fields->pts) {
      const auto pts = read_timestamp(fields->pts);
      const auto step = state.last_video ? ts_difference(pts, *state.last_video) : 0;
      const bool new_origin =
          state.last_video && std::abs(origin_shift(step, state.last_video_at, now)) > kNewOrigin;
      if (step > 0 && step <= kLongestFrame) state.video_step = step;
      state.last_video = pts;
      state.last_video_at = now;
      new_origin_ = false;
      if (!anchored_) {
        anchor(state, pts, sent_);
        anchored_ = true;
      } else if (new_origin) {
        anchor(state, pts, accepted_);
      } else if (source == MediaSource::Fallback && late_) {
        stretch(state);
      } else {
        state.stretch = 0;
      }
    }
    if (!anchored_) {
      if (kind != Unknown) {
        pid_dropping_[fields->pid] = true;  // to the end of the PES, not just this packet
        make_null(packet);
      }
      continue;
    }
    if (kind == Unknown) {
      // Tables and the like: no PES to follow.
    } else if (fields->pes_kind == Audio && fields->pts) {
      const auto pts = read_timestamp(fields->pts);
      // Audio reaching a new origin first would carry the old shift: it waits for the video's.
      if (state.last_audio && std::abs(origin_shift(ts_difference(pts, *state.last_audio),
                                                    state.last_audio_at, now)) > kNewOrigin)
        new_origin_ = true;
      state.last_audio = pts;
      state.last_audio_at = now;
      const auto shifted = (pts + state.offset) & (kWrap - 1);
      pid_dropping_[fields->pid] = new_origin_ || (audio_floor_ && ts_difference(shifted, *audio_floor_) < 0);
      if (!pid_dropping_[fields->pid]) {
        audio_floor_.reset();
        audio_pes_[index(source)].start(shifted);
      }
    } else if (fields->unit_start) {
      pid_dropping_[fields->pid] = false;
    }
    if (kind != Unknown && pid_dropping_[fields->pid]) {
      make_null(packet);
      continue;
    }
    if (kind == Audio) {
      auto& audio = audio_pes_[index(source)];
      audio.feed(packet + fields->data, kPacket - std::min(kPacket, fields->data));
      pending.frames.audio_end = audio.end();
    }
    if (fields->pcr) write_pcr_base(fields->pcr, read_pcr_base(fields->pcr) + state.offset);
    shift_timestamp(fields->pts, state.offset);
    shift_timestamp(fields->dts, state.offset);
    if (fields->pes_kind == Video && fields->pts) {
      pending.frames.video = read_timestamp(fields->pts);
      pending.frames.video_step = state.video_step;
      scheduled = read_timestamp(fields->dts ? fields->dts : fields->pts);
    }
  }
  if (scheduled) {
    const auto due = schedule(*scheduled, now);
    const auto late = now - due;
    note_lateness(late);
    late_ = late > kLateTolerance;
    last_due_ = std::min(due, now + kMaxHold);
  }
  pending.due = last_due_;
  accepted_.follow(pending.frames);
  queue_.push_back(std::move(pending));
}

std::size_t StreamPacer::due(Clock::time_point now) const {
  const auto excess = queue_.size() > kMaxQueued ? queue_.size() - kMaxQueued : 0;
  std::size_t count = 0;
  while (count < queue_.size() && (count < excess || queue_[count].due <= now)) ++count;
  return count;
}

std::optional<Clock::time_point> StreamPacer::next_due() const {
  if (queue_.empty()) return std::nullopt;
  if (queue_.size() > kMaxQueued) return Clock::time_point{};
  return queue_.front().due;
}

std::span<const std::uint8_t> StreamPacer::queued(std::size_t i) const {
  return queue_[i].bytes;
}

void StreamPacer::pop(std::size_t count) {
  for (std::size_t i = 0; i < count && !queue_.empty(); ++i) {
    auto& front = queue_.front();
    sent_.follow(front.frames);
    spare_.push_back(std::move(front.bytes));
    queue_.pop_front();
  }
}

std::optional<Clock::duration> StreamPacer::lag() const {
  if (lateness_count_ == 0) return std::nullopt;
  const auto least = *std::min_element(lateness_.begin(), lateness_.begin() + lateness_count_);
  return std::max(least, Clock::duration::zero());
}

std::optional<std::string> LagReport::update(std::optional<Clock::duration> lag, MediaSource source,
                                             Clock::time_point now) {
  if (!lag) return std::nullopt;
  const double seconds = std::chrono::duration<double>(*lag).count();
  if (behind_) {
    if (*lag >= kCaughtUp) return std::nullopt;
    // Not held to the minute: the line closes its "behind" line, and there is one per such line.
    behind_ = false;
    return fmt::format("Viewer hold live feeder caught up with real time ({:.1f} s behind)", seconds);
  }
  // A fallback that falls behind is not the live feeder's doing.
  if (source != MediaSource::Live || *lag <= kBehind) return std::nullopt;
  if (last_behind_ && now - *last_behind_ < kPeriod) return std::nullopt;
  behind_ = true;
  last_behind_ = now;
  return fmt::format("Viewer hold live feeder is {:.1f} s behind real time", seconds);
}

}  // namespace velmora::relay
