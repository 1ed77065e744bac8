/*
 * Checks the SRTLA wire codec: parse_packet turns a datagram into one SrtlaPacket alternative or
 * an error string, and encode_packet writes a packet back out. Table-driven parse cases pin each
 * control type's exact length rule and error text, and show that short datagrams, ordinary SRT
 * packets and unrecognised types pass through whole as Srt. Encode cases fix the byte layout, and
 * a round trip ties the two directions together. A seeded random sweep checks that any input
 * yields Srt, a re-encodable packet or an error prefixed with SRTLA.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "srtla/wire.hpp"

namespace velmora::srtla {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Puts `type` big-endian in the first two bytes, but only as far as `length` allows, so lengths 0
// and 1 still give a datagram; the rest is `fill`.
Bytes with_type(std::uint16_t type, std::size_t length, std::uint8_t fill = 0) {
  Bytes bytes(length, fill);
  if (length > 0) bytes[0] = static_cast<std::uint8_t>(type >> 8);
  if (length > 1) bytes[1] = static_cast<std::uint8_t>(type);
  return bytes;
}

// Each byte equals its own index, so a wrong offset or a truncated copy in the codec shows up as a
// mismatch.
GroupId id_counting() {
  GroupId id;
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i);
  return id;
}

// A well-formed registration is two type bytes followed by the whole id, 2 + id.size() bytes,
// which the error texts below give as 258.
Bytes registration(std::uint16_t type, const GroupId& id) {
  Bytes bytes = with_type(type, 2 + id.size());
  std::copy(id.begin(), id.end(), bytes.begin() + 2);
  return bytes;
}

// One parse expectation; `error` is only compared when `packet` is empty, and must then match the
// returned text exactly.
struct ParseCase {
  std::string name;
  Bytes datagram;
  std::optional<SrtlaPacket> packet;  // nullopt: `error` expected
  std::string error;
};

class SrtlaWireParse : public testing::TestWithParam<ParseCase> {};

TEST_P(SrtlaWireParse, GivesPacketOrExactError) {
  const auto& c = GetParam();
  auto parsed = parse_packet(c.datagram);
  if (c.packet) {
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, *c.packet);
  } else {
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

// The cases show these length rules: 0x9200 and 0x9201 need exactly 258 bytes; REG3, REG_ERR,
// REG_NGP, REG_NAK and KEEPALIVE need exactly 2; ACK needs a 4-byte header, whose bytes 2 and 3
// are ignored, plus whole 4-byte big-endian words. Datagrams under two bytes and unknown types
// never fail and come back as Srt holding the full datagram.
std::vector<ParseCase> parse_cases() {
  const GroupId id = id_counting();
  std::vector<ParseCase> cases = {
      {"empty", {}, Srt{{}}, ""},
      {"one_byte", {0x90}, Srt{{0x90}}, ""},
      {"one_byte_92", {0x92}, Srt{{0x92}}, ""},
      {"reg1", registration(0x9200, id), Reg1{id}, ""},
      {"reg2", registration(0x9201, id), Reg2{id}, ""},
      {"reg1_257", with_type(0x9200, 257), std::nullopt,
       "SRTLA registration packet 0x9200 must be 258 bytes, got 257"},
      {"reg1_259", with_type(0x9200, 259), std::nullopt,
       "SRTLA registration packet 0x9200 must be 258 bytes, got 259"},
      {"reg1_2", with_type(0x9200, 2), std::nullopt,
       "SRTLA registration packet 0x9200 must be 258 bytes, got 2"},
      {"reg2_2", with_type(0x9201, 2), std::nullopt,
       "SRTLA registration packet 0x9201 must be 258 bytes, got 2"},
      {"reg2_1500", with_type(0x9201, 1500), std::nullopt,
       "SRTLA registration packet 0x9201 must be 258 bytes, got 1500"},
      {"reg3", with_type(0x9202, 2), Reg3{}, ""},
      {"reg3_3", {0x92, 0x02, 0x00}, std::nullopt, "SRTLA REG3 must be 2 bytes, got 3"},
      {"reg3_258", with_type(0x9202, 258), std::nullopt, "SRTLA REG3 must be 2 bytes, got 258"},
      {"reg_err", with_type(0x9210, 2), RegErr{}, ""},
      {"reg_ngp", with_type(0x9211, 2), RegNgp{}, ""},
      {"reg_nak", with_type(0x9212, 2), RegNak{}, ""},
      {"reg_err_3", with_type(0x9210, 3), std::nullopt, "SRTLA REG_ERR must be 2 bytes, got 3"},
      {"reg_ngp_4", with_type(0x9211, 4), std::nullopt, "SRTLA REG_NGP must be 2 bytes, got 4"},
      {"reg_nak_258", with_type(0x9212, 258), std::nullopt, "SRTLA REG_NAK must be 2 bytes, got 258"},
      {"keepalive", with_type(0x9000, 2), Keepalive{}, ""},
      {"keepalive_3", with_type(0x9000, 3), std::nullopt, "SRTLA KEEPALIVE must be 2 bytes, got 3"},
      {"keepalive_16", with_type(0x9000, 16), std::nullopt, "SRTLA KEEPALIVE must be 2 bytes, got 16"},
      {"ack_empty", with_type(0x9100, 4), Ack{{}}, ""},
      {"ack_reserved_ignored", {0x91, 0x00, 0xAB, 0xCD}, Ack{{}}, ""},
      {"ack_42", {0x91, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A}, Ack{{42}}, ""},
      {"ack_two",
       {0x91, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02, 0x03, 0x04},
       Ack{{0xFFFFFFFF, 0x01020304}},
       ""},
      {"ack_2", with_type(0x9100, 2), std::nullopt, "SRTLA ACK has invalid length 2"},
      {"ack_3", with_type(0x9100, 3), std::nullopt, "SRTLA ACK has invalid length 3"},
      {"ack_6", with_type(0x9100, 6), std::nullopt, "SRTLA ACK has invalid length 6"},
      {"ack_9", with_type(0x9100, 9), std::nullopt, "SRTLA ACK has invalid length 9"},
      {"type_9001", {0x90, 0x01}, Srt{{0x90, 0x01}}, ""},
      {"type_9101", {0x91, 0x01, 0x07}, Srt{{0x91, 0x01, 0x07}}, ""},
      {"type_9205", {0x92, 0x05, 0x01, 0x02}, Srt{{0x92, 0x05, 0x01, 0x02}}, ""},
      {"type_9213", {0x92, 0x13}, Srt{{0x92, 0x13}}, ""},
      {"srt_data", {0x00, 0x00, 0x00, 0x64, 0x01}, Srt{{0x00, 0x00, 0x00, 0x64, 0x01}}, ""},
      {"srt_control", {0x80, 0x02, 0x00, 0x00}, Srt{{0x80, 0x02, 0x00, 0x00}}, ""},
  };
  // 0x9203-0x920F are not SRTLA packets, whatever their length.
  for (std::uint16_t type = 0x9203; type <= 0x920F; ++type) {
    // Each case is named by its decimal type, so 0x9203 becomes type_37379, which keeps every
    // generated name unique.
    cases.push_back({"type_" + std::to_string(type), with_type(type, 258), Srt{with_type(type, 258)}, ""});
  }
  return cases;
}

// Case names become test names, so they must be unique and contain only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Srtla, SrtlaWireParse, testing::ValuesIn(parse_cases()),
                         [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

struct EncodeCase {
  std::string name;
  SrtlaPacket packet;
  Bytes bytes;
};

class SrtlaWireEncode : public testing::TestWithParam<EncodeCase> {};

// An ACK is written as 0x91 0x00 and two zero reserved bytes, then each number big-endian; Srt is
// copied verbatim, so an empty payload encodes to nothing.
TEST_P(SrtlaWireEncode, WritesWireForm) {
  EXPECT_EQ(encode_packet(GetParam().packet), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Srtla, SrtlaWireEncode,
    testing::Values(
        EncodeCase{"reg1", Reg1{id_counting()}, registration(0x9200, id_counting())},
        EncodeCase{"reg2", Reg2{id_counting()}, registration(0x9201, id_counting())},
        EncodeCase{"reg3", Reg3{}, {0x92, 0x02}}, EncodeCase{"reg_err", RegErr{}, {0x92, 0x10}},
        EncodeCase{"reg_ngp", RegNgp{}, {0x92, 0x11}}, EncodeCase{"reg_nak", RegNak{}, {0x92, 0x12}},
        EncodeCase{"keepalive", Keepalive{}, {0x90, 0x00}},
        EncodeCase{"ack_empty", Ack{{}}, {0x91, 0x00, 0x00, 0x00}},
        EncodeCase{
            "ack_1_2", Ack{{1, 2}}, {0x91, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02}},
        EncodeCase{"srt", Srt{{0x80, 0x02, 0x09}}, {0x80, 0x02, 0x09}}, EncodeCase{"srt_empty", Srt{{}}, {}}),
    [](const testing::TestParamInfo<EncodeCase>& info) { return info.param.name; });

// Ack{{}} covers the header-only form, and the three-word ACK covers 0 and the largest 32-bit
// value; packet.index() names the failing variant alternative in the message.
TEST(SrtlaWire, RoundTripsEveryControlKind) {
  const std::vector<SrtlaPacket> packets = {
      Reg1{id_counting()},    Reg2{id_counting()}, Reg3{}, RegErr{}, RegNgp{}, RegNak{}, Keepalive{}, Ack{{}},
      Ack{{0, 7, 0xFFFFFFFF}}};
  for (const auto& packet : packets) {
    auto parsed = parse_packet(encode_packet(packet));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, packet) << "kind " << packet.index();
  }
}

// Words are read big-endian with the top bit kept: 00 00 01 00 gives 256 and 80 00 00 01 gives
// 0x80000001, while no input gives no numbers.
TEST(SrtlaWire, AckSequenceNumbersReadsWholeWords) {
  EXPECT_EQ(ack_sequence_numbers(Bytes{}), std::vector<std::uint32_t>{});
  EXPECT_EQ(ack_sequence_numbers(Bytes{0x00, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x01}),
            (std::vector<std::uint32_t>{256, 0x80000001}));
}

// The first 128 bytes must equal the client's, and two calls on the same input must differ in the
// remaining bytes.
TEST(SrtlaWire, CompleteGroupIdKeepsClientHalfAndDrawsFreshServerHalf) {
  GroupId client = id_counting();
  const GroupId a = complete_group_id(client);
  const GroupId b = complete_group_id(client);
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 128, client.begin()));
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + 128, client.begin()));
  EXPECT_FALSE(std::equal(a.begin() + 128, a.end(), b.begin() + 128));
  // The input's server half is ignored: an all-zero half still comes back random.
  GroupId zeros{};
  const GroupId c = complete_group_id(zeros);
  EXPECT_FALSE(std::all_of(c.begin() + 128, c.end(), [](std::uint8_t v) { return v == 0; }));
}

TEST(SrtlaWire, RandomBytesParseAsSrtOrNamedError) {
  // The seed is fixed, so any failing datagram recurs on every run.
  std::mt19937 random(12345);
  for (int round = 0; round < 20000; ++round) {
    // Lengths 0 to 299 span the 2-, 4- and 258-byte boundaries that the length checks use.
    Bytes datagram(random() % 300);
    for (auto& byte : datagram) byte = static_cast<std::uint8_t>(random());
    // Bias towards the control prefixes so their length checks are hit.
    if (datagram.size() >= 2 && round % 2 == 0) datagram[0] = static_cast<std::uint8_t>(0x90 + random() % 3);
    auto parsed = parse_packet(datagram);
    if (!parsed) {
      EXPECT_TRUE(parsed.error().starts_with("SRTLA ")) << parsed.error();
    } else if (auto* srt = std::get_if<Srt>(&*parsed)) {
      EXPECT_EQ(srt->payload, datagram);
    } else {
      // Only the size is compared, because parsing drops an ACK's reserved bytes and they
      // re-encode as zeros.
      EXPECT_EQ(encode_packet(*parsed).size(), datagram.size());
    }
  }
}

}  // namespace
}  // namespace velmora::srtla
