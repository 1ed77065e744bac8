#include "relay/hold/stream_clock.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

namespace velmora::relay {

namespace {

using Clock = StreamPacer::Clock;
constexpr std::size_t kPacket = 188;
// Units the pacer makes itself (where it adds packets) are no longer than a feeder's datagram.
constexpr std::size_t kUnitBytes = 7 * kPacket;
constexpr std::int64_t kWrap = std::int64_t{1} << 33;
constexpr std::uint16_t kNullPid = 0x1FFF;
constexpr std::int64_t kSecond = Ticks::period::den;
// A source's timestamps that step back, or on by more than this against its own previous ones, come from a
// new origin (an input that skipped, a feeder that restarted). The feeders' timestamps are media time, so a
// feeder that stalled and resumed steps on by one frame and is not one.
constexpr std::int64_t kNewOrigin = kSecond / 4;
// The longest a video frame lasts (10 fps); a longer step is time that passed, not a frame.
constexpr std::int64_t kLongestFrame = kSecond / 10;
// A fallback frame later than this is behind the stream's clock.
constexpr auto kLateTolerance = std::chrono::milliseconds(50);
// Audio holes longer than this are not filled with silence: a source that sent no audio for so long has
// none to keep in step with.
constexpr std::int64_t kLongestFill = kSecond;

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

std::uint16_t pid_of(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[1] & 0x1F) << 8 | p[2]);
}

// Where one TS packet keeps the fields the clock reads and shifts.
struct PacketFields {
  std::uint16_t pid = 0;
  bool unit_start = false;
  bool key = false;  // the random-access indicator: a key frame begins here
  std::uint8_t* pcr = nullptr;
  std::uint8_t* pts = nullptr;
  std::uint8_t* dts = nullptr;
  PidKind pes_kind = Unknown;     // set when a PES starts in this packet
  std::size_t payload = kPacket;  // where the packet's payload begins
  std::size_t data = kPacket;     // where its elementary stream bytes begin (after any PES header)
  std::int32_t pes_length = -1;   // the PES's length in bytes, header included, when its header gives it
};

std::optional<PacketFields> parse(std::uint8_t* p) {
  if (p[0] != 0x47) return std::nullopt;
  PacketFields fields;
  fields.pid = pid_of(p);
  fields.unit_start = (p[1] & 0x40) != 0;
  const int control = (p[3] >> 4) & 3;
  std::size_t payload = 4;
  if (control & 2) {
    const std::size_t length = p[4];
    if (length > kPacket - 5) return fields;
    if (length >= 1) fields.key = (p[5] & 0x40) != 0;
    if (length >= 7 && (p[5] & 0x10)) fields.pcr = p + 6;
    payload = 5 + length;
  }
  if (!(control & 1)) return fields;
  fields.payload = payload;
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
  if (const auto length = pes[4] << 8 | pes[5]; length > 0) fields.pes_length = 6 + length;
  const int flags = pes[7] >> 6;
  if (flags & 2) fields.pts = p + payload + 9;
  if (flags == 3 && payload + 19 <= kPacket) fields.dts = p + payload + 14;
  return fields;
}

// A stuffing packet: nothing of the packet it replaces stays, so no demuxer reads a stream on it.
void make_null(std::uint8_t* packet) {
  std::fill(packet, packet + kPacket, std::uint8_t{0xFF});
  packet[0] = 0x47;
  packet[1] = kNullPid >> 8;
  packet[2] = kNullPid & 0xFF;
  packet[3] = 0x10;
}

bool carries_ts(std::span<const std::uint8_t> unit) {
  return unit.size() >= kPacket && unit[0] == 0x47;
}

bool is_null(const std::uint8_t* packet) {
  return pid_of(packet) == kNullPid;
}

bool has_payload(const std::uint8_t* packet) {
  return (packet[3] & 0x10) != 0;
}

// Calls `each` with every whole packet of the unit.
template <typename Each>
void for_packets(std::span<const std::uint8_t> unit, Each&& each) {
  for (std::size_t at = 0; at + kPacket <= unit.size(); at += kPacket) each(unit.data() + at, at);
}

}  // namespace

std::int64_t ts_difference(std::int64_t a, std::int64_t b) {
  auto d = (a - b) % kWrap;
  if (d < 0) d += kWrap;
  return d >= kWrap / 2 ? d - kWrap : d;
}

StreamPacer::StreamPacer() {
  cc_last_.fill(-1);
  cc_sent_.fill(-1);
  open_left_.fill(-1);
}

void StreamPacer::Frames::follow(const Frames& later) {
  if (later.video) video = later.video, video_step = later.video_step;
  if (later.audio_end) audio_end = later.audio_end;
}

void StreamPacer::AudioPes::start(std::int64_t shifted, std::int64_t as_came) {
  pts = shifted;
  raw = as_came;
  samples = 0;
  skip = 0;
  have = 0;
  frame.clear();
}

// Counts the ADTS frames whose header begins in these bytes; a header may straddle two packets.
void StreamPacer::AudioPes::feed(const std::uint8_t* bytes, std::size_t size, std::vector<std::uint8_t>* whole) {
  static constexpr std::array<std::int64_t, 13> kRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                          22050, 16000, 12000, 11025, 8000,  7350};
  while (size > 0) {
    if (skip > 0) {
      const auto n = std::min<std::size_t>(skip, size);
      if (whole) frame.insert(frame.end(), bytes, bytes + n);
      skip -= static_cast<std::uint32_t>(n);
      bytes += n;
      size -= n;
      if (skip == 0 && whole) *whole = frame;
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
    if (whole) frame.assign(header.begin(), header.end());
  }
}

std::int64_t StreamPacer::AudioPes::end() const {
  return (pts + samples * kSecond / rate) & (kWrap - 1);
}

std::int64_t StreamPacer::AudioPes::raw_end() const {
  return (raw + samples * kSecond / rate) & (kWrap - 1);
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

void StreamPacer::keep_packets(std::span<const std::uint8_t> unit, MediaSource source, Clock::time_point now) {
  auto& kept = kept_[index(source)];
  for_packets(unit, [&](const std::uint8_t* packet, std::size_t) {
    std::array<std::uint8_t, kPacket> copy;
    std::copy(packet, packet + kPacket, copy.begin());
    const auto fields = parse(copy.data());
    if (!fields) return;
    if (fields->pes_kind != Unknown) pid_kind_[fields->pid] = fields->pes_kind;
    if (fields->pes_kind == Video && fields->key) {
      kept.bytes.clear();
      kept.valid = true;
    }
    if (!kept.valid) return;
    if (kept.bytes.size() + kPacket > kMaxKeptBytes) {
      kept.bytes.clear();
      kept.valid = false;
      return;
    }
    kept.bytes.insert(kept.bytes.end(), packet, packet + kPacket);
    kept.last = now;
  });
}

void StreamPacer::keep(std::span<const std::uint8_t> unit, MediaSource source, Clock::time_point now) {
  if (!carries_ts(unit)) return;
  if (source == current_) {
    // Still the source on the air until the cut finds the new one's key frame.
    if (cut_to_) accept(unit, source, now);
    return;
  }
  keep_packets(unit, source, now);
  if (cut_to_ == source && kept_[index(source)].valid) complete_cut(source, now);
}

void StreamPacer::cut(MediaSource to, Clock::time_point now) {
  if (to == current_) {
    cut_to_.reset();  // back before the other source's key frame came
    return;
  }
  if (cut_to_ == to) return;
  cut_to_ = to;
  auto& kept = kept_[index(to)];
  if (kept.valid && now - kept.last > kKeptFresh) kept = {};
  if (kept.valid) complete_cut(to, now);
}

void StreamPacer::push(std::span<const std::uint8_t> unit, MediaSource source, Clock::time_point now) {
  if (!carries_ts(unit)) {
    // Not MPEG-TS: the clock has nothing to read in it, and no key frame to wait for. It goes as it came.
    if (source != current_) complete_cut(source, now);
    if (!last_due_) last_due_ = now;
    auto& unit_queued = unit_for_append(queue_.size());
    unit_queued.bytes.assign(unit.begin(), unit.end());
    unit_queued.due = *last_due_;
    unit_queued.queued_at = now;
    return;
  }
  if (source != current_) {
    cut(source, now);
    if (source != current_) {
      keep(unit, source, now);
      return;
    }
  }
  accept(unit, source, now);
}

void StreamPacer::finish_old() {
  // PIDs whose next PES begins in the queue: from there on nothing of them has begun.
  std::array<bool, kPids> started{};
  std::array<bool, kPids> keeping{};
  std::optional<std::int64_t> first_new;
  if (sent_.video) first_new = (*sent_.video + sent_.video_step) & (kWrap - 1);
  AudioPes tail;
  bool tail_audio = false;
  std::deque<Pending> kept;
  for (std::size_t u = 0; u < queue_.size(); ++u) {
    auto& unit = queue_[u];
    const auto seq = front_seq_ + u;
    bool any = false;
    for (std::size_t at = 0; at + kPacket <= unit.bytes.size(); at += kPacket) {
      auto* packet = unit.bytes.data() + at;
      if (is_null(packet)) continue;
      const auto fields = parse(packet);
      const auto pid = pid_of(packet);
      const auto kind = static_cast<PidKind>(pid_kind_[pid]);
      bool keep = false;
      if (fields && kind != Unknown) {
        if (fields->unit_start) {
          started[pid] = true;
          const bool whole = !(open_at_[pid] == seq + 1 && open_offset_[pid] == at);
          keeping[pid] = kind == Audio && fields->pes_kind == Audio && fields->pts && first_new && whole &&
                         ts_difference(read_timestamp(fields->pts), *first_new) < 0;
          if (keeping[pid]) {
            tail.start(read_timestamp(fields->pts), 0);
            tail_audio = true;
          }
          keep = keeping[pid];
        } else {
          keep = !started[pid] || keeping[pid];  // the rest of a PES begun in what was sent
        }
        if (keep && kind == Audio && keeping[pid])
          tail.feed(packet + fields->data, kPacket - std::min(kPacket, fields->data));
      }
      if (keep)
        any = true;
      else
        make_null(packet);
    }
    if (any) {
      unit.open = 0;
      kept.push_back(std::move(unit));
    } else {
      spare_.push_back(std::move(unit.bytes));
    }
  }
  front_seq_ += queue_.size() - kept.size();
  queue_ = std::move(kept);
  accepted_ = sent_;
  if (tail_audio) accepted_.audio_end = tail.end();
  cc_last_ = cc_sent_;
  for (const auto& unit : queue_)
    for_packets(unit.bytes, [&](const std::uint8_t* packet, std::size_t) {
      if (!is_null(packet)) cc_last_[pid_of(packet)] = static_cast<std::int8_t>(packet[3] & 0x0F);
    });
  open_at_.fill(0);
  open_left_.fill(-1);
}

void StreamPacer::complete_cut(MediaSource to, Clock::time_point now) {
  finish_old();
  current_ = to;
  cut_to_.reset();
  anchored_ = false;
  new_origin_ = false;
  auto& state = sources_[index(to)];
  // What the new source sent while the other was forwarded is not a step of its own.
  state.last_video.reset();
  state.last_audio_end.reset();
  state.stretch = 0;
  // The new source's audio begins where the last one sent ends, never earlier: a timestamp that repeats
  // or goes back is one the destination's muxer refuses or moves.
  audio_floor_ = accepted_.audio_end;
  // A PES the new source began before its first packet here has no start to follow.
  pid_dropping_.fill(true);
  cc_fresh_[index(to)].fill(true);
  last_due_ = now;
  late_ = false;
  auto replay = std::move(kept_[index(to)].bytes);
  kept_[index(to)] = {};
  for (std::size_t at = 0; at < replay.size(); at += kUnitBytes)
    accept(std::span(replay).subspan(at, std::min(kUnitBytes, replay.size() - at)), to, now);
}

StreamPacer::Pending& StreamPacer::unit_for_append(std::size_t first) {
  if (queue_.size() > first && queue_.back().bytes.size() + kPacket <= kUnitBytes) return queue_.back();
  Pending pending;
  if (!spare_.empty()) {
    pending.bytes = std::move(spare_.back());
    spare_.pop_back();
    pending.bytes.clear();
  }
  queue_.push_back(std::move(pending));
  return queue_.back();
}

void StreamPacer::append(const std::uint8_t* packet, std::size_t first) {
  auto& unit = unit_for_append(first);
  unit.bytes.insert(unit.bytes.end(), packet, packet + kPacket);
}

// The source's counters continue the stream's on each PID: the destination's demuxer takes a break in them
// for a lost packet and flags the PES corrupt. A break within the source stays one.
void StreamPacer::stamp_continuity(std::uint8_t* packet, MediaSource source) {
  const auto pid = pid_of(packet);
  const auto s = index(source);
  const auto cc = static_cast<std::uint8_t>(packet[3] & 0x0F);
  if (cc_fresh_[s][pid]) {
    cc_fresh_[s][pid] = false;
    const auto last = cc_last_[pid];
    const auto wanted = last < 0 ? cc : static_cast<std::uint8_t>(has_payload(packet) ? last + 1 : last);
    cc_delta_[s][pid] = static_cast<std::uint8_t>((wanted - cc) & 0x0F);
  }
  const auto out = static_cast<std::uint8_t>((cc + cc_delta_[s][pid]) & 0x0F);
  packet[3] = static_cast<std::uint8_t>((packet[3] & 0xF0) | out);
  cc_last_[pid] = static_cast<std::int8_t>(out);
}

void StreamPacer::close_pes(std::uint16_t pid) {
  if (open_at_[pid] == 0) return;
  const auto seq = open_at_[pid] - 1;
  if (seq >= front_seq_ && seq < front_seq_ + queue_.size()) {
    auto& unit = queue_[seq - front_seq_];
    if (unit.open > 0) --unit.open;
  }
  open_at_[pid] = 0;
  open_left_[pid] = -1;
}

void StreamPacer::fill_audio(std::uint16_t pid, std::int64_t until, MediaSource source, std::size_t first) {
  if (silence_.size() < 7 || !accepted_.audio_end) return;
  const auto hole = ts_difference(until, *accepted_.audio_end);
  const std::int64_t frame = 1024 * kSecond / audio_pes_[index(source)].rate;
  if (hole < frame || hole > kLongestFill) return;
  std::int64_t pts = *accepted_.audio_end;
  for (std::int64_t n = hole / frame; n > 0; --n, pts += frame) {
    std::vector<std::uint8_t> es = {0, 0, 1, 0xC0, 0, 0, 0x80, 0x80, 5, 0x21, 0, 1, 0, 1};
    const auto length = es.size() - 6 + silence_.size();
    es[4] = static_cast<std::uint8_t>(length >> 8);
    es[5] = static_cast<std::uint8_t>(length);
    write_timestamp(&es[9], pts);
    es.insert(es.end(), silence_.begin(), silence_.end());
    for (std::size_t at = 0; at < es.size();) {
      std::array<std::uint8_t, kPacket> packet;
      packet.fill(0xFF);
      packet[0] = 0x47;
      packet[1] = static_cast<std::uint8_t>((at == 0 ? 0x40 : 0) | pid >> 8);
      packet[2] = static_cast<std::uint8_t>(pid);
      const auto n = std::min(kPacket - 4, es.size() - at);
      std::size_t data = 4;
      if (n < kPacket - 4) {  // the last one: stuffing in an adaptation field ahead of the payload
        const auto stuff = kPacket - 4 - n;
        packet[4] = static_cast<std::uint8_t>(stuff - 1);
        if (stuff > 1) packet[5] = 0;
        data = kPacket - n;
        packet[3] = 0x30;
      } else {
        packet[3] = 0x10;
      }
      std::copy_n(es.begin() + static_cast<long>(at), n, packet.begin() + static_cast<long>(data));
      at += n;
      // The stream's counter runs on; the source's packets after these follow them.
      const auto next = static_cast<std::uint8_t>((cc_last_[pid] < 0 ? 0 : cc_last_[pid] + 1) & 0x0F);
      packet[3] = static_cast<std::uint8_t>(packet[3] | next);
      cc_last_[pid] = static_cast<std::int8_t>(next);
      ++cc_delta_[index(source)][pid];
      append(packet.data(), first);
    }
  }
  accepted_.audio_end = pts & (kWrap - 1);
  queue_.back().frames.audio_end = accepted_.audio_end;
}

void StreamPacer::accept(std::span<const std::uint8_t> unit, MediaSource source, Clock::time_point now) {
  if (!last_due_) last_due_ = now;
  const std::size_t first = queue_.size();
  auto& state = sources_[index(source)];
  auto& audio = audio_pes_[index(source)];
  std::optional<std::int64_t> scheduled;
  for_packets(unit, [&](const std::uint8_t* in, std::size_t) {
    std::array<std::uint8_t, kPacket> bytes;
    std::copy(in, in + kPacket, bytes.begin());
    auto* packet = bytes.data();
    auto fields = parse(packet);
    if (!fields || fields->pid == kNullPid) {
      append(packet, first);
      return;
    }
    if (fields->pes_kind != Unknown) pid_kind_[fields->pid] = fields->pes_kind;
    const auto kind = static_cast<PidKind>(pid_kind_[fields->pid]);
    // A PES ends where the next one on its PID begins, kept or not.
    if (kind != Unknown && fields->unit_start) close_pes(fields->pid);
    if (fields->pes_kind == Video && fields->pts) {
      const auto pts = read_timestamp(fields->pts);
      const auto step = state.last_video ? ts_difference(pts, *state.last_video) : 0;
      const bool new_origin = state.last_video && (step <= 0 || step > kNewOrigin);
      if (step > 0 && step <= kLongestFrame) state.video_step = step;
      if (anchored_ || fields->key) {
        state.last_video = pts;
        new_origin_ = false;
      }
      if (!anchored_) {
        // The new source starts on a key frame: what refers to pictures before it has nothing to refer to.
        if (fields->key) {
          anchor(state, pts, sent_);
          anchored_ = true;
        }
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
      append(packet, first);
      return;
    }
    if (kind == Unknown) {
      // Tables and the like: no PES to follow.
    } else if (fields->pes_kind == Audio && fields->pts) {
      const auto pts = read_timestamp(fields->pts);
      // Audio reaching a new origin first would carry the old shift: it waits for the video's.
      if (state.last_audio_end) {
        const auto step = ts_difference(pts, *state.last_audio_end);
        if (step < -kNewOrigin || step > kNewOrigin) new_origin_ = true;
      }
      const auto shifted = (pts + state.offset) & (kWrap - 1);
      pid_dropping_[fields->pid] = new_origin_ || (audio_floor_ && ts_difference(shifted, *audio_floor_) < 0);
      if (!pid_dropping_[fields->pid]) {
        audio_floor_.reset();
        fill_audio(fields->pid, shifted, source, first);
        audio.start(shifted, pts);
      }
    } else if (fields->unit_start) {
      pid_dropping_[fields->pid] = false;
    }
    if (kind != Unknown && pid_dropping_[fields->pid]) {
      make_null(packet);
      append(packet, first);
      return;
    }
    if (kind == Audio) {
      audio.feed(packet + fields->data, kPacket - std::min(kPacket, fields->data),
                 source == MediaSource::Fallback ? &silence_ : nullptr);
      state.last_audio_end = audio.raw_end();
    }
    if (fields->pcr) write_pcr_base(fields->pcr, read_pcr_base(fields->pcr) + state.offset);
    shift_timestamp(fields->pts, state.offset);
    shift_timestamp(fields->dts, state.offset);
    stamp_continuity(packet, source);
    append(packet, first);
    auto& held = queue_.back();
    if (kind == Audio) held.frames.audio_end = audio.end();
    if (fields->pes_kind == Video && fields->pts) {
      held.frames.video = read_timestamp(fields->pts);
      held.frames.video_step = state.video_step;
      scheduled = read_timestamp(fields->dts ? fields->dts : fields->pts);
    }
    accepted_.follow(held.frames);
    if (kind != Unknown) {
      // Whether the PES has ended with this packet: the unit it began in waits for that.
      const auto pid = fields->pid;
      if (fields->unit_start) {
        open_at_[pid] = front_seq_ + queue_.size();
        open_offset_[pid] = static_cast<std::uint16_t>(held.bytes.size() - kPacket);
        open_left_[pid] = fields->pes_length;
        ++held.open;
      }
      if (open_left_[pid] > 0) {
        open_left_[pid] -= static_cast<std::int32_t>(kPacket - std::min(kPacket, fields->payload));
        if (open_left_[pid] <= 0) close_pes(pid);
      }
    }
  });
  if (scheduled) {
    const auto due = schedule(*scheduled, now);
    const auto late = now - due;
    note_lateness(late);
    late_ = late > kLateTolerance;
    last_due_ = std::min(due, now + kMaxHold);
  }
  for (std::size_t i = first; i < queue_.size(); ++i) {
    queue_[i].due = *last_due_;
    queue_[i].queued_at = now;
  }
}

std::size_t StreamPacer::due(Clock::time_point now) const {
  const auto excess = queue_.size() > kMaxQueued ? queue_.size() - kMaxQueued : 0;
  std::size_t count = 0;
  while (count < queue_.size()) {
    const auto& unit = queue_[count];
    const bool ready = unit.due <= now && (unit.open == 0 || now - unit.queued_at >= kMaxHold);
    if (count >= excess && !ready) break;
    ++count;
  }
  return count;
}

std::optional<Clock::time_point> StreamPacer::next_due() const {
  if (queue_.empty()) return std::nullopt;
  if (queue_.size() > kMaxQueued) return Clock::time_point{};
  const auto& front = queue_.front();
  // A unit that waits for the end of a PES is woken by the packets that bring it, or by the bound.
  return front.open == 0 ? front.due : std::max(front.due, front.queued_at + kMaxHold);
}

std::span<const std::uint8_t> StreamPacer::queued(std::size_t i) const {
  return queue_[i].bytes;
}

void StreamPacer::pop(std::size_t count) {
  for (std::size_t i = 0; i < count && !queue_.empty(); ++i) {
    auto& front = queue_.front();
    sent_.follow(front.frames);
    for_packets(front.bytes, [&](const std::uint8_t* packet, std::size_t) {
      if (packet[0] == 0x47 && !is_null(packet)) cc_sent_[pid_of(packet)] = static_cast<std::int8_t>(packet[3] & 0x0F);
    });
    spare_.push_back(std::move(front.bytes));
    queue_.pop_front();
    ++front_seq_;
  }
}

std::optional<Clock::duration> StreamPacer::lag() const {
  if (lateness_count_ == 0) return std::nullopt;
  const auto least = *std::min_element(lateness_.begin(), lateness_.begin() + lateness_count_);
  return std::max(least, Clock::duration::zero());
}

namespace {

std::string caught_up_line(double seconds) {
  return fmt::format("Viewer hold live feeder caught up with real time ({:.1f} s behind)", seconds);
}

}  // namespace

std::optional<std::string> LagReport::update(std::optional<Clock::duration> lag, MediaSource source,
                                             Clock::time_point now) {
  if (!lag) return std::nullopt;
  const double seconds = std::chrono::duration<double>(*lag).count();
  if (behind_) {
    if (*lag >= kCaughtUp) return std::nullopt;
    // Not held to the minute: the line closes its "behind" line, and there is one per such line.
    behind_ = false;
    return caught_up_line(seconds);
  }
  // A fallback that falls behind is not the live feeder's doing.
  if (source != MediaSource::Live || *lag <= kBehind) return std::nullopt;
  if (last_behind_ && now - *last_behind_ < kPeriod) return std::nullopt;
  behind_ = true;
  last_behind_ = now;
  return fmt::format("Viewer hold live feeder is {:.1f} s behind real time", seconds);
}

std::optional<std::string> LagReport::close() {
  if (!behind_) return std::nullopt;
  behind_ = false;
  return caught_up_line(0.0);
}

}  // namespace velmora::relay
