// Keeps the SRTLA bonding receiver running for the life of the process.
#pragma once
#include <boost/asio.hpp>

#include <expected>
#include <memory>

#include "platform/udp.hpp"
#include "srtla/error.hpp"

namespace velmora::relay {

// Binds the SRTLA port, runs a receiver forwarding to the local SRT listener, publishes its status once a
// second, and starts again after a failed bind (5 s) or a stopped receiver (1 s). The receiver runs on
// `receiver_loop`, which must be single-threaded: every datagram is then handled on that one thread, with no
// hand-over between threads per datagram.
boost::asio::awaitable<void> run_srtla_ingest(boost::asio::any_io_executor receiver_loop);

// What the SRTLA socket asks the system for as its receive buffer, in bytes.
inline constexpr int srtla_receive_buffer = platform::burst_receive_buffer;

// Opens and binds the SRTLA socket, with the larger receive buffer.
std::expected<std::shared_ptr<boost::asio::ip::udp::socket>, boost::system::error_code> bind_srtla_socket(
    boost::asio::any_io_executor executor, const boost::asio::ip::udp::endpoint& address);

// A failed bind becomes "SRTLA receiver bind <address>" caused by the system error.
std::expected<std::shared_ptr<boost::asio::ip::udp::socket>, srtla::Error> srtla_bind_context(
    std::expected<std::shared_ptr<boost::asio::ip::udp::socket>, boost::system::error_code> bound,
    const boost::asio::ip::udp::endpoint& bind_address);

}  // namespace velmora::relay
