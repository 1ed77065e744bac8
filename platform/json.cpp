/*
 * Turns floats and API answers into JSON text, and implements JsonWriter, which appends tokens to
 * one string in call order. before_value picks the separator from two flags: after_key_ suppresses
 * the comma after a key's colon, and need_comma_ records that the open container already holds an
 * item. Opening a container clears need_comma_ and closing one sets it, so the enclosing container
 * separates its next item. Strings take a copy-through path when they are plain ASCII and are
 * escaped otherwise.
 */
#include "platform/json.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "platform/env.hpp"

namespace velmora::platform {

nlohmann::json json_float(float value) {
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}

std::string float32_text(float value) {
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  // With no precision given, to_chars writes the shortest text that reads back as the same float;
  // for 3.0f that is "3", which has neither '.' nor 'e', so ".0" is appended to give "3.0".
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, end);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string json_text(const nlohmann::json& value) {
  // Indent -1 gives compact output, and the replace handler writes U+FFFD for invalid UTF-8 bytes
  // instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// True when the text can go out between quotes unchanged: no escape, and ASCII so no UTF-8 check.
bool is_plain_ascii(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x80 || byte == '"' || byte == '\\') return false;
  }
  return true;
}

}  // namespace

void JsonWriter::before_value() {
  // A value right after a key takes no comma; otherwise a comma goes before every item except the
  // first in its container.
  if (after_key_)
    after_key_ = false;
  else if (need_comma_)
    text_ += ',';
  need_comma_ = true;
}

JsonWriter& JsonWriter::reserve(std::size_t bytes) {
  text_.reserve(bytes);
  return *this;
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  text_ += '{';
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  text_ += '}';
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  text_ += '[';
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  text_ += ']';
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::literal_key(std::string_view name) {
  // Keys bypass before_value, so the comma is written here, and after_key_ stops the following
  // value from writing a second one.
  if (need_comma_) text_ += ',';
  text_ += '"';
  text_ += name;
  text_ += "\":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
  if (!is_plain_ascii(value)) return escaped_string(value);
  before_value();
  text_ += '"';
  text_ += value;
  text_ += '"';
  return *this;
}

// The same escapes as the JSON library writes, so both writers give the same text.
JsonWriter& JsonWriter::escaped_string(std::string_view value) {
  if (!is_valid_utf8(value)) throw std::invalid_argument("string is not valid UTF-8");
  before_value();
  text_ += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Unescaped bytes are copied in runs: each escaped byte first flushes the run before it, and
    // the tail is flushed after the loop.
    text_.append(value.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        text_ += "\\\"";
        break;
      case '\\':
        text_ += "\\\\";
        break;
      case '\b':
        text_ += "\\b";
        break;
      case '\f':
        text_ += "\\f";
        break;
      case '\n':
        text_ += "\\n";
        break;
      case '\r':
        text_ += "\\r";
        break;
      case '\t':
        text_ += "\\t";
        break;
      default: {
        constexpr char kHex[] = "0123456789abcdef";
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        text_.append(escape, sizeof escape);
      }
    }
  }
  text_.append(value.data() + run, value.size() - run);
  text_ += '"';
  return *this;
}

JsonWriter& JsonWriter::optional_string(const std::optional<std::string>& value) {
  return value ? string(*value) : null();
}

JsonWriter& JsonWriter::unsigned_number(std::uint64_t value) {
  before_value();
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  text_.append(buffer, end);
  return *this;
}

JsonWriter& JsonWriter::widened_float(float value) {
  before_value();
  // Health and loss are mostly exactly 0 or 1: spare those the library's number writer.
  if (value == 0.0f && !std::signbit(value))
    text_ += "0.0";
  else if (value == 1.0f)
    text_ += "1.0";
  else
    text_ += json_float(value).dump();
  return *this;
}

JsonWriter& JsonWriter::float32(float value) {
  before_value();
  text_ += float32_text(value);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  text_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  text_ += "null";
  return *this;
}

}  // namespace velmora::platform
