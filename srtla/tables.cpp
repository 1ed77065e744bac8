/*
 * Link-table and group-table helpers for the receiver loop: a token bucket, link creation and
 * lookup, timestamp updates, and the choice of a group's healthy links. Every lookup goes through
 * the link table keyed by source address. A group's address list can still name a link that has
 * since registered for another group, so each walk also checks that the link's own group_id
 * matches.
 */
#include "srtla/tables.hpp"

#include <algorithm>

namespace velmora::srtla {

bool Allowance::take(const RateBound& bound, Instant now) {
  // Refills only when time has moved forward, so an earlier `now` never adds allowance. Example:
  // with burst 10 and 5 per second, spent 10 a second ago drops to 5.
  if (now > refilled_) {
    spent_ =
        std::max(0.0, spent_ - std::chrono::duration<double>(now - refilled_).count() * bound.per_second);
    refilled_ = now;
  }
  // Refuses whenever one more would pass the burst. With spent 9.5 and burst 10, 10.5 > 10 is
  // refused and nothing is counted.
  if (spent_ + 1 > bound.burst) return false;
  spent_ += 1;
  return true;
}

SrtlaLink new_link(const Endpoint& address, const GroupId& group_id, Instant now) {
  SrtlaLink link;
  // Reserves room for one batch of sequence numbers, so collecting them up to ack_batch does not
  // reallocate.
  link.pending_acks.reserve(ack_batch);
  link.last_seen = now;
  link.last_heard = now;
  link.group_id = group_id;
  link.id = socket_address_text(address);
  return link;
}

SrtlaLink* find_link(LinkTable& links, const Endpoint& address) {
  auto it = links.find(address);
  return it == links.end() ? nullptr : &it->second;
}

void touch_link(LinkTable& links, const Endpoint& address, Instant now) {
  if (auto* link = find_link(links, address)) {
    link->last_seen = now;
    link->last_heard = now;
  }
}

void mark_link_media(LinkTable& links, const Endpoint& address, Instant now) {
  if (auto* link = find_link(links, address)) {
    link->last_seen = now;
    link->last_media = now;
  }
}

std::vector<Endpoint> healthy_group_links(const LinkTable& links, const SrtlaGroup& group, const GroupId& id,
                                          Instant now) {
  std::vector<Endpoint> healthy;
  visit_healthy_group_links(links, group, id, now, [&](const Endpoint& address) {
    healthy.push_back(address);
    return true;
  });
  return healthy;
}

std::optional<Endpoint> choose_return_link(const SrtlaGroup& group, const LinkTable& links, const GroupId& id,
                                           Instant now) {
  // Tries the last media link first, then the first link. Either one may have left the group or
  // gone quiet.
  for (const auto& candidate : {group.last_media_link, group.first_link}) {
    if (!candidate) continue;
    auto it = links.find(*candidate);
    if (it != links.end() && it->second.group_id == id && is_healthy(it->second, now)) return candidate;
  }
  std::optional<Endpoint> first;
  // Returning false stops the walk at the first healthy link.
  visit_healthy_group_links(links, group, id, now, [&](const Endpoint& address) {
    first = address;
    return false;
  });
  return first;
}

}  // namespace velmora::srtla
