#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "srtla/group_requesters.hpp"

namespace velmora::srtla {
namespace {

Endpoint ep(const char* address, unsigned short port) {
  return Endpoint(boost::asio::ip::make_address(address), port);
}

const Endpoint socket_a = ep("127.0.0.1", 51001);
const RequesterKey alice = requester_key(ep("203.0.113.5", 7000));
const RequesterKey bob = requester_key(ep("198.51.100.9", 7000));

TEST(SrtlaGroupRequesters, AListingLastsAsLongAsItsGroupHoldsIt) {
  EXPECT_EQ(group_requester(socket_a), std::nullopt);
  std::optional<GroupRequesterListing> listed(std::in_place, socket_a, alice);
  EXPECT_EQ(group_requester(socket_a), alice);
  // Another port of the same loopback address is no group.
  EXPECT_EQ(group_requester(ep("127.0.0.1", 51002)), std::nullopt);

  // Moved along with its group (a table entry being placed), it still lists once.
  GroupRequesterListing moved(std::move(*listed));
  listed.reset();
  EXPECT_EQ(group_requester(socket_a), alice);
  GroupRequesterListing assigned;
  assigned = std::move(moved);
  EXPECT_EQ(group_requester(socket_a), alice);
  assigned = GroupRequesterListing();
  EXPECT_EQ(group_requester(socket_a), std::nullopt);
}

// A socket address freed by one group can serve a new group before the old listing is gone.
TEST(SrtlaGroupRequesters, ALaterGroupAtTheSameAddressOutlivesTheEarlierListing) {
  std::optional<GroupRequesterListing> earlier(std::in_place, socket_a, alice);
  std::optional<GroupRequesterListing> later(std::in_place, socket_a, bob);
  EXPECT_EQ(group_requester(socket_a), bob);
  earlier.reset();
  EXPECT_EQ(group_requester(socket_a), bob);
  later.reset();
  EXPECT_EQ(group_requester(socket_a), std::nullopt);
}

}  // namespace
}  // namespace velmora::srtla
