// Recomputes the counters and bonding fields of Active sessions, and the once-a-second stats broadcast.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

#include "relay/core/events.hpp"
#include "relay/core/state.hpp"
#include "srtla/status.hpp"

namespace velmora::relay {

// The caller holds the session table lock.
void refresh_sessions(SessionMap& sessions, UtcTime now);
// The same with an explicit bonding status and SRT port (what refresh_sessions reads itself).
void refresh_sessions_with(SessionMap& sessions, UtcTime now, std::uint64_t hls_bytes,
                           const srtla::SrtlaStatus& snapshot, std::uint16_t srt_port);
std::vector<SessionStats> active_session_stats(const SessionMap& sessions);
boost::asio::awaitable<void> run_health_monitor(std::shared_ptr<AppState> state);

}  // namespace velmora::relay
