/*
 * Reads environment variables as raw bytes, as UTF-8 text, as positive counts and as ports, and
 * trims Unicode whitespace from text. env_text passes env_raw's copy through is_valid_utf8, and
 * env_count and env_port parse that text with parse_decimal, each under its own upper bound.
 * Values are not trimmed before parsing, so " 8" or "8\n" counts as invalid.
 */
#include "platform/env.hpp"

#include <cstdlib>

namespace velmora::platform {

namespace {

constexpr std::string_view kUnicodeSpaces[] = {" ",
                                               "\t",
                                               "\n",
                                               "\v",
                                               "\f",
                                               "\r",
                                               "\xc2\x85",
                                               "\xc2\xa0",
                                               "\xe1\x9a\x80",
                                               "\xe2\x80\x80",
                                               "\xe2\x80\x81",
                                               "\xe2\x80\x82",
                                               "\xe2\x80\x83",
                                               "\xe2\x80\x84",
                                               "\xe2\x80\x85",
                                               "\xe2\x80\x86",
                                               "\xe2\x80\x87",
                                               "\xe2\x80\x88",
                                               "\xe2\x80\x89",
                                               "\xe2\x80\x8a",
                                               "\xe2\x80\xa8",
                                               "\xe2\x80\xa9",
                                               "\xe2\x80\xaf",
                                               "\xe2\x81\x9f",
                                               "\xe3\x80\x80"};

// Gives the byte length of the first table entry found at the start of `text`, or 0 when none is,
// so the caller removes one whole encoded character per step.
std::size_t leading_space(std::string_view text) {
  for (auto space : kUnicodeSpaces) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

std::size_t trailing_space(std::string_view text) {
  for (auto space : kUnicodeSpaces) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

// Removes one whitespace character per loop pass until none is left at each end, so "\t x \n"
// gives "x" and an all-space input gives an empty view. The result points into the caller's
// storage, which must outlive it.
std::string_view trim_unicode(std::string_view text) {
  while (auto n = leading_space(text)) text.remove_prefix(n);
  while (auto n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

std::optional<std::string> env_raw(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // The value is copied at once, so the result no longer depends on the environment's storage.
  return std::string(value);
}

std::optional<std::string> env_text(const char* name) {
  auto value = env_raw(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// Leading zeros are accepted ("007" is 7); a lone "+" becomes empty and fails, and any sign other
// than a leading "+" fails as a non-digit.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + digit <= max without overflowing. With max 65535 and value 6553: digit 5
    // passes because (65535 - 5) / 10 = 6553, giving 65535; digit 6 fails because 65529 / 10 =
    // 6552.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::size_t env_count(const char* name, std::size_t fallback) {
  auto text = env_text(name);
  if (!text) return fallback;
  auto value = parse_decimal(*text, SIZE_MAX);
  // A parsed 0 falls back like an unset variable; the SIZE_MAX bound keeps the cast lossless.
  return value && *value > 0 ? static_cast<std::size_t>(*value) : fallback;
}

std::optional<std::uint16_t> env_port(const char* name) {
  auto text = env_text(name);
  if (!text) return std::nullopt;
  auto value = parse_decimal(*text, 65535);
  if (!value) return std::nullopt;
  // Unlike env_count, 0 is accepted here; the 65535 bound keeps the cast lossless.
  return static_cast<std::uint16_t>(*value);
}

// Decodes each multi-byte sequence from its lead byte and checks it, returning false at the first
// bad byte. For C3 A9, cp starts at 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9, which is at least
// 0x80, so it is accepted; C0 80 decodes to 0 and is rejected as overlong.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const auto n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A continuation byte (10xxxxxx) in lead position, or a byte of 0xF8 or more, cannot start a
      // sequence.
      return false;
    }
    // A sequence cut off by the end of the text is invalid.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace velmora::platform
