// One clock and one pace for the stream the viewer hold sends. Each feeder stamps its frames from its own
// pipeline's start, and the live feeder's first frames come early or late by however long its input and
// decoder held them, so a plain cut between the two steps the destination's clock and a burst runs ahead
// of the wall clock. Every forwarded packet is therefore moved onto one clock (PTS, DTS and PCR shifted by
// one offset per source, chosen at each cut so that the new source's first video frame follows the last one
// sent by one frame) and sent when that clock says, not when it arrived. What a source sends early waits
// in the queue; what comes late goes at once, and the fallback (a slate, where it shows least) is then
// stretched, in whole frames so that its frames stay on their grid, until the stream is back on time.
//
// A cut is a clean one: the new source starts on a key frame (the fallback's is kept while live is sent, so
// a cut to it starts at once from the key frame of its current group of pictures), the old source's last
// frame goes whole or not at all, its audio runs on until the new source's audio begins, and continuity
// counters run on across it. Sizes are in whole 188-byte TS packets; a unit handed in need not end at a PES
// boundary.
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

// A unit held longer than this (early, or waiting for the end of a PES) goes out all the same, and so does
// the oldest one past the count: the queue holds a live feeder's early burst, not an unbounded lead.
inline constexpr auto kMaxHold = std::chrono::seconds(4);
inline constexpr std::size_t kMaxQueued = 16384;
// A late fallback is stretched by this share of each frame until it is on time again, taken a whole frame
// at a time (one frame in four lasts two): a destination that counts frames on a 1/fps time base would
// read a stream shifted by part of a frame as frames that repeat and skip.
inline constexpr std::int64_t kCatchUpPercent = 25;
// The group of pictures kept of a source that is not sent, from its last key frame; one larger is not kept
// (a cut to that source then waits for its next key frame).
inline constexpr std::size_t kMaxKeptBytes = 8 * 1024 * 1024;
// A kept group older than this at a cut is stale (its source stopped delivering) and is not used.
inline constexpr auto kKeptFresh = std::chrono::milliseconds(500);

class StreamPacer {
 public:
  using Clock = std::chrono::steady_clock;

  StreamPacer();

  // A unit of the forwarded source: moved onto the stream's clock and queued until it is due. Handing in a
  // unit of the other source asks for a cut to it.
  void push(std::span<const std::uint8_t> unit, MediaSource source, Clock::time_point now);
  // A unit of a source that is not forwarded: kept from its last key frame for a cut to it; while a cut
  // waits for the new source's key frame, the old source's units are still sent.
  void keep(std::span<const std::uint8_t> unit, MediaSource source, Clock::time_point now);
  // The forwarded source changes at the new source's next key frame, or at once from the kept one when it
  // is fresh. What the old one has queued and not begun is dropped, so the new one starts on time.
  void cut(MediaSource to, Clock::time_point now);

  // How many queued units, from the oldest, are due by `now`; a unit waits for the end of each PES that
  // begins in it, so that a cut never comes in the middle of a frame sent.
  std::size_t due(Clock::time_point now) const;
  std::optional<Clock::time_point> next_due() const;
  // Queued unit `i`; its bytes stay valid until it is popped.
  std::span<const std::uint8_t> queued(std::size_t i) const;
  // The oldest `count` units have been sent.
  void pop(std::size_t count);
  std::size_t size() const { return queue_.size(); }

  // How far the stream's clock is behind real time: how late the forwarded frames came against it, the
  // least of the recent ones, whichever source sent them; none before the first frame.
  std::optional<Clock::duration> lag() const;
  // The source forwarded now (the old one while a cut waits for the new one's key frame).
  MediaSource source() const { return current_; }

 private:
  static constexpr std::size_t kPids = 8192;
  struct Source {
    std::int64_t offset = 0;
    std::optional<std::int64_t> last_video;      // as it came, before the shift
    std::int64_t video_step = Ticks::period::den / 30;
    std::optional<std::int64_t> last_audio_end;  // as it came
    std::int64_t stretch = 0;                    // ticks of stretch owed, taken once they make a whole frame
  };
  // Where one audio PES's AAC frames end: its PTS plus the samples of the ADTS frames that began so far. The
  // last whole ADTS frame read is kept when asked (the fallback's: silence to fill holes with).
  struct AudioPes {
    std::int64_t pts = 0;  // shifted
    std::int64_t raw = 0;  // as it came
    std::int64_t samples = 0;
    std::int64_t rate = 48000;
    std::uint32_t skip = 0;  // bytes of the current ADTS frame still to come
    std::array<std::uint8_t, 7> header{};
    std::uint8_t have = 0;  // bytes of the next ADTS header seen so far
    std::vector<std::uint8_t> frame;
    void start(std::int64_t shifted, std::int64_t as_came);
    void feed(const std::uint8_t* bytes, std::size_t size, std::vector<std::uint8_t>* whole = nullptr);
    std::int64_t end() const;
    std::int64_t raw_end() const;
  };
  // The last video and audio frames (shifted) of a stretch of units, with their lengths.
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
    Clock::time_point queued_at;
    Frames frames;
    unsigned open = 0;  // PES that begin here and have not ended yet
  };
  struct Kept {
    std::vector<std::uint8_t> bytes;  // from a key frame's first packet, when `valid`
    bool valid = false;
    Clock::time_point last{};
  };

  static std::size_t index(MediaSource source) { return source == MediaSource::Live ? 1 : 0; }
  void accept(std::span<const std::uint8_t> unit, MediaSource source, Clock::time_point now);
  void keep_packets(std::span<const std::uint8_t> unit, MediaSource source, Clock::time_point now);
  void complete_cut(MediaSource to, Clock::time_point now);
  // Keeps, of the old source's queue, what finishes the PES it has begun sending and its audio up to the
  // new source's first frame.
  void finish_old();
  // Places the source's next video frame one frame after `after`.
  void anchor(Source& source, std::int64_t pts, const Frames& after);
  Clock::time_point schedule(std::int64_t shifted_video, Clock::time_point now);
  void note_lateness(Clock::duration late);
  void stretch(Source& source);
  Pending& unit_for_append(std::size_t first);
  void append(const std::uint8_t* packet, std::size_t first);
  void stamp_continuity(std::uint8_t* packet, MediaSource source);
  void close_pes(std::uint16_t pid);
  // Repeats the fallback's silent AAC frame from the end of the audio accepted up to `until`.
  void fill_audio(std::uint16_t pid, std::int64_t until, MediaSource source, std::size_t first);

  std::array<Source, 2> sources_{};
  MediaSource current_ = MediaSource::Fallback;
  std::optional<MediaSource> cut_to_;        // a cut that waits for the new source's key frame
  bool anchored_ = true;                     // false from a cut until the new source's first video frame
  bool late_ = false;                        // the last frame came later than the stream's clock allows
  bool new_origin_ = false;                  // the source's audio moved to a new origin before its video did
  std::optional<std::int64_t> audio_floor_;  // after a cut: audio starting earlier is dropped
  std::array<AudioPes, 2> audio_pes_{};      // the audio PES being read, per source
  std::vector<std::uint8_t> silence_;        // one ADTS frame of the fallback's
  Frames accepted_;                          // the last frames queued
  Frames sent_;                              // the last frames popped
  std::array<std::uint8_t, kPids> pid_kind_{};
  std::array<bool, kPids> pid_dropping_{};
  std::array<Kept, 2> kept_{};

  // Each PES being queued: the unit it began in (its sequence number + 1; 0 for none), where in it, and the
  // bytes still to come when its header gives its length (-1: it ends where the next one begins).
  std::array<std::uint64_t, kPids> open_at_{};
  std::array<std::uint16_t, kPids> open_offset_{};
  std::array<std::int32_t, kPids> open_left_{};
  std::uint64_t front_seq_ = 0;  // the sequence number of the queue's oldest unit

  // Continuity counters: the last one queued and the last one sent per PID (-1: none yet), and per source
  // the step from its own counters to the stream's, fixed at its first packet after a cut.
  std::array<std::int8_t, kPids> cc_last_;
  std::array<std::int8_t, kPids> cc_sent_;
  std::array<std::array<std::uint8_t, kPids>, 2> cc_delta_{};
  std::array<std::array<bool, kPids>, 2> cc_fresh_{};

  // The stream's clock: its first video frame was due at `base_`; `elapsed_` counts ticks since.
  std::optional<Clock::time_point> base_;
  std::optional<std::int64_t> last_scheduled_;
  std::int64_t elapsed_ = 0;
  std::optional<Clock::time_point> last_due_;

  std::array<Clock::duration, 32> lateness_{};
  unsigned lateness_count_ = 0;
  unsigned lateness_next_ = 0;

  std::deque<Pending> queue_;
  std::vector<std::vector<std::uint8_t>> spare_;
};

// WARN lines about the stream's pace, in pairs: "behind" when it is more than 2 s behind real time while the
// live source is forwarded, at most one a minute; then "caught up" as soon as it is back under 1 s,
// whichever source brought it back, or when the attempt ends (the next one starts on real time). Returns
// the line to log, if any.
class LagReport {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kBehind = std::chrono::seconds(2);
  static constexpr auto kCaughtUp = std::chrono::seconds(1);
  static constexpr auto kPeriod = std::chrono::seconds(60);

  std::optional<std::string> update(std::optional<Clock::duration> lag, MediaSource source,
                                    Clock::time_point now);
  // The attempt ends: a "behind" line still open gets its "caught up" line.
  std::optional<std::string> close();

 private:
  bool behind_ = false;
  std::optional<Clock::time_point> last_behind_;
};

}  // namespace velmora::relay
