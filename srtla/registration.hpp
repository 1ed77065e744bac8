// Group ids as a REG1 hands them out and a REG2 brings them back. The server half seals what the receiver
// needs to recognise the id later (when and for whom it was issued), so answering a REG1 keeps nothing:
// a flood of REG1, forged sources included, costs a reply each and no place in any table.
#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/crypto.hpp"
#include "srtla/address.hpp"
#include "srtla/tables.hpp"
#include "srtla/wire.hpp"

namespace velmora::srtla {

// How long an issued id can still create its group: a real sender's REG2 follows its REG1 within a round
// trip, and 30 s leaves room for the slowest link that could carry a stream at all.
inline constexpr auto join_window = std::chrono::seconds(30);

// Issues and checks ids under a key drawn from the OS when it is made; ids of another seal never check.
class GroupIdSeal {
 public:
  GroupIdSeal();
  // The client's half unchanged; the server half holds a fresh nonce, `now` and the requester's key, and a
  // MAC over both halves.
  GroupId issue(const GroupId& client_id, const Endpoint& requester, Instant now) const;
  // The requester of an id this seal issued at most join_window before `now`; nullopt for any other id
  // (changed, issued by another seal, expired, or dated after `now`).
  std::optional<RequesterKey> check(const GroupId& id, Instant now) const;

 private:
  platform::HmacSha256 mac(const GroupId& id) const;
  platform::HmacSha256Key key_;
};

}  // namespace velmora::srtla
