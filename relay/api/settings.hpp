// Listen address and API access settings, read once at start-up.
#pragma once
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay/core/settings.hpp"

namespace velmora::relay {

boost::asio::ip::address load_bind_ip();
// VELMORA_WHEP_MAX_SESSIONS: WHEP viewer sessions kept at once; default 100, at least 1.
std::size_t load_whep_max_sessions();
AuthSettings load_auth_settings(const boost::asio::ip::address& listen_ip);

bool is_loopback(const boost::asio::ip::address& ip);

}  // namespace velmora::relay
