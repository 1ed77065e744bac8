// JSON conventions: API answers are nlohmann::json objects (keys sorted), event texts keep their field order.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform {

// A 32-bit float in an API answer: widened to 64 bits; NaN and infinities as null.
nlohmann::json json_float(float value);
// Shortest text that reads back as the same float, ".0" added to whole numbers; "null" when not finite.
std::string float32_text(float value);
// Compact text of an API answer.
std::string json_text(const nlohmann::json& value);

// Writes JSON text in the order it is given, with the same escapes and number forms as the JSON library.
// Strings must be valid UTF-8 (std::invalid_argument otherwise).
class JsonWriter {
 public:
  JsonWriter& reserve(std::size_t bytes);
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // Keys are the program's own literals, plain ASCII that needs no escape, so they are written unchecked.
  template <std::size_t N>
  JsonWriter& key(const char (&name)[N]) {
    return literal_key(std::string_view(name, N - 1));
  }
  JsonWriter& string(std::string_view value);
  JsonWriter& optional_string(const std::optional<std::string>& value);
  JsonWriter& unsigned_number(std::uint64_t value);
  JsonWriter& float32(float value);
  // As json_float writes it: widened to 64 bits, null when not finite.
  JsonWriter& widened_float(float value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  std::string take() { return std::move(text_); }

 private:
  void before_value();
  JsonWriter& literal_key(std::string_view name);
  JsonWriter& escaped_string(std::string_view value);
  std::string text_;
  bool need_comma_ = false;  // a value or member was written in the open container
  bool after_key_ = false;
};

}  // namespace velmora::platform
