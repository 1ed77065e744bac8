// CPU cost of the WHEP forwarders per RTP packet, beside the floor: the same number of plain sendto calls of
// the same sizes to the same destinations in one loop. A synthetic 1080p30 H.264 stream at 8 Mbit/s (one
// IDR per 2 s with SPS and PPS, one slice per frame) and 128 kbit/s AAC are published, paced in real time,
// to --sessions viewers on loopback; the forwarders run on one thread, and only that thread is measured.
// The viewers' sockets are drained by another thread.
//
//   whep_fanout_bench [--seconds 10] [--sessions 50] [--mbps 8]
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "whep/routes.hpp"
#include "whep/rtp.hpp"

namespace {

namespace asio = boost::asio;
using namespace velmora;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Scans argv for `name` and returns the atof of the argument after it, or `fallback` when absent;
// a name in the last position is never matched, and a non-numeric value reads as 0.
double option(int argc, char** argv, const char* name, double fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atof(argv[i + 1]);
  return fallback;
}

// CPU time the given thread has used so far, read from its per-thread CPU clock; only the
// difference between two readings is meaningful.
double thread_cpu_seconds(pthread_t thread) {
  clockid_t clock;
  pthread_getcpuclockid(thread, &clock);
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One H.264 NAL unit or AAC frame, due at `due` after publishing starts.
struct Frame {
  Bytes payload;
  bool is_video;
  Clock::duration due;
};

// Frames of `seconds` of the stream in publishing order, with the time each is due.
std::vector<Frame> make_stream(double seconds, double mbps) {
  constexpr int fps = 30, gop = 60;
  constexpr std::size_t idr_size = 200000, audio_size = 372;
  // With the default 8 Mbit/s: 1e6 bytes/s × 60/30 = 2e6 bytes per 2 s GOP, minus the 200000-byte
  // IDR, over 59 P frames gives about 30508 bytes each.
  const double bytes_per_gop = mbps * 1e6 / 8 * gop / fps;
  const auto p_size = static_cast<std::size_t>((bytes_per_gop - idr_size) / (gop - 1));
  auto nal = [](std::size_t size, std::uint8_t header) {
    Bytes bytes(size, 0x5A);
    bytes[0] = header;
    return bytes;
  };
  std::vector<Frame> frames;
  const auto frame_time = std::chrono::duration<double>(1.0 / fps);
  // 1024 samples at 44100 Hz is about 23.2 ms per AAC frame, so 372 bytes × 43.07 frames/s ≈ 128
  // kbit/s.
  const auto audio_time = std::chrono::duration<double>(1024.0 / 44100);
  int audio = 0;
  for (int i = 0; i < static_cast<int>(seconds * fps); ++i) {
    const auto due = std::chrono::duration_cast<Clock::duration>(frame_time * i);
    // Audio due strictly before this video frame is emitted first, which keeps the list sorted by
    // due time.
    while (std::chrono::duration_cast<Clock::duration>(audio_time * audio) < due)
      frames.push_back(
          {nal(audio_size, 0x21), false, std::chrono::duration_cast<Clock::duration>(audio_time * audio++)});
    // Every 60th frame starts a GOP: SPS, PPS and IDR headers, all due at the same instant; other
    // frames are single P slices.
    if (i % gop == 0) {
      frames.push_back({nal(24, 0x67), true, due});
      frames.push_back({nal(8, 0x68), true, due});
      frames.push_back({nal(idr_size, 0x65), true, due});
    } else {
      frames.push_back({nal(p_size, 0x41), true, due});
    }
  }
  return frames;
}

// Opens `count` nonblocking loopback sockets on ephemeral ports, with `ports[i]` belonging to
// `fds[i]`, and starts a thread that counts and discards whatever they receive. The destructor
// stops and joins that thread before closing the sockets, so it never polls a closed descriptor.
struct Sinks {
  explicit Sinks(int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
      socklen_t size = sizeof local;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
      fds.push_back(fd);
      ports.push_back(ntohs(local.sin_port));
    }
    drainer = std::thread([this] { drain(); });
  }
  ~Sinks() {
    stop = true;
    drainer.join();
    for (int fd : fds) ::close(fd);
  }
  void drain() {
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back({fd, POLLIN, 0});
    char buffer[2048];
    while (!stop) {
      // The 50 ms timeout bounds how long `stop` goes unnoticed; each ready socket is read until
      // it is empty, because it is nonblocking.
      if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
      for (auto& p : polls)
        if (p.revents & POLLIN)
          while (::recv(p.fd, buffer, sizeof buffer, 0) > 0) received.fetch_add(1, std::memory_order_relaxed);
    }
  }
  std::vector<int> fds;
  std::vector<std::uint16_t> ports;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> received{0};
  std::thread drainer;
};

struct Result {
  std::uint64_t packets;
  double cpu;
  double wall;
};

// Runs the forwarders on one io_context thread, the only thread measured. Each offer is handled on
// that thread while this one waits for it, and its minimal SDP points a video stream at one sink's
// port.
Result run_whep(const std::vector<Frame>& frames, const Sinks& sinks) {
  asio::io_context context(1);
  auto work = asio::make_work_guard(context);
  std::thread loop([&] { context.run(); });
  auto [state, producer] = whep::new_whep_state(sinks.ports.size());
  for (auto port : sinks.ports) {
    const auto offer = "c=IN IP4 127.0.0.1\r\nm=video " + std::to_string(port) + " RTP/AVP 96\r\n";
    std::promise<void> done;
    asio::post(context, [&] {
      whep::handle_whep_offer(*state, context.get_executor(), offer);
      done.set_value();
    });
    done.get_future().wait();
  }
  // Publishing starts only once the producer counts a receiver per sink, so no frame goes out
  // before every session is counted.
  while (producer.receiver_count() < sinks.ports.size())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const double cpu_before = thread_cpu_seconds(loop.native_handle());
  const auto start = Clock::now();
  for (const auto& frame : frames) {
    // Paces to real time; once behind schedule, sleep_until returns at once and frames go out back
    // to back until it catches up.
    std::this_thread::sleep_until(start + frame.due);
    // The payload is copied into one shared buffer that every forwarder receives.
    producer.send(whep::MediaFrame{std::make_shared<const Bytes>(frame.payload), frame.is_video});
  }
  // Drained once every forwarder has sent the last frame: the counters stop moving.
  auto total = [&] {
    std::uint64_t sum = 0;
    std::lock_guard lock(state->session_map->mutex);
    for (const auto& [id, session] : state->session_map->map) sum += session.rtp_packets_sent;
    return sum;
  };
  std::uint64_t packets = 0;
  // Ends after 20 successive 5 ms samples with no change in the summed per-session counters, about
  // 100 ms of quiet, which is included in both wall and CPU time.
  for (int still = 0; still < 20;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto now = total();
    still = now == packets ? still + 1 : 0;
    packets = now;
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = thread_cpu_seconds(loop.native_handle()) - cpu_before;
  // Releasing the guard and stopping the context lets run() return, so the join completes.
  work.reset();
  context.stop();
  loop.join();
  return {packets, cpu, wall};
}

// Packetizes each frame once to learn one session's packet sizes, then sends that many bytes per
// packet to every sink from a socket per session, unpaced, timing this thread's CPU clock.
Result run_floor(const std::vector<Frame>& frames, const Sinks& sinks) {
  // The packet sizes of one session, sent to every session in turn from one plain socket each.
  std::vector<std::size_t> sizes;
  std::uint16_t seq = 0;
  for (const auto& frame : frames) {
    const auto packets = frame.is_video ? whep::packetize_h264(frame.payload, seq, 0, 0)
                                        : whep::packetize_aac(frame.payload, seq, 0, 0);
    for (std::size_t i = 0; i < packets.size(); ++i) sizes.push_back(packets[i].size());
  }
  // Raw descriptors: the floor is the bare system call.
  std::vector<sockaddr_in> destinations;
  std::vector<int> fds;
  for (auto port : sinks.ports) {
    fds.push_back(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    destinations.push_back(to);
  }
  // Large enough for any packet size; only the sizes matter, not the contents.
  Bytes buffer(whep::kRtpHeaderSize + whep::kMaxRtpPayload + 16, 0x5A);
  std::uint64_t packets = 0;
  timespec before{}, after{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
  const auto start = Clock::now();
  for (std::size_t at = 0; at < sizes.size();) {
    // A frame's packets for each session in turn, as the forwarders send them.
    const std::size_t end = std::min(sizes.size(), at + 32);
    for (std::size_t s = 0; s < fds.size(); ++s) {
      for (std::size_t i = at; i < end; ++i) {
        ::sendto(fds[s], buffer.data(), sizes[i], 0, reinterpret_cast<const sockaddr*>(&destinations[s]),
                 sizeof destinations[s]);
        ++packets;
      }
    }
    at = end;
  }
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  for (int fd : fds) ::close(fd);
  // A negative nanosecond difference is absorbed by the seconds difference in the same sum.
  return {packets, static_cast<double>(after.tv_sec - before.tv_sec) + (after.tv_nsec - before.tv_nsec) / 1e9,
          wall};
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = option(argc, argv, "--seconds", 10);
  const int sessions = static_cast<int>(option(argc, argv, "--sessions", 50));
  const double mbps = option(argc, argv, "--mbps", 8);
  const auto frames = make_stream(seconds, mbps);
  Sinks sinks(sessions);

  const auto whep_result = run_whep(frames, sinks);
  const auto floor_result = run_floor(frames, sinks);
  // For example, 0.5 CPU s over 2,000,000 packets gives 0.25 CPU s per million.
  const double whep_per_million = whep_result.cpu / static_cast<double>(whep_result.packets) * 1e6;
  const double floor_per_million = floor_result.cpu / static_cast<double>(floor_result.packets) * 1e6;
  std::printf("whep fan-out: %d sessions, 1080p30 H.264 at %.0f Mbit/s + AAC, %.0f s\n", sessions, mbps,
              seconds);
  std::printf("  forwarders: %llu RTP packets, %.0f packets/s, %.3f CPU s per million packets\n",
              static_cast<unsigned long long>(whep_result.packets), whep_result.packets / seconds,
              whep_per_million);
  std::printf(
      "  floor (plain sendto, same sizes and count, one loop): %llu packets, %.3f CPU s per million\n",
      static_cast<unsigned long long>(floor_result.packets), floor_per_million);
  // For example, 0.25 against a floor of 0.10 prints 2.50x.
  std::printf("  ratio %.2fx the floor (target at most 2x)\n", whep_per_million / floor_per_million);
  return 0;
}
