// Datagrams the SRTLA receiver's tests send.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "srtla/wire.hpp"

namespace velmora::srtla::test {

using Bytes = std::vector<std::uint8_t>;

// Only the first group_id_half bytes take `fill`; the remaining bytes stay zero from
// value-initialisation.
inline GroupId client_half(std::uint8_t fill) {
  GroupId id{};
  std::fill(id.begin(), id.begin() + group_id_half, fill);
  return id;
}

// Writes `sequence` big-endian into bytes 0 to 3 with the top bit masked off, so 0x81020304 gives
// 01 02 03 04; `size` must be at least 4.
inline Bytes srt_data(std::uint32_t sequence, std::size_t size = 64) {
  Bytes bytes(size, 0x5A);
  bytes[0] = static_cast<std::uint8_t>((sequence >> 24) & 0x7F);
  bytes[1] = static_cast<std::uint8_t>(sequence >> 16);
  bytes[2] = static_cast<std::uint8_t>(sequence >> 8);
  bytes[3] = static_cast<std::uint8_t>(sequence);
  return bytes;
}

inline Bytes srt_control(std::uint8_t subtype, std::size_t size = 16) {
  Bytes bytes(size, 0x11);
  // The top bit is set here, whereas srt_data always clears it; `size` must be at least 2.
  bytes[0] = 0x80;
  bytes[1] = subtype;
  return bytes;
}

// A control type followed by filler, `length` bytes in all.
inline Bytes typed(std::uint16_t type, std::size_t length) {
  Bytes b(length, 0xEE);
  b[0] = static_cast<std::uint8_t>(type >> 8);
  b[1] = static_cast<std::uint8_t>(type);
  return b;
}

}  // namespace velmora::srtla::test
