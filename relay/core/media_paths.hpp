// Locating ffmpeg, the HLS output folder and its outputs.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velmora::relay {

std::optional<std::filesystem::path> find_ffmpeg();
// Why an ingest cannot start when find_ffmpeg finds nothing, naming the executable as this platform spells it.
std::string ffmpeg_not_found_text();
std::optional<std::filesystem::path> first_existing_in(const std::vector<std::filesystem::path>& folders,
                                                       const std::string& file_name);
std::filesystem::path hls_output_dir();
// Removes the stem's playlist and its .ts/.m4s segments; the error that ended the walk otherwise.
std::error_code clear_hls_output(const std::filesystem::path& folder, std::string_view stem);
std::uint64_t hls_output_bytes(std::string_view playlist);

}  // namespace velmora::relay
