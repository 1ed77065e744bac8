// Process-wide log output: one line per event on standard output,
// "<RFC 3339 UTC, microseconds> <LEVEL, right-aligned in 5> <target>: <message>".
#pragma once
#include <fmt/format.h>
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Reads VELMORA_LOG and NO_COLOR and installs the output; also routes libsrt's own log lines through it,
// bounded by a RepeatBound whose reports are timed on `timers`. Returns false when the output cannot be
// installed.
bool install(boost::asio::any_io_executor timers);

// Parses filter directives ("level" or "target=level", comma-separated) and makes them current.
// Without a valid directive only errors are written. Exposed for tests.
void set_filter(std::string_view directives);
void set_color(bool enabled);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// The formatted line without the trailing newline; `now_us` is microseconds since the Unix epoch.
std::string format_line(Level level, std::string_view target, std::string_view message, long long now_us,
                        bool color);

// Outside input can make a library log at line rate (libsrt writes a line per junk datagram). Of each kind
// of record at most `lines` are written per window; the rest are counted, and once the window is over one
// line says how many were left out. Not thread-safe.
class RepeatBound {
 public:
  using Clock = std::chrono::steady_clock;
  struct LeftOut {
    std::string kind;
    Level level;
    std::uint64_t count;
  };

  RepeatBound(std::size_t lines, Clock::duration window) : lines_(lines), window_(window) {}
  // Whether a record of `kind` arriving at `now` is to be written. Take the ended windows first.
  bool admit(const std::string& kind, Level level, Clock::time_point now);
  // The kinds whose window ended by `now` with records left out; their counts start again.
  std::vector<LeftOut> take_ended(Clock::time_point now);
  // When the next window with records left out ends.
  std::optional<Clock::time_point> next_end() const;

 private:
  struct Window {
    Clock::time_point start;
    std::size_t written = 0;
    std::uint64_t left_out = 0;
    Level level = Level::Error;
  };
  std::size_t lines_;
  Clock::duration window_;
  std::map<std::string, Window> windows_;
};

// For records that outside input can repeat at line rate (libsrt's, refused callers): of each `kind` at most
// 5 are written per second, and the rest are reported once that second is over, as "<count> more lines <kind>
// left out in the last second" under the same target.
void write_bounded(Level level, std::string_view target, const std::string& kind, std::string_view message);

template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Debug, target, format, std::forward<Args>(args)...);
}

}  // namespace velmora::platform::log
