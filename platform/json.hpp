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

// Writes JSON text in the order it is given. Strings must be valid UTF-8 (std::invalid_argument otherwise).
class JsonWriter {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view value);
  JsonWriter& optional_string(const std::optional<std::string>& value);
  JsonWriter& unsigned_number(std::uint64_t value);
  JsonWriter& float32(float value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  std::string take() { return std::move(text_); }

 private:
  void before_value();
  std::string text_;
  std::vector<bool> first_;  // one entry per open container: no member written yet
  bool after_key_ = false;
};

}  // namespace velmora::platform
