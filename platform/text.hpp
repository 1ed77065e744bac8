// Small text helpers.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::platform {

// Replaces every occurrence of `from` (nothing when it is empty); replaced text is not searched again.
inline void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Appends `text` with its control characters (C0, DEL, C1) as backslash escapes; with `quoted`, also the
// quote and the backslash.
void escape_control_into(std::string& out, std::string_view text, bool quoted);

// Bytes from outside as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// How a path is spelled for ffmpeg, in its arguments and so in the lines it prints back. Windows turns "\"
// into "/"; a POSIX path already uses "/", and a "\" there belongs to a file name.
enum class PathSpelling {
  AsWritten,  // the path as written, read as UTF-8 with invalid bytes replaced
  Generic,    // the generic form: repeated separators collapse, bytes kept as they are
};
std::string ffmpeg_path_text(const std::filesystem::path& path, PathSpelling spelling);

}  // namespace velmora::platform
