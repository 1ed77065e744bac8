// OS randomness and the keyed MAC, wrapped once.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora::platform {

// Fills `out` from the OS CSPRNG.
void fill_random(std::span<std::uint8_t> out);

inline constexpr std::size_t hmac_sha256_size = 32;
using HmacSha256 = std::array<std::uint8_t, hmac_sha256_size>;

// HMAC-SHA256 under one key, the key's two padded blocks hashed once when it is made: a MAC then costs
// two short hashes and allocates nothing, which matters for a MAC per datagram of a flood.
class HmacSha256Key {
 public:
  explicit HmacSha256Key(std::span<const std::uint8_t> key);
  HmacSha256 mac(std::span<const std::uint8_t> data) const;

 private:
  // Two SHA256_CTX, kept opaque so that OpenSSL's headers stay out of this one.
  alignas(8) std::array<unsigned char, 128> inner_{};
  alignas(8) std::array<unsigned char, 128> outer_{};
};
// Compares in time that does not depend on where the bytes differ.
bool equal_in_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace velmora::platform
