// Viewer-hold configuration, read once at start-up from the VELMORA_VIEWER_HOLD_* variables.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace velmora::relay {

// The one log target of the viewer hold's feeders, publisher and transport sender.
inline constexpr std::string_view kHoldLogTarget = "velmora_relay::destination_hold";

// Rtmp covers rtmp:// and rtmps:// (sent as FLV); Srt is sent as MPEG-TS.
enum class DestinationProtocol : std::uint8_t { Rtmp = 0, Srt = 1 };

struct ViewerHoldSettings {
  std::filesystem::path ffmpeg_path;
  std::string input_url;
  std::string destination_url;
  DestinationProtocol protocol = DestinationProtocol::Rtmp;
  std::uint16_t width = 1280;
  std::uint16_t height = 720;
  std::uint8_t fps = 30;
  std::uint32_t video_bitrate_kbps = 2500;
  std::uint16_t audio_bitrate_kbps = 128;
  std::string color = "0x101820";
  std::chrono::nanoseconds restart_delay = std::chrono::milliseconds(2000);
};

// The three outcomes of reading the settings.
struct ViewerHoldDisabled {};
struct ViewerHoldRejected {
  std::string message;
};
using ViewerHoldOutcome = std::variant<ViewerHoldDisabled, ViewerHoldSettings, ViewerHoldRejected>;

// Reads the environment and locates ffmpeg; logs nothing (start-up logs the outcome).
ViewerHoldOutcome load_viewer_hold_settings(std::uint16_t http_port);

// The destination URL's text before its first "://"; "unknown" when it holds none.
std::string destination_protocol_text(std::string_view destination_url);

}  // namespace velmora::relay
