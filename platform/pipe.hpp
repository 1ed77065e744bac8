// Pipe ends that a thread of the relay's own reads or writes with poll, outside the io_context.
#pragma once
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>

#include <expected>
#include <memory>
#include <system_error>

#include "platform/fd.hpp"

namespace velmora::platform {

// What a pipe between the relay and a child is grown to: room for several key frames of a 1080p60 stream,
// so a reader that is late for a burst holds up neither side.
inline constexpr int kPipeCapacity = 1024 * 1024;

// Takes the descriptor out of an Asio pipe end, non-blocking, its pipe grown towards `capacity` bytes (a
// system that grants less, /proc/sys/fs/pipe-max-size, keeps what it grants).
std::expected<Fd, std::error_code> take_polled_end(std::unique_ptr<boost::asio::readable_pipe>& pipe,
                                                   int capacity = kPipeCapacity);
std::expected<Fd, std::error_code> take_polled_end(std::unique_ptr<boost::asio::writable_pipe>& pipe,
                                                   int capacity = kPipeCapacity);

// A pipe's capacity in bytes; -1 when it cannot be read.
int pipe_capacity(int fd);

}  // namespace velmora::platform
