/*
 * Tests text helpers: lossy_utf8 replacing bytes that are not valid UTF-8, ffmpeg_path_text's two
 * spellings of a path, and escape_control_into's escaping with and without quoting.
 */
#include <gtest/gtest.h>

#include "platform/text.hpp"

using namespace velmora::platform;

TEST(PlatformText, LossyUtf8) {
  EXPECT_EQ(lossy_utf8("plain"), "plain");
  EXPECT_EQ(lossy_utf8("caf\xc3\xa9"), "caf\xc3\xa9");
  // Each invalid byte becomes the same three-byte replacement, and the text around it is kept.
  EXPECT_EQ(lossy_utf8("a\xff"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A lead byte cut off at the end is replaced as well.
  EXPECT_EQ(lossy_utf8("\xc3"), "\xEF\xBF\xBD");
}

// The two spellings ffmpeg is given today; they part on repeated separators and on bytes that are not UTF-8.
TEST(PlatformText, FfmpegPathSpellings) {
  // AsWritten keeps repeated slashes but replaces invalid bytes; Generic collapses repeated
  // slashes but keeps raw bytes; a backslash is never a separator and a trailing slash stays.
  struct Case {
    const char* path;
    const char* as_written;
    const char* generic;
  } cases[] = {
      {"/tmp/live/stream.m3u8", "/tmp/live/stream.m3u8", "/tmp/live/stream.m3u8"},
      {"/tmp//live/a.m3u8", "/tmp//live/a.m3u8", "/tmp/live/a.m3u8"},
      {"/tmp/live/", "/tmp/live/", "/tmp/live/"},
      {"rel/a\\b", "rel/a\\b", "rel/a\\b"},
      {"/tmp/caf\xff", "/tmp/caf\xEF\xBF\xBD", "/tmp/caf\xff"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ffmpeg_path_text(c.path, PathSpelling::AsWritten), c.as_written) << c.path;
    EXPECT_EQ(ffmpeg_path_text(c.path, PathSpelling::Generic), c.generic) << c.path;
  }
}

TEST(PlatformText, ControlCharacterEscapes) {
  struct Case {
    const char* text;
    bool quoted;
    const char* expected;
  } cases[] = {
      {"a\tb\r\n", false, "a\\tb\\r\\n"},
      {"say \"hi\" \\", false, "say \"hi\" \\"},
      {"say \"hi\" \\", true, "say \\\"hi\\\" \\\\"},
      {"\x01\x7f", false, "\\u{1}\\u{7f}"},
      {"\xc2\x85 \xc2\xa0", false, "\\u{85} \xc2\xa0"},
      {"caf\xc3\xa9", true, "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    // The "<" prefix checks that the function appends to out instead of replacing it.
    std::string out = "<";
    escape_control_into(out, c.text, c.quoted);
    EXPECT_EQ(out, std::string("<") + c.expected) << c.text;
  }
}
