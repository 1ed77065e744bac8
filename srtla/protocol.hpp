// The SRTLA receiver's protocol without its loop: the link and group tables, what every datagram does to
// them, the give-back of idle places and when the status is rebuilt. It owns no socket, thread or clock:
// the loop hands it datagrams and the time, and flushes the sends it queues.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/os.hpp"
#include "srtla/address.hpp"
#include "srtla/error.hpp"
#include "srtla/registration.hpp"
#include "srtla/status.hpp"
#include "srtla/tables.hpp"
#include "srtla/wire.hpp"

namespace velmora::srtla {

// Every group costs a socket and every REG2 from a new address a table entry, for as long as its sender
// keeps it alive, and unbounded tables would let anyone spend them. A REG1 while the group table holds
// max_groups, and a REG2 that would create a group past max_groups, or past max_groups_per_address for the
// requester recorded in its id, or add a link past max_links, or put one more link into a group that has
// max_links_per_group, are answered REG_ERR and change nothing. A REG1 itself holds nothing (see
// registration.hpp): the group is created by the first REG2 that brings back a valid id.
struct ReceiverLimits {
  std::size_t max_groups = 256;
  std::size_t max_links = 1024;
  std::size_t max_links_per_group = 16;
  std::size_t max_groups_per_address = 8;
};

// Places held by nobody are given back, on the 1-second status tick. A real sender sends a keepalive on
// every link about once a second while it carries no media, and registers again after 4 s without
// replies; SRT gives up on a silent peer after 5 s. So a link that has sent nothing for idle_link_time
// (thirty missed keepalives, long after its SRT session has given up) goes, and with its group's last link
// the group; a group whose last link moved to another group goes after vacant_group_time.
inline constexpr auto vacant_group_time = std::chrono::seconds(5);
inline constexpr auto idle_link_time = std::chrono::seconds(30);

// A link heard within this time keeps its group: a REG2 for another group from its address is answered
// REG_ERR. Link addresses are shown to every API client, and a forged source would otherwise take a live
// sender's links one REG2 at a time. A link silent for longer may register anew (its sender has given it
// up, or its address now belongs to someone else).
inline constexpr auto link_hold_time = health_window;

// The status is rebuilt when something in it changed, at most once per this time, and on every status
// tick: a rebuild walks every link, so one per datagram would make each datagram's cost grow with the
// tables. A change is shown at the latest by the next tick.
inline constexpr auto status_build_interval = std::chrono::milliseconds(100);

inline constexpr std::size_t datagram_buffer_size = 1500;
// Datagrams taken from one socket with one recvmmsg; the sends they cause leave with one sendmmsg per run
// of sends on the same socket.
inline constexpr std::size_t datagram_batch = 32;

// The sends of one batch, in the order the handlers made them. `via` is the group port whose socket sends
// it, or null for the SRTLA socket. Bytes are either a received datagram itself (valid until the next
// receive) or a reply written into the arena; both buffers keep their capacity.
class Outbox {
 public:
  struct Send {
    TargetPort* via;
    Endpoint to;
    const std::uint8_t* data;  // null: the bytes are in the arena at `offset`
    std::size_t offset;
    std::size_t size;
  };

  Outbox();

  void forward(TargetPort* via, std::span<const std::uint8_t> bytes, const Endpoint& to) {
    entries_.push_back(Send{via, to, bytes.data(), 0, bytes.size()});
  }
  // Appends a reply written by `write` into the arena.
  template <typename Write>
  void reply(TargetPort* via, const Endpoint& to, Write&& write) {
    const std::size_t offset = arena_.size();
    write(arena_);
    entries_.push_back(Send{via, to, nullptr, offset, arena_.size() - offset});
  }

  std::span<const Send> sends() const { return entries_; }
  std::span<const std::uint8_t> bytes(const Send& send) const {
    return {send.data ? send.data : arena_.data() + send.offset, send.size};
  }
  void clear() {
    entries_.clear();
    arena_.clear();
  }

 private:
  std::vector<Send> entries_;
  std::vector<std::uint8_t> arena_;
};

// The loop's side of the groups' target-side sockets.
class TargetPorts {
 public:
  struct Opened {
    std::shared_ptr<TargetPort> port;
    Endpoint local;  // the socket's loopback address
  };
  virtual ~TargetPorts() = default;
  // A socket for a new group; on an error (no descriptor, no port) the group is refused.
  virtual std::expected<Opened, Error> open() = 0;
  // The group is in the table, and stays at this place until removed.
  virtual void added(GroupTable::value_type& group) = 0;
  // The group is about to leave the table: its socket closes.
  virtual void removed(GroupTable::value_type& group) = 0;
};

// What the rate bounds (keepalive_echo_bound, handshake_bound) held back.
struct DroppedOverBounds {
  std::uint64_t keepalive_echoes = 0;
  std::uint64_t handshakes_to_listener = 0;
  std::uint64_t handshakes_from_listener = 0;
};

class Protocol {
 public:
  Protocol(Endpoint target, ReceiverLimits limits, std::shared_ptr<SrtlaStatusCell> receiver_status,
           TargetPorts& ports);

  // A datagram on the SRTLA socket.
  void on_datagram(std::span<const std::uint8_t> bytes, const Endpoint& source, Instant now);
  // A datagram the SRT listener sent to the group's target-side socket.
  void on_return(GroupTable::value_type& group, std::span<const std::uint8_t> payload, Instant now);
  // The 1-second status tick: gives back idle places, then rebuilds the status.
  void on_status_tick(Instant now);
  // The ACK tick: acknowledges every pending number.
  void on_ack_tick();
  // Publishes a change held back by the rate bound once its time has come; the loop calls it after each
  // round of events, and the status tick publishes whatever is left.
  void flush_status(Instant now);
  bool status_stale() const { return status_stale_; }

  // A REG2 carries no proof that its source can receive, so a forged one could make any address a link.
  // Datagrams from where no sender can be are ignored: an unspecified, multicast or broadcast address, or
  // one of the relay's own sockets: the SRTLA socket and the SRT listener on any address of the machine
  // (they are bound to all of them), a group socket at its loopback address. These give the machine's
  // addresses and the SRTLA socket's port.
  void set_local_addresses(platform::LocalAddresses addresses) { local_ = std::move(addresses); }
  void set_srtla_port(std::uint16_t port) { srtla_port_ = port; }
  bool sender_can_have(const Endpoint& source) const;

  const DroppedOverBounds& dropped() const { return dropped_; }

  Outbox& outbox() { return outbox_; }
  GroupTable& groups() { return groups_; }
  const LinkTable& links() const { return links_; }

 private:
  using GroupEntry = GroupTable::value_type;

  void on_reg1(const GroupId& client_id, const Endpoint& source, Instant now);
  void on_reg2(const GroupId& id, const Endpoint& source, Instant now);
  GroupTable::iterator create_group(const GroupId& id, const Endpoint& source, Instant now);
  bool holds_another_group(const SrtlaLink& link, const GroupId& id, Instant now) const;
  void forget_expired_ids(Instant now);
  template <typename Reason>
  void remove_group(GroupTable::iterator it, Reason&& reason);
  void move_link(const SrtlaLink& link, const Endpoint& address, SrtlaGroup& to, Instant now);
  void on_keepalive(const Endpoint& source, Instant now);
  void on_srt(std::span<const std::uint8_t> payload, const Endpoint& source, Instant now);
  void queue_ack(SrtlaLink& link, const Endpoint& to);
  void reply(const SrtlaPacket& packet, const Endpoint& to);
  bool is_local(const boost::asio::ip::address& address) const;
  // Something shown in the status changed.
  void changed(Instant now);
  void publish(Instant now);

  Endpoint target_;
  ReceiverLimits limits_;
  std::shared_ptr<SrtlaStatusCell> receiver_status_;
  TargetPorts& ports_;
  Outbox outbox_;
  LinkTable links_;
  GroupTable groups_;
  std::unordered_map<RequesterKey, std::size_t, RequesterKeyHash> groups_per_requester_;
  GroupIdSeal seal_;
  // Ids that made a group, until their join window is over: a group's REG2 replayed after the group went
  // must not make it again. Only an id that passed every bound is recorded, and groups go no faster than
  // one vacant_group_time after their last link left, so it holds at most a few times max_groups ids.
  std::unordered_set<GroupId, GroupIdHash> used_ids_;
  std::deque<std::pair<Instant, GroupId>> used_until_;  // when each recorded id expires, oldest first
  std::optional<Endpoint> first_link_;
  platform::LocalAddresses local_;
  std::uint16_t srtla_port_ = 0;
  // The groups' target-side sockets. Only their own address counts: a sender's link on another loopback
  // address may have the same port, and nothing sent there reaches the group's socket.
  std::unordered_set<Endpoint, EndpointHash, EndpointEqual> group_sockets_;
  DroppedOverBounds dropped_;
  bool status_stale_ = false;                 // a change not yet in the published status
  std::optional<Instant> last_change_build_;  // when a change was last published
};

}  // namespace velmora::srtla
