/*
 * Formats UTC nanosecond time points as RFC 3339 text, splitting each time into a calendar day and
 * the time within it, and gives whole Unix seconds.
 */
#include "platform/time.hpp"

#include <fmt/format.h>

namespace velmora::platform {

UtcTime utc_now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

namespace {

std::string format(UtcTime time, const char* zone) {
  using namespace std::chrono;
  // floor, not a cast, so a time before 1970 falls on its own day with a non-negative time of day.
  auto days = floor<std::chrono::days>(time);
  year_month_day ymd{days};
  auto in_day = time - days;
  auto secs = duration_cast<seconds>(in_day);
  auto nanos = (in_day - secs).count();
  hh_mm_ss hms{secs};
  std::string fraction;
  if (nanos != 0) {
    // The shortest of 3, 6 or 9 digits that shows the fraction exactly: 500 ms gives ".500", 1500
    // µs gives ".001500", 1 ns gives ".000000001".
    if (nanos % 1'000'000 == 0)
      fraction = fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
      fraction = fmt::format(".{:06}", nanos / 1'000);
    else
      fraction = fmt::format(".{:09}", nanos);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), fraction, zone);
}

}  // namespace

std::string rfc3339(UtcTime time) { return format(time, "Z"); }
std::string rfc3339_offset(UtcTime time) { return format(time, "+00:00"); }

std::uint64_t unix_seconds(UtcTime time) {
  auto count = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  // Clamped so that a time before the epoch does not wrap to a huge unsigned value.
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

}  // namespace velmora::platform
