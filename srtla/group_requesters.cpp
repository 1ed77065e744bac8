#include "srtla/group_requesters.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace velmora::srtla {
namespace {

struct Listed {
  RequesterKey requester;
  std::uint64_t serial = 0;
};

// Taken alone, for one insertion, removal or lookup: by the receiver loop as groups come and go, and by
// the SRT listener's handshakes.
struct Registry {
  std::mutex mutex;
  std::uint64_t last_serial = 0;
  std::unordered_map<Endpoint, Listed, EndpointHash, EndpointEqual> groups;
};

Registry& registry() {
  static Registry cell;
  return cell;
}

}  // namespace

GroupRequesterListing::GroupRequesterListing(const Endpoint& target_addr, const RequesterKey& requester)
    : target_addr_(target_addr) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  serial_ = ++r.last_serial;
  r.groups.insert_or_assign(target_addr, Listed{requester, serial_});
}

GroupRequesterListing::GroupRequesterListing(GroupRequesterListing&& other) noexcept
    : target_addr_(other.target_addr_), serial_(std::exchange(other.serial_, 0)) {}

GroupRequesterListing& GroupRequesterListing::operator=(GroupRequesterListing&& other) noexcept {
  if (this != &other) {
    drop();
    target_addr_ = other.target_addr_;
    serial_ = std::exchange(other.serial_, 0);
  }
  return *this;
}

GroupRequesterListing::~GroupRequesterListing() {
  drop();
}

// Leaves a later listing at the same address alone.
void GroupRequesterListing::drop() {
  if (serial_ == 0) return;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.groups.find(target_addr_); it != r.groups.end() && it->second.serial == serial_)
    r.groups.erase(it);
  serial_ = 0;
}

std::optional<RequesterKey> group_requester(const Endpoint& address) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.groups.find(address); it != r.groups.end()) return it->second.requester;
  return std::nullopt;
}

}  // namespace velmora::srtla
