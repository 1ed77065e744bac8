// PLACEHOLDER until the transport sender lands from its branch: waits until cancelled.
#include "relay/hold/transport_sender.hpp"

#include <boost/asio.hpp>

namespace velmora::relay {

boost::asio::awaitable<void> run_transport_sender(std::shared_ptr<boost::asio::ip::udp::socket>,
                                                  std::shared_ptr<boost::asio::ip::udp::socket>,
                                                  std::shared_ptr<AppState>, boost::asio::ip::udp::endpoint) {
  boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
  co_await forever.async_wait(boost::asio::use_awaitable);
}

}  // namespace velmora::relay
