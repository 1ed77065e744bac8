// The RTMP bridge: one ffmpeg at a time in RTMP listen mode, copying the published stream to the OBS
// media feed (MPEG-TS over loopback UDP) and to the "stream" HLS output; each ffmpeg run is one session.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "relay/core/state.hpp"

namespace velmora::relay {

// Anyone who knows the key can publish; operators set their own through RTMP_STREAM_KEY.
inline constexpr std::string_view kDefaultRtmpStreamKey = "velmora";

struct RtmpBridgeSettings {
  std::uint16_t port = 1935;
  std::string app = "live";
  std::string stream_key{kDefaultRtmpStreamKey};
  std::uint16_t obs_port = 10000;
};

// RTMP_INGEST_PORT, RTMP_APP, RTMP_STREAM_KEY, OBS_MEDIA_PORT, read afresh on every call.
RtmpBridgeSettings load_rtmp_bridge_settings();

// "rtmp://0.0.0.0:{port}/{app}/{key}": ffmpeg's input.
std::string rtmp_listen_url(const RtmpBridgeSettings& settings);
// "rtmp://localhost:{port}/{app}": what the log shows, without the key.
std::string rtmp_publish_url(const RtmpBridgeSettings& settings);
// "udp://@127.0.0.1:{obs_port}": what the log shows.
std::string obs_media_url(const RtmpBridgeSettings& settings);
// "udp://127.0.0.1:{obs_port}?pkt_size=1316": ffmpeg's first output.
std::string obs_udp_output_url(const RtmpBridgeSettings& settings);

// The 45 arguments of the bridge's ffmpeg (program name not included).
std::vector<std::string> rtmp_ffmpeg_args(const RtmpBridgeSettings& settings, const std::string& segment_path,
                                          const std::string& playlist_path);

// An ffmpeg line as it may be logged: the listen URL's key, and both names of ffmpeg's stream-name
// warning, are shown as "<redacted>".
std::string redact_rtmp_ffmpeg_line(std::string_view line, const RtmpBridgeSettings& settings);

// ffmpeg's listener only warns about a publisher whose stream name is not the key and takes its stream
// anyway; this tells that warning apart so the bridge can drop the publisher.
bool is_wrong_stream_key_line(std::string_view line);

// The bridge task: runs forever, one run after another with a 500 ms pause.
boost::asio::awaitable<void> run_rtmp_proxy(std::shared_ptr<AppState> state);

// One run: registers a session, starts ffmpeg and returns once it has exited (whatever its exit code),
// or the error that ended the run.
boost::asio::awaitable<std::expected<void, std::string>> run_bridge_once(std::shared_ptr<AppState> state);

// Logs ffmpeg's standard-error lines (redacted), makes the session Active and ingest live on each input
// marker line, and calls `reject_publisher` on a wrong stream key. The first report that ffmpeg cannot
// write into `hls_folder` (as ffmpeg was given it) is logged as an error. Ends at the end of the stream.
boost::asio::awaitable<void> read_rtmp_ffmpeg_stderr(std::unique_ptr<boost::asio::readable_pipe> stderr_pipe,
                                                     std::shared_ptr<AppState> state, Uuid session_id,
                                                     RtmpBridgeSettings settings, std::string hls_folder,
                                                     std::function<void()> reject_publisher);

}  // namespace velmora::relay
