/*
 * Builds and verifies sealed group ids. issue copies the client half, then writes a random nonce,
 * the issue time as big-endian steady-clock nanoseconds, the requester key and an HMAC over every
 * byte before it. check recomputes that HMAC and compares it in constant time before it trusts the
 * embedded time or requester. The key is drawn at random per seal, so ids sealed by another seal
 * never match.
 */
#include "srtla/registration.hpp"

#include <algorithm>
#include <span>

namespace velmora::srtla {
namespace {

// Offsets within the whole id. The MAC covers every byte before it, the client half included, so no byte
// of an issued id can be changed.
constexpr std::size_t nonce_at = group_id_half;
constexpr std::size_t nonce_size = 32;
// The issue time takes the 8 bytes right after the 32-byte nonce, and the requester key follows
// it.
constexpr std::size_t issued_at = nonce_at + nonce_size;
constexpr std::size_t requester_at = issued_at + 8;
constexpr std::size_t mac_at = group_id_size - platform::hmac_sha256_size;
// Stops the build if the requester key would run into the MAC.
static_assert(requester_at + sizeof(RequesterKey::bytes) <= mac_at);

std::int64_t ticks(Instant t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::array<std::uint8_t, 32> random_key() {
  std::array<std::uint8_t, 32> key{};
  platform::fill_random(key);
  return key;
}

}  // namespace

GroupIdSeal::GroupIdSeal() : key_(random_key()) {}

platform::HmacSha256 GroupIdSeal::mac(const GroupId& id) const {
  return key_.mac(std::span(id).first(mac_at));
}

GroupId GroupIdSeal::issue(const GroupId& client_id, const Endpoint& requester, Instant now) const {
  GroupId id{};
  std::copy_n(client_id.begin(), group_id_half, id.begin());
  platform::fill_random(std::span(id).subspan(nonce_at, nonce_size));
  const auto issued = static_cast<std::uint64_t>(ticks(now));
  // Most significant byte first: id[issued_at] holds bits 56 to 63 of the time.
  for (std::size_t i = 0; i < 8; ++i) id[issued_at + i] = static_cast<std::uint8_t>(issued >> (56 - 8 * i));
  std::ranges::copy(requester_key(requester).bytes, id.begin() + requester_at);
  // Written last because the MAC covers every byte written before it.
  std::ranges::copy(mac(id), id.begin() + mac_at);
  return id;
}

std::optional<RequesterKey> GroupIdSeal::check(const GroupId& id, Instant now) const {
  if (!platform::equal_in_constant_time(mac(id), std::span(id).subspan(mac_at))) return std::nullopt;
  std::uint64_t issued = 0;
  for (std::size_t i = 0; i < 8; ++i) issued = (issued << 8) | id[issued_at + i];
  // An id dated after now gives a negative age and is refused; one issued 10 s ago passes, one
  // issued 31 s ago does not.
  const auto age = std::chrono::nanoseconds(ticks(now) - static_cast<std::int64_t>(issued));
  if (age < std::chrono::nanoseconds::zero() || age > join_window) return std::nullopt;
  RequesterKey key;
  std::copy_n(id.begin() + requester_at, key.bytes.size(), key.bytes.begin());
  return key;
}

}  // namespace velmora::srtla
