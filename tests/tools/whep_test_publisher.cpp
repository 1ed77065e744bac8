// A media producer for the WHEP end-to-end test: opens one WHEP session in-process whose viewer is a local
// UDP port, and publishes an H.264 Annex B file (one frame per NAL unit, one access unit per frame interval,
// access units delimited by AUD NAL units) and an ADTS AAC file (one frame per access unit, headers removed)
// on the media channel, paced at their natural rates.
//
//   whep_test_publisher --viewer-port N --video FILE.h264 --audio FILE.aac [--fps 25]
// Prints "session <id> port <local port>", then "published video=<access units> audio=<units> packets=<n>".
#include <boost/asio.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/uuid.hpp"
#include "whep/routes.hpp"
#include "whep/state.hpp"

namespace {

namespace asio = boost::asio;
using namespace velmora;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// NAL units of an Annex B stream, start codes removed.
std::vector<Bytes> split_annex_b(const Bytes& stream) {
  std::vector<std::size_t> starts;  // first byte after each start code
  for (std::size_t i = 0; i + 2 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  }
  std::vector<Bytes> units;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : stream.size();
    while (end > starts[k] && stream[end - 1] == 0) --end;  // the zero before a 4-byte start code
    units.emplace_back(stream.begin() + starts[k], stream.begin() + end);
  }
  return units;
}

// Access units: each begins with an access unit delimiter (NAL type 9).
std::vector<std::vector<Bytes>> access_units(std::vector<Bytes> nal_units) {
  std::vector<std::vector<Bytes>> units;
  for (auto& nal : nal_units) {
    if (nal.empty()) continue;
    if ((nal[0] & 0x1F) == 9 || units.empty()) units.emplace_back();
    units.back().push_back(std::move(nal));
  }
  return units;
}

std::vector<Bytes> split_adts(const Bytes& stream) {
  std::vector<Bytes> units;
  for (std::size_t at = 0; at + 7 <= stream.size();) {
    if (stream[at] != 0xFF || (stream[at + 1] & 0xF0) != 0xF0) break;
    const std::size_t header = (stream[at + 1] & 0x01) ? 7 : 9;
    const std::size_t length =
        ((stream[at + 3] & 0x03) << 11) | (stream[at + 4] << 3) | (stream[at + 5] >> 5);
    if (length < header || at + length > stream.size()) break;
    units.emplace_back(stream.begin() + at + header, stream.begin() + at + length);
    at += length;
  }
  return units;
}

const char* option(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int viewer_port = std::atoi(option(argc, argv, "--viewer-port", "0"));
  const auto video = access_units(split_annex_b(read_file(option(argc, argv, "--video", ""))));
  const auto audio = split_adts(read_file(option(argc, argv, "--audio", "")));
  const double fps = std::atof(option(argc, argv, "--fps", "25"));
  if (viewer_port <= 0 || video.empty()) {
    std::fprintf(stderr, "usage: whep_test_publisher --viewer-port N --video FILE --audio FILE [--fps F]\n");
    return 2;
  }

  asio::io_context context;
  auto work = asio::make_work_guard(context);
  std::thread loop([&] { context.run(); });
  auto [state, producer] = whep::new_whep_state();
  const std::string offer =
      "v=0\r\nc=IN IP4 127.0.0.1\r\nm=video " + std::to_string(viewer_port) + " RTP/AVP 96\r\n";
  std::promise<platform::http::Response> answered;
  asio::post(context,
             [&] { answered.set_value(whep::handle_whep_offer(*state, context.get_executor(), offer)); });
  const auto answer = answered.get_future().get();
  const auto id = std::string(answer[boost::beast::http::field::location]).substr(6);
  const auto body = answer.body();
  const auto port = body.substr(body.find("m=video ") + 8,
                                body.find(' ', body.find("m=video ") + 8) - body.find("m=video ") - 8);
  std::printf("session %s port %s\n", id.c_str(), port.c_str());
  std::fflush(stdout);
  while (producer.receiver_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  auto publish = [&](const Bytes& bytes, bool is_video) {
    producer.send(whep::MediaFrame{std::make_shared<const Bytes>(bytes), is_video});
  };
  const auto start = Clock::now();
  const auto video_interval = std::chrono::duration<double>(1.0 / fps);
  const auto audio_interval = std::chrono::duration<double>(1024.0 / 44100.0);
  std::size_t next_video = 0, next_audio = 0;
  while (next_video < video.size()) {
    const auto video_due = start + std::chrono::duration_cast<Clock::duration>(video_interval * next_video);
    const auto audio_due = start + std::chrono::duration_cast<Clock::duration>(audio_interval * next_audio);
    if (next_audio < audio.size() && audio_due < video_due) {
      std::this_thread::sleep_until(audio_due);
      publish(audio[next_audio++], false);
    } else {
      std::this_thread::sleep_until(video_due);
      for (const auto& nal : video[next_video]) publish(nal, true);
      ++next_video;
    }
  }
  // The forwarder has drained the channel once its count stops moving.
  std::uint64_t sent = 0;
  for (int still = 0; still < 30;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(state->session_map->mutex);
    const auto now = state->session_map->map.begin()->second.rtp_packets_sent;
    still = now == sent ? still + 1 : 0;
    sent = now;
  }
  std::printf("published video=%zu audio=%zu packets=%llu\n", next_video, next_audio,
              static_cast<unsigned long long>(sent));
  std::fflush(stdout);
  work.reset();
  context.stop();
  loop.join();
  return 0;
}
