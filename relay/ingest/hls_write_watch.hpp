// Tells from an ffmpeg's standard-error lines that it cannot write its HLS output, which ffmpeg itself
// survives: the session would go on looking healthy while players get nothing.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace velmora::relay {

// Whether ffmpeg's line reports a failed write into the HLS folder `folder` (as ffmpeg was given it): a
// failed open, rename or trailer of a file there, or a muxer write that failed with a file-system error.
bool is_hls_write_failure_line(std::string_view line, std::string_view folder);

// The path of ffmpeg's "Opening '...' for writing" line.
std::optional<std::string_view> opened_for_writing(std::string_view line);

// Follows one ffmpeg's lines and gives the text to report at the first write failure, once. Debian's
// ffmpeg says nothing when the file system is full: its segment writes fail quietly and the segments
// come out empty. So a segment that ffmpeg has finished (it is opening the next one) and left empty
// counts as a failure too.
class HlsWriteWatch {
 public:
  explicit HlsWriteWatch(std::string folder) : folder_(std::move(folder)) {}
  std::optional<std::string> observe(std::string_view line);

 private:
  std::optional<std::string> finished_segment_empty(std::string_view next_segment);

  std::string folder_;
  std::string last_segment_;
  bool reported_ = false;
};

}  // namespace velmora::relay
