// SRTLA datagrams: control packets recognised by their 2-byte type, everything else passed through as SRT.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace velmora::srtla {

inline constexpr std::size_t group_id_size = 256;
inline constexpr std::size_t group_id_half = 128;
// Bytes 0-127 are the client's half, bytes 128-255 the server's random half.
using GroupId = std::array<std::uint8_t, group_id_size>;

inline constexpr std::uint16_t type_keepalive = 0x9000;
inline constexpr std::uint16_t type_ack = 0x9100;
inline constexpr std::uint16_t type_reg1 = 0x9200;
inline constexpr std::uint16_t type_reg2 = 0x9201;
inline constexpr std::uint16_t type_reg3 = 0x9202;
inline constexpr std::uint16_t type_reg_err = 0x9210;
inline constexpr std::uint16_t type_reg_ngp = 0x9211;
inline constexpr std::uint16_t type_reg_nak = 0x9212;
inline constexpr std::size_t registration_size = 2 + group_id_size;

struct Reg1 {
  GroupId group_id{};
  bool operator==(const Reg1&) const = default;
};
struct Reg2 {
  GroupId group_id{};
  bool operator==(const Reg2&) const = default;
};
struct Reg3 {
  bool operator==(const Reg3&) const = default;
};
struct RegErr {
  bool operator==(const RegErr&) const = default;
};
struct RegNgp {
  bool operator==(const RegNgp&) const = default;
};
struct RegNak {
  bool operator==(const RegNak&) const = default;
};
struct Keepalive {
  bool operator==(const Keepalive&) const = default;
};
struct Ack {
  std::vector<std::uint32_t> sequence_numbers;
  bool operator==(const Ack&) const = default;
};
// A datagram that is not SRTLA control: its own copy of the bytes, forwarded unchanged.
struct Srt {
  std::vector<std::uint8_t> payload;
  bool operator==(const Srt&) const = default;
};

using SrtlaPacket = std::variant<Reg1, Reg2, Reg3, RegErr, RegNgp, RegNak, Keepalive, Ack, Srt>;

// One received datagram; the error is the message of a control packet with a wrong length.
std::expected<SrtlaPacket, std::string> parse_packet(std::span<const std::uint8_t> datagram);
std::vector<std::uint8_t> encode_packet(const SrtlaPacket& packet);
// Whether parse_packet would read the datagram as SRTLA control rather than as SRT: lets the receiver pass
// SRT through without the copy that parse_packet makes.
bool is_srtla_control(std::span<const std::uint8_t> datagram);
// Appends what encode_packet(Ack{numbers}) gives, without a vector of its own.
void append_ack(std::vector<std::uint8_t>& out, std::span<const std::uint32_t> numbers);
// Keeps the client's half and draws a fresh server half from the OS CSPRNG on every call.
GroupId complete_group_id(const GroupId& client_id);
// The ACK payload (bytes 4 on) as consecutive big-endian 32-bit numbers.
std::vector<std::uint32_t> ack_sequence_numbers(std::span<const std::uint8_t> payload);

}  // namespace velmora::srtla
