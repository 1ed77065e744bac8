// CPU cost of the SRTLA receiver per forwarded datagram, and how it grows with the number of registered
// groups. One group carries SRT data over 4 links at a fixed bit rate, with a keepalive per link each
// second; every other group has 2 registered links that stay quiet (--idle-keepalives makes them send
// keepalives too, which adds their handling to the cost of each forwarded datagram). A stand-in SRT listener
// answers each group with an SRT ACK every 10 ms. Only the receiver's own thread is measured, while its
// case has the traffic.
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
#include <memory>
#include <optional>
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

// One receiver with its stand-in SRT listener and its registered links.
struct Case {
  explicit Case(int group_count) : groups(group_count) {}
  int groups;
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::shared_ptr<UdpSocket> socket;
  Endpoint srtla;
  int listener = -1;
  std::optional<SrtlaReceiver> receiver;
  std::thread receiver_thread, listener_thread;
  std::atomic<std::uint64_t> received{0};
  std::vector<int> data, idle;
  std::uint64_t datagrams = 0;
  double cpu_seconds = 0;
  std::vector<double> window_costs;

  void start(std::atomic<bool>& stop) {
    socket = std::make_shared<UdpSocket>(io, Endpoint(ip::address_v4::loopback(), 0));
    srtla = socket->local_endpoint();
    listener = udp_socket("127.0.0.1");
    receiver.emplace(SrtlaReceiver::start(socket, local_of(listener)));
    receiver_thread = std::thread([this] { io.run(); });
    listener_thread = std::thread([this, &stop] { run_listener(listener, stop, received); });
    for (int i = 0; i < data_links; ++i)
      data.push_back(udp_socket(("127.0.0." + std::to_string(i + 1)).c_str()));
    register_group(data, srtla, 0);
    for (int g = 1; g < groups; ++g) {
      // An address per idle group, one sender each: the receiver caps the groups per requesting address.
      const std::string address = "127.0." + std::to_string(1 + g / 250) + "." + std::to_string(g % 250 + 1);
      std::vector<int> links;
      for (int i = 0; i < idle_links; ++i) links.push_back(udp_socket(address.c_str()));
      register_group(links, srtla, static_cast<std::uint8_t>(g));
      idle.insert(idle.end(), links.begin(), links.end());
    }
  }
  double cpu_now() { return thread_cpu_seconds(receiver_thread.native_handle()); }
  void finish() {
    listener_thread.join();
    receiver.reset();  // closes the shutdown signal
    work.reset();
    receiver_thread.join();
    for (int fd : data) ::close(fd);
    for (int fd : idle) ::close(fd);
    ::close(listener);
  }
};

// All receivers run side by side and take the traffic in turns of one second, each for `seconds` turns, so
// a change in the machine's other load falls on every case alike instead of on whichever ran at the time.
std::vector<Result> run(const std::vector<int>& group_counts, int seconds, double mbps,
                        bool idle_keepalives) {
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<Case>> cases;
  for (int groups : group_counts) {
    cases.push_back(std::make_unique<Case>(groups));
    cases.back()->start(stop);
  }

  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(srt_packet_size * 8 / (mbps * 1e6)));
  const auto start = Clock::now();
  // Keepalives from every case's data links (and idle links when asked) all along, spread over the second
  // as independent clients would send them.
  struct Keepalive {
    int fd;
    Endpoint to;
    Clock::time_point next;
  };
  std::vector<Keepalive> keepalives;
  for (auto& c : cases) {
    for (int fd : c->data) keepalives.push_back({fd, c->srtla, {}});
    if (idle_keepalives)
      for (int fd : c->idle) keepalives.push_back({fd, c->srtla, {}});
  }
  for (std::size_t i = 0; i < keepalives.size(); ++i)
    keepalives[i].next = start + std::chrono::seconds(1) * i / keepalives.size();
  const Bytes keepalive = encode_packet(velmora::srtla::Keepalive{});
  Bytes packet(srt_packet_size, 0x47);
  std::uint32_t sequence = 0;

  const int turns = seconds * static_cast<int>(cases.size());
  for (int turn = 0; turn < turns; ++turn) {
    Case& c = *cases[static_cast<std::size_t>(turn) % cases.size()];
    const auto turn_start = start + std::chrono::seconds(turn);
    const auto turn_end = turn_start + std::chrono::seconds(1);
    const double cpu_start = c.cpu_now();
    const std::uint64_t received_start = c.received.load();
    auto next_send = turn_start;
    for (auto now = Clock::now(); now < turn_end; now = Clock::now()) {
      while (next_send <= now && next_send < turn_end) {
        packet[0] = static_cast<std::uint8_t>((sequence >> 24) & 0x7F);
        packet[1] = static_cast<std::uint8_t>(sequence >> 16);
        packet[2] = static_cast<std::uint8_t>(sequence >> 8);
        packet[3] = static_cast<std::uint8_t>(sequence);
        send_to(c.data[sequence % data_links], packet, c.srtla);
        ++sequence;
        next_send += interval;
      }
      auto wake = std::min(next_send, turn_end);
      for (auto& k : keepalives) {
        if (k.next <= now) {
          send_to(k.fd, keepalive, k.to);
          k.next += std::chrono::seconds(1);
        }
        wake = std::min(wake, k.next);
      }
      for (int fd : c.data) drain(fd);
      std::this_thread::sleep_until(wake);
    }
    const double cpu = c.cpu_now() - cpu_start;
    const std::uint64_t received = c.received.load() - received_start;
    c.cpu_seconds += cpu;
    c.datagrams += received;
    if (received > 0) c.window_costs.push_back(cpu * 1e6 / static_cast<double>(received));
    // Between turns every link hears at most a few replies; nothing else drains them.
    for (auto& other : cases) {
      for (int fd : other->data) drain(fd);
      for (int fd : other->idle) drain(fd);
    }
  }

  stop = true;
  std::vector<Result> results;
  for (auto& c : cases) {
    c->finish();
    results.push_back(Result{c->groups, c->datagrams, c->cpu_seconds, median(c->window_costs)});
  }
  return results;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30;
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
      seconds = std::max(1, std::atoi(argv[i + 1]));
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
      "SRTLA receiver: %d data links at %.0f Mbit/s for %d s per case (1 s turns, cases interleaved), %d %s "
      "links per further group\n",
      data_links, mbps, seconds, idle_links, idle_keepalives ? "keepalive-only" : "quiet");
  std::printf("%8s %12s %10s %14s %24s %14s\n", "groups", "datagrams", "cpu s", "per 1M (mean)",
              "per 1M (median of 1 s)", "vs first row");
  // Judged on the medians against the first run (the 1-group reference by default); means shown beside.
  std::fflush(stdout);
  const std::vector<Result> results = run(group_counts, seconds, mbps, idle_keepalives);
  double worst = 0;
  int worst_groups = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    const double reference = results.front().median_per_million;
    const double growth = reference > 0 ? r.median_per_million / reference - 1 : 0;
    char versus[32] = "reference";
    if (i > 0) {
      std::snprintf(versus, sizeof versus, "%+.1f %%", growth * 100);
      if (i == 1 || growth > worst) {
        worst = growth;
        worst_groups = r.groups;
      }
    }
    std::printf("%8d %12llu %10.3f %14.3f %24.3f %14s\n", r.groups,
                static_cast<unsigned long long>(r.datagrams), r.cpu_seconds, r.per_million(),
                r.median_per_million, versus);
    std::fflush(stdout);
  }
  if (results.size() >= 2 && results.front().median_per_million > 0) {
    std::printf("largest growth against %d group%s: %+.1f %% at %d groups (%s 20 %%)\n",
                results.front().groups, results.front().groups == 1 ? "" : "s", worst * 100, worst_groups,
                worst <= 0.20 ? "within" : "beyond");
  }
  return 0;
}
