/*
 * Checks the starting state of the relay's shared data and the helpers that change sessions and
 * the destination hold status. new_app_state and new_relay_session are checked for empty defaults
 * and the id form, insert_session for how it keeps the table near max_records, attach_srtla_group
 * for what it copies from a bonded group, and the hold status helpers for their JSON and phase
 * rules.
 */
#include <gtest/gtest.h>

#include "relay/core/hold_status.hpp"
#include "relay/core/state.hpp"
#include "srtla/status.hpp"

using namespace velmora::relay;

TEST(CoreState, NewStateStartsEmpty) {
  auto state = new_app_state(AuthSettings{});
  EXPECT_TRUE(state->sessions.map.empty());
  EXPECT_TRUE(state->rate_limits.map.empty());
  EXPECT_FALSE(state->hold_status.status.enabled);
  EXPECT_EQ(state->hold_status.status.phase, DestinationHoldPhase::Disabled);
  // start_time is a seconds count since the Unix epoch, so any current value is above this bound.
  EXPECT_GT(state->start_time, 1'600'000'000u);

  auto session = new_relay_session("http://127.0.0.1:3000/live/stream.m3u8", 1935);
  EXPECT_EQ(session.state, SessionState::Pending);
  EXPECT_EQ(session.target_bitrate_kbps, 0u);
  EXPECT_FALSE(session.source_addr || session.srtla_group_id || session.primary_link_id);
  auto text = velmora::platform::uuid_text(session.session_id);
  EXPECT_EQ(text.size(), 36u);
  EXPECT_EQ(text, velmora::platform::uuid_text(*velmora::platform::parse_uuid(text)));
  // The id text is 36 characters, all lowercase, and reads back to itself through parse_uuid.
  for (char c : text) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c)));
}

TEST(CoreState, TableBoundDropsOldestEndedRecordsOnly) {
  SessionTable table;
  // With a bound of 3, each insert past it drops the ended (Stopped or Failed) session with the
  // oldest created_at; Pending and Active sessions are not dropped.
  table.max_records = 3;
  std::vector<Uuid> ids;
  auto add = [&](SessionState state, int second) {
    auto s = new_relay_session("u", 1);
    s.state = state;
    s.created_at = UtcTime(std::chrono::seconds(second));
    ids.push_back(s.session_id);
    insert_session(table, s);
  };
  add(SessionState::Stopped, 1);  // oldest ended: dropped first
  add(SessionState::Pending, 0);  // older, but never dropped
  add(SessionState::Failed, 2);
  // Fourth insert: Stopped at 1 is the oldest ended record and goes, even though the Pending one
  // was created earlier.
  add(SessionState::Active, 3);
  EXPECT_EQ(table.map.size(), 3u);
  EXPECT_FALSE(table.map.contains(ids[0]));
  // The table holds Pending 0, Failed 2, Active 3; this insert drops Failed 2, the only ended one.
  add(SessionState::Pending, 4);
  EXPECT_FALSE(table.map.contains(ids[2]));
  add(SessionState::Active, 5);  // nothing ended left: the table may exceed the bound
  // Pending 0, Active 3, Pending 4, Active 5: nothing can be dropped, so the size stays 4.
  EXPECT_EQ(table.map.size(), 4u);
}

TEST(CoreState, SocketAddressText) {
  EXPECT_EQ(socket_addr_text(SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 5000)), "127.0.0.1:5000");
  // IPv6 addresses are bracketed so the port's colon stays unambiguous.
  EXPECT_EQ(socket_addr_text(SocketAddr(boost::asio::ip::make_address("::1"), 80)), "[::1]:80");
}

TEST(CoreState, AttachSrtlaGroup) {
  RelaySession session = new_relay_session("http://127.0.0.1:3000/live/stream.m3u8", 4000);
  session.state = SessionState::Active;
  session.links = {{"old", 1.0f, true}};
  velmora::srtla::SrtlaGroupStatus group;
  group.group_id = std::string(512, 'a');
  group.state = "standby_active";
  group.links = {{"10.0.0.1:4000", 1.0f, true}, {"10.0.0.2:4000", 0.0f, false}};
  group.primary_link_id = "10.0.0.1:4000";
  group.target_addr = SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 40000);
  group.active_links = 1;
  group.healthy_links = 2;
  // The 512-character group id is copied whole, with no truncation.
  attach_srtla_group(session, group, "srtla_v2_receiver");
  EXPECT_EQ(session.srtla_group_id, group.group_id);
  EXPECT_EQ(session.source_addr, group.target_addr);
  EXPECT_EQ(session.active_links, 1);
  EXPECT_EQ(session.healthy_links, 2);
  EXPECT_EQ(session.primary_link_id, group.primary_link_id);
  EXPECT_EQ(session.bonding_mode, "srtla_v2_receiver");
  EXPECT_EQ(session.failover_state, "standby_active");
  EXPECT_EQ(session.links, group.links);
  // Attaching changes the link fields only; the session state stays as it was.
  EXPECT_EQ(session.state, SessionState::Active);

  group.primary_link_id.reset();
  attach_srtla_group(session, group, "srtla_v2_receiver");
  // A group without a primary link clears the session's old one instead of keeping it.
  EXPECT_FALSE(session.primary_link_id);
}

TEST(HoldStatus, JsonOfInitialAndRejectedRecords) {
  DestinationHoldStatus status;
  EXPECT_EQ(
      hold_status_json(status)->dump(),
      R"({"enabled":false,"forwarding_live":false,"ingest_live":false,"last_error":null,"phase":"disabled","publisher_running":false,"restart_count":0,"target_protocol":null})");
  status.enabled = true;
  status.phase = DestinationHoldPhase::Failed;
  status.last_error = "bad width";
  status.restart_count = 18446744073709551615ULL;
  auto json = *hold_status_json(status);
  EXPECT_EQ(json["phase"], "failed");
  EXPECT_EQ(json["last_error"], "bad width");
  // The largest 64-bit count is kept exact in the output.
  EXPECT_EQ(json["restart_count"].dump(), "18446744073709551615");
  status.last_error = std::string("\xff");
  // Invalid UTF-8 in last_error makes the conversion fail, giving an empty result.
  EXPECT_FALSE(hold_status_json(status));
}

TEST(HoldStatus, IngestWritersTouchPhaseOnlyWhilePublishing) {
  DestinationHoldStatus status;
  status.phase = DestinationHoldPhase::Starting;
  // Before the publisher runs, marking ingest live only sets the flag and leaves Starting alone.
  mark_ingest_live(status);
  EXPECT_TRUE(status.ingest_live);
  EXPECT_EQ(status.phase, DestinationHoldPhase::Starting);
  status.publisher_running = true;
  status.phase = DestinationHoldPhase::Holding;
  // Publisher running but forwarding not yet live: Holding stays.
  mark_ingest_live(status);
  EXPECT_EQ(status.phase, DestinationHoldPhase::Holding);  // forwarding_live still false
  status.forwarding_live = true;
  status.phase = DestinationHoldPhase::Live;
  mark_ingest_ended(status);
  EXPECT_FALSE(status.ingest_live || status.forwarding_live);
  // Ending ingest clears both live flags and moves a Live phase back to Holding.
  EXPECT_EQ(status.phase, DestinationHoldPhase::Holding);
}
