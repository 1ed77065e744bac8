// GET "/live/:segment": single playlist and segment files of the HLS output folder.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/http.hpp"

namespace velmora::relay {

// 400 for a name that is not a plain ".ts" or ".m3u8" file name, 404 when the file cannot be read, else
// 200 with the file's bytes, its content type and "Cache-Control: no-store". The file is read on
// `file_reads`, never on the thread that serves the connection.
boost::asio::awaitable<platform::http::Response> get_live_segment(boost::asio::any_io_executor file_reads,
                                                                  std::string segment);

// Only letters, digits, '.', '_' and '-', ending in ".ts" or ".m3u8": no path separator can get through.
bool is_live_segment_name(std::string_view name);
// The file to serve for an accepted name: a playlist's ".tmp" companion when that is newer or the playlist
// is missing, else the file itself.
std::filesystem::path live_segment_file(const std::filesystem::path& folder, const std::string& name);

}  // namespace velmora::relay
