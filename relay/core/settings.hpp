// Settings every layer of the relay reads: the API access rules, the ingest ports with their defaults and
// the public live base.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::relay {

struct AuthSettings {
  std::optional<std::string> api_token;
  bool allow_local_unauthenticated = false;
  std::chrono::seconds mutation_window{60};
  std::uint32_t mutation_limit = 60;
};

// Read afresh on every call; unset or invalid gives the default.
// UDP_INGEST_PORT, default 3001.
std::uint16_t srt_ingest_port();
// SRTLA_INGEST_PORT, default 5000.
std::uint16_t srtla_ingest_port();
// RTMP_INGEST_PORT, default 1935.
std::uint16_t rtmp_ingest_port();
// OBS_MEDIA_PORT, default 10000.
std::uint16_t obs_media_port();

// Where session playlists are announced: port 3000 whatever PORT says.
inline constexpr std::string_view kPublicLiveBase = "http://127.0.0.1:3000/live/";
// kPublicLiveBase followed by `playlist_name`.
std::string public_live_url(std::string_view playlist_name);

}  // namespace velmora::relay
