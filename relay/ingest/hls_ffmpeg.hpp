// The steps an ingest's HLS-writing ffmpeg shares, whichever protocol feeds it: its folder, its start,
// and the reading of its standard error.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/process.hpp"

namespace velmora::relay {

// Creates the HLS folder; an empty folder means the working folder, which needs no creating.
std::error_code create_hls_folder(const std::filesystem::path& folder);

// Starts `ffmpeg` with `args`: standard output goes nowhere (nothing reads it, and a pipe there could fill
// and stall it), standard error is piped, standard input is `input`. The launcher's error otherwise.
std::expected<std::unique_ptr<platform::ChildProcess>, std::string> spawn_hls_ffmpeg(
    boost::asio::any_io_executor executor, const std::filesystem::path& ffmpeg,
    const std::vector<std::string>& args, platform::Stdio input);

// ffmpeg has opened its input: "Input #0" or "Stream mapping:".
bool is_input_marker(std::string_view line);

// One line of ffmpeg's standard error, with the text to report when it is the first sign that ffmpeg
// cannot write into its HLS folder.
using FfmpegLineHandler =
    std::function<void(const std::string& line, const std::optional<std::string>& write_failure)>;

// Hands every line to `on_line` until the stream ends, then drains the pipe. `hls_folder` is the folder
// as ffmpeg was given it.
boost::asio::awaitable<void> read_hls_ffmpeg_lines(boost::asio::readable_pipe& stderr_pipe,
                                                   std::string hls_folder, FfmpegLineHandler on_line);

}  // namespace velmora::relay
