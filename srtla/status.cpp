/*
 * Turns the link and group tables into a status at one instant. Each link becomes a LinkHealth
 * counted as healthy or active and sorted by id. The primary is the first link when it is still
 * registered and active, otherwise the lowest-id active link. group_statuses does the same per
 * group after sorting links into groups in one pass, and picks a state from the counts. The result
 * goes into a caller's cell or into a process-wide cell under a mutex, which the snapshot and
 * lookup functions read.
 */
#include "srtla/status.hpp"

#include <algorithm>
#include <unordered_map>

namespace velmora::srtla {
namespace {

std::uint8_t capped(std::uint64_t count) {
  // Counts above 255 read as 255: 300 active links report 255.
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(count, 255));
}

LinkHealth link_health(const SrtlaLink& link, Instant now) {
  // Health is only ever 1.0 or 0.0, so it reads as healthy or not.
  return LinkHealth{link.id, is_healthy(link, now) ? 1.0f : 0.0f, is_active(link, now)};
}

void sort_by_id(std::vector<LinkHealth>& links) {
  // Sorting makes both the list and the fallback primary independent of the table's iteration
  // order.
  std::sort(links.begin(), links.end(), [](const LinkHealth& a, const LinkHealth& b) { return a.id < b.id; });
}

// The first link counts as primary wherever it is registered now, as long as it carries media.
bool first_link_active(const std::optional<Endpoint>& first_link, const LinkTable& links, Instant now) {
  if (!first_link) return false;
  // Looked up again by address, so a first link removed since gives false.
  auto it = links.find(*first_link);
  return it != links.end() && is_active(it->second, now);
}

std::optional<std::string> first_active_id(const std::vector<LinkHealth>& sorted) {
  // The input is sorted, so this is the active link with the lowest id.
  auto it = std::find_if(sorted.begin(), sorted.end(), [](const LinkHealth& l) { return l.is_active; });
  if (it == sorted.end()) return std::nullopt;
  return it->id;
}

struct Counted {
  std::vector<LinkHealth> links;
  std::uint64_t active = 0;
  std::uint64_t healthy = 0;
  void add(const SrtlaLink& link, Instant now) {
    links.push_back(link_health(link, now));
    healthy += links.back().health > 0.0f;
    active += links.back().is_active;
  }
};

struct GlobalStatus {
  std::mutex mutex;
  SrtlaStatus status = empty_srtla_status();
};

GlobalStatus& global_status() {
  // A function-local static, built once on first use.
  static GlobalStatus cell;
  return cell;
}

}  // namespace

SrtlaStatus empty_srtla_status() {
  SrtlaStatus status;
  status.name = receiver_name;
  return status;
}

std::string group_id_text(const GroupId& id) {
  static constexpr char digits[] = "0123456789abcdef";
  // Two hex digits per byte, high nibble first: byte 0x3c gives "3c".
  std::string text(id.size() * 2, '0');
  for (std::size_t i = 0; i < id.size(); ++i) {
    text[2 * i] = digits[id[i] >> 4];
    text[2 * i + 1] = digits[id[i] & 0x0f];
  }
  return text;
}

std::vector<SrtlaGroupStatus> group_statuses(const GroupTable& groups, const LinkTable& links, Instant now) {
  // One walk of the link table puts each link with its group, instead of one walk per group.
  std::unordered_map<const SrtlaGroup*, Counted> members;
  for (const auto& [address, link] : links) {
    auto group = groups.find(link.group_id);
    // A link whose group id is missing from the group table counts in no group.
    if (group != groups.end()) members[&group->second].add(link, now);
  }
  std::vector<SrtlaGroupStatus> statuses;
  statuses.reserve(groups.size());
  for (const auto& [id, group] : groups) {
    Counted counted;
    // A group with no links keeps zero counts and so reads as no_healthy_links.
    if (auto it = members.find(&group); it != members.end()) counted = std::move(it->second);
    sort_by_id(counted.links);
    const bool primary_healthy = first_link_active(group.first_link, links, now);
    SrtlaGroupStatus status;
    status.group_id = group_id_text(id);
    status.primary_link_id = primary_healthy ? std::optional(socket_address_text(*group.first_link))
                                             : first_active_id(counted.links);
    // The first match wins: with the first link inactive and one other link active the state is
    // standby_active; with none active and one healthy it is standby_ready.
    status.state = primary_healthy       ? "primary_healthy"
                   : counted.active > 0  ? "standby_active"
                   : counted.healthy > 0 ? "standby_ready"
                                         : "no_healthy_links";
    status.target_addr = group.target_addr;
    status.active_links = capped(counted.active);
    status.healthy_links = capped(counted.healthy);
    status.links = std::move(counted.links);
    statuses.push_back(std::move(status));
  }
  // All ids are hex of the same length, so sorting the text sorts by the id's bytes.
  std::sort(statuses.begin(), statuses.end(),
            [](const SrtlaGroupStatus& a, const SrtlaGroupStatus& b) { return a.group_id < b.group_id; });
  return statuses;
}

SrtlaStatus build_receiver_status(const LinkTable& links, const GroupTable& groups,
                                  const std::optional<Endpoint>& first_link, Instant now) {
  Counted counted;
  counted.links.reserve(links.size());
  for (const auto& [address, link] : links) counted.add(link, now);
  sort_by_id(counted.links);
  SrtlaStatus status = empty_srtla_status();
  status.primary_link_id = first_link_active(first_link, links, now)
                               ? std::optional(socket_address_text(*first_link))
                               : first_active_id(counted.links);
  status.active_links = capped(counted.active);
  status.healthy_links = capped(counted.healthy);
  status.links = std::move(counted.links);
  status.groups = group_statuses(groups, links, now);
  return status;
}

void publish_receiver_status(const LinkTable& links, const GroupTable& groups,
                             const std::optional<Endpoint>& first_link, SrtlaStatusCell& receiver_status,
                             Instant now) {
  receiver_status.store(build_receiver_status(links, groups, first_link, now));
}

void store_srtla_status(SrtlaStatus status) {
  auto& cell = global_status();
  SrtlaStatus old;
  {
    std::lock_guard lock(cell.mutex);
    // The new status goes in and the previous one comes out in one step under the lock.
    old = std::exchange(cell.status, std::move(status));
  }
  // `old` is freed here, outside the lock.
}

SrtlaStatus srtla_status_snapshot() {
  auto& cell = global_status();
  std::lock_guard lock(cell.mutex);
  // Returns a copy, so the caller keeps nothing that points into the cell.
  return cell.status;
}

std::optional<SrtlaGroupStatus> find_srtla_group(const Endpoint& address) {
  auto& cell = global_status();
  std::lock_guard lock(cell.mutex);
  for (const auto& group : cell.status.groups) {
    // The first group whose target address matches is returned as a copy taken under the lock.
    if (same_socket_address(group.target_addr, address)) return group;
  }
  return std::nullopt;
}

}  // namespace velmora::srtla
