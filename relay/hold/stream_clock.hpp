// One clock and one pace for the stream the viewer hold sends. Each feeder stamps its frames from its own
// pipeline's start, and the live feeder's first frames come early or late by however long its input and
// decoder held them, so a plain cut between the two steps the destination's clock and a burst runs ahead
// of the wall clock. Every forwarded datagram is therefore moved onto one clock (PTS, DTS and PCR shifted by
// one offset per source, chosen at each cut so that the new source's first video frame follows the last one
// sent by one frame) and sent when that clock says, not when it arrived. What a source sends early waits
// in the queue; what comes late goes at once, and the fallback (a slate, where it shows least) is then
// stretched, in whole frames so that its frames stay on their grid, until the stream is back on time.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora::relay {

enum class MediaSource : std::uint8_t { Fallback, Live };

// MPEG-TS's timestamp unit.
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 90000>>;

// The difference a - b of two 33-bit timestamps, taken the short way round.
std::int64_t ts_difference(std::int64_t a, std::int64_t b);

// A datagram queued longer than this goes out all the same, and so does the oldest one past the count: the
// queue holds a live feeder's early burst, not an unbounded lead.
inline constexpr auto kMaxHold = std::chrono::seconds(4);
inline constexpr std::size_t kMaxQueued = 16384;
// A late fallback is stretched by this share of each frame until it is on time again, taken a whole frame
// at a time (one frame in four lasts two): a destination that counts frames on a 1/fps time base would
// read a stream shifted by part of a frame as frames that repeat and skip.
inline constexpr std::int64_t kCatchUpPercent = 25;

class StreamPacer {
 public:
  using Clock = std::chrono::steady_clock;

  // Moves the datagram's timestamps onto the stream's clock and queues a copy until it is due. Packets of
  // the source's streams that precede its first video frame after a cut, and audio that would start before
  // the previous source's audio ended, become null packets to the end of their PES: they have no place on
  // the clock.
  void push(std::span<const std::uint8_t> datagram, MediaSource source, Clock::time_point now);
  // The forwarded source changes with the next datagram; what the old one has queued is dropped, so the
  // new one starts on time.
  void cut(MediaSource to);

  // How many queued datagrams, from the oldest, are due by `now`.
  std::size_t due(Clock::time_point now) const;
  std::optional<Clock::time_point> next_due() const;
  // Queued datagram `i`; its bytes stay valid until it is popped.
  std::span<const std::uint8_t> queued(std::size_t i) const;
  // The oldest `count` datagrams have been sent.
  void pop(std::size_t count);
  std::size_t size() const { return queue_.size(); }

  // How far the stream's clock is behind real time: how late the forwarded frames came against it, the
  // least of the recent ones, whichever source sent them; none before the first frame.
  std::optional<Clock::duration> lag() const;
  MediaSource source() const { return current_; }

 private:
  struct Source {
    std::int64_t offset = 0;
    std::optional<std::int64_t> last_video;  // as it came, before the shift
    Clock::time_point last_video_at{};
    std::int64_t video_step = Ticks::period::den / 30;
    std::optional<std::int64_t> last_audio;
    Clock::time_point last_audio_at{};
    std::int64_t stretch = 0;  // ticks of stretch owed, taken once they make a whole frame
  };
  // Where one audio PES's AAC frames end: its PTS plus the samples of the ADTS frames that began so far.
  struct AudioPes {
    std::int64_t pts = 0;  // shifted
    std::int64_t samples = 0;
    std::int64_t rate = 48000;
    std::uint32_t skip = 0;  // bytes of the current ADTS frame still to come
    std::array<std::uint8_t, 7> header{};
    std::uint8_t have = 0;  // bytes of the next ADTS header seen so far
    void start(std::int64_t shifted);
    void feed(const std::uint8_t* bytes, std::size_t size);
    std::int64_t end() const;
  };
  // The last video and audio frames (shifted) of a stretch of datagrams, with their lengths.
  struct Frames {
    std::optional<std::int64_t> video;
    std::int64_t video_step = Ticks::period::den / 30;
    std::optional<std::int64_t> audio_end;  // where the last AAC frame begun ends
    // What `later` carries replaces what came before it.
    void follow(const Frames& later);
  };
  struct Pending {
    std::vector<std::uint8_t> bytes;
    Clock::time_point due;
    Frames frames;
  };

  static std::size_t index(MediaSource source) { return source == MediaSource::Live ? 1 : 0; }
  // Places the source's next video frame one frame after `after`.
  void anchor(Source& source, std::int64_t pts, const Frames& after);
  Clock::time_point schedule(std::int64_t shifted_video, Clock::time_point now);
  void note_lateness(Clock::duration late);
  void stretch(Source& source);

  std::array<Source, 2> sources_{};
  MediaSource current_ = MediaSource::Fallback;
  bool anchored_ = true;                     // false from a cut until the new source's first video frame
  bool late_ = false;                        // the last frame came later than the stream's clock allows
  bool new_origin_ = false;                  // the source's audio moved to a new origin before its video did
  std::optional<std::int64_t> audio_floor_;  // after a cut: audio starting earlier is dropped
  std::array<AudioPes, 2> audio_pes_{};      // the audio PES being read, per source
  Frames accepted_;                          // the last frames queued
  Frames sent_;                              // the last frames popped
  std::array<std::uint8_t, 8192> pid_kind_{};
  std::array<bool, 8192> pid_dropping_{};

  // The stream's clock: its first video frame was due at `base_`; `elapsed_` counts ticks since.
  std::optional<Clock::time_point> base_;
  std::optional<std::int64_t> last_scheduled_;
  std::int64_t elapsed_ = 0;
  Clock::time_point last_due_{};

  std::array<Clock::duration, 32> lateness_{};
  unsigned lateness_count_ = 0;
  unsigned lateness_next_ = 0;

  std::deque<Pending> queue_;
  std::vector<std::vector<std::uint8_t>> spare_;
};

// WARN lines about the stream's pace, in pairs: "behind" when it is more than 2 s behind real time while the
// live source is forwarded, at most one a minute; then "caught up" as soon as it is back under 1 s,
// whichever source brought it back. Returns the line to log, if any.
class LagReport {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kBehind = std::chrono::seconds(2);
  static constexpr auto kCaughtUp = std::chrono::seconds(1);
  static constexpr auto kPeriod = std::chrono::seconds(60);

  std::optional<std::string> update(std::optional<Clock::duration> lag, MediaSource source,
                                    Clock::time_point now);

 private:
  bool behind_ = false;
  std::optional<Clock::time_point> last_behind_;
};

}  // namespace velmora::relay
