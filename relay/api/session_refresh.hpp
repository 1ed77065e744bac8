// Recomputes the counters and bonding fields of Active sessions, and the once-a-second stats broadcast.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

#include "relay/core/events.hpp"
#include "relay/core/state.hpp"
#include "srtla/status.hpp"

namespace velmora::relay {

// What a refresh reads besides the clock. Read before the session table lock is taken: the byte count
// walks the HLS folder, which can hold thousands of segments, and no request should wait on that walk.
struct RefreshSources {
  std::uint64_t hls_bytes = 0;  // of the "stream.m3u8" output
  srtla::SrtlaStatus snapshot;
  std::uint16_t srt_port = 0;
};
RefreshSources read_refresh_sources();

// An Active session on the SRT port that came in through the bonding receiver.
bool is_srtla_session(const RelaySession& session, std::uint16_t srt_port);

// The caller holds the session table lock.
void refresh_sessions(SessionMap& sessions, UtcTime now, const RefreshSources& sources);
std::vector<SessionStats> active_session_stats(const SessionMap& sessions);
boost::asio::awaitable<void> run_health_monitor(std::shared_ptr<AppState> state);

}  // namespace velmora::relay
