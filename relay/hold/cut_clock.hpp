// One clock for the stream the transport sender forwards. Each feeder stamps its frames from its own
// pipeline's start, and the live feeder's stamps run ahead of or behind the wall clock by however long its
// input and decoder held the first frames, so a cut between the two would step the destination's clock.
// At each cut the sender shifts every timestamp of the new source (PTS, DTS, PCR: one offset for all its
// streams, so its audio/video sync is kept) so that its first video frame follows the last forwarded one
// by one frame. Time the stream lost against the wall clock (a gap at the cut, or a live source that fell
// behind real time while forwarded) is carried over the cut and then taken back while the fallback is
// forwarded, a little per frame, so no cut jumps. Each source's lead (how far its video timestamps lie
// ahead of their datagrams' arrival) is measured too, for the live source's lag.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace velmora::relay {

enum class MediaSource : std::uint8_t { Fallback, Live };

// 90 kHz ticks, MPEG-TS's timestamp unit.
inline constexpr std::int64_t kTicksPerSecond = 90000;
// How fast the fallback's shift is taken back, as a share of the time its frames cover: a stream behind the
// wall clock is stretched by a tenth; one ahead is pressed together by a fiftieth, so that no audio frame
// of the next PES (one PES gathers about a third of a second of audio) starts before the last one ended.
inline constexpr std::int64_t kStretchPercent = 10;
inline constexpr std::int64_t kCompressPercent = 2;
// The live source is reported behind real time past this much lost lead, and caught up below half of it.
inline constexpr std::int64_t kLagReportTicks = 2 * kTicksPerSecond;
inline constexpr std::chrono::seconds kLagReportPeriod{60};

// The difference a - b of two 33-bit timestamps, taken the short way round.
std::int64_t ts_difference(std::int64_t a, std::int64_t b);
// The fallback's shift after one more video frame `frame_step` ticks after the previous one.
std::int64_t drained(std::int64_t offset, std::int64_t frame_step);

class CutClock {
 public:
  using Clock = std::chrono::steady_clock;

  // Measures the datagram's video timestamps against `now`, and, when it is forwarded, shifts every
  // timestamp it carries in place. Packets of the source's other streams that precede its first video
  // frame after a cut become null packets: their shift is not known yet.
  void on_datagram(std::span<std::uint8_t> datagram, MediaSource source, bool forwarded,
                   Clock::time_point now);
  // The forwarded source changes with the next datagram.
  void on_switch(MediaSource to);
  std::int64_t offset(MediaSource source) const;
  // How much lead the live source has lost since its shift was chosen, in ticks (positive: behind).
  std::optional<std::int64_t> live_lag() const;

 private:
  struct Source {
    std::optional<std::int64_t> lead;  // the largest recent lead: the sample least delayed on its way
    std::int64_t offset = 0;
    bool anchored = true;  // false from a cut until its offset is chosen
    std::optional<std::int64_t> anchored_lead;
    std::optional<std::int64_t> last;  // the previous video timestamp
    std::array<std::int64_t, 30> recent{};
    unsigned count = 0;
    unsigned next = 0;
  };

  Source& at(MediaSource source);
  const Source& at(MediaSource source) const;
  void measure(Source& source, std::int64_t pts, std::int64_t lead);
  void anchor(Source& source, std::int64_t pts, std::int64_t lead);

  std::array<Source, 2> sources_{};
  // The last forwarded video frame's timestamp, shifted, and its distance to the one before: the next
  // source's first frame follows it by that much, whatever time passed between their arrivals.
  std::optional<std::int64_t> forwarded_pts_;
  std::int64_t forwarded_step_ = kTicksPerSecond / 30;
  MediaSource current_ = MediaSource::Fallback;
  std::array<std::uint8_t, 8192> pid_is_video_{};  // PID -> 1 video, 2 other stream, 0 unknown
};

// WARN lines about the live source's pace: at most one a period; "behind" past the report threshold,
// "caught up" once it is back under half of it. Returns the line to log, if any.
class LagReport {
 public:
  using Clock = std::chrono::steady_clock;
  std::optional<std::string> update(std::optional<std::int64_t> lag_ticks, Clock::time_point now);

 private:
  bool behind_ = false;
  std::optional<Clock::time_point> last_line_;
};

}  // namespace velmora::relay
