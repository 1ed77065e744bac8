/*
 * Answers the relay's host queries and start-up settings on Linux. The environment supplies the
 * per-user data folder, and the filesystem library supplies the executable and temporary paths.
 * raise_descriptor_limit and keep_large_buffers_in_heap change process-wide settings.
 * local_addresses walks the getifaddrs list once and converts each raw sockaddr through
 * address_of; it gathers own addresses and deduplicated IPv4 broadcasts, then frees the list.
 */
#include "platform/os.hpp"

#include <ifaddrs.h>
#include <malloc.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/env.hpp"

namespace velmora::platform {

std::string executable_file_name(const std::string& base) {
  return base;
}

// Each ':' ends one entry, so empty entries survive: "/a::/b" gives "/a", "", "/b", and an empty
// string gives one empty path. On the last piece colon is npos, and npos - start still reaches the
// string's end in substr.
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
  // An XDG_DATA_HOME that is set but empty counts as unset and falls through to HOME.
  if (auto xdg = env_raw("XDG_DATA_HOME"); xdg && !xdg->empty()) return std::filesystem::path(*xdg);
  if (auto home = env_raw("HOME"); home && !home->empty())
    return std::filesystem::path(*home) / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  // Fails, giving nullopt, where /proc is not mounted.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

std::filesystem::path temp_dir() {
  std::error_code ec;
  auto path = std::filesystem::temp_directory_path(ec);
  // Falls back to /tmp when the library reports an error, as for a TMPDIR that names no directory.
  return ec ? std::filesystem::path("/tmp") : path;
}

bool is_skippable_delete_error(const std::error_code& error) {
  // Codes from other categories never count, even when their numbers equal an errno value.
  if (error.category() != std::generic_category() && error.category() != std::system_category()) return false;
  const int code = error.value();
  // On Linux EAGAIN and EWOULDBLOCK share one value; both names are kept.
  return code == EACCES || code == EPERM || code == EAGAIN || code == EWOULDBLOCK;
}

void keep_large_buffers_in_heap() {
  // Fixed values also stop glibc's adaptive threshold, which would move it again.
  mallopt(M_MMAP_THRESHOLD, 8 * 1024 * 1024);
  // Free memory at the heap's top goes back to the system only past 32 MiB, so freeing and
  // reallocating buffers of a few MiB does not shrink and regrow the heap each time.
  mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
}

std::expected<std::uint64_t, std::error_code> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  // A soft limit already at the hard one needs no setrlimit and is returned as is.
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
      return std::unexpected(std::error_code(errno, std::system_category()));
    limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

namespace {

std::optional<boost::asio::ip::address> address_of(const sockaddr* raw) {
  if (!raw) return std::nullopt;
  if (raw->sa_family == AF_INET) {
    const auto& v4 = *reinterpret_cast<const sockaddr_in*>(raw);
    // s_addr is in network byte order; address_v4 takes a host-order integer.
    return boost::asio::ip::address_v4(ntohl(v4.sin_addr.s_addr));
  }
  if (raw->sa_family == AF_INET6) {
    const auto& v6 = *reinterpret_cast<const sockaddr_in6*>(raw);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
    // The scope id keeps a link-local address tied to its interface.
    return boost::asio::ip::address_v6(bytes, v6.sin6_scope_id);
  }
  // Other families, such as the per-interface link-layer entries getifaddrs lists, give nullopt
  // and are skipped by the caller.
  return std::nullopt;
}

}  // namespace

std::expected<LocalAddresses, std::error_code> local_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  LocalAddresses found;
  auto add_broadcast = [&](boost::asio::ip::address_v4 address) {
    // Interfaces on one network, or a reported and a computed broadcast, can give the same
    // address.
    if (std::ranges::find(found.broadcasts, address) == found.broadcasts.end())
      found.broadcasts.push_back(address);
  };
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    const auto own = address_of(entry->ifa_addr);
    if (!own) continue;
    found.own.push_back(*own);
    if (!own->is_v4()) continue;
    // ifa_broadaddr holds a broadcast address only when IFF_BROADCAST is set.
    if ((entry->ifa_flags & IFF_BROADCAST) != 0) {
      if (const auto reported = address_of(entry->ifa_broadaddr); reported && reported->is_v4())
        add_broadcast(reported->to_v4());
    }
    const auto mask = address_of(entry->ifa_netmask);
    // A /31 or /32 has no broadcast address of its own.
    if (mask && mask->is_v4() && mask->to_v4().to_uint() < 0xFFFFFFFEu)
      add_broadcast(boost::asio::ip::address_v4(own->to_v4().to_uint() | ~mask->to_v4().to_uint()));
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace velmora::platform
