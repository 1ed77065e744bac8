/*
 * Text helpers for log lines and ffmpeg arguments: escaping control characters byte by byte,
 * replacing invalid UTF-8 and spelling a path for ffmpeg.
 */
#include "platform/text.hpp"

#include <fmt/format.h>

#include "platform/env.hpp"

namespace velmora::platform {

void escape_control_into(std::string& out, std::string_view text, bool quoted) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (quoted && (c == '"' || c == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      continue;
    }
    switch (c) {
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      // C1 control characters (U+0080 to U+009F).
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

// The lead byte fixes the sequence length; bytes that never start valid UTF-8 (0x80 to 0xC1, 0xF5
// to 0xFF) get 0, so a stray 0x80 becomes U+FFFD. A cut-off or rejected sequence costs only its
// first byte, and decoding resumes at the next one.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    const std::size_t length = c < 0x80                   ? 1
                               : (c >= 0xc2 && c <= 0xdf) ? 2
                               : (c >= 0xe0 && c <= 0xef) ? 3
                               : (c >= 0xf0 && c <= 0xf4) ? 4
                                                          : 0;
    if (length != 0 && i + length <= bytes.size() && is_valid_utf8(bytes.substr(i, length))) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Generic keeps generic_string's bytes unchanged; AsWritten passes the native bytes through
// lossy_utf8.
std::string ffmpeg_path_text(const std::filesystem::path& path, PathSpelling spelling) {
  if (spelling == PathSpelling::Generic) return path.generic_string();
  return lossy_utf8(path.native());
}

}  // namespace velmora::platform
