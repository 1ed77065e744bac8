/*
 * Helpers for the HLS-writing ffmpeg: creating its output folder, starting it with standard output
 * discarded and standard error piped, spotting the line that shows it opened its input, and
 * reading standard error line by line. Each line passes through one HlsWriteWatch before it
 * reaches the handler, together with any write failure that line reveals.
 */
#include "relay/ingest/hls_ffmpeg.hpp"

#include "platform/line_reader.hpp"
#include "relay/ingest/hls_write_watch.hpp"

namespace velmora::relay {

namespace fs = std::filesystem;

std::error_code create_hls_folder(const fs::path& folder) {
  std::error_code ec;
  // An empty path returns an empty error code without touching the file system, and a folder that
  // already exists is no error.
  if (!folder.empty()) fs::create_directories(folder, ec);
  return ec;
}

std::expected<std::unique_ptr<platform::ChildProcess>, std::string> spawn_hls_ffmpeg(
    boost::asio::any_io_executor executor, const fs::path& ffmpeg, const std::vector<std::string>& args,
    platform::Stdio input) {
  return platform::ChildProcess::spawn(
      std::move(executor), ffmpeg.string(), args,
      {.in = input, .out = platform::Stdio::Discard, .err = platform::Stdio::Pipe});
}

bool is_input_marker(std::string_view line) {
  return line.find("Input #0") != std::string_view::npos ||
         line.find("Stream mapping:") != std::string_view::npos;
}

boost::asio::awaitable<void> read_hls_ffmpeg_lines(boost::asio::readable_pipe& stderr_pipe,
                                                   std::string hls_folder, FfmpegLineHandler on_line) {
  platform::LineReader reader(stderr_pipe);
  // One watch serves the whole run, so only its first write failure is ever handed on; every later
  // line gets nullopt.
  HlsWriteWatch write_watch(std::move(hls_folder));
  while (auto line = co_await reader.next_line()) {
    const auto failure = write_watch.observe(*line);
    on_line(*line, failure);
  }
  co_await platform::drain_pipe(stderr_pipe);
}

}  // namespace velmora::relay
