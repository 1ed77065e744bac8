/*
 * Turns an Asio pipe end into a bare descriptor for threads that poll it themselves. Both
 * take_polled_end overloads share one template: it releases the descriptor, destroys the Asio
 * object, makes the descriptor non-blocking and grows its pipe. That template calls pipe_capacity
 * first, so it only asks to grow.
 */
#include "platform/pipe.hpp"

#include <fcntl.h>

#include <cerrno>

namespace velmora::platform {

namespace {

template <typename Pipe>
std::expected<Fd, std::error_code> take_end(std::unique_ptr<Pipe>& pipe, int capacity) {
  if (!pipe || !pipe->is_open()) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  boost::system::error_code ec;
  Fd fd(pipe->release(ec));
  // The caller's pointer is null afterwards, also when release reported an error.
  pipe.reset();
  if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  // Growing is worth having, not needing: the default 64 KiB still works, with less slack.
  if (pipe_capacity(fd.get()) < capacity) ::fcntl(fd.get(), F_SETPIPE_SZ, capacity);
  return fd;
}

}  // namespace

std::expected<Fd, std::error_code> take_polled_end(std::unique_ptr<boost::asio::readable_pipe>& pipe,
                                                   int capacity) {
  return take_end(pipe, capacity);
}

std::expected<Fd, std::error_code> take_polled_end(std::unique_ptr<boost::asio::writable_pipe>& pipe,
                                                   int capacity) {
  return take_end(pipe, capacity);
}

int pipe_capacity(int fd) {
  return ::fcntl(fd, F_GETPIPE_SZ);
}

}  // namespace velmora::platform
