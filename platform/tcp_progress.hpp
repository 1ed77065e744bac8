// How far a child process's TCP connections have got: what their peers have taken, as the kernel counts it.
#pragma once
#include <cstdint>
#include <optional>

namespace velmora::platform {

// The bytes that the peers of the process's established TCP connections have acknowledged, summed; nullopt
// when it has no established TCP connection, or the kernel's socket table cannot be read. Blocks for the
// kernel's answer (a dump of the system's TCP sockets: a millisecond or so).
std::optional<std::uint64_t> tcp_bytes_acked(int pid);

}  // namespace velmora::platform
