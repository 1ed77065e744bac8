// A bonding client for end-to-end tests: takes the datagrams of a local SRT caller on --listen, registers a
// group with the relay's SRTLA port over several loopback source addresses, spreads the SRT datagrams across
// the links round-robin, keeps the links alive, and passes the relay's replies back to the SRT caller.
// Written from the SRTLA wire format alone, sharing no code with the receiver it tests.
//
// Prints one line per event on stdout:
//   link <ip> bound <ip:port>          registered group=<512 hex>      link <ip> reg3
//   link <ip> reg-err | reg-ngp        link <ip> ack (first only)       link <ip> keepalive-echo
//   link <ip> cut                      srt-peer <ip:port>               probe-unknown-group reply=<name>
//   link <ip> stats sent=N acks=N returned=N                            exit reason=<stdin|max-seconds>
// Several SRT callers may share the listen port, and so the group: the relay's datagrams go back to the
// caller whose SRT socket id they are addressed to (learnt from its handshakes), others to the last caller.
// Exits after --max-seconds, on SIGINT or SIGTERM, and when its standard input is a pipe, once that pipe
// closes; any other standard input (a terminal, /dev/null, none at all) is not read, so the sender runs the
// same from a shell and from a script.
// A REG_NGP before any link has its REG3 (an id the relay no longer takes) starts a new registration.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t keepalive = 0x9000, ack = 0x9100, reg1 = 0x9200, reg2 = 0x9201, reg3 = 0x9202,
                        reg_err = 0x9210, reg_ngp = 0x9211;
constexpr std::size_t id_size = 256;

struct Options {
  std::string srtla = "127.0.0.1:5000";
  int listen_port = 0;
  std::vector<std::string> links = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  std::string cut_link;
  double cut_after = -1;
  bool probe = false;
  double max_seconds = 300;
};

struct Link {
  std::string ip;
  int fd = -1;
  bool registered = false;
  bool cut = false;
  bool ack_seen = false;
  unsigned long sent = 0, acks = 0, returned = 0;
  Clock::time_point next_reg2{};
};

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "srtla_test_sender: %s\nusage: srtla_test_sender --srtla HOST:PORT --listen PORT "
               "[--links IP,IP,...] [--cut-link IP --cut-after-seconds N] [--probe-unknown-group] "
               "[--max-seconds N]\n",
               why);
  std::exit(2);
}

std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto at = text.find(by, start);
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value for " + arg).c_str());
      return argv[++i];
    };
    if (arg == "--srtla")
      o.srtla = value();
    else if (arg == "--listen")
      o.listen_port = std::atoi(value().c_str());
    else if (arg == "--links")
      o.links = split(value(), ',');
    else if (arg == "--cut-link")
      o.cut_link = value();
    else if (arg == "--cut-after-seconds")
      o.cut_after = std::atof(value().c_str());
    else if (arg == "--probe-unknown-group")
      o.probe = true;
    else if (arg == "--max-seconds")
      o.max_seconds = std::atof(value().c_str());
    else
      usage(("unknown argument " + arg).c_str());
  }
  if (o.listen_port <= 0 || o.listen_port > 65535) usage("--listen PORT is required");
  if (o.links.empty()) usage("--links needs at least one address");
  return o;
}

sockaddr_in resolve(const std::string& host_port) {
  auto colon = host_port.rfind(':');
  if (colon == std::string::npos) usage("--srtla wants HOST:PORT");
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host_port.substr(0, colon).c_str(), host_port.substr(colon + 1).c_str(), &hints, &found) !=
      0)
    usage("cannot resolve --srtla");
  sockaddr_in address;
  std::memcpy(&address, found->ai_addr, sizeof address);
  freeaddrinfo(found);
  return address;
}

std::string text(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

int bound_socket(const std::string& ip, int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd < 0 || inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "srtla_test_sender: cannot bind %s:%d: %s\n", ip.c_str(), port,
                 std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

// A bonding sender that keeps up with its encoder: bursts wait in its socket buffers instead of being lost
// there. Running as root, the system's cap on buffer sizes can be passed; otherwise the capped size serves.
void enlarge_buffers(int fd) {
  constexpr int size = 8 * 1024 * 1024;
  for (auto [forced, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (::setsockopt(fd, SOL_SOCKET, forced, &size, sizeof size) != 0)
      ::setsockopt(fd, SOL_SOCKET, plain, &size, sizeof size);
  }
}

sockaddr_in local_address(int fd) {
  sockaddr_in a{};
  socklen_t size = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  return a;
}

void send_to(int fd, const std::uint8_t* data, std::size_t size, const sockaddr_in& to) {
  ::sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void send_to(int fd, const Bytes& bytes, const sockaddr_in& to) {
  send_to(fd, bytes.data(), bytes.size(), to);
}

bool same_address(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// The SRT caller's datagrams, read many at a time into buffers kept for the whole run.
class CallerBatch {
 public:
  static constexpr std::size_t capacity = 32;
  CallerBatch() {
    for (std::size_t i = 0; i < capacity; ++i) iovecs_[i] = {buffers_[i].data(), buffers_[i].size()};
  }
  // The number of datagrams read; 0 when none is waiting.
  std::size_t receive(int fd) {
    for (std::size_t i = 0; i < capacity; ++i) {
      headers_[i] = {};
      headers_[i].msg_hdr.msg_name = &sources_[i];
      headers_[i].msg_hdr.msg_namelen = sizeof sources_[i];
      headers_[i].msg_hdr.msg_iov = &iovecs_[i];
      headers_[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(fd, headers_.data(), capacity, MSG_DONTWAIT, nullptr);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  const std::uint8_t* data(std::size_t i) const { return buffers_[i].data(); }
  std::size_t size(std::size_t i) const { return headers_[i].msg_len; }
  const sockaddr_in& source(std::size_t i) const { return sources_[i]; }

 private:
  std::array<std::array<std::uint8_t, 2048>, capacity> buffers_{};
  std::array<iovec, capacity> iovecs_{};
  std::array<sockaddr_in, capacity> sources_{};
  std::array<mmsghdr, capacity> headers_{};
};

std::uint32_t big_endian_32(const std::uint8_t* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

// The SRT callers behind the listen port, by the socket id each gives in its handshakes.
class Callers {
 public:
  // A caller's datagram: an SRT handshake (control type 0) carries its socket id 24 bytes into its body.
  void heard(const std::uint8_t* data, std::size_t size, const sockaddr_in& from) {
    constexpr std::size_t socket_id_at = 16 + 24;
    if (size < socket_id_at + 4 || data[0] != 0x80 || data[1] != 0x00) return;
    const std::uint32_t id = big_endian_32(data + socket_id_at);
    for (auto& [known, address] : by_id_) {
      if (known == id) {
        address = from;
        return;
      }
    }
    by_id_.emplace_back(id, from);
  }
  // Where a datagram of the relay goes: the caller its destination socket id names, if known.
  std::optional<sockaddr_in> to(const Bytes& d) const {
    if (d.size() < 16) return std::nullopt;
    const std::uint32_t id = big_endian_32(d.data() + 12);
    for (const auto& [known, address] : by_id_) {
      if (known == id) return address;
    }
    return std::nullopt;
  }

 private:
  std::vector<std::pair<std::uint32_t, sockaddr_in>> by_id_;
};

Bytes packet(std::uint16_t type, const Bytes& body = {}) {
  Bytes bytes(2 + body.size());
  bytes[0] = static_cast<std::uint8_t>(type >> 8);
  bytes[1] = static_cast<std::uint8_t>(type);
  std::copy(body.begin(), body.end(), bytes.begin() + 2);
  return bytes;
}

Bytes random_bytes(std::size_t n) {
  Bytes bytes(n);
  std::size_t got = 0;
  while (got < n) {
    auto r = getrandom(bytes.data() + got, n - got, 0);
    if (r > 0) got += static_cast<std::size_t>(r);
  }
  return bytes;
}

std::string hex(const std::uint8_t* data, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::string reply_name(const Bytes& d) {
  if (d.size() < 2) return "short";
  const std::uint16_t type = static_cast<std::uint16_t>((d[0] << 8) | d[1]);
  if (type == reg_ngp && d.size() == 2) return "REG_NGP";
  if (type == reg_err && d.size() == 2) return "REG_ERR";
  if (type == reg3 && d.size() == 2) return "REG3";
  if (type == reg2 && d.size() == 2 + id_size) return "REG2";
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%04x", type);
  return buffer;
}

std::optional<Bytes> receive(int fd, sockaddr_in* from = nullptr) {
  Bytes buffer(2048);
  sockaddr_in source{};
  socklen_t size = sizeof source;
  auto n =
      ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&source), &size);
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  if (from) *from = source;
  return buffer;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  const sockaddr_in relay = resolve(options.srtla);
  const auto started = Clock::now();
  auto seconds_since_start = [&] { return std::chrono::duration<double>(Clock::now() - started).count(); };

  const int listener = bound_socket("127.0.0.1", options.listen_port);
  enlarge_buffers(listener);
  std::vector<Link> links;
  for (const auto& ip : options.links) {
    Link link;
    link.ip = ip;
    link.fd = bound_socket(ip, 0);
    enlarge_buffers(link.fd);
    say("link " + ip + " bound " + text(local_address(link.fd)));
    links.push_back(link);
  }
  int probe = -1;
  bool probing = false;
  Clock::time_point probe_deadline{};
  if (options.probe) {
    probe = bound_socket(options.links.front(), 0);
    send_to(probe, packet(reg2, random_bytes(id_size)), relay);
    probe_deadline = Clock::now() + std::chrono::seconds(3);
    probing = true;
  }

  Bytes client_half = random_bytes(id_size / 2);
  std::optional<Bytes> group;
  std::optional<sockaddr_in> peer;
  std::vector<sockaddr_in> peers_seen;
  Callers callers;
  std::size_t next_link = 0;
  CallerBatch from_caller;
  Clock::time_point next_reg1{}, next_keepalive = Clock::now() + std::chrono::seconds(1);
  std::string exit_reason = "max-seconds";
  struct stat input {};
  const bool watch_stdin = ::fstat(0, &input) == 0 && S_ISFIFO(input.st_mode);

  while (seconds_since_start() < options.max_seconds) {
    const auto now = Clock::now();
    if (!group && now >= next_reg1) {
      Bytes id = client_half;
      id.resize(id_size, 0);
      send_to(links.front().fd, packet(reg1, id), relay);
      next_reg1 = now + std::chrono::seconds(1);
    }
    for (auto& link : links) {
      if (group && !link.registered && !link.cut && now >= link.next_reg2) {
        send_to(link.fd, packet(reg2, *group), relay);
        link.next_reg2 = now + std::chrono::seconds(1);
      }
      if (!link.cut && options.cut_after >= 0 && link.ip == options.cut_link &&
          seconds_since_start() >= options.cut_after) {
        link.cut = true;
        say("link " + link.ip + " cut");
      }
    }
    if (now >= next_keepalive) {
      for (auto& link : links) {
        if (link.registered && !link.cut) send_to(link.fd, packet(keepalive), relay);
      }
      next_keepalive = now + std::chrono::seconds(1);
    }
    if (probing && now >= probe_deadline) {
      say("probe-unknown-group reply=none");
      probing = false;
    }

    std::vector<pollfd> fds = {{watch_stdin ? 0 : -1, POLLIN, 0}, {listener, POLLIN, 0}};
    for (const auto& link : links) fds.push_back({link.fd, POLLIN, 0});
    if (probing) fds.push_back({probe, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 100) < 0) continue;

    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char sink[256];
      if (::read(0, sink, sizeof sink) <= 0) {
        exit_reason = "stdin";
        break;
      }
    }
    // Every datagram waiting, not one per poll: a sender that falls behind its encoder loses datagrams in
    // its own socket buffer.
    for (std::size_t taken = 0; (fds[1].revents & POLLIN) && taken < 64;) {
      const std::size_t count = from_caller.receive(listener);
      if (count == 0) break;
      taken += count;
      for (std::size_t d = 0; d < count; ++d) {
        const sockaddr_in& from = from_caller.source(d);
        if ((!peer || !same_address(*peer, from)) &&
            std::none_of(peers_seen.begin(), peers_seen.end(),
                         [&](const sockaddr_in& seen) { return same_address(seen, from); })) {
          say("srt-peer " + text(from));
          peers_seen.push_back(from);
        }
        peer = from;
        callers.heard(from_caller.data(d), from_caller.size(d), from);
        // Round-robin over the links that are registered and not cut.
        for (std::size_t tries = 0; tries < links.size(); ++tries) {
          auto& link = links[next_link++ % links.size()];
          if (!link.registered || link.cut) continue;
          send_to(link.fd, from_caller.data(d), from_caller.size(d), relay);
          ++link.sent;
          break;
        }
      }
    }
    for (std::size_t i = 0; i < links.size(); ++i) {
      if (!(fds[2 + i].revents & POLLIN)) continue;
      auto& link = links[i];
      for (int taken = 0; taken < 64; ++taken) {
        auto datagram = receive(link.fd);
        if (!datagram) break;
        if (link.cut) continue;  // a cut link hears nothing
        const auto& d = *datagram;
        const std::uint16_t type = d.size() >= 2 ? static_cast<std::uint16_t>((d[0] << 8) | d[1]) : 0;
        if (type == reg2 && d.size() == 2 + id_size) {
          if (!group) {
            group = Bytes(d.begin() + 2, d.end());
            say("registered group=" + hex(group->data(), group->size()));
          }
        } else if (type == reg3 && d.size() == 2) {
          if (!link.registered) say("link " + link.ip + " reg3");
          link.registered = true;
        } else if (type == reg_err && d.size() == 2) {
          say("link " + link.ip + " reg-err");
        } else if (type == reg_ngp && d.size() == 2) {
          say("link " + link.ip + " reg-ngp");
          if (group && std::none_of(links.begin(), links.end(), [](const Link& l) { return l.registered; })) {
            group.reset();
            next_reg1 = Clock::now();
          }
        } else if (type == keepalive && d.size() == 2) {
          say("link " + link.ip + " keepalive-echo");
        } else if (type == ack && d.size() >= 4 && d.size() % 4 == 0) {
          link.acks += (d.size() - 4) / 4;
          if (!link.ack_seen) say("link " + link.ip + " ack");
          link.ack_seen = true;
        } else if (auto caller = callers.to(d)) {
          send_to(listener, d, *caller);
          ++link.returned;
        } else if (peer) {
          send_to(listener, d, *peer);
          ++link.returned;
        }
      }
    }
    if (probing && (fds.back().revents & POLLIN)) {
      if (auto reply = receive(probe)) {
        say("probe-unknown-group reply=" + reply_name(*reply));
        probing = false;
      }
    }
  }
  for (const auto& link : links) {
    say("link " + link.ip + " stats sent=" + std::to_string(link.sent) +
        " acks=" + std::to_string(link.acks) + " returned=" + std::to_string(link.returned));
  }
  say("exit reason=" + exit_reason);
  return 0;
}
