// Small text helpers.
#pragma once
#include <string>
#include <string_view>

namespace velmora::platform {

// Replaces every occurrence of `from` (nothing when it is empty); replaced text is not searched again.
inline void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace velmora::platform
