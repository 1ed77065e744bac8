// Single-threaded event loops, one thread each. Connections spread over them never contend for one
// scheduler's lock, as they do when many threads run one io_context.
#pragma once
#include <boost/asio.hpp>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace velmora::platform {

class IoPool {
 public:
  // At least one loop.
  explicit IoPool(std::size_t loops);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // One executor per loop; a handler on one never runs concurrently with another on the same loop.
  std::vector<boost::asio::any_io_executor> executors() const;

 private:
  struct Loop {
    boost::asio::io_context context{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace velmora::platform
