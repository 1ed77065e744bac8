/*
 * Tests LineReader by writing each input into a connected pipe pair and collecting lines with
 * all_lines, which also checks that the reader stays ended. Cases cover LF, CRLF and lone CR line
 * ends, a CRLF split across two reads of read_size bytes, lines longer than max_line being cut
 * with the rest of that line dropped, invalid UTF-8 ending the stream, and cuts that step back so
 * a multi-byte character is not split.
 */
#include "platform/line_reader.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <string>
#include <vector>

#include "pipe_lines.hpp"

using namespace velmora::platform;
namespace asio = boost::asio;

namespace {

using velmora::test::all_lines;
using velmora::test::run;

// Each test gets a fresh io_context shared by the writer and the reader.
class LineReaderTest : public ::testing::Test {
 protected:
  asio::io_context context;
};

TEST_F(LineReaderTest, SplitsAndEnds) {
  const std::string long_line(70000, 'x');
  const std::string full_line(LineReader::max_line, 'y');
  std::string accents = "a";
  // The leading one-byte "a" puts each two-byte sequence at an odd offset, so the cut falls inside
  // one and the expected line is one byte short of max_line.
  for (int i = 0; i < 40000; ++i) accents += "\xc3\xa9";  // the cut falls inside a character
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
  };
  // Lone CR ends a line, CRLF counts as one ending, and a CR right after LF ends an empty line;
  // after invalid UTF-8 nothing more is returned, even whole lines.
  const Case cases[] = {
      {"crlf", "a\r\nb\r\n", {"a", "b"}},
      {"no final newline", "a\nb", {"a", "b"}},
      {"empty lines", "\n\nx\n\n", {"", "", "x", ""}},
      {"carriage return ends a line", "a\rb\n\r", {"a", "b", ""}},
      {"progress lines", "frame=1\rframe=2\r\nend\n", {"frame=1", "frame=2", "end"}},
      {"carriage return then crlf", "a\r\r\nb", {"a", "", "b"}},
      {"line feed then carriage return", "a\n\rb\r", {"a", "", "b"}},
      {"crlf across read buffers",
       std::string(LineReader::read_size - 1, 'c') + "\r\nd\n",
       {std::string(LineReader::read_size - 1, 'c'), "d"}},
      {"invalid utf-8 after a carriage return ends", "ok\r\xff\rafter\r", {"ok"}},
      {"long line cut at a carriage return",
       long_line + "\r\nnext\r",
       {std::string(LineReader::max_line, 'x'), "next"}},
      {"nothing", "", {}},
      {"invalid utf-8 ends", "ok\n\xff\xfe\nafter\n", {"ok"}},
      {"across read buffers", std::string(20000, 'z') + "\nq\n", {std::string(20000, 'z'), "q"}},
      {"long line cut", long_line + "\nnext\n", {std::string(LineReader::max_line, 'x'), "next"}},
      {"long line at end", long_line, {std::string(LineReader::max_line, 'x')}},
      {"longest whole line", full_line + "\r\nz\n", {full_line, "z"}},
      {"cut keeps characters whole",
       accents + "\nend\n",
       {accents.substr(0, LineReader::max_line - 1), "end"}},
  };
  for (const auto& c : cases) {
    asio::readable_pipe reader(context);
    asio::writable_pipe writer(context);
    asio::connect_pipe(reader, writer);
    // The writer runs detached on the same context; closing it gives the reader end of file once
    // the input is drained.
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          co_await asio::async_write(writer, asio::buffer(c.input), asio::use_awaitable);
          writer.close();
        },
        asio::detached);
    // run restarts the context for each case and fails rather than hangs if the lines never end.
    EXPECT_EQ(run(context, all_lines(reader)), c.lines) << c.name;
  }
}

}  // namespace
