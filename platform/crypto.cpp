/*
 * Fills buffers with kernel randomness and computes HMAC-SHA256 with OpenSSL's low-level SHA-256
 * calls, keeping the hash state in the key object's own byte arrays. The HmacSha256Key constructor
 * absorbs the inner and outer padded key blocks into two stored contexts once. Each mac call
 * copies those contexts and finishes them, so the key is never modified and one key serves any
 * number of calls. equal_in_constant_time compares byte spans, such as two MACs, through
 * CRYPTO_memcmp.
 */
#include "platform/crypto.hpp"

// The low-level digest calls are deprecated in OpenSSL 3 but allocate nothing, unlike its EVP contexts.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <utility>

namespace velmora::platform {

void fill_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // Loops until every byte is filled, retrying EINTR and adding up partial reads.
    ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      // getrandom missing (very old kernel): random_device reads the same OS entropy another way.
      std::random_device device;
      // Fills the rest one byte per call, keeping only the low 8 bits of each value.
      for (; filled < out.size(); ++filled) out[filled] = static_cast<std::uint8_t>(device());
    }
  }
}

namespace {

// Views the 128-byte storage as a SHA256_CTX; the static_assert below guarantees its size and the
// header's 8-byte alignment are enough.
SHA256_CTX& state(std::array<unsigned char, 128>& bytes) {
  return *reinterpret_cast<SHA256_CTX*>(bytes.data());
}
const SHA256_CTX& state(const std::array<unsigned char, 128>& bytes) {
  return *reinterpret_cast<const SHA256_CTX*>(bytes.data());
}
static_assert(sizeof(SHA256_CTX) <= 128 && alignof(SHA256_CTX) <= 8);

}  // namespace

HmacSha256Key::HmacSha256Key(std::span<const std::uint8_t> key) {
  std::array<std::uint8_t, SHA256_CBLOCK> block{};
  // A key longer than one 64-byte block is replaced by its 32-byte digest and shorter keys are
  // zero-padded: a 100-byte key becomes 32 digest bytes followed by 32 zeros.
  if (key.size() > block.size()) {
    ::SHA256(key.data(), key.size(), block.data());
  } else {
    std::ranges::copy(key, block.begin());
  }
  // The block XORed with 0x36 starts the inner hash and with 0x5c the outer one, each absorbed as
  // the first block of its context.
  for (auto [ctx, pad] : {std::pair{&inner_, std::uint8_t{0x36}}, std::pair{&outer_, std::uint8_t{0x5c}}}) {
    auto padded = block;
    for (auto& b : padded) b ^= pad;
    ::SHA256_Init(&state(*ctx));
    ::SHA256_Update(&state(*ctx), padded.data(), padded.size());
  }
}

// Works on copies of the precomputed contexts, giving SHA256(outer block ‖ SHA256(inner block ‖
// data)).
HmacSha256 HmacSha256Key::mac(std::span<const std::uint8_t> data) const {
  HmacSha256 inner_hash{};
  SHA256_CTX ctx = state(inner_);
  ::SHA256_Update(&ctx, data.data(), data.size());
  ::SHA256_Final(inner_hash.data(), &ctx);
  HmacSha256 mac{};
  ctx = state(outer_);
  ::SHA256_Update(&ctx, inner_hash.data(), inner_hash.size());
  ::SHA256_Final(mac.data(), &ctx);
  return mac;
}

bool equal_in_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Unequal lengths return false at once, so only the length, and not where the contents differ,
  // affects timing.
  return a.size() == b.size() && ::CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace velmora::platform
