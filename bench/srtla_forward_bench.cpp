// CPU cost of the SRTLA receiver per forwarded datagram, and how it grows with the number of registered
// groups. One group carries SRT data over 4 links at a fixed bit rate, with a keepalive per link each
// second; every other group has 2 registered links that stay quiet (--idle-keepalives makes them send
// keepalives too, which adds their handling to the cost of each forwarded datagram). A stand-in SRT listener
// answers each group with an SRT ACK every 10 ms. Only the receiver's own thread is measured.
//
//   srtla_forward_bench [--seconds 30] [--groups 1,10,200] [--mbps 20] [--idle-keepalives]
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "srtla/receiver.hpp"

namespace {

using namespace velmora::srtla;
using Clock = std::chrono::steady_clock;
namespace ip = boost::asio::ip;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t srt_packet_size = 16 + 1316;
constexpr int data_links = 4;
constexpr int idle_links = 2;

int udp_socket(const char* ip_text) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  Endpoint at(ip::make_address(ip_text), 0);
  if (fd < 0 || ::bind(fd, at.data(), static_cast<socklen_t>(at.size())) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return fd;
}

Endpoint local_of(int fd) {
  Endpoint e;
  socklen_t size = static_cast<socklen_t>(e.capacity());
  ::getsockname(fd, e.data(), &size);
  return e;
}

void send_to(int fd, const Bytes& bytes, const Endpoint& to) {
  ::sendto(fd, bytes.data(), bytes.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
}

std::optional<Bytes> receive(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
  Bytes buffer(2048);
  auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

void drain(int fd) {
  std::uint8_t sink[2048];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

// Registers one group with the given link sockets; the first sends REG1.
void register_group(const std::vector<int>& links, const Endpoint& srtla, std::uint8_t fill) {
  GroupId half{};
  std::fill(half.begin(), half.begin() + group_id_half, fill);
  std::optional<GroupId> id;
  for (int attempt = 0; attempt < 10 && !id; ++attempt) {
    send_to(links.front(), encode_packet(Reg1{half}), srtla);
    if (auto reply = receive(links.front(), 1000)) {
      if (auto p = parse_packet(*reply); p && std::holds_alternative<Reg2>(*p))
        id = std::get<Reg2>(*p).group_id;
    }
  }
  if (!id) {
    std::fprintf(stderr, "no REG2\n");
    std::exit(1);
  }
  for (int fd : links) {
    bool done = false;
    for (int attempt = 0; attempt < 10 && !done; ++attempt) {
      send_to(fd, encode_packet(Reg2{*id}), srtla);
      auto reply = receive(fd, 1000);
      done = reply && reply->size() == 2 && (*reply)[0] == 0x92 && (*reply)[1] == 0x02;
    }
    if (!done) {
      std::fprintf(stderr, "no REG3\n");
      std::exit(1);
    }
  }
}

// Receives the forwarded datagrams and sends an SRT ACK back to each group's socket every 10 ms.
void run_listener(int fd, std::atomic<bool>& stop, std::atomic<std::uint64_t>& received) {
  Bytes srt_ack(44, 0);
  srt_ack[0] = 0x80;
  srt_ack[1] = 0x02;
  std::map<std::string, Clock::time_point> last_ack;
  std::uint8_t buffer[2048];
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    Endpoint from;
    socklen_t size = static_cast<socklen_t>(from.capacity());
    if (::recvfrom(fd, buffer, sizeof buffer, 0, from.data(), &size) < 0) continue;
    received.fetch_add(1, std::memory_order_relaxed);
    auto& last = last_ack[socket_address_text(from)];
    const auto now = Clock::now();
    if (now - last >= std::chrono::milliseconds(10)) {
      last = now;
      send_to(fd, srt_ack, from);
    }
  }
}

double thread_cpu_seconds(pthread_t thread) {
  clockid_t clock;
  timespec ts{};
  if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Result {
  int groups;
  std::uint64_t datagrams;
  double cpu_seconds;
  double median_per_million;  // over 1-second windows: robust against other load on the machine
  double per_million() const { return datagrams ? cpu_seconds * 1e6 / static_cast<double>(datagrams) : 0; }
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

Result run(int groups, double seconds, double mbps, bool idle_keepalives) {
  boost::asio::io_context io(1);
  auto work = boost::asio::make_work_guard(io);
  auto socket = std::make_shared<UdpSocket>(io, Endpoint(ip::address_v4::loopback(), 0));
  const Endpoint srtla = socket->local_endpoint();
  const int listener = udp_socket("127.0.0.1");
  auto receiver = SrtlaReceiver::start(socket, local_of(listener));
  std::thread receiver_thread([&] { io.run(); });

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> received{0};
  std::thread listener_thread([&] { run_listener(listener, stop, received); });

  std::vector<int> data;
  for (int i = 0; i < data_links; ++i)
    data.push_back(udp_socket(("127.0.0." + std::to_string(i + 1)).c_str()));
  register_group(data, srtla, 0);
  std::vector<int> idle;
  for (int g = 1; g < groups; ++g) {
    std::vector<int> links;
    for (int i = 0; i < idle_links; ++i) links.push_back(udp_socket("127.0.1.1"));
    register_group(links, srtla, static_cast<std::uint8_t>(g));
    idle.insert(idle.end(), links.begin(), links.end());
  }

  const auto interval = std::chrono::duration<double>(srt_packet_size * 8 / (mbps * 1e6));
  const double cpu_start = thread_cpu_seconds(receiver_thread.native_handle());
  const std::uint64_t received_start = received.load();
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto next_send = start;
  // Keepalives spread over the second, as independent clients would send them.
  std::vector<int> keepalive_fds = data;
  if (idle_keepalives) keepalive_fds.insert(keepalive_fds.end(), idle.begin(), idle.end());
  std::vector<Clock::time_point> next_keepalive;
  for (std::size_t i = 0; i < keepalive_fds.size(); ++i)
    next_keepalive.push_back(start + std::chrono::seconds(1) * i / keepalive_fds.size());
  Bytes packet(srt_packet_size, 0x47);
  std::uint32_t sequence = 0;
  const Bytes keepalive = encode_packet(Keepalive{});
  std::vector<double> window_costs;
  auto next_window = start + std::chrono::seconds(1);
  double window_cpu = cpu_start;
  std::uint64_t window_received = received_start;
  while (Clock::now() < end) {
    const auto now = Clock::now();
    if (now >= next_window) {
      const double cpu_now = thread_cpu_seconds(receiver_thread.native_handle());
      const std::uint64_t received_now = received.load();
      if (received_now > window_received)
        window_costs.push_back((cpu_now - window_cpu) * 1e6 /
                               static_cast<double>(received_now - window_received));
      window_cpu = cpu_now;
      window_received = received_now;
      next_window += std::chrono::seconds(1);
    }
    while (next_send <= now) {
      packet[0] = static_cast<std::uint8_t>((sequence >> 24) & 0x7F);
      packet[1] = static_cast<std::uint8_t>(sequence >> 16);
      packet[2] = static_cast<std::uint8_t>(sequence >> 8);
      packet[3] = static_cast<std::uint8_t>(sequence);
      send_to(data[sequence % data_links], packet, srtla);
      ++sequence;
      next_send += std::chrono::duration_cast<Clock::duration>(interval);
    }
    auto wake = next_send;
    for (std::size_t i = 0; i < keepalive_fds.size(); ++i) {
      if (next_keepalive[i] <= now) {
        send_to(keepalive_fds[i], keepalive, srtla);
        next_keepalive[i] += std::chrono::seconds(1);
      }
      wake = std::min(wake, next_keepalive[i]);
    }
    for (int fd : data) drain(fd);
    for (int fd : idle) drain(fd);
    std::this_thread::sleep_until(wake);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the last datagrams through
  const double cpu = thread_cpu_seconds(receiver_thread.native_handle()) - cpu_start;
  const std::uint64_t forwarded = received.load() - received_start;

  stop = true;
  listener_thread.join();
  { auto dropped = std::move(receiver); }  // closes the shutdown signal
  work.reset();
  receiver_thread.join();
  for (int fd : data) ::close(fd);
  for (int fd : idle) ::close(fd);
  ::close(listener);
  return Result{groups, forwarded, cpu, median(window_costs)};
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 30;
  double mbps = 20;
  std::vector<int> group_counts = {1, 10, 200};
  bool idle_keepalives = false;
  for (int i = 1; i < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--idle-keepalives") {
      idle_keepalives = true;
      --i;
    } else if (i + 1 >= argc) {
      std::fprintf(stderr, "missing value for %s\n", arg.c_str());
      return 2;
    } else if (arg == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else if (arg == "--mbps") {
      mbps = std::atof(argv[i + 1]);
    } else if (arg == "--groups") {
      group_counts.clear();
      for (char* part = std::strtok(argv[i + 1], ","); part; part = std::strtok(nullptr, ","))
        group_counts.push_back(std::atoi(part));
    } else {
      std::fprintf(
          stderr,
          "usage: srtla_forward_bench [--seconds N] [--groups 1,10,200] [--mbps N] [--idle-keepalives]\n");
      return 2;
    }
  }
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  std::printf(
      "SRTLA receiver: %d data links at %.0f Mbit/s for %.0f s per run, %d %s links per further group\n",
      data_links, mbps, seconds, idle_links, idle_keepalives ? "keepalive-only" : "quiet");
  std::printf("%8s %12s %10s %14s %24s\n", "groups", "datagrams", "cpu s", "per 1M (mean)",
              "per 1M (median of 1 s)");
  std::vector<Result> results;
  for (int groups : group_counts) {
    results.push_back(run(groups, seconds, mbps, idle_keepalives));
    const auto& r = results.back();
    std::printf("%8d %12llu %10.3f %14.3f %24.3f\n", r.groups, static_cast<unsigned long long>(r.datagrams),
                r.cpu_seconds, r.per_million(), r.median_per_million);
    std::fflush(stdout);
  }
  // Judged on the medians; the means are shown beside them.
  if (results.size() >= 2 && results.front().median_per_million > 0) {
    const double growth = results.back().median_per_million / results.front().median_per_million - 1;
    std::printf("growth from %d to %d groups: %+.1f %% (%s 20 %%)\n", results.front().groups,
                results.back().groups, growth * 100, growth <= 0.20 ? "within" : "beyond");
  }
  return 0;
}
