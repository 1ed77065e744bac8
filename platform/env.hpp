// Environment reading. A variable holding text that is not valid UTF-8 counts as unset wherever text is
// wanted.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

// The value when set and valid UTF-8; nullopt when unset or not UTF-8.
std::optional<std::string> env_text(const char* name);
// The raw bytes when set (paths), whatever their encoding.
std::optional<std::string> env_raw(const char* name);

bool is_valid_utf8(std::string_view text);

// Every number, count and port setting: an optional "+", then decimal digits only; nullopt when invalid
// or beyond `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);
// A count setting: unset, invalid or 0 gives `fallback`.
std::size_t env_count(const char* name, std::size_t fallback);
// A port setting: 0 to 65535; nullopt when unset or invalid.
std::optional<std::uint16_t> env_port(const char* name);

// Removes leading and trailing Unicode White_Space (UTF-8 encoded), not only ASCII blanks.
std::string_view trim_unicode(std::string_view text);

}  // namespace velmora::platform
