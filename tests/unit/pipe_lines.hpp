// Reading a pipe's lines to the end in a test.
#pragma once
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/line_reader.hpp"

namespace velmora::test {

namespace asio = boost::asio;

inline constexpr auto kDeadline = std::chrono::seconds(20);

// Runs one coroutine to completion on `context`, failing instead of hanging.
template <typename T>
T run(asio::io_context& context, asio::awaitable<T> task) {
  auto result = asio::co_spawn(context, std::move(task), asio::use_future);
  context.restart();
  context.run_for(kDeadline);
  if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    throw std::runtime_error("coroutine timed out");
  return result.get();
}

inline asio::awaitable<std::vector<std::string>> all_lines(asio::readable_pipe& pipe) {
  platform::LineReader reader(pipe);
  std::vector<std::string> lines;
  while (auto line = co_await reader.next_line()) lines.push_back(std::move(*line));
  EXPECT_FALSE(co_await reader.next_line());  // stays ended
  co_return lines;
}

}  // namespace velmora::test
