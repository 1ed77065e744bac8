// Text lines from a child's pipe, bounded so a runaway child cannot grow the relay's memory.
#pragma once
#include <boost/asio.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace velmora::platform {

namespace asio = boost::asio;

// Reads text lines from a pipe through an 8192-byte buffer. A line ends at a line feed or a carriage
// return (ffmpeg ends its progress lines with the latter); a carriage return and line feed end one line.
// A last line without either is delivered too. Ends (nullopt, then always nullopt) at end
// of file, on a read error, or at the first line that is not valid UTF-8.
// Lines have no length bound of their own; to keep a runaway child from growing the relay's memory,
// a line is cut at max_line bytes (at a character boundary) and its rest up to the line's end dropped.
class LineReader {
 public:
  static constexpr std::size_t read_size = 8192;
  static constexpr std::size_t max_line = 64 * 1024;

  explicit LineReader(asio::readable_pipe& pipe);
  asio::awaitable<std::optional<std::string>> next_line();

 private:
  std::optional<std::string> take_line();
  std::optional<std::string> checked(std::string line);

  asio::readable_pipe& pipe_;
  std::string buffer_;
  bool eof_ = false;
  bool discarding_ = false;
  bool after_cr_ = false;
  bool ended_ = false;
};

// Reads and discards until the pipe ends or fails. A reader that stops taking lines (one that is not
// UTF-8) still empties the pipe: an unread pipe fills and stalls the child, a closed one kills it with
// SIGPIPE.
asio::awaitable<void> drain_pipe(asio::readable_pipe& pipe);

}  // namespace velmora::platform
