// What the SRTLA receiver reports about its links and bonding groups, and the process-wide copy of it that
// the relay reads.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "srtla/address.hpp"
#include "srtla/tables.hpp"

namespace velmora::srtla {

inline constexpr const char* receiver_name = "srtla_v2_receiver";

struct LinkHealth {
  std::string id;       // the link's source address as text
  float health = 0.0f;  // 1.0 when healthy, else 0.0
  bool is_active = false;
  bool operator==(const LinkHealth&) const = default;
};

struct SrtlaGroupStatus {
  std::string group_id;  // 512 lower-case hex digits
  std::string state;     // "primary_healthy", "standby_active", "standby_ready" or "no_healthy_links"
  std::vector<LinkHealth> links;
  std::optional<std::string> primary_link_id;
  Endpoint target_addr;
  std::uint8_t active_links = 0;  // 255 when more
  std::uint8_t healthy_links = 0;
  bool operator==(const SrtlaGroupStatus&) const = default;
};

struct SrtlaStatus {
  std::string name;
  std::vector<LinkHealth> links;         // sorted by id
  std::vector<SrtlaGroupStatus> groups;  // sorted by group_id
  std::optional<std::string> primary_link_id;
  std::uint8_t active_links = 0;
  std::uint8_t healthy_links = 0;
  bool operator==(const SrtlaStatus&) const = default;
};

SrtlaStatus empty_srtla_status();

// One receiver's status cell, shared by its loop (writer) and the ingest task (reader).
class SrtlaStatusCell {
 public:
  void store(SrtlaStatus status) {
    std::lock_guard lock(mutex_);
    status_ = std::move(status);
  }
  SrtlaStatus copy() const {
    std::lock_guard lock(mutex_);
    return status_;
  }

 private:
  mutable std::mutex mutex_;
  SrtlaStatus status_ = empty_srtla_status();
};

std::string group_id_text(const GroupId& id);

std::vector<SrtlaGroupStatus> group_statuses(const GroupTable& groups, const LinkTable& links, Instant now);
SrtlaStatus build_receiver_status(const LinkTable& links, const GroupTable& groups,
                                  const std::optional<Endpoint>& first_link, Instant now);
// Builds outside the cell's lock and swaps the result in.
void publish_receiver_status(const LinkTable& links, const GroupTable& groups,
                             const std::optional<Endpoint>& first_link, SrtlaStatusCell& receiver_status,
                             Instant now = Clock::now());

// The process-wide SRTLA_STATUS. Its lock is held only for one copy, replacement or search and nothing is
// called while it is held, so callers may hold their own locks around these.
void store_srtla_status(SrtlaStatus status);
SrtlaStatus srtla_status_snapshot();
// The first group (list order) whose target_addr equals `address` in full.
std::optional<SrtlaGroupStatus> find_srtla_group(const Endpoint& address);

}  // namespace velmora::srtla
