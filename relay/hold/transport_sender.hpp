// PLACEHOLDER until the transport sender lands from its branch.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <memory>

#include "relay/core/state.hpp"

namespace velmora::relay {

boost::asio::awaitable<void> run_transport_sender(std::shared_ptr<boost::asio::ip::udp::socket> fallback_transport,
                                                  std::shared_ptr<boost::asio::ip::udp::socket> live_transport,
                                                  std::shared_ptr<AppState> state,
                                                  boost::asio::ip::udp::endpoint publisher_transport);

}  // namespace velmora::relay
