#include "relay/ingest/hls_write_watch.hpp"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <system_error>

namespace velmora::relay {

namespace fs = std::filesystem;

namespace {

// The system's texts of the errors that stop writes to a file system.
constexpr std::array kWriteErrors{
    std::string_view("No space left on device"),
    std::string_view("Read-only file system"),
    std::string_view("Permission denied"),
    std::string_view("Disk quota exceeded"),
};

// ffmpeg's reports about one file, which name it.
constexpr std::array kFileFailures{
    std::string_view("Failed to open"),   // "Failed to open file '...'", "Failed to open segment '...'"
    std::string_view("Unable to open "),  // "Unable to open ... for writing"
    std::string_view("failed to rename file"),
    std::string_view("Error writing trailer"),  // "Error writing trailer of <playlist>: ..."
    std::string_view("Could not open file"),
};

// ffmpeg's reports about the output as a whole, which name no file.
constexpr std::array kMuxerFailures{
    std::string_view("av_interleaved_write_frame(): "),
    std::string_view("Error submitting a packet to the muxer"),
    std::string_view("Could not write header for output file"),
};

bool contains_any(std::string_view line, const auto& texts) {
  for (std::string_view text : texts) {
    if (line.find(text) != std::string_view::npos) return true;
  }
  return false;
}

bool starts_with_any(std::string_view line, const auto& texts) {
  for (std::string_view text : texts) {
    if (line.starts_with(text)) return true;
  }
  return false;
}

// What ffmpeg itself says on a line: after a progress report that ended with a carriage return, and
// after the "[hls @ 0x...] " of the part that logs it. The input's metadata cannot pass for it: ffmpeg
// prints metadata indented and turns carriage returns in it into blanks.
std::string_view ffmpeg_message(std::string_view line) {
  if (const auto cr = line.rfind('\r'); cr != std::string_view::npos) line.remove_prefix(cr + 1);
  while (line.starts_with('[')) {
    const auto close = line.find("] ");
    if (close == std::string_view::npos || line.substr(0, close).find(" @ 0x") == std::string_view::npos)
      break;
    line.remove_prefix(close + 2);
  }
  return line;
}

bool is_segment(std::string_view path) {
  return path.ends_with(".ts") || path.ends_with(".m4s");
}

}  // namespace

bool is_hls_write_failure_line(std::string_view line, std::string_view folder) {
  const auto message = ffmpeg_message(line);
  const bool write_error = contains_any(message, kWriteErrors);
  if (starts_with_any(message, kMuxerFailures)) return write_error;
  const bool names_folder = message.find(folder) != std::string_view::npos;
  if (starts_with_any(message, kFileFailures)) return names_folder;
  // "<file>: <error>"
  return !folder.empty() && message.starts_with(folder) && write_error;
}

std::optional<std::string_view> opened_for_writing(std::string_view line) {
  constexpr std::string_view kStart = "Opening '";
  constexpr std::string_view kEnd = "' for writing";
  const auto message = ffmpeg_message(line);
  if (!message.starts_with(kStart) || !message.ends_with(kEnd) ||
      message.size() < kStart.size() + kEnd.size())
    return std::nullopt;
  return message.substr(kStart.size(), message.size() - kStart.size() - kEnd.size());
}

std::optional<std::string> HlsWriteWatch::observe(std::string_view line) {
  if (reported_) return std::nullopt;
  std::optional<std::string> failure;
  if (is_hls_write_failure_line(line, folder_)) {
    failure = std::string(line);
  } else if (auto opened = opened_for_writing(line); opened && is_segment(*opened)) {
    failure = finished_segment_empty(*opened);
  }
  reported_ = failure.has_value();
  return failure;
}

std::optional<std::string> HlsWriteWatch::finished_segment_empty(std::string_view next_segment) {
  std::optional<std::string> failure;
  // A segment that ffmpeg opens again after a failed open was never finished.
  if (!last_segment_.empty() && last_segment_ != next_segment) {
    std::error_code ec;
    const auto size = fs::file_size(last_segment_, ec);
    if (!ec && size == 0) {
      const auto space = fs::space(folder_.empty() ? "." : folder_, ec);
      failure = ec ? fmt::format("segment {} came out empty and ffmpeg reported no error", last_segment_)
                   : fmt::format("segment {} came out empty and ffmpeg reported no error ({} bytes free)",
                                 last_segment_, space.available);
    }
  }
  last_segment_ = next_segment;
  return failure;
}

}  // namespace velmora::relay
