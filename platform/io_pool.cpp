/*
 * Runs one io_context per loop on its own thread; each Loop's work guard keeps run() from
 * returning while the loop is idle, until the destructor releases it and stops the context.
 */
#include "platform/io_pool.hpp"

#include <algorithm>

namespace velmora::platform {

IoPool::IoPool(std::size_t loops) {
  // A request for zero loops still gets one loop, so executors() never returns an empty list.
  loops_.resize(std::max<std::size_t>(1, loops));
  for (auto& loop : loops_) {
    loop = std::make_unique<Loop>();
    loop->thread = std::thread([context = &loop->context] { context->run(); });
  }
}

IoPool::~IoPool() {
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->context.stop();
  }
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

std::vector<boost::asio::any_io_executor> IoPool::executors() const {
  std::vector<boost::asio::any_io_executor> executors;
  for (const auto& loop : loops_) executors.emplace_back(loop->context.get_executor());
  return executors;
}

}  // namespace velmora::platform
