/*
 * Checks how relay events become JSON text and how the shared event channel hands them to
 * receivers. relay_event_json is tested per variant for exact field order, escaping, float form
 * and the empty-object fallback. The channel tests go through new_app_state, send_event and
 * subscribe, then pull with try_recv or an awaited recv. Receivers see only events sent after they
 * subscribe, are told how many they missed when they fall behind, and give up their entry when
 * destroyed, moved from or assigned over.
 */
#include <gtest/gtest.h>

#include "relay/core/events.hpp"

using namespace velmora::relay;
using namespace std::chrono;

namespace {

Uuid fixed_id() { return *velmora::platform::parse_uuid("6F9619FF-8B86-D011-B42D-00C04FC964FF"); }

// Builds a time from whole seconds plus nanoseconds, so the expected texts show how many fraction
// digits are written: 250'000'000 ns gives .250, 1'000 ns gives .000001, 1 ns gives .000000001,
// and zero gives no fraction.
UtcTime at(long long seconds, long long nanos = 0) {
  return UtcTime(std::chrono::seconds(seconds)) + std::chrono::nanoseconds(nanos);
}

}  // namespace

TEST(CoreEvents, EveryVariantWritesItsFieldsInOrder) {
  const auto id = fixed_id();
  // The same id in lowercase: the writer is expected to emit lowercase even though fixed_id parses
  // an uppercase string.
  const std::string sid = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  struct Case {
    RelayEvent event;
    std::string text;
  } cases[] = {
      {SessionCreated{id, "http://127.0.0.1:3000/live/stream.m3u8", 1935, at(1700000000)},
       R"({"event":"session.created","data":{"session_id":")" + sid +
           R"(","target_url":"http://127.0.0.1:3000/live/stream.m3u8","ingest_port":1935,"created_at":"2023-11-14T22:13:20Z"}})"},
      {SessionStarted{id, at(1700000000, 250'000'000)},
       R"({"event":"session.started","data":{"session_id":")" + sid + R"(","started_at":"2023-11-14T22:13:20.250Z"}})"},
      {SessionStopped{id, at(0, 1'000), 18446744073709551615ULL},
       R"({"event":"session.stopped","data":{"session_id":")" + sid +
           R"(","stopped_at":"1970-01-01T00:00:00.000001Z","total_bytes":18446744073709551615}})"},
      {SessionFailed{id, "SRT session setup failed", at(0, 1)},
       R"({"event":"session.failed","data":{"session_id":")" + sid +
           R"(","reason":"SRT session setup failed","failed_at":"1970-01-01T00:00:00.000000001Z"}})"},
      {SessionStats{id, 7, 1000, 0, 0, std::nullopt, "", "", {}, 0.0f},
       R"({"event":"session.stats","data":{"session_id":")" + sid +
           R"(","live_seconds":7,"bytes_forwarded":1000,"active_links":0,"healthy_links":0,"primary_link_id":null,"bonding_mode":"","failover_state":"","links":[],"packet_loss_percent":0.0}})"},
      {SessionStats{id, 1, 2, 2, 1, "127.0.0.1:4000", "srtla_v2_receiver", "degraded",
                    {{"127.0.0.1:4000", 1.0f, true}, {"127.0.0.2:4000", 0.0f, false}}, 2.5f},
       R"({"event":"session.stats","data":{"session_id":")" + sid +
           R"(","live_seconds":1,"bytes_forwarded":2,"active_links":2,"healthy_links":1,"primary_link_id":"127.0.0.1:4000","bonding_mode":"srtla_v2_receiver","failover_state":"degraded","links":[{"id":"127.0.0.1:4000","health":1.0,"is_active":true},{"id":"127.0.0.2:4000","health":0.0,"is_active":false}],"packet_loss_percent":2.5}})"},
  };
  // Whole strings are compared, so field order, key names and number forms all count: the largest
  // 64-bit total_bytes is written exactly, an empty primary_link_id becomes null, empty links
  // become [] and floats keep a decimal point, as in 0.0 and 1.0.
  for (const auto& c : cases) EXPECT_EQ(relay_event_json(c.event), c.text);
}

TEST(CoreEvents, TextsAreEscapedAndFloatsFollowTheShortestForm) {
  auto text = relay_event_json(SessionFailed{fixed_id(), "a\"b\\c\nd\x01 é", at(0)});
  EXPECT_NE(text.find(R"("reason":"a\"b\\c\nd\u0001 é")"), std::string::npos) << text;

  SessionStats stats{fixed_id(), 0, 0, 0, 0, std::nullopt, "", "", {}, 0.1f};
  // 0.1f is written as 0.1, the shortest text that reads back to the same float, not its longer
  // exact decimal value.
  EXPECT_NE(relay_event_json(stats).find(R"("packet_loss_percent":0.1})"), std::string::npos);
  stats.packet_loss_percent = std::numeric_limits<float>::quiet_NaN();
  // NaN has no JSON number form, so it is written as null.
  EXPECT_NE(relay_event_json(stats).find(R"("packet_loss_percent":null})"), std::string::npos);
}

TEST(CoreEvents, UnwritableEventGivesEmptyObject) {
  // Bytes that are not valid UTF-8 make the event unwritable, and the writer then returns {}
  // rather than broken text.
  EXPECT_EQ(relay_event_json(SessionFailed{fixed_id(), "\xff\xfe", at(0)}), "{}");
}

TEST(CoreEvents, ChannelDeliversOnlyWhatIsSentAfterSubscribing) {
  boost::asio::io_context io;
  auto state = new_app_state(AuthSettings{});
  // Sent before anyone subscribes; the channel keeps nothing for later receivers, so the first
  // try_recv below finds nothing.
  send_event(*state, "before");
  auto receiver = state->events->subscribe(io.get_executor());
  EXPECT_FALSE(receiver.try_recv());
  send_event(*state, "one");
  send_event(*state, "two");
  EXPECT_EQ(std::get<std::string>(*receiver.try_recv()), "one");
  EXPECT_EQ(std::get<std::string>(*receiver.try_recv()), "two");
  EXPECT_FALSE(receiver.try_recv());
}

TEST(CoreEvents, SlowSubscriberIsToldHowManyItMissed) {
  boost::asio::io_context io;
  auto state = new_app_state(AuthSettings{});
  auto receiver = state->events->subscribe(io.get_executor());
  // 300 sends into a channel holding 256 leave the 44 oldest overwritten before this receiver
  // reads.
  for (int i = 0; i < 300; ++i) send_event(*state, std::to_string(i));
  auto first = receiver.try_recv();
  // The first read reports the gap as a Lagged value with the missed count instead of an event;
  // reading then resumes at the oldest event still held, which is "44".
  ASSERT_TRUE(std::holds_alternative<velmora::platform::Lagged>(*first));
  EXPECT_EQ(std::get<velmora::platform::Lagged>(*first).missed, 44u);
  EXPECT_EQ(std::get<std::string>(*receiver.try_recv()), "44");
}

TEST(CoreEvents, AsyncReceiveWakesOnSend) {
  boost::asio::io_context io;
  auto state = new_app_state(AuthSettings{});
  auto receiver = state->events->subscribe(io.get_executor());
  std::string got;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    auto value = co_await receiver.recv();
    got = std::get<std::string>(value);
  }, boost::asio::detached);
  // poll runs the coroutine up to its co_await and returns, showing recv suspends while the
  // channel is empty.
  io.poll();
  EXPECT_TRUE(got.empty());
  // Checks that a send from another thread wakes the suspended receiver; run_for bounds the wait
  // so a missed wakeup fails the test instead of hanging it.
  std::thread sender([&] { send_event(*state, "hello"); });
  sender.join();
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(got, "hello");
}

// The event channel of an idle relay sends nothing, and the WHEP media channel never does: receivers that
// come and go must not leave an entry behind each.
TEST(CoreEvents, ReceiversThatComeAndGoLeaveNoEntries) {
  boost::asio::io_context io;
  auto state = new_app_state(AuthSettings{});
  auto& channel = *state->events;
  auto kept = channel.subscribe(io.get_executor());
  // Each loop receiver is destroyed at the end of its iteration, half of them after being moved
  // from; if either path left an entry, the count would be far above 1.
  for (int i = 0; i < 100'000; ++i) {
    auto receiver = channel.subscribe(io.get_executor());
    if (i % 2 == 0) {
      auto moved = std::move(receiver);  // a moved-from receiver holds no entry either
    }
  }
  EXPECT_EQ(channel.receiver_count(), 1u);
  auto replaced = channel.subscribe(io.get_executor());
  // Assigning a new receiver over an old one releases the old entry, so the count is the kept
  // receiver plus this one: 2.
  replaced = channel.subscribe(io.get_executor());
  EXPECT_EQ(channel.receiver_count(), 2u);
  send_event(*state, "still delivered");
  // Both remaining receivers still get the event, so the removals left the other entries intact.
  EXPECT_EQ(std::get<std::string>(*kept.try_recv()), "still delivered");
  EXPECT_EQ(std::get<std::string>(*replaced.try_recv()), "still delivered");
}
