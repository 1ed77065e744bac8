// Process-wide log output: one line per event on standard output,
// "<RFC 3339 UTC, microseconds> <LEVEL, right-aligned in 5> <target>: <message>".
#pragma once
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace velmora::platform::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Reads VELMORA_LOG and NO_COLOR and installs the output; also routes libsrt's own log lines through it.
// Returns false when the output cannot be installed.
bool install();

// Parses filter directives ("level" or "target=level", comma-separated) and makes them current.
// Without a valid directive only errors are written. Exposed for tests.
void set_filter(std::string_view directives);
void set_color(bool enabled);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// The formatted line without the trailing newline; `now_us` is microseconds since the Unix epoch.
std::string format_line(Level level, std::string_view target, std::string_view message, long long now_us,
                        bool color);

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
