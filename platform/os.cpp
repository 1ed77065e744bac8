#include "platform/os.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <cerrno>

#include "platform/env.hpp"

namespace velmora::platform {

std::string executable_file_name(const std::string& base) {
  return base;
}

std::vector<std::filesystem::path> split_path_list(const std::string& value) {
  std::vector<std::filesystem::path> entries;
  std::size_t start = 0;
  for (;;) {
    auto colon = value.find(':', start);
    entries.emplace_back(value.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return entries;
}

std::optional<std::filesystem::path> local_app_data_dir() {
  if (auto xdg = env_raw("XDG_DATA_HOME"); xdg && !xdg->empty()) return std::filesystem::path(*xdg);
  if (auto home = env_raw("HOME"); home && !home->empty())
    return std::filesystem::path(*home) / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

std::filesystem::path temp_dir() {
  std::error_code ec;
  auto path = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : path;
}

bool is_skippable_delete_error(const std::error_code& error) {
  if (error.category() != std::generic_category() && error.category() != std::system_category()) return false;
  const int code = error.value();
  return code == EACCES || code == EPERM || code == EAGAIN || code == EWOULDBLOCK;
}

void keep_large_buffers_in_heap() {
  // Fixed values also stop glibc's adaptive threshold, which would move it again.
  mallopt(M_MMAP_THRESHOLD, 8 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
}

std::expected<std::uint64_t, std::error_code> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
      return std::unexpected(std::error_code(errno, std::system_category()));
    limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace velmora::platform
