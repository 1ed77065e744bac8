#include "platform/line_reader.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "platform/env.hpp"

namespace velmora::platform {

LineReader::LineReader(asio::readable_pipe& pipe) : pipe_(pipe) {}

namespace {

// The line, cut back to a character boundary when over-long, so a valid line stays valid. Built as a new
// string, not moved: GCC 12 misreads a move of a long buffer into a short string as an overflow
// (-Warray-bounds).
std::string truncated(std::string_view line) {
  if (line.size() <= LineReader::max_line) return std::string(line);
  auto cut = LineReader::max_line;
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80; ++back)
    --cut;
  return std::string(line.substr(0, cut));
}

}  // namespace

std::optional<std::string> LineReader::take_line() {
  for (;;) {
    // A line feed right after a carriage return closes no second line, also when it comes in a later read.
    if (after_cr_ && !buffer_.empty()) {
      if (buffer_.front() == '\n') buffer_.erase(0, 1);
      after_cr_ = false;
    }
    const auto end = buffer_.find_first_of("\r\n");
    if (discarding_) {
      if (end == std::string::npos) {
        buffer_.clear();
        return std::nullopt;
      }
      after_cr_ = buffer_[end] == '\r';
      buffer_.erase(0, end + 1);
      discarding_ = false;
      continue;
    }
    if (end != std::string::npos) {
      auto line = truncated(std::string_view(buffer_).substr(0, end));
      after_cr_ = buffer_[end] == '\r';
      buffer_.erase(0, end + 1);
      return line;
    }
    if (buffer_.size() > max_line || (eof_ && !buffer_.empty())) {
      discarding_ = buffer_.size() > max_line;
      auto line = truncated(buffer_);
      buffer_.clear();
      return line;
    }
    return std::nullopt;
  }
}

std::optional<std::string> LineReader::checked(std::string line) {
  if (is_valid_utf8(line)) return line;
  ended_ = true;
  buffer_.clear();
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> LineReader::next_line() {
  while (!ended_) {
    if (auto line = take_line()) co_return checked(std::move(*line));
    if (eof_) break;
    const auto filled = buffer_.size();
    buffer_.resize(filled + read_size);
    auto [ec, n] = co_await pipe_.async_read_some(asio::buffer(buffer_.data() + filled, read_size),
                                                  asio::as_tuple(asio::use_awaitable));
    buffer_.resize(filled + n);
    if (ec == asio::error::eof)
      eof_ = true;
    else if (ec)
      break;
  }
  ended_ = true;
  buffer_.clear();
  co_return std::nullopt;
}

asio::awaitable<void> drain_pipe(asio::readable_pipe& pipe) {
  std::array<char, LineReader::read_size> buffer;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace velmora::platform
