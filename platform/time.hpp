// UTC date-times with nanoseconds and their RFC 3339 text.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace velmora::platform {

using UtcTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

UtcTime utc_now();
// "YYYY-MM-DDTHH:MM:SSZ", with a fraction of 3, 6 or 9 digits only when the sub-second part is not zero.
std::string rfc3339(UtcTime time);
// The same with "+00:00" in place of "Z".
std::string rfc3339_offset(UtcTime time);
// Whole seconds since the Unix epoch; 0 before 1970.
std::uint64_t unix_seconds(UtcTime time);

}  // namespace velmora::platform
