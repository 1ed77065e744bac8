// An error with a chain of causes: "{}" shows the outermost message, "{:#}" the message and each cause
// after ": ".
#pragma once
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

namespace velmora::srtla {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // This error becomes the cause of a new one with the given message.
  Error context(std::string message) const& {
    Error outer(std::move(message));
    outer.causes_.push_back(message_);
    outer.causes_.insert(outer.causes_.end(), causes_.begin(), causes_.end());
    return outer;
  }

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  std::string chain() const {
    std::string text = message_;
    for (const auto& cause : causes_) text += ": " + cause;
    return text;
  }

 private:
  std::string message_;
  std::vector<std::string> causes_;  // outermost first
};

}  // namespace velmora::srtla

template <>
struct fmt::formatter<velmora::srtla::Error> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for an error");
    return it;
  }
  template <typename Context>
  auto format(const velmora::srtla::Error& error, Context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? error.chain() : error.message());
  }
};
