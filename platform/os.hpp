// Where the relay's Windows-born rules meet Linux: one function per difference.
#pragma once
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace velmora::platform {

// The executable file name of a tool: "ffmpeg" here where Windows has "ffmpeg.exe".
std::string executable_file_name(const std::string& base);
// PATH entries, split at ':' (Windows splits at ';' and honours double quotes; POSIX PATH has no quoting).
std::vector<std::filesystem::path> split_path_list(const std::string& value);
// The per-user application data folder, standing in for Windows' LOCALAPPDATA: $XDG_DATA_HOME, else
// $HOME/.local/share; nullopt when neither is set.
std::optional<std::filesystem::path> local_app_data_dir();
// The running executable's path (/proc/self/exe), or nullopt.
std::optional<std::filesystem::path> current_executable();
// The system temporary folder (TMPDIR, else /tmp).
std::filesystem::path temp_dir();
// A failed file delete that a folder sweep skips: "permission denied" (EACCES, EPERM) and "operation would
// block" (EAGAIN); Windows' access-denied and WSAEWOULDBLOCK map onto these.
bool is_skippable_delete_error(const std::error_code& error);
// Keeps buffers of up to a few MiB (list answers, HLS segments) in the allocator's heaps. glibc maps and
// unmaps each such buffer by default, and the page faults and address-space lock then serialise the HTTP
// loops. Call once at start-up, before other threads run.
void keep_large_buffers_in_heap();
// Raises the soft limit of open descriptors to the hard limit and gives the soft limit then in force. The
// usual soft default of 1,024 is spent by about a thousand idle connections, and every group socket and
// ffmpeg pipe needs one more. Call once at start-up, before children are spawned (they inherit it).
std::expected<std::uint64_t, std::error_code> raise_descriptor_limit();

// The machine's own addresses and the IPv4 broadcast addresses of its networks.
struct LocalAddresses {
  std::vector<boost::asio::ip::address> own;
  std::vector<boost::asio::ip::address_v4> broadcasts;
};
// Read from getifaddrs, where Windows has GetAdaptersAddresses. Besides the broadcast address an interface
// reports, each IPv4 network's directed broadcast counts: lo reports none, yet 127.255.255.255 reaches it.
std::expected<LocalAddresses, std::error_code> local_addresses();

}  // namespace velmora::platform
