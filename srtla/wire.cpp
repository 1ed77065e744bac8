/*
 * Reads and writes SRTLA datagrams. parse_packet takes the big-endian 2-byte type, checks the
 * exact length each control type needs, and returns an error message on a wrong length. Anything
 * shorter than 2 bytes, or of any other type, becomes an Srt copy. encode_packet produces the
 * reverse byte layout. is_srtla_control repeats parse_packet's type switch without copying, so the
 * two lists must stay the same. complete_group_id fills in the server half of a group id.
 */
#include "srtla/wire.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/crypto.hpp"

namespace velmora::srtla {
namespace {

// Big-endian. Callers must first make sure there are at least 2 bytes.
std::uint16_t read_u16(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

void append_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

Srt srt_copy(std::span<const std::uint8_t> datagram) {
  return Srt{{datagram.begin(), datagram.end()}};
}

std::expected<SrtlaPacket, std::string> parse_short_reply(std::uint16_t type, std::size_t length) {
  // The name is used only in the error text. Only the three reply types reach here, so anything
  // other than ERR or NGP is NAK.
  const char* name = type == type_reg_err ? "REG_ERR" : type == type_reg_ngp ? "REG_NGP" : "REG_NAK";
  if (length != 2) return std::unexpected(fmt::format("SRTLA {} must be 2 bytes, got {}", name, length));
  if (type == type_reg_err) return RegErr{};
  if (type == type_reg_ngp) return RegNgp{};
  return RegNak{};
}

}  // namespace

std::vector<std::uint32_t> ack_sequence_numbers(std::span<const std::uint8_t> payload) {
  std::vector<std::uint32_t> numbers;
  numbers.reserve(payload.size() / 4);
  // Stops at the last whole 4-byte group. A 10-byte payload gives 2 numbers and drops the last 2
  // bytes.
  for (std::size_t i = 0; i + 4 <= payload.size(); i += 4) {
    numbers.push_back((std::uint32_t{payload[i]} << 24) | (std::uint32_t{payload[i + 1]} << 16) |
                      (std::uint32_t{payload[i + 2]} << 8) | std::uint32_t{payload[i + 3]});
  }
  return numbers;
}

std::expected<SrtlaPacket, std::string> parse_packet(std::span<const std::uint8_t> datagram) {
  const std::size_t length = datagram.size();
  // Too short to hold a type, so it is passed through as SRT.
  if (length < 2) return srt_copy(datagram);
  const std::uint16_t type = read_u16(datagram);
  switch (type) {
    case type_reg1:
    case type_reg2: {
      if (length != registration_size) {
        return std::unexpected(fmt::format("SRTLA registration packet 0x{:04x} must be {} bytes, got {}",
                                           type, registration_size, length));
      }
      GroupId id;
      // The length check above makes this exactly 256 bytes, filling the id.
      std::copy(datagram.begin() + 2, datagram.end(), id.begin());
      if (type == type_reg1) return Reg1{id};
      return Reg2{id};
    }
    case type_reg3:
      if (length != 2) return std::unexpected(fmt::format("SRTLA REG3 must be 2 bytes, got {}", length));
      return Reg3{};
    case type_reg_err:
    case type_reg_ngp:
    case type_reg_nak:
      return parse_short_reply(type, length);
    case type_keepalive:
      if (length != 2) return std::unexpected(fmt::format("SRTLA KEEPALIVE must be 2 bytes, got {}", length));
      return Keepalive{};
    case type_ack:
      // A 4-byte header, then whole 32-bit numbers. A 12-byte ACK yields 2 numbers, and a 4-byte
      // ACK yields none.
      if (length < 4 || length % 4 != 0) {
        return std::unexpected(fmt::format("SRTLA ACK has invalid length {}", length));
      }
      return Ack{ack_sequence_numbers(datagram.subspan(4))};
    default:
      // Includes 0x9203-0x920F: not SRTLA packets.
      return srt_copy(datagram);
  }
}

std::vector<std::uint8_t> encode_packet(const SrtlaPacket& packet) {
  std::vector<std::uint8_t> out;
  auto registration = [&](std::uint16_t type, const GroupId& id) {
    out.reserve(registration_size);
    append_u16(out, type);
    out.insert(out.end(), id.begin(), id.end());
  };
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, Reg1>) {
          registration(type_reg1, p.group_id);
        } else if constexpr (std::is_same_v<T, Reg2>) {
          registration(type_reg2, p.group_id);
        } else if constexpr (std::is_same_v<T, Reg3>) {
          append_u16(out, type_reg3);
        } else if constexpr (std::is_same_v<T, RegErr>) {
          append_u16(out, type_reg_err);
        } else if constexpr (std::is_same_v<T, RegNgp>) {
          append_u16(out, type_reg_ngp);
        } else if constexpr (std::is_same_v<T, RegNak>) {
          append_u16(out, type_reg_nak);
        } else if constexpr (std::is_same_v<T, Keepalive>) {
          append_u16(out, type_keepalive);
        } else if constexpr (std::is_same_v<T, Ack>) {
          // 4 header bytes plus 4 per number.
          out.reserve(4 + 4 * p.sequence_numbers.size());
          append_ack(out, p.sequence_numbers);
        } else {
          out = p.payload;
        }
      },
      packet);
  return out;
}

bool is_srtla_control(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < 2) return false;
  switch (read_u16(datagram)) {
    case type_reg1:
    case type_reg2:
    case type_reg3:
    case type_reg_err:
    case type_reg_ngp:
    case type_reg_nak:
    case type_keepalive:
    case type_ack:
      return true;
    default:
      return false;
  }
}

void append_ack(std::vector<std::uint8_t>& out, std::span<const std::uint32_t> numbers) {
  append_u16(out, type_ack);
  // A zero second word completes the 4-byte header that parse_packet skips.
  append_u16(out, 0);
  for (auto number : numbers) append_u32(out, number);
}

GroupId complete_group_id(const GroupId& client_id) {
  GroupId id = client_id;
  // Bytes 128-255 are overwritten with random data and bytes 0-127 are kept from the client.
  platform::fill_random(std::span(id).subspan(group_id_half));
  return id;
}

}  // namespace velmora::srtla
