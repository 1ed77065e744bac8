/*
 * Reads the ingest ports from the environment on each call, falling back to fixed defaults, and
 * builds public playlist URLs.
 */
#include "relay/core/settings.hpp"

#include "platform/env.hpp"

namespace velmora::relay {

std::uint16_t srt_ingest_port() {
  return platform::env_port("UDP_INGEST_PORT").value_or(3001);
}

std::uint16_t srtla_ingest_port() {
  return platform::env_port("SRTLA_INGEST_PORT").value_or(5000);
}

std::uint16_t rtmp_ingest_port() {
  return platform::env_port("RTMP_INGEST_PORT").value_or(1935);
}

std::uint16_t obs_media_port() {
  return platform::env_port("OBS_MEDIA_PORT").value_or(10000);
}

std::string public_live_url(std::string_view playlist_name) {
  // Plain concatenation with no escaping: "a.m3u8" yields the base followed by "a.m3u8".
  std::string url(kPublicLiveBase);
  url += playlist_name;
  return url;
}

}  // namespace velmora::relay
