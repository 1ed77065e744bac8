// Whom each group's target-side socket speaks for, process-wide: the SRT listener counts a session that
// arrives from such a socket against the address that registered the group. It must know that at the
// group's first handshake, which comes right after the group's REG3, while SRTLA_STATUS is copied from the
// receiver only once a second.
#pragma once
#include <cstdint>
#include <optional>

#include "srtla/address.hpp"

namespace velmora::srtla {

// Lists one group's target-side address with its requester for as long as it lives (it lives in the group).
class GroupRequesterListing {
 public:
  GroupRequesterListing() = default;
  GroupRequesterListing(const Endpoint& target_addr, const RequesterKey& requester);
  GroupRequesterListing(GroupRequesterListing&& other) noexcept;
  GroupRequesterListing& operator=(GroupRequesterListing&& other) noexcept;
  ~GroupRequesterListing();

 private:
  void drop();
  Endpoint target_addr_;
  std::uint64_t serial_ = 0;  // 0: lists nothing; else tells this listing from a later one at its address
};

// The requester of the live group whose target-side socket is at `address` (full equality).
std::optional<RequesterKey> group_requester(const Endpoint& address);

}  // namespace velmora::srtla
