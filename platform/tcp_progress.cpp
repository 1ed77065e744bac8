/*
 * Sums the bytes acknowledged on a process's established TCP connections by matching the socket
 * inodes listed under /proc/<pid>/fd against a kernel sock_diag dump. socket_inodes gathers the
 * inodes first; add_acked then asks the kernel for every established TCP socket of one address
 * family, with its tcp_info attached, and adds the field from those whose inode is in the set.
 * tcp_bytes_acked runs that for IPv4 and then IPv6 into one sum and one found flag, so a failed
 * dump of either family gives nullopt rather than a partial total.
 */
#include "platform/tcp_progress.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_set>

namespace velmora::platform {
namespace {

// <linux/tcp.h> clashes with the <netinet/tcp.h> that Asio brings in, so the one field read is found by its
// offset in the kernel's struct tcp_info (stable: the struct only ever grows at its end).
constexpr std::size_t kBytesAckedOffset = 120;
// The kernel's number for the established state, used as a bit position in idiag_states so that
// the dump carries only established sockets.
constexpr int kTcpEstablished = 1;

// A socket descriptor's link reads "socket:[<inode>]", so the digits after the 8-character prefix
// are the inode, and stoull stops at the closing bracket. An unreadable directory ends the loop
// with what was gathered, an empty set when the process is gone, and unreadable links are skipped.
std::unordered_set<std::uint64_t> socket_inodes(int pid) {
  std::unordered_set<std::uint64_t> inodes;
  std::error_code ec;
  const auto dir = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (link_ec || !target.starts_with("socket:[")) continue;
    inodes.insert(std::stoull(target.substr(8)));
  }
  return inodes;
}

// Closes the netlink socket on every return path of add_acked; a negative fd from a failed
// socket() is left alone.
struct ClosedOnExit {
  int fd;
  ~ClosedOnExit() {
    if (fd >= 0) ::close(fd);
  }
};

// Adds the acknowledged bytes of the family's established sockets that are in `inodes`; false when the
// dump fails.
bool add_acked(int family, const std::unordered_set<std::uint64_t>& inodes, std::uint64_t& sum, bool& found) {
  const ClosedOnExit sock{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (sock.fd < 0) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1u << kTcpEstablished;
  // Extension bits count from 1, so INET_DIAG_INFO sits at bit INET_DIAG_INFO - 1; this asks for
  // each socket's tcp_info as an attribute.
  message.request.idiag_ext = 1u << (INET_DIAG_INFO - 1);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return false;
  // The dump can span several datagrams, so reading goes on until NLMSG_DONE or an error message;
  // the alignment lets the first header be read in place.
  alignas(nlmsghdr) std::array<char, 32 * 1024> buffer;
  for (;;) {
    const auto n = ::recv(sock.fd, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto remaining = static_cast<int>(n);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
      if (header->nlmsg_type == NLMSG_DONE) return true;
      if (header->nlmsg_type == NLMSG_ERROR) return false;
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      if (!inodes.contains(diag->idiag_inode)) continue;
      // The attributes follow the fixed inet_diag_msg, so their total length is the message length
      // less the header and that fixed part.
      int attributes = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *diag));
      for (auto* attribute = reinterpret_cast<rtattr*>(const_cast<inet_diag_msg*>(diag) + 1);
           RTA_OK(attribute, attributes); attribute = RTA_NEXT(attribute, attributes)) {
        if (attribute->rta_type != INET_DIAG_INFO) continue;
        // A tcp_info too short to reach the field adds nothing and does not set found.
        if (RTA_PAYLOAD(attribute) < kBytesAckedOffset + sizeof(std::uint64_t)) continue;
        std::uint64_t acked = 0;
        std::memcpy(&acked, static_cast<const char*>(RTA_DATA(attribute)) + kBytesAckedOffset, sizeof acked);
        sum += acked;
        found = true;
      }
    }
  }
}

}  // namespace

// The inode set is checked first so a process without sockets skips both dumps. Sockets that exist
// but are none of them established TCP also end as nullopt, through found.
std::optional<std::uint64_t> tcp_bytes_acked(int pid) {
  const auto inodes = socket_inodes(pid);
  if (inodes.empty()) return std::nullopt;
  std::uint64_t sum = 0;
  bool found = false;
  for (const int family : {AF_INET, AF_INET6})
    if (!add_acked(family, inodes, sum, found)) return std::nullopt;
  if (!found) return std::nullopt;
  return sum;
}

}  // namespace velmora::platform
