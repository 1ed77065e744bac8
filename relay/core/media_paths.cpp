/*
 * Finds the ffmpeg executable and manages one playlist stem's files in the HLS output folder.
 * find_ffmpeg tries an explicit override, then folders under the local app data and beside the
 * executable, then PATH, returning the first path whose status can be read. clear_hls_output and
 * hls_output_bytes pick segments by the same rule: .ts or .m4s names beginning with the stem.
 */
#include "relay/core/media_paths.hpp"

#include "platform/env.hpp"
#include "platform/os.hpp"

namespace velmora::relay {

namespace fs = std::filesystem;

namespace {

bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  // Only the error code matters; a path that cannot be resolved reports one and counts as absent.
  return !ec;
}

bool is_output_file(std::string_view name, std::string_view stem) {
  // Matching is by prefix, so with stem "a" both "a1.ts" and "ab.m4s" count as its outputs.
  return name.starts_with(stem) && (name.ends_with(".ts") || name.ends_with(".m4s"));
}

}  // namespace

std::optional<fs::path> first_existing_in(const std::vector<fs::path>& folders,
                                          const std::string& file_name) {
  for (const auto& folder : folders) {
    auto candidate = folder / file_name;
    if (metadata_readable(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string ffmpeg_not_found_text() {
  return "ffmpeg not found. Install ffmpeg or set FFMPEG_BIN to the full " +
         platform::executable_file_name("ffmpeg") + " path.";
}

std::optional<fs::path> find_ffmpeg() {
  // FFMPEG_BIN is used only when its path's status can be read; otherwise the search goes on to
  // the fixed folders, then PATH in list order.
  if (auto bin = platform::env_text("FFMPEG_BIN"); bin && metadata_readable(*bin)) return fs::path(*bin);
  std::vector<fs::path> candidates;
  if (auto app_data = platform::local_app_data_dir())
    candidates.push_back(*app_data / "Velmora" / "media-tools" / "bin");
  if (auto exe = platform::current_executable(); exe && exe->has_parent_path()) {
    auto folder = exe->parent_path();
    candidates.push_back(folder);
    candidates.push_back(folder / "media-tools" / "bin");
    candidates.push_back(folder / "resources" / "media-tools" / "bin");
  }
  const auto file_name = platform::executable_file_name("ffmpeg");
  if (auto found = first_existing_in(candidates, file_name)) return found;
  auto path = platform::env_raw("PATH");
  if (!path) return std::nullopt;
  return first_existing_in(platform::split_path_list(*path), file_name);
}

fs::path hls_output_dir() {
  if (auto dir = platform::env_text("VELMORA_HLS_DIR")) return fs::path(*dir);
  return platform::temp_dir() / "velmora-relay" / "live";
}

std::error_code clear_hls_output(const fs::path& folder, std::string_view stem) {
  // An empty stem would match every .ts and .m4s file in the folder, so nothing is removed.
  if (stem.empty()) return {};
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that does not exist yet counts as already clear.
  if (ec) return ec == std::errc::no_such_file_or_directory ? std::error_code{} : ec;
  const std::string playlist = std::string(stem) + ".m3u8";
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return ec;
    const auto name = it->path().filename().string();
    if (name != playlist && !is_output_file(name, stem)) continue;
    std::error_code remove_error;
    // remove() reports a vanished file as "false" with no error; the walk must stop there as on any
    // other failure, so it is turned into not-found.
    if (!fs::remove(it->path(), remove_error) && !remove_error)
      remove_error = std::make_error_code(std::errc::no_such_file_or_directory);
    // Errors the platform treats as skippable let the walk continue; any other stops it and is
    // returned.
    if (remove_error && !platform::is_skippable_delete_error(remove_error)) return remove_error;
  }
  return ec;
}

std::uint64_t hls_output_bytes(std::string_view playlist) {
  const auto folder = hls_output_dir();
  std::string_view stem = playlist;
  while (stem.ends_with(".m3u8")) stem.remove_suffix(5);
  std::error_code ec;
  std::uint64_t total = 0;
  auto size = fs::file_size(folder / std::string(playlist), ec);
  if (!ec) total = size;
  fs::directory_iterator it(folder, ec);
  // An unlistable folder gives 0, dropping even the playlist size read above.
  if (ec) return 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    // An iteration error returns the partial total; a file whose size cannot be read is left out.
    if (ec) break;
    const auto name = it->path().filename().string();
    if (!is_output_file(name, stem)) continue;
    std::error_code size_error;
    auto bytes = it->file_size(size_error);
    if (!size_error) total += bytes;
  }
  return total;
}

}  // namespace velmora::relay
