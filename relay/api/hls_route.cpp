/*
 * Serves single playlist and segment files from the HLS output folder. get_live_segment refuses
 * any name that is not a plain .ts or .m3u8 file name. It then runs the read as a task on the
 * file_reads executor and waits for its result. live_segment_file chooses between a playlist and
 * its .tmp companion, and read_whole_file reads regular files only. Any failure on the read path,
 * thrown or returned, becomes 404.
 */
#include "relay/api/hls_route.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <optional>
#include <system_error>

#include "platform/fd.hpp"
#include "relay/core/media_paths.hpp"

namespace velmora::relay {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::Fd;
using platform::http::Response;
using platform::http::Status;

namespace {

constexpr std::string_view kPlaylistEnding = ".m3u8";
constexpr std::string_view kSegmentEnding = ".ts";

bool allowed_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// The whole file, or nothing on any failure. Only regular files: a FIFO or device that ended up in the
// folder must not hold a pool thread.
std::optional<std::string> read_whole_file(const fs::path& path) {
  // O_NONBLOCK keeps opening a FIFO from waiting for a writer. Fd closes the descriptor on every
  // return below.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string body;
  // The size only sizes the buffer; reading goes on until end of file, so a file that changes
  // meanwhile is still read to its end.
  body.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than failing the request.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // An empty regular file yields an empty body, which is served as 200.
    if (n == 0) return body;
    body.append(buffer, static_cast<std::size_t>(n));
  }
}

// A plain function rather than a capturing lambda: GCC 12 mis-copies captures of coroutine lambdas.
asio::awaitable<std::optional<std::string>> read_live_file(std::string name) {
  // The folder is looked up and the companion chosen on the file_reads thread as well.
  co_return read_whole_file(live_segment_file(hls_output_dir(), name));
}

}  // namespace

bool is_live_segment_name(std::string_view name) {
  if (!name.ends_with(kSegmentEnding) && !name.ends_with(kPlaylistEnding)) return false;
  for (char c : name)
    if (!allowed_char(c)) return false;
  return true;
}

fs::path live_segment_file(const fs::path& folder, const std::string& name) {
  fs::path file = folder / name;
  // Segment names skip the companion check entirely.
  if (!name.ends_with(kPlaylistEnding)) return file;
  fs::path companion = folder / (name + ".tmp");
  std::error_code file_error;
  std::error_code companion_error;
  const auto file_time = fs::last_write_time(file, file_error);
  const auto companion_time = fs::last_write_time(companion, companion_error);
  // Without a companion, the file itself is used even if it is missing too; the read then fails
  // and the route answers 404.
  if (companion_error) return file;
  // If the playlist is missing, or its companion is strictly newer, the companion is served; when
  // both have the same time, the playlist wins.
  if (file_error || companion_time > file_time) return companion;
  return file;
}

asio::awaitable<Response> get_live_segment(asio::any_io_executor file_reads, std::string segment) {
  if (!is_live_segment_name(segment)) co_return platform::http::empty_response(Status::bad_request);
  const std::string_view content_type =
      segment.ends_with(kPlaylistEnding) ? "application/vnd.apple.mpegurl" : "video/mp2t";
  std::optional<std::string> body;
  try {
    // co_spawn with use_awaitable rethrows here any exception thrown by the task.
    body = co_await asio::co_spawn(file_reads, read_live_file(segment), asio::use_awaitable);
  } catch (const std::exception&) {
    body.reset();  // a failed read task counts as a failed read
  }
  if (!body) co_return platform::http::empty_response(Status::not_found);
  auto response = platform::http::make_response(Status::ok, std::move(*body), content_type);
  response.set(boost::beast::http::field::cache_control, "no-store");
  co_return response;
}

}  // namespace velmora::relay
