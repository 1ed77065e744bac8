// The receiver loop's own state: the link table and the group table. Only the loop touches them.
#pragma once
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "srtla/address.hpp"
#include "srtla/group_requesters.hpp"
#include "srtla/wire.hpp"

namespace velmora::srtla {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline constexpr auto health_window = std::chrono::seconds(10);
inline constexpr std::size_t ack_batch = 10;

struct GroupIdHash {
  std::size_t operator()(const GroupId& id) const {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
  }
};

// At most `burst` at once, and `per_second` on average after that.
struct RateBound {
  double per_second;
  double burst;
};

// A token bucket for one RateBound; full when made.
class Allowance {
 public:
  // Whether one more may go at `now`; when so, it is counted.
  bool take(const RateBound& bound, Instant now);

 private:
  double spent_ = 0;  // of the burst, refilled at per_second since `refilled_`
  Instant refilled_{};
};

// Answers that a forged source can turn into a loop, which would feed itself at full speed without them.
// A sender sends a keepalive about once a second on each idle link, a few at once after a silence.
inline constexpr RateBound keepalive_echo_bound{5, 10};
// SRT handshakes through one group, each way: a caller's connection takes two each way, retried every
// 250 ms while unanswered, so several callers may connect or reconnect at once.
inline constexpr RateBound handshake_bound{10, 20};

struct SrtlaLink {
  std::vector<std::uint32_t> pending_acks;  // SRT sequence numbers not yet acknowledged, arrival order
  Instant last_seen{};                      // registration, keepalive, media, or return traffic sent to it
  Instant last_heard{};                     // its last datagram: registration, keepalive or SRT data
  std::optional<Instant> last_media;        // SRT data from it, or return traffic sent to it
  GroupId group_id{};                       // the group it registered for last
  std::string id;                           // its address as text, kept so the status need not format it
  Allowance echoes;                         // its keepalive echoes, within keepalive_echo_bound
};

// A group's target-side socket as the receiver loop keeps it; the tables only carry it.
struct TargetPort {
  virtual ~TargetPort() = default;
};

struct SrtlaGroup {
  Endpoint target_addr;                // local address of the target-side socket
  std::optional<Endpoint> first_link;  // set once
  std::optional<Endpoint> last_media_link;
  // Addresses of the links whose group this is, in registration order: the walk order of the group's
  // links, so per-group work does not scan every link of the receiver.
  std::vector<Endpoint> links;
  // Since when it has had no link: the moment its last link left for another group.
  Instant vacant_since{};
  RequesterKey requester;              // whose REG1 issued its id; counted against max_groups_per_address
  std::shared_ptr<TargetPort> port;    // its target-side socket
  GroupRequesterListing listing;       // tells the SRT listener whom the group's sessions count against
  Allowance handshakes_to_listener;    // SRT handshakes from its links, within handshake_bound
  Allowance handshakes_from_listener;  // SRT handshakes the listener sends back, within handshake_bound
};

using LinkTable = std::unordered_map<Endpoint, SrtlaLink, EndpointHash, EndpointEqual>;
using GroupTable = std::unordered_map<GroupId, SrtlaGroup, GroupIdHash>;

// now - t (0 when t is later) is at most 10 s; exactly 10 s still counts.
inline bool within_health_window(Instant now, Instant t) {
  return (now > t ? now - t : Clock::duration::zero()) <= health_window;
}
inline bool is_healthy(const SrtlaLink& link, Instant now) {
  return within_health_window(now, link.last_seen);
}
inline bool is_active(const SrtlaLink& link, Instant now) {
  return link.last_media && within_health_window(now, *link.last_media);
}

SrtlaLink new_link(const Endpoint& address, const GroupId& group_id, Instant now);
SrtlaLink* find_link(LinkTable& links, const Endpoint& address);
// A datagram from the link: last_seen and last_heard.
void touch_link(LinkTable& links, const Endpoint& address, Instant now);
void mark_link_media(LinkTable& links, const Endpoint& address, Instant now);

// Calls `visit` with each of the group's links heard within the health window, in the group's link order,
// until it gives false.
template <typename Visit>
void visit_healthy_group_links(const LinkTable& links, const SrtlaGroup& group, const GroupId& id,
                               Instant now, Visit&& visit) {
  for (const auto& address : group.links) {
    auto it = links.find(address);
    if (it != links.end() && it->second.group_id == id && is_healthy(it->second, now) && !visit(address))
      return;
  }
}

// The group's links heard within the health window, in the group's link order.
std::vector<Endpoint> healthy_group_links(const LinkTable& links, const SrtlaGroup& group, const GroupId& id,
                                          Instant now);
// Where a unicast return datagram goes: the last media link, then the first link, while it still belongs
// to the group and is healthy; else any healthy link of the group.
std::optional<Endpoint> choose_return_link(const SrtlaGroup& group, const LinkTable& links, const GroupId& id,
                                           Instant now);

}  // namespace velmora::srtla
