#include "srtla/protocol.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "platform/log.hpp"

namespace velmora::srtla {
namespace {

namespace log = platform::log;
namespace ip = boost::asio::ip;

constexpr std::string_view kLogTarget = "velmora_srtla::receiver";

bool is_srt_data(std::span<const std::uint8_t> payload) {
  return payload.size() >= 16 && (payload[0] & 0x80) == 0;
}

// SRT control type 0.
bool is_srt_handshake(std::span<const std::uint8_t> payload) {
  return payload.size() >= 16 && payload[0] == 0x80 && payload[1] == 0x00;
}

const std::string kListener = "the SRT listener";

// Anything but an SRT handshake passes, and a handshake within its way's bound; one over it is counted.
bool handshake_may_pass(std::span<const std::uint8_t> payload, Allowance& way, Instant now,
                        std::uint64_t& dropped, std::string_view kind, const std::string& from,
                        const std::string& to) {
  if (!is_srt_handshake(payload) || way.take(handshake_bound, now)) return true;
  ++dropped;
  if (log::enabled(log::Level::Warn, kLogTarget)) {
    log::write_bounded(
        log::Level::Warn, kLogTarget, std::string(kind),
        fmt::format("SRTLA receiver dropped an SRT handshake from {} to {}: over the group's bound "
                    "of {} a second",
                    from, to, handshake_bound.per_second));
  }
  return false;
}

bool is_srt_ack(std::span<const std::uint8_t> payload) {
  return payload.size() >= 2 && payload[0] == 0x80 && payload[1] == 0x02;
}

std::uint32_t sequence_number(std::span<const std::uint8_t> payload) {
  return (std::uint32_t{payload[0]} << 24) | (std::uint32_t{payload[1]} << 16) |
         (std::uint32_t{payload[2]} << 8) | std::uint32_t{payload[3]};
}

void write_packet(std::vector<std::uint8_t>& out, const SrtlaPacket& packet) {
  const auto bytes = encode_packet(packet);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void write_type(std::vector<std::uint8_t>& out, std::uint16_t type) {
  out.push_back(static_cast<std::uint8_t>(type >> 8));
  out.push_back(static_cast<std::uint8_t>(type & 0xff));
}

bool healthy_and_active(const SrtlaLink* link, Instant now) {
  return link && is_healthy(*link, now) && is_active(*link, now);
}

}  // namespace

Outbox::Outbox() {
  entries_.reserve(4 * datagram_batch);
  arena_.reserve(16 * 1024);
}

Protocol::Protocol(Endpoint target, ReceiverLimits limits, std::shared_ptr<SrtlaStatusCell> receiver_status,
                   TargetPorts& ports)
    : target_(target), limits_(limits), receiver_status_(std::move(receiver_status)), ports_(ports) {}

void Protocol::reply(const SrtlaPacket& packet, const Endpoint& to) {
  outbox_.reply(nullptr, to, [&](std::vector<std::uint8_t>& out) { write_packet(out, packet); });
}

// Only what a handled event can change is rebuilt: a registration that adds or moves a link, a keepalive,
// datagram or return datagram that makes a link healthy or active again, a group removed, and the 1-second
// tick. Links that fall out of the health window are therefore reported at the next tick.
void Protocol::changed(Instant now) {
  status_stale_ = true;
  flush_status(now);
}

void Protocol::flush_status(Instant now) {
  if (!status_stale_ || (last_change_build_ && now - *last_change_build_ < status_build_interval)) return;
  last_change_build_ = now;
  publish(now);
}

void Protocol::publish(Instant now) {
  status_stale_ = false;
  publish_receiver_status(links_, groups_, first_link_, *receiver_status_, now);
}

void Protocol::on_datagram(std::span<const std::uint8_t> bytes, const Endpoint& source, Instant now) {
  if (source.port() == 0) {
    // No reply can be sent to port 0.
    log::debug(kLogTarget, "SRTLA receiver ignored datagram from {}: source port 0",
               socket_address_text(source));
    return;
  }
  if (!sender_can_have(source)) {
    if (log::enabled(log::Level::Debug, kLogTarget)) {
      log::debug(kLogTarget, "SRTLA receiver ignored datagram from {}: no sender can have that address",
                 socket_address_text(source));
    }
    return;
  }
  if (!is_srtla_control(bytes)) {
    on_srt(bytes, source, now);
    return;
  }
  auto packet = parse_packet(bytes);
  if (!packet) {
    log::debug(kLogTarget, "SRTLA receiver ignored malformed packet from {}: {}", socket_address_text(source),
               packet.error());
    return;
  }
  if (auto* reg1 = std::get_if<Reg1>(&*packet)) return on_reg1(reg1->group_id, source, now);
  if (auto* reg2 = std::get_if<Reg2>(&*packet)) return on_reg2(reg2->group_id, source, now);
  if (std::holds_alternative<Keepalive>(*packet)) on_keepalive(source, now);
  // REG3, REG_ERR, REG_NGP, REG_NAK and ACK from a client mean nothing here
}

bool Protocol::is_local(const ip::address& address) const {
  return address.is_loopback() || std::ranges::find(local_.own, address) != local_.own.end();
}

// The cheap tests first: this runs for every datagram.
bool Protocol::sender_can_have(const Endpoint& source) const {
  if (source.port() == 0) return false;
  auto address = source.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
  if (address.is_unspecified() || address.is_multicast()) return false;
  if (address.is_v4()) {
    const auto v4 = address.to_v4();
    if (v4 == ip::address_v4::broadcast() ||
        std::ranges::find(local_.broadcasts, v4) != local_.broadcasts.end())
      return false;
  }
  const bool bound_everywhere = source.port() == srtla_port_ || source.port() == target_.port();
  // Group sockets are bound to loopback alone.
  return !(bound_everywhere && is_local(address)) &&
         !(address.is_loopback() && group_sockets_.contains(Endpoint(address, source.port())));
}

void Protocol::on_reg1(const GroupId& client_id, const Endpoint& source, Instant now) {
  if (groups_.size() >= limits_.max_groups) {
    reply(RegErr{}, source);
    return;
  }
  // Written into the outbox in place: a REG1 flood then allocates nothing.
  const GroupId id = seal_.issue(client_id, source, now);
  outbox_.reply(nullptr, source, [&](std::vector<std::uint8_t>& out) {
    write_type(out, type_reg2);
    out.insert(out.end(), id.begin(), id.end());
  });
}

// The group of a REG2 whose id names none yet: made when this receiver issued the id within the join
// window, the id has made no group before, every bound has room for it and for the link, and its socket
// opens; otherwise the refusal is queued and it gives the end of the table.
GroupTable::iterator Protocol::create_group(const GroupId& id, const Endpoint& source, Instant now) {
  const auto requester = used_ids_.contains(id) ? std::nullopt : seal_.check(id, now);
  if (!requester) {
    reply(RegNgp{}, source);
    return groups_.end();
  }
  auto held = groups_per_requester_.find(*requester);
  if (groups_.size() >= limits_.max_groups ||
      (held != groups_per_requester_.end() && held->second >= limits_.max_groups_per_address) ||
      (!find_link(links_, source) && links_.size() >= limits_.max_links)) {
    reply(RegErr{}, source);
    return groups_.end();
  }
  auto opened = ports_.open();
  if (!opened) {
    // Descriptors or ports run short: this group waits for them, every other goes on.
    if (log::enabled(log::Level::Warn, kLogTarget)) {
      log::write_bounded(log::Level::Warn, kLogTarget, "on SRTLA groups refused for want of a socket",
                         fmt::format("SRTLA receiver refused a group for {}: {:#}",
                                     socket_address_text(source), opened.error()));
    }
    reply(RegErr{}, source);
    return groups_.end();
  }
  used_ids_.insert(id);
  used_until_.emplace_back(now + join_window, id);
  SrtlaGroup group;
  group.target_addr = opened->local;
  group.port = std::move(opened->port);
  group.requester = *requester;
  group.listing = GroupRequesterListing(group.target_addr, *requester);
  group_sockets_.insert(group.target_addr);
  auto it = groups_.emplace(id, std::move(group)).first;
  ++groups_per_requester_[*requester];
  ports_.added(*it);
  return it;
}

// Closes the group's target-side socket and drops the group.
template <typename Reason>
void Protocol::remove_group(GroupTable::iterator it, Reason&& reason) {
  auto& group = it->second;
  if (log::enabled(log::Level::Debug, kLogTarget)) {
    log::debug(kLogTarget, "SRTLA receiver removed group {} (target {}): {}", group_id_text(it->first),
               socket_address_text(group.target_addr), reason());
  }
  ports_.removed(*it);
  group_sockets_.erase(group.target_addr);
  if (auto held = groups_per_requester_.find(group.requester); held != groups_per_requester_.end()) {
    if (--held->second == 0) groups_per_requester_.erase(held);
  }
  groups_.erase(it);
}

void Protocol::forget_expired_ids(Instant now) {
  while (!used_until_.empty() && used_until_.front().first < now) {
    used_ids_.erase(used_until_.front().second);
    used_until_.pop_front();
  }
}

void Protocol::on_status_tick(Instant now) {
  forget_expired_ids(now);
  // Gives back the places that carry nothing before the status is rebuilt.
  for (auto it = links_.begin(); it != links_.end();) {
    if (now - it->second.last_heard <= idle_link_time) {
      ++it;
      continue;
    }
    log::debug(kLogTarget, "SRTLA receiver removed link {}: nothing received from it for more than {} s",
               it->second.id, idle_link_time.count());
    auto group = groups_.find(it->second.group_id);
    if (group != groups_.end()) {
      std::erase_if(group->second.links,
                    [&](const Endpoint& e) { return same_socket_address(e, it->first); });
      if (group->second.links.empty())
        remove_group(group, [] { return std::string("its last link went idle"); });
    }
    it = links_.erase(it);
  }
  for (auto it = groups_.begin(); it != groups_.end();) {
    auto& group = it->second;
    if (!group.links.empty() || now - group.vacant_since <= vacant_group_time) {
      ++it;
      continue;
    }
    remove_group(it++, [] {
      return fmt::format("no link for more than {} s since its last link left", vacant_group_time.count());
    });
  }
  publish(now);
}

// Whether the link, heard within link_hold_time, belongs to a group other than `id` that still exists.
bool Protocol::holds_another_group(const SrtlaLink& link, const GroupId& id, Instant now) const {
  return link.group_id != id && now - link.last_heard <= link_hold_time && groups_.contains(link.group_id);
}

// Costs the same whatever the tables hold: lookups by address and id, and a group's own links at most.
void Protocol::on_reg2(const GroupId& id, const Endpoint& source, Instant now) {
  auto* link = find_link(links_, source);
  if (link && holds_another_group(*link, id, now)) {
    reply(RegErr{}, source);
    return;
  }
  auto group_it = groups_.find(id);
  if (group_it == groups_.end()) {
    group_it = create_group(id, source, now);
    if (group_it == groups_.end()) return;
  }
  auto& group = group_it->second;
  const bool joins_group = !link || link->group_id != id;
  if ((!link && links_.size() >= limits_.max_links) ||
      (joins_group && group.links.size() >= limits_.max_links_per_group)) {
    reply(RegErr{}, source);
    return;
  }
  // A registration again for its own group shows nothing new unless the link was out of the window.
  const bool shows_change = joins_group || !is_healthy(*link, now) || !group.first_link || !first_link_;
  if (link) {
    if (joins_group) move_link(*link, source, group, now);
    link->group_id = id;
    link->last_seen = now;
    link->last_heard = now;
  } else {
    links_.emplace(source, new_link(source, id, now));
    group.links.push_back(source);
  }
  if (!group.first_link) group.first_link = source;
  if (!first_link_) first_link_ = source;
  reply(Reg3{}, source);
  if (shows_change) changed(now);
}

void Protocol::move_link(const SrtlaLink& link, const Endpoint& address, SrtlaGroup& to, Instant now) {
  if (auto old = groups_.find(link.group_id); old != groups_.end()) {
    std::erase_if(old->second.links, [&](const Endpoint& e) { return same_socket_address(e, address); });
    if (old->second.links.empty()) old->second.vacant_since = now;
  }
  to.links.push_back(address);
}

// Only a link hears its keepalive back: a sender refused a place takes an echo for a live link and then
// never registers again.
void Protocol::on_keepalive(const Endpoint& source, Instant now) {
  auto* link = find_link(links_, source);
  if (!link) return;
  const bool revived = !is_healthy(*link, now);
  touch_link(links_, source, now);
  if (link->echoes.take(keepalive_echo_bound, now)) {
    outbox_.reply(nullptr, source, [](std::vector<std::uint8_t>& out) { write_type(out, type_keepalive); });
  } else {
    ++dropped_.keepalive_echoes;
    if (log::enabled(log::Level::Warn, kLogTarget)) {
      log::write_bounded(
          log::Level::Warn, kLogTarget, "on SRTLA keepalive echoes over their bound",
          fmt::format("SRTLA receiver dropped a keepalive echo to {}: over the link's bound of {} "
                      "a second",
                      link->id, keepalive_echo_bound.per_second));
    }
  }
  if (revived) changed(now);
}

void Protocol::queue_ack(SrtlaLink& link, const Endpoint& to) {
  outbox_.reply(nullptr, to, [&](std::vector<std::uint8_t>& out) { append_ack(out, link.pending_acks); });
  link.pending_acks.clear();  // keeps its room for the next batch
}

void Protocol::on_srt(std::span<const std::uint8_t> payload, const Endpoint& source, Instant now) {
  auto* link = find_link(links_, source);
  if (!link) {
    if (log::enabled(log::Level::Debug, kLogTarget)) {
      log::debug(kLogTarget, "SRTLA receiver ignored media from unregistered link {}",
                 socket_address_text(source));
    }
    return;
  }
  const bool revived = !healthy_and_active(link, now);
  link->last_seen = now;
  link->last_heard = now;
  link->last_media = now;
  auto group_it = groups_.find(link->group_id);
  if (group_it == groups_.end()) {
    log::debug(kLogTarget, "SRTLA receiver ignored media for missing group from {}",
               socket_address_text(source));
    return;
  }
  auto& group = group_it->second;
  group.last_media_link = source;
  if (is_srt_data(payload)) {
    link->pending_acks.push_back(sequence_number(payload));
    if (link->pending_acks.size() >= ack_batch) queue_ack(*link, source);
  }
  if (handshake_may_pass(payload, group.handshakes_to_listener, now, dropped_.handshakes_to_listener,
                         "on SRTLA handshakes to the SRT listener over their bound", link->id, kListener))
    outbox_.forward(group.port.get(), payload, target_);
  if (revived) changed(now);
}

void Protocol::on_return(GroupEntry& entry, std::span<const std::uint8_t> payload, Instant now) {
  auto& [id, group] = entry;
  if (is_srt_ack(payload)) {
    visit_healthy_group_links(links_, group, id, now, [&](const Endpoint& address) {
      outbox_.forward(nullptr, payload, address);
      return true;
    });
    return;
  }
  auto chosen = choose_return_link(group, links_, id, now);
  if (!chosen) return;
  auto* link = find_link(links_, *chosen);
  if (!handshake_may_pass(payload, group.handshakes_from_listener, now, dropped_.handshakes_from_listener,
                          "on SRTLA handshakes from the SRT listener over their bound", kListener, link->id))
    return;
  const bool revived = !healthy_and_active(link, now);
  mark_link_media(links_, *chosen, now);
  outbox_.forward(nullptr, payload, *chosen);
  if (revived) changed(now);
}

void Protocol::on_ack_tick() {
  for (auto& [address, link] : links_) {
    if (!link.pending_acks.empty()) queue_ack(link, address);
  }
}

}  // namespace velmora::srtla
