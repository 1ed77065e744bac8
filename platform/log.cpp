/*
 * Holds the process-wide log filter and writes formatted lines to standard output, through an
 * spdlog logger once install has run and straight to stdout before that. enabled matches a target
 * against directives sorted longest target first, and falls back to the global level.
 * write_bounded and the libsrt handler share one RepeatBound under a mutex. Records over a kind's
 * limit are counted, and a timer on the installed executor reports each count when its window
 * ends; without install, counts are reported only by the next bounded write.
 */
#include "platform/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <srt/srt.h>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/env.hpp"

namespace velmora::platform::log {
namespace {

struct Directive {
  std::string target;  // empty: applies to every target
  Level level;         // Level{0} means off
};

struct State {
  std::shared_mutex mutex;
  std::vector<Directive> directives;  // target directives, longest target first
  // Targets that no directive covers pass only errors until set_filter is given a bare level.
  int default_level = static_cast<int>(Level::Error);
  // Atomic because write reads it without taking the mutex.
  std::atomic<bool> color{true};
  std::shared_ptr<spdlog::logger> logger;
};

State& state() {
  static State s;
  return s;
}

std::optional<int> parse_level(std::string_view text) {
  std::string lower;
  // The match is case-insensitive, so "WARN" and "Warning" both give 2; the numbers equal Level's
  // values, and 0 means off.
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "off") return 0;
  if (lower == "error") return 1;
  if (lower == "warn" || lower == "warning") return 2;
  if (lower == "info") return 3;
  if (lower == "debug") return 4;
  if (lower == "trace") return 5;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A directive covers its own target and any target below it by "::": "relay" covers "relay" and
// "relay::srt" but not "relayx".
bool covers(std::string_view directive_target, std::string_view target) {
  if (!target.starts_with(directive_target)) return false;
  return target.size() == directive_target.size() || target.substr(directive_target.size()).starts_with("::");
}

const char* level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?????";
}

const char* level_color(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

long long now_micros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

constexpr std::string_view kSrtTarget = "srt";
constexpr std::size_t kBoundedLinesPerKind = 5;
constexpr std::chrono::seconds kBoundedWindow{1};  // the report line says "the last second"

// Records that outside input can repeat at line rate share one bound; a kind is named as its report names it.
struct BoundedRecords {
  std::mutex mutex;
  RepeatBound bound{kBoundedLinesPerKind, kBoundedWindow};
  std::map<std::string, std::string> targets;  // of every kind seen
  std::optional<boost::asio::any_io_executor> timers;
  bool report_armed = false;
};

BoundedRecords& bounded_records() {
  static BoundedRecords records;
  return records;
}

// Each report uses the level of the kind's latest record and the target stored when the kind was
// first left out. Callers hold records.mutex.
void write_left_out(BoundedRecords& records, RepeatBound::Clock::time_point now) {
  for (const auto& left : records.bound.take_ended(now)) {
    write(left.level, records.targets[left.kind],
          fmt::format("{} more lines {} left out in the last second", left.count, left.kind));
  }
}

void on_report_due(BoundedRecords& records);

// A window's count is reported when it ends, also when no record of its kind comes after it.
void arm_report(BoundedRecords& records) {
  // At most one timer is pending, because report_armed stays set until on_report_due runs;
  // on_report_due then rearms for the next window that still holds a count. Callers hold
  // records.mutex, and the callback takes it itself later on the executor.
  const auto due = records.bound.next_end();
  if (!records.timers || records.report_armed || !due) return;
  records.report_armed = true;
  auto timer = std::make_shared<boost::asio::steady_timer>(*records.timers, *due);
  // The lambda's copy of the shared_ptr keeps the timer alive until the wait completes.
  timer->async_wait([timer, &records](boost::system::error_code ec) {
    if (!ec) on_report_due(records);
  });
}

void on_report_due(BoundedRecords& records) {
  std::lock_guard lock(records.mutex);
  records.report_armed = false;
  write_left_out(records, RepeatBound::Clock::now());
  arm_report(records);
}

// libsrt's own records join the relay's output under the target "srt"; a datagram from anyone can make libsrt
// write one. A kind is the libsrt log statement that wrote the record, named by its function, file and line.
void srt_log_handler(void*, int level, const char* file, int line, const char* area, const char* message) {
  // libsrt levels 3 and below map to errors, 4 to a warning, 5 and 6 to info, and anything higher
  // to debug; install picks libsrt's threshold from these same numbers.
  Level mapped = level <= 3   ? Level::Error
                 : level == 4 ? Level::Warn
                 : level <= 6 ? Level::Info
                              : Level::Debug;
  if (!enabled(mapped, kSrtTarget)) return;
  std::string_view text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // What libsrt still writes of its header with every part of it turned off.
  if (text.starts_with(": ")) text.remove_prefix(2);
  const auto kind = area && *area ? fmt::format("from libsrt's {} ({}:{})", area, file ? file : "", line)
                                  : fmt::format("from libsrt's {}:{}", file ? file : "", line);
  write_bounded(mapped, kSrtTarget, kind, text);
}

}  // namespace

void set_filter(std::string_view spec) {
  std::vector<Directive> directives;
  std::optional<int> global;
  while (!spec.empty()) {
    auto comma = spec.find(',');
    // Items are split on commas and trimmed. Empty items, items with an unknown level and items
    // with an empty target are skipped without notice.
    auto item = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      // A bare word is a level, or else a target enabled at every level.
      if (auto level = parse_level(item)) {
        global = *level;
      } else if (item.find_first_of(" \t") == std::string_view::npos) {
        directives.push_back({std::string(item), Level::Trace});
      }
      continue;
    }
    auto target = trim(item.substr(0, eq));
    auto level = parse_level(trim(item.substr(eq + 1)));
    if (target.empty() || !level) continue;
    directives.push_back({std::string(target), static_cast<Level>(*level)});
  }
  // Longest target first, so the most specific directive is met first; stable_sort keeps
  // duplicates in the order given, so the first one wins.
  std::stable_sort(directives.begin(), directives.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.directives = std::move(directives);
  // A spec without a bare level resets the global level to errors only, even if an earlier call
  // raised it.
  s.default_level = global.value_or(static_cast<int>(Level::Error));
}

void set_color(bool enabled) {
  state().color = enabled;
}

bool RepeatBound::admit(const std::string& kind, Level level, Clock::time_point now) {
  // A new kind opens its window at now. A window that has run its full length restarts at the next
  // record, so windows follow the traffic rather than a fixed grid.
  auto [it, fresh] = windows_.try_emplace(kind, Window{now});
  auto& window = it->second;
  if (!fresh && now - window.start >= window_) {
    // A count not taken yet stays and is reported with the next window's.
    window.start = now;
    window.written = 0;
  }
  window.level = level;
  // With lines_ at 5, the first five records of a window pass and every later one adds to
  // left_out.
  if (window.written < lines_) {
    ++window.written;
    return true;
  }
  ++window.left_out;
  return false;
}

std::vector<RepeatBound::LeftOut> RepeatBound::take_ended(Clock::time_point now) {
  std::vector<LeftOut> ended;
  for (auto& [kind, window] : windows_) {
    // Only windows that are over and dropped something are reported. Zeroing left_out keeps a
    // count from being reported twice, while the window itself stays in the map.
    if (window.left_out == 0 || now - window.start < window_) continue;
    ended.push_back({kind, window.level, window.left_out});
    window.left_out = 0;
  }
  return ended;
}

std::optional<RepeatBound::Clock::time_point> RepeatBound::next_end() const {
  // nullopt when no window holds a count, which keeps arm_report from arming a timer.
  std::optional<Clock::time_point> next;
  for (const auto& [kind, window] : windows_) {
    if (window.left_out == 0) continue;
    const auto end = window.start + window_;
    if (!next || end < *next) next = end;
  }
  return next;
}

void write_bounded(Level level, std::string_view target, const std::string& kind, std::string_view message) {
  if (!enabled(level, target)) return;
  auto& records = bounded_records();
  std::lock_guard lock(records.mutex);
  const auto now = RepeatBound::Clock::now();
  // Ended windows are reported before the record is admitted, as admit requires, so a report comes
  // out ahead of the record that opens the next window.
  write_left_out(records, now);
  if (records.bound.admit(kind, level, now)) {
    write(level, target, message);
  } else {
    // try_emplace keeps the target of the first left-out record of each kind.
    records.targets.try_emplace(kind, target);
    arm_report(records);
  }
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  std::shared_lock lock(s.mutex);
  for (const auto& d : s.directives) {
    // The first covering directive decides even when it allows less than the global level: with
    // "relay=off,trace", relay stays silent.
    if (covers(d.target, target)) return static_cast<int>(level) <= static_cast<int>(d.level);
  }
  return static_cast<int>(level) <= s.default_level;
}

std::string format_line(Level level, std::string_view target, std::string_view message, long long now_us,
                        bool color) {
  std::time_t seconds = static_cast<std::time_t>(now_us / 1'000'000);
  long long micros = now_us % 1'000'000;
  // Before the epoch the remainder is negative, so a second is borrowed to keep micros in
  // 0..999999; for example, -1 µs gives second -1 and micros 999999.
  if (micros < 0) {
    micros += 1'000'000;
    --seconds;
  }
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  if (!color) return fmt::format("{} {} {}: {}", stamp, level_name(level), target, message);
  return fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}", stamp, level_color(level),
                     level_name(level), target, message);
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& s = state();
  auto line = format_line(level, target, message, now_micros(), s.color.load());
  if (s.logger) {
    // Pattern "%v" at trace level sends the line out exactly as formatted here.
    s.logger->info(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

bool install(boost::asio::any_io_executor timers) {
  try {
    {
      auto& records = bounded_records();
      std::lock_guard lock(records.mutex);
      records.timers = std::move(timers);
    }
    auto& s = state();
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>("velmora", sink);
    logger->set_pattern("%v");
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    s.logger = logger;
    set_filter(env_text("VELMORA_LOG").value_or(""));
    auto no_color = env_raw("NO_COLOR");
    // Color is off only when NO_COLOR is set to a non-empty value; set but empty leaves it on.
    set_color(!(no_color && !no_color->empty()));
    srt_setloghandler(nullptr, &srt_log_handler);
    // The relay's header replaces libsrt's own (its clock, thread and severity letter).
    srt_setlogflags(SRT_LOGF_DISABLE_TIME | SRT_LOGF_DISABLE_THREADNAME | SRT_LOGF_DISABLE_SEVERITY |
                    SRT_LOGF_DISABLE_EOL);
    // libsrt's threshold follows the "srt" filter, so libsrt skips records that the filter would
    // drop; srt_log_handler maps 7, 6, 4 and 3 back to Debug, Info, Warn and Error.
    srt_setloglevel(enabled(Level::Debug, "srt")  ? 7
                    : enabled(Level::Info, "srt") ? 6
                    : enabled(Level::Warn, "srt") ? 4
                                                  : 3);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace velmora::platform::log
