/*
 * Turns the VELMORA_VIEWER_HOLD_* environment variables into one ViewerHoldOutcome. The on/off
 * switch is read first and decides whether anything else is read at all. After it, each reader
 * fills its fields of a ViewerHoldSettings and returns nothing, or returns the message that
 * rejects the whole configuration. Unset numbers and colour keep their defaults. The input URL
 * defaults to the local playlist on the given HTTP port.
 */
#include "relay/hold/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "platform/env.hpp"
#include "relay/core/media_paths.hpp"

namespace velmora::relay {

namespace {

constexpr const char* kEnabled = "VELMORA_VIEWER_HOLD_ENABLED";
constexpr const char* kDestination = "VELMORA_VIEWER_HOLD_DESTINATION_URL";
constexpr const char* kInput = "VELMORA_VIEWER_HOLD_INPUT_URL";
constexpr const char* kColor = "VELMORA_VIEWER_HOLD_COLOR";

// A failing step's message; nullopt when the step passed.
using Failure = std::optional<std::string>;

// Unset and non-UTF-8 values count as unset; every value read is trimmed of Unicode white space.
std::optional<std::string> read_trimmed(const char* name) {
  auto value = platform::env_text(name);
  if (!value) return std::nullopt;
  return std::string(platform::trim_unicode(*value));
}

// Only the ASCII letters A to Z change, so other bytes, including those of UTF-8 text, pass
// through untouched; "TRUE" becomes "true".
std::string ascii_lower(std::string text) {
  std::ranges::transform(text, text.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return text;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::optional<std::string_view> url_scheme(std::string_view url) {
  const auto end = url.find("://");
  if (end == std::string_view::npos) return std::nullopt;
  return url.substr(0, end);
}

Failure read_switch(bool& enabled) {
  // Cleared first so that an unset switch, or a rejected word such as "2", leaves the hold
  // disabled.
  enabled = false;
  auto value = read_trimmed(kEnabled);
  if (!value) return std::nullopt;
  const auto word = ascii_lower(*value);
  enabled = word == "1" || word == "true" || word == "yes" || word == "on";
  if (enabled || word == "0" || word == "false" || word == "no" || word == "off") return std::nullopt;
  return fmt::format("{} must be true or false", kEnabled);
}

Failure read_destination(ViewerHoldSettings& settings) {
  auto destination = read_trimmed(kDestination);
  // A value that trims to nothing counts as missing.
  if (!destination || destination->empty())
    return fmt::format("{} is required when {}=true", kDestination, kEnabled);
  const auto scheme = url_scheme(*destination);
  if (scheme == "rtmp" || scheme == "rtmps")
    settings.protocol = DestinationProtocol::Rtmp;
  else if (scheme == "srt")
    settings.protocol = DestinationProtocol::Srt;
  else
    return fmt::format("{} must use rtmp://, rtmps://, or srt://", kDestination);
  settings.destination_url = std::move(*destination);
  return std::nullopt;
}

Failure read_input(ViewerHoldSettings& settings, std::uint16_t http_port) {
  auto input = read_trimmed(kInput);
  settings.input_url = input && !input->empty()
                           ? std::move(*input)
                           : fmt::format("http://127.0.0.1:{}/live/stream.m3u8", http_port);
  const auto scheme = url_scheme(settings.input_url);
  if (scheme != "http" && scheme != "https") return fmt::format("{} must use http:// or https://", kInput);
  return std::nullopt;
}

Failure read_ffmpeg(ViewerHoldSettings& settings) {
  auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) return "ffmpeg not found. Install media tools or set FFMPEG_BIN.";
  settings.ffmpeg_path = std::move(*ffmpeg);
  return std::nullopt;
}

// Optional "+", then decimal digits whose value fits T; the width is checked before the range, so a value
// too large for the field is "not a number" rather than "out of range".
template <typename T>
Failure read_number(const char* name, T& field, T fallback, T min, T max) {
  // The fallback is written before anything is read, so an unset variable, and a rejected one,
  // both leave the default in the field.
  field = fallback;
  auto value = read_trimmed(name);
  if (!value) return std::nullopt;
  const auto number = platform::parse_decimal(*value, std::numeric_limits<T>::max());
  // For the uint8_t fps, "300" exceeds 255 and lands here, while "100" fits the width and fails
  // the 15 to 60 range below.
  if (!number) return fmt::format("{} must be a number", name);
  if (*number < min || *number > max)
    return fmt::format("{} must be between {} and {}", name, std::uint64_t{min}, std::uint64_t{max});
  field = static_cast<T>(*number);
  return std::nullopt;
}

Failure read_color(ViewerHoldSettings& settings) {
  auto value = read_trimmed(kColor);
  if (!value) {
    settings.color = "0x101820";
    return std::nullopt;
  }
  std::string_view digits = *value;
  // Only a lowercase "0x" is stripped; "0XA1B2C3" keeps eight characters and is rejected by the
  // length check.
  if (digits.starts_with("0x"))
    digits.remove_prefix(2);
  else if (digits.starts_with('#'))
    digits.remove_prefix(1);
  if (digits.size() != 6 || !std::ranges::all_of(digits, is_hex_digit))
    return fmt::format("{} must be a six-digit RGB hex color", kColor);
  settings.color = "0x";
  // Hex letters are stored uppercase, so "#a1b2c3" becomes "0xA1B2C3".
  for (char c : digits) settings.color += (c >= 'a' && c <= 'f') ? char(c - 'a' + 'A') : c;
  return std::nullopt;
}

Failure read_restart_delay(ViewerHoldSettings& settings) {
  std::uint64_t ms = 0;
  // Milliseconds from 250 to 30000, with 2000 when unset; the delay is written even when the read
  // fails, but the settings are then rejected anyway.
  auto failure = read_number<std::uint64_t>("VELMORA_VIEWER_HOLD_RESTART_DELAY_MS", ms, 2000, 250, 30000);
  settings.restart_delay = std::chrono::milliseconds(ms);
  return failure;
}

}  // namespace

std::string destination_protocol_text(std::string_view destination_url) {
  return std::string(url_scheme(destination_url).value_or("unknown"));
}

ViewerHoldOutcome load_viewer_hold_settings(std::uint16_t http_port) {
  bool enabled = false;
  // A switch with an unknown word rejects the configuration before any other variable is looked
  // at.
  if (auto failure = read_switch(enabled)) return ViewerHoldRejected{std::move(*failure)};
  if (!enabled) return ViewerHoldDisabled{};
  ViewerHoldSettings s;
  // The first failing step ends the reading; later variables are not read.
  Failure failure;
  // Each assignment sits inside a short-circuit chain, so `failure` holds the first step that
  // failed and no later step runs.
  if ((failure = read_destination(s)) || (failure = read_input(s, http_port)) || (failure = read_ffmpeg(s)) ||
      (failure = read_number<std::uint16_t>("VELMORA_VIEWER_HOLD_WIDTH", s.width, 1280, 320, 3840)) ||
      (failure = read_number<std::uint16_t>("VELMORA_VIEWER_HOLD_HEIGHT", s.height, 720, 180, 2160)) ||
      (failure = read_number<std::uint8_t>("VELMORA_VIEWER_HOLD_FPS", s.fps, 30, 15, 60)) ||
      (failure = read_number<std::uint32_t>("VELMORA_VIEWER_HOLD_VIDEO_BITRATE_KBPS", s.video_bitrate_kbps,
                                            2500, 300, 20000)) ||
      (failure = read_number<std::uint16_t>("VELMORA_VIEWER_HOLD_AUDIO_BITRATE_KBPS", s.audio_bitrate_kbps,
                                            128, 64, 320)) ||
      (failure = read_color(s)) || (failure = read_restart_delay(s)))
    return ViewerHoldRejected{std::move(*failure)};
  return s;
}

}  // namespace velmora::relay
