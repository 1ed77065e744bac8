/*
 * Rewrites the hold transport stream's timestamps in place as datagrams pass toward the
 * destination. on_datagram cuts each datagram into 188-byte TS packets, and parse finds each
 * packet's PCR, PTS and DTS fields. Video frames feed each source's lead window through measure.
 * After on_switch, the new source's first forwarded video frame fixes its offset through anchor,
 * using the last forwarded frame and step, and that offset is added to every later timestamp it
 * sends. The fallback's offset drains toward zero frame by frame, and LagReport turns live_lag
 * readings into rate-limited log lines.
 */
#include "relay/hold/cut_clock.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velmora::relay {

namespace {

constexpr std::size_t kPacket = 188;
// Timestamps and the PCR base are 33-bit counters, so every shifted value is taken modulo 2^33.
constexpr std::int64_t kWrap = std::int64_t{1} << 33;
// The MPEG-TS null PID, whose packets receivers discard.
constexpr std::uint16_t kNullPid = 0x1FFF;
// Video timestamps this far from the source's previous frame come from a new origin (a feeder restarted);
// a stalled input leaves a gap in arrival, not in timestamps.
constexpr std::int64_t kNewOriginTicks = kTicksPerSecond;

// Indexed by PID in pid_is_video_; PIDs that never start a PES, such as tables, stay Unknown and
// are never nulled.
enum PidKind : std::uint8_t { Unknown = 0, Video = 1, Other = 2 };

// 1 s of steady-clock time is 1,000,000 µs, times 90000 / 1000000, which gives 90000 ticks.
std::int64_t ticks(CutClock::Clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() *
         kTicksPerSecond / 1000000;
}

// Takes 3 bits from byte 0 above its marker bit, then 15 bits over bytes 1-2 and 15 over bytes
// 3-4; the lowest bit of bytes 2 and 4 is a marker and is skipped.
std::int64_t read_timestamp(const std::uint8_t* b) {
  return (std::int64_t{b[0] >> 1} & 7) << 30 | std::int64_t{b[1]} << 22 | std::int64_t{b[2] >> 1} << 15 |
         std::int64_t{b[3]} << 7 | std::int64_t{b[4] >> 1};
}

// Keeps the marker bits and the 4-bit prefix of the field.
void write_timestamp(std::uint8_t* b, std::int64_t value) {
  // Masking first wraps a sum past 2^33 back to the start, as the stream's own counter would.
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
  // Only bit 7 of byte 4 belongs to the base; its low 7 bits (reserved bits and the extension's
  // top bit) are kept.
  b[4] = static_cast<std::uint8_t>((b[4] & 0x7F) | ((value & 1) << 7));
}

// Where one TS packet keeps what the clock reads and shifts.
struct PacketFields {
  std::uint16_t pid = 0;
  std::uint8_t* pcr = nullptr;
  std::uint8_t* pts = nullptr;
  std::uint8_t* dts = nullptr;
  PidKind pes_kind = Unknown;  // set when a PES starts in this packet
};

// Gives nullopt only for a packet without the 0x47 sync byte; otherwise the PID plus whichever
// fields could be located, with the rest left null.
std::optional<PacketFields> parse(std::uint8_t* p) {
  if (p[0] != 0x47) return std::nullopt;
  PacketFields fields;
  fields.pid = static_cast<std::uint16_t>((p[1] & 0x1F) << 8 | p[2]);
  const bool unit_start = (p[1] & 0x40) != 0;
  const int control = (p[3] >> 4) & 3;
  std::size_t payload = 4;
  if (control & 2) {
    const std::size_t length = p[4];
    // An adaptation length over 183 cannot fit the packet, so none of its fields are read.
    if (length > kPacket - 5) return fields;
    if (length >= 7 && (p[5] & 0x10)) fields.pcr = p + 6;
    payload = 5 + length;
  }
  // A PES header with a PTS needs 14 bytes: the start code, stream id, length, two flag bytes,
  // header length and the 5-byte PTS.
  if (!(control & 1) || !unit_start || payload + 14 > kPacket) return fields;
  const std::uint8_t* pes = p + payload;
  if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1) return fields;
  const std::uint8_t id = pes[3];
  // Stream ids 0xE0-0xEF count as video and 0xC0-0xDF as other; any other id leaves pes_kind
  // Unknown.
  if ((id & 0xF0) == 0xE0)
    fields.pes_kind = Video;
  else if ((id & 0xE0) == 0xC0)
    fields.pes_kind = Other;
  else
    return fields;
  // The PTS_DTS flags: 2 means a PTS only, 3 a PTS then a DTS, which needs 5 more bytes.
  const int flags = pes[7] >> 6;
  if (flags & 2) fields.pts = p + payload + 9;
  if (flags == 3 && payload + 19 <= kPacket) fields.dts = p + payload + 14;
  return fields;
}

}  // namespace

// Moves the offset toward zero without crossing it. At 30 fps (step 3000), -9000 gains 300 a frame
// and reaches 0 after 30 frames, while +9000 loses only 60 a frame.
std::int64_t drained(std::int64_t offset, std::int64_t frame_step) {
  if (offset < 0) return std::min<std::int64_t>(0, offset + frame_step * kStretchPercent / 100);
  return std::max<std::int64_t>(0, offset - frame_step * kCompressPercent / 100);
}

// Example: a = 5 just after the wrap and b = 2^33 - 5 give a - b = 10 - 2^33. Adding 2^33 gives
// 10, which is under 2^32, so the result is 10.
std::int64_t ts_difference(std::int64_t a, std::int64_t b) {
  auto d = (a - b) % kWrap;
  if (d < 0) d += kWrap;
  return d >= kWrap / 2 ? d - kWrap : d;
}

CutClock::Source& CutClock::at(MediaSource source) {
  return sources_[source == MediaSource::Live ? 1 : 0];
}

const CutClock::Source& CutClock::at(MediaSource source) const {
  return sources_[source == MediaSource::Live ? 1 : 0];
}

void CutClock::measure(Source& source, std::int64_t pts, std::int64_t lead) {
  // A jump of over 1 s either way empties the lead window. For the forwarded source it also forces
  // a fresh anchor, which that same frame takes if it is forwarded.
  if (source.last && std::abs(ts_difference(pts, *source.last)) > kNewOriginTicks) {
    source.count = 0;
    source.next = 0;
    if (&source == &at(current_)) source.anchored = false;  // the same stream, from a new origin
  }
  source.last = pts;
  source.recent[source.next] = lead;
  source.next = (source.next + 1) % source.recent.size();
  source.count = std::min<unsigned>(source.count + 1, source.recent.size());
  // The maximum is taken over the filled entries only, at most the last 30.
  source.lead = *std::max_element(source.recent.begin(), source.recent.begin() + source.count);
}

void CutClock::anchor(Source& source, std::int64_t pts, std::int64_t lead) {
  // Example: a last forwarded PTS of 900000 with step 3000 and a new first PTS of 450000 give an
  // offset of 453000, so the frame goes out at 903000.
  source.offset = forwarded_pts_ ? ts_difference(*forwarded_pts_ + forwarded_step_, pts) : 0;
  source.anchored = true;
  source.anchored_lead = lead;
}

void CutClock::on_switch(MediaSource to) {
  // Switching to the current source keeps its anchor and offset.
  if (to == current_) return;
  current_ = to;
  at(to).anchored = false;
}

void CutClock::on_datagram(std::span<std::uint8_t> datagram, MediaSource source, bool forwarded,
                           Clock::time_point now) {
  auto& state = at(source);
  const auto now_ticks = ticks(now);
  // Only whole packets are handled; bytes after the last full 188 pass unchanged.
  for (std::size_t at_byte = 0; at_byte + kPacket <= datagram.size(); at_byte += kPacket) {
    auto* packet = datagram.data() + at_byte;
    auto fields = parse(packet);
    if (!fields) continue;
    if (fields->pes_kind != Unknown) pid_is_video_[fields->pid] = fields->pes_kind;
    const bool video_frame = fields->pes_kind == Video && fields->pts;
    std::int64_t lead = 0;
    std::int64_t frame_step = 0;
    if (video_frame) {
      const auto pts = read_timestamp(fields->pts);
      lead = ts_difference(pts, now_ticks);
      if (state.last)
        frame_step = std::clamp<std::int64_t>(ts_difference(pts, *state.last), 0, kTicksPerSecond / 10);
      // Both sources are measured whether forwarded or not, so each one's lead and last timestamp
      // are current when a cut reaches it.
      measure(state, pts, lead);
      if (forwarded && !state.anchored) anchor(state, pts, lead);
    }
    if (!forwarded) continue;
    if (!state.anchored) {
      // What the new source sends before its first video frame cannot be placed on the clock yet.
      if (pid_is_video_[fields->pid] != Unknown) {
        // Keeps byte 1's top 3 flag bits and sets the PID to 0x1FFF.
        packet[1] = static_cast<std::uint8_t>((packet[1] & 0xE0) | (kNullPid >> 8));
        packet[2] = static_cast<std::uint8_t>(kNullPid & 0xFF);
      }
      continue;
    }
    // The drain runs before the shift is read, so this frame already carries the reduced offset;
    // the live offset stays fixed until its next anchor.
    if (video_frame && source == MediaSource::Fallback) state.offset = drained(state.offset, frame_step);
    const auto shift = state.offset;
    if (shift != 0) {
      if (fields->pcr) write_pcr_base(fields->pcr, read_pcr_base(fields->pcr) + shift);
      if (fields->pts) write_timestamp(fields->pts, read_timestamp(fields->pts) + shift);
      if (fields->dts) write_timestamp(fields->dts, read_timestamp(fields->dts) + shift);
    }
    if (video_frame) {
      // Read after the shift, so the next source anchors to what was actually sent.
      forwarded_pts_ = read_timestamp(fields->pts);
      // A zero step (a first frame or a repeated timestamp) keeps the previous one, at first 3000
      // ticks.
      if (frame_step > 0) forwarded_step_ = frame_step;
    }
  }
}

std::int64_t CutClock::offset(MediaSource source) const {
  return at(source).offset;
}

std::optional<std::int64_t> CutClock::live_lag() const {
  const auto& live = at(MediaSource::Live);
  // No reading unless live is forwarded and anchored and both leads have been measured.
  if (current_ != MediaSource::Live || !live.anchored || !live.anchored_lead || !live.lead)
    return std::nullopt;
  // Positive when the lead shrank since the anchor: a lead 180000 ticks smaller reads as 2 s
  // behind.
  return *live.anchored_lead - *live.lead;
}

// A missing reading clears the behind state without a line. Example: 270000 ticks (3.0 s) with no
// line in the last 60 s logs "behind". While the lag stays past 180000, that line repeats at most
// once a period.
std::optional<std::string> LagReport::update(std::optional<std::int64_t> lag_ticks, Clock::time_point now) {
  if (!lag_ticks) {
    behind_ = false;
    return std::nullopt;
  }
  const bool quiet = last_line_ && now - *last_line_ < kLagReportPeriod;
  const double seconds = static_cast<double>(*lag_ticks) / kTicksPerSecond;
  if (*lag_ticks > kLagReportTicks && !quiet) {
    behind_ = true;
    last_line_ = now;
    return fmt::format("Viewer hold live feeder is {:.1f} s behind real time", seconds);
  }
  // "Caught up" needs a lag under 90000 ticks and is also held back during the quiet period.
  if (behind_ && *lag_ticks < kLagReportTicks / 2 && !quiet) {
    behind_ = false;
    last_line_ = now;
    return fmt::format("Viewer hold live feeder caught up with real time ({:.1f} s behind)", seconds);
  }
  return std::nullopt;
}

}  // namespace velmora::relay
