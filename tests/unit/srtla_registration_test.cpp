/*
 * Tests how a GroupIdSeal issues and checks group IDs, and how requester_key groups client
 * addresses. An issued ID keeps the client's half as given and fills the rest itself. check
 * returns the requester's key only inside the join window and only for an unaltered ID from that
 * same seal. requester_key counts an IPv4 client by its address and an IPv6 client by its /64
 * prefix, ignoring the port.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "srtla/registration.hpp"

namespace velmora::srtla {
namespace {

using namespace std::chrono_literals;

// Fills only the first group_id_half bytes and leaves the rest zero, so a test can compare an
// issued ID's leading half against it.
GroupId client_half(std::uint8_t fill) {
  GroupId id{};
  std::fill(id.begin(), id.begin() + group_id_half, fill);
  return id;
}

Endpoint at(const std::string& ip, unsigned short port = 4000) {
  return Endpoint(boost::asio::ip::make_address(ip), port);
}

// Kept far from the clock's epoch so that a check at issued - 1ns stays representable.
const Instant issued = Instant{} + 1000h;

TEST(SrtlaGroupIdSeal, AnIssuedIdChecksWithinTheJoinWindowAndNotAfter) {
  const GroupIdSeal seal;
  const GroupId id = seal.issue(client_half(7), at("192.0.2.5"), issued);
  struct Case {
    Clock::duration age;
    bool checks;
  };
  // Brackets the window: an age of exactly join_window still checks, one nanosecond more does not,
  // and a check dated before issue fails too.
  for (auto [age, checks] : {Case{0s, true}, Case{1ms, true}, Case{join_window, true},
                             Case{join_window + 1ns, false}, Case{1h, false}, Case{-1ns, false}}) {
    const auto requester = seal.check(id, issued + age);
    EXPECT_EQ(requester.has_value(), checks) << age.count();
    if (requester) {
      // Issued from port 4000 but compared against port 1, so the returned key does not depend on
      // the port.
      EXPECT_EQ(*requester, requester_key(at("192.0.2.5", 1)));
    }
  }
}

TEST(SrtlaGroupIdSeal, AnyChangedByteAnotherSealsIdAndTheClientsOwnIdDoNotCheck) {
  const GroupIdSeal seal, other;
  const GroupId id = seal.issue(client_half(1), at("192.0.2.5"), issued);
  // Flipping the low bit of any byte, in the client's half or the sealed half, must make the ID
  // fail.
  for (std::size_t i = 0; i < group_id_size; ++i) {
    GroupId forged = id;
    forged[i] ^= 0x01;
    EXPECT_FALSE(seal.check(forged, issued)) << "byte " << i;
  }
  EXPECT_FALSE(seal.check(other.issue(client_half(1), at("192.0.2.5"), issued), issued));
  EXPECT_FALSE(seal.check(client_half(1), issued));
  EXPECT_FALSE(seal.check(GroupId{}, Instant{}));
}

TEST(SrtlaGroupIdSeal, TheSameClientHalfGivesADifferentIdEachTime) {
  const GroupIdSeal seal;
  const GroupId a = seal.issue(client_half(9), at("192.0.2.5"), issued);
  const GroupId b = seal.issue(client_half(9), at("192.0.2.5"), issued);
  // Two issues with identical inputs must differ, so the sealed half is not a pure function of
  // client half, address and time.
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + group_id_half, client_half(9).begin()));
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + group_id_half, client_half(9).begin()));
  // The server's half of the request is not trusted: whatever it held, the issued half is the seal's.
  GroupId dirty = client_half(9);
  std::fill(dirty.begin() + group_id_half, dirty.end(), 0xEE);
  EXPECT_TRUE(seal.check(seal.issue(dirty, at("192.0.2.5"), issued), issued));
}

TEST(SrtlaRequesterKey, CountsIpv4ByAddressAndIpv6ByItsSlash64) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  for (auto [a, b, same] : {
           Case{"192.0.2.5", "192.0.2.5", true},
           Case{"192.0.2.5", "192.0.2.6", false},
           Case{"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},
           Case{"2001:db8:1:2::1", "2001:db8:1:3::1", false},
           Case{"::ffff:192.0.2.5", "192.0.2.5", true},
           Case{"::c000:205", "192.0.2.5", false},
       }) {
    // Ports differ on the two sides, so only the address decides: a v4-mapped IPv6 address equals
    // its IPv4 form, but the v4-compatible form does not.
    EXPECT_EQ(requester_key(at(a, 1)) == requester_key(at(b, 2)), same) << a << " " << b;
  }
}

}  // namespace
}  // namespace velmora::srtla
