// GET "/metrics": the Prometheus text of the relay.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/http.hpp"
#include "relay/core/state.hpp"

namespace velmora::relay {

// What the metrics text reports from the session table.
struct SessionMetrics {
  std::uint64_t active = 0;
  std::uint64_t bytes = 0;  // saturating, over sessions in any state
  std::uint64_t drops = 0;  // saturating, over sessions in any state
  std::uint64_t srtla_active = 0;
  std::uint64_t srtla_healthy = 0;
  std::uint64_t srtla_bonded = 0;
  std::uint64_t srtla_failover = 0;
};

// The caller holds the table lock. Reads UDP_INGEST_PORT for every Active session.
SessionMetrics session_metrics(const SessionMap& sessions);
// The whole answer: the ingest block, then the session and SRTLA gauges.
std::string metrics_text(const SessionMetrics& metrics);

boost::asio::awaitable<platform::http::Response> get_metrics(std::shared_ptr<AppState> state,
                                                             platform::http::RequestContext& context);

}  // namespace velmora::relay
