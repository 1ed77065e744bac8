/*
 * Tests the session HTTP layer. It covers strict parsing of the bitrate body, bitrate clamping,
 * the JSON content-type check, the JSON writers for session records, and the create, list, stats,
 * bitrate and stop handlers called directly on an AppState. Handlers take a request, the shared
 * state and a path id. Create and stop also publish events, read here through a subscriber on the
 * state's event bus. The last tests go through a Router built by add_session_routes, checking that
 * body refusals happen before the mutation limit records anything and that path ids are
 * percent-decoded before parsing.
 */
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <cmath>
#include <limits>

#include "relay/api/session_routes.hpp"
#include "test_env.hpp"

using namespace velmora::relay;
namespace http = velmora::platform::http;
using nlohmann::json;

namespace {

// State that lets local callers skip the token, so handlers and routes run without auth headers.
std::shared_ptr<AppState> loopback_state() {
  AuthSettings auth;
  auth.allow_local_unauthenticated = true;
  return new_app_state(auth);
}

// HTTP/1.1 POST with no headers or body; the default target is the collection path.
http::Request post(std::string target = "/sessions") {
  return http::Request{http::Verb::post, target, 11};
}

json body_of(const http::Response& response) {
  return json::parse(response.body());
}

// Inserts a session, Pending by default, while holding the sessions mutex, and returns its id.
Uuid add_session(AppState& state, SessionState session_state = SessionState::Pending) {
  auto s = new_relay_session("http://127.0.0.1:3000/live/stream.m3u8", 3001);
  s.state = session_state;
  auto id = s.session_id;
  std::lock_guard lock(state.sessions.mutex);
  insert_session(state.sessions, s);
  return id;
}

}  // namespace

// ---- the bitrate body ----

struct BodyCase {
  const char* body;
  std::optional<std::uint32_t> value;  // nullopt: refused
  // Expected refusal kind, checked only when set.
  std::optional<BodyRefusal::Kind> kind = std::nullopt;
  // Substring the refusal message must contain; the empty default matches any message.
  const char* message_part = "";
};

class BitrateBody : public testing::TestWithParam<BodyCase> {};

// Accepted bodies must yield exactly the expected value; refused ones must carry the expected kind
// and message text.
TEST_P(BitrateBody, ReadsOneStrictValue) {
  const auto& c = GetParam();
  auto result = read_bitrate_request(c.body);
  if (c.value) {
    ASSERT_TRUE(result) << c.body << ": " << result.error().message;
    EXPECT_EQ(result->bitrate_kbps, *c.value);
    return;
  }
  ASSERT_FALSE(result) << c.body;
  if (c.kind) {
    EXPECT_EQ(result.error().kind, *c.kind) << c.body << ": " << result.error().message;
  }
  EXPECT_NE(result.error().message.find(c.message_part), std::string::npos) << result.error().message;
}

using K = BodyRefusal::Kind;
// Accepted: an object holding the key among other keys, or a one-element array, with space, tab,
// CR or LF around it; the key may use a JSON escape. Data refusals: wrong array length, a missing
// or duplicate key, fractions, exponents, signs including -0, values above 4294967295, and
// non-object roots. Syntax refusals: empty or broken JSON, a leading byte-order mark, a vertical
// tab, and anything after the value.
INSTANTIATE_TEST_SUITE_P(
    Bodies, BitrateBody,
    testing::Values(
        BodyCase{R"({"bitrate_kbps":3000})", 3000}, BodyCase{" \t\r\n{ \"bitrate_kbps\" : 0 }", 0},
        BodyCase{R"({"bitrate_kbps":4294967295})", 4294967295u}, BodyCase{"[3000]", 3000},
        BodyCase{R"({"other":{"bitrate_kbps":[1,{"x":2}]},"bitrate_kbps":3000,"more":null})", 3000},
        BodyCase{"{\"bitrate_kbps\":3000} \t\r\n", 3000}, BodyCase{"[7]\n", 7},
        BodyCase{R"({"bitrate\u005fkbps":12})", 12},
        BodyCase{"[]", std::nullopt, K::Data,
                 "invalid length 0, expected struct BitrateRequest with 1 element"},
        BodyCase{"[3000, 1]", std::nullopt, K::Data, "struct BitrateRequest with 1 element"},
        BodyCase{"{}", std::nullopt, K::Data, "missing field `bitrate_kbps`"},
        BodyCase{R"({"other":1})", std::nullopt, K::Data, "missing field `bitrate_kbps`"},
        BodyCase{R"({"bitrate_kbps":1,"bitrate_kbps":2})", std::nullopt, K::Data,
                 "duplicate field `bitrate_kbps`"},
        BodyCase{R"({"bitrate_kbps":3000.0})", std::nullopt, K::Data, "invalid type"},
        BodyCase{R"({"bitrate_kbps":1e3})", std::nullopt, K::Data, "invalid type"},
        BodyCase{R"({"bitrate_kbps":-1})", std::nullopt, K::Data, "invalid type"},
        BodyCase{R"({"bitrate_kbps":-0})", std::nullopt, K::Data, "invalid type"},
        BodyCase{R"({"bitrate_kbps":4294967296})", std::nullopt, K::Data, "invalid value"},
        BodyCase{R"({"bitrate_kbps":18446744073709551616})", std::nullopt, K::Data, "invalid value"},
        BodyCase{"[4294967296]", std::nullopt, K::Data, "invalid value"},
        BodyCase{"[1, 99999999999]", std::nullopt, K::Data, "struct BitrateRequest with 1 element"},
        BodyCase{R"({"bitrate_kbps":"3000"})", std::nullopt, K::Data, "invalid type"},
        BodyCase{R"({"bitrate_kbps":null})", std::nullopt, K::Data, "invalid type"},
        BodyCase{R"({"bitrate_kbps":true})", std::nullopt, K::Data, "invalid type"},
        BodyCase{R"({"bitrate_kbps":[3000]})", std::nullopt, K::Data, "invalid type"},
        BodyCase{R"({"bitrate_kbps":{}})", std::nullopt, K::Data, "invalid type"},
        BodyCase{"[\"3000\"]", std::nullopt, K::Data, "invalid type"},
        BodyCase{"3000", std::nullopt, K::Data, "expected struct BitrateRequest"},
        BodyCase{"\"x\"", std::nullopt, K::Data, "expected struct BitrateRequest"},
        BodyCase{"null", std::nullopt, K::Data, "expected struct BitrateRequest"},
        BodyCase{"true", std::nullopt, K::Data, "expected struct BitrateRequest"},
        BodyCase{"", std::nullopt, K::Syntax}, BodyCase{"{", std::nullopt, K::Syntax},
        BodyCase{R"({"bitrate_kbps":3000,})", std::nullopt, K::Syntax},
        BodyCase{R"({"x":[1,}, "bitrate_kbps":3000})", std::nullopt, K::Syntax},
        BodyCase{"\xEF\xBB\xBF{\"bitrate_kbps\":1}", std::nullopt, K::Syntax},
        BodyCase{R"({"bitrate_kbps":3000}garbage)", std::nullopt, K::Syntax},
        BodyCase{R"({"bitrate_kbps":3000} trailing garbage)", std::nullopt, K::Syntax},
        BodyCase{R"({"bitrate_kbps":3000}{})", std::nullopt, K::Syntax},
        BodyCase{"[7]]]", std::nullopt, K::Syntax}, BodyCase{"[7] 8", std::nullopt, K::Syntax},
        BodyCase{"{\"bitrate_kbps\":3000}\v", std::nullopt, K::Syntax}));

// Stored bitrates are clamped to 250..50000 kbps: 0 and 100 become 250, 50001 and the 32-bit
// maximum become 50000, and the bounds are kept.
TEST(BitrateClamp, StoresWithinTheRange) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 250}, {100, 250}, {250, 250}, {251, 251}, {50000, 50000}, {50001, 50000}, {4294967295u, 50000}};
  for (auto [in, out] : cases) EXPECT_EQ(clamp_bitrate(in), out) << in;
}

// The media type is compared without case and its parameters are ignored; a +json suffix is
// accepted, but a longer subtype such as jsonx, an empty value or a missing header is refused.
TEST(BitrateBody, JsonContentType) {
  const std::pair<const char*, bool> cases[] = {
      {"application/json", true},         {"Application/JSON; charset=utf-8", true},
      {"application/vnd.api+json", true}, {"text/plain", false},
      {"application/jsonx", false},       {"", false}};
  for (auto [value, ok] : cases) {
    auto request = post();
    request.set(boost::beast::http::field::content_type, value);
    EXPECT_EQ(has_json_content_type(request), ok) << value;
  }
  EXPECT_FALSE(has_json_content_type(post()));
}

// ---- JSON of records ----

template <typename Record>
std::string written(void (*write)(velmora::platform::JsonWriter&, const Record&), const Record& record) {
  // Runs one writer into a fresh JsonWriter and returns the text, so records are compared as whole
  // strings.
  velmora::platform::JsonWriter out;
  write(out, record);
  return out.take();
}

TEST(SessionJson, ListEntryAndStatsObject) {
  auto s = new_relay_session("u", 3001);
  s.state = SessionState::Active;
  s.live_seconds = 5;
  s.bytes_forwarded = 10;
  s.bytes_received = 11;
  s.packets_dropped = 2;
  s.target_bitrate_kbps = 8000;
  s.links = {{"10.0.0.1:4000", 1.0f, true}};
  s.primary_link_id = "10.0.0.1:4000";
  const auto id = velmora::platform::uuid_text(s.session_id);
  // Keys come out in sorted order. The list entry has eleven keys and omits received bytes, drops
  // and bitrates; zero packet loss is written as 0.0.
  EXPECT_EQ(
      written(session_list_entry, s),
      R"({"active_links":0,"bonding_mode":"","bytes_forwarded":10,"failover_state":"","healthy_links":0,)"
      R"("links":[{"health":1.0,"id":"10.0.0.1:4000","is_active":true}],"live_seconds":5,)"
      R"("packet_loss_percent":0.0,"primary_link_id":"10.0.0.1:4000","session_id":")" +
          id + R"(","state":"Active"})");
  // A NaN packet loss and an absent primary id must both come out as null.
  s.packet_loss_percent = std::numeric_limits<float>::quiet_NaN();
  s.primary_link_id.reset();
  // The stats object adds received bytes, drops and both bitrates, and names the state key status
  // instead of state.
  EXPECT_EQ(written(session_stats_json, s),
            R"({"active_links":0,"bonding_mode":"","bytes_forwarded":10,"bytes_received":11,)"
            R"("current_bitrate_kbps":8000,"failover_state":"","healthy_links":0,)"
            R"("links":[{"health":1.0,"id":"10.0.0.1:4000","is_active":true}],"live_seconds":5,)"
            R"("packet_loss_percent":null,"packets_dropped":2,"primary_link_id":null,"session_id":")" +
                id + R"(","status":"Active","target_bitrate_kbps":8000})");
  // Infinite health is written as null, like NaN.
  EXPECT_EQ(written(link_health_json, LinkHealth{"a", INFINITY, false}),
            R"({"health":null,"id":"a","is_active":false})");
  EXPECT_EQ(written(link_health_json, LinkHealth{"b", 0.25f, true}),
            R"({"health":0.25,"id":"b","is_active":true})");
  // 0.1f is written as its exact value after widening to double, not as a shortened float.
  EXPECT_EQ(written(link_health_json, LinkHealth{"c", 0.1f, true}),
            R"({"health":0.10000000149011612,"id":"c","is_active":true})");
}

// ---- handlers ----

TEST(SessionRoutes, CreateAnswersTheNineKeysAndAnnounces) {
  // Clears the host and port overrides so defaults apply, except the UDP ingest port set to 4001;
  // RTMP_APP is set to other, yet the RTMP URL still ends in /live.
  ScopedEnv env;
  for (auto name :
       {"VELMORA_PUBLIC_INGEST_HOST", "RTMP_INGEST_PORT", "SRTLA_INGEST_PORT", "OBS_MEDIA_PORT", "RTMP_APP"})
    env.set(name, std::nullopt);
  env.set("UDP_INGEST_PORT", "4001");
  env.set("RTMP_APP", "other");
  auto state = loopback_state();
  boost::asio::io_context ioc;
  // Subscribes before create so the session.created event is queued for try_recv.
  auto receiver = state->events->subscribe(ioc.get_executor());
  auto request = post();
  // The host part of the Host header is used in the public ingest URLs, each with its own ingest
  // port instead of 3000.
  request.set("host", "relay.example:3000");
  auto response = create_session(request, *state);
  ASSERT_EQ(response.result_int(), 200);
  auto body = body_of(response);
  // Exactly nine keys, and stream_key equals session_id.
  ASSERT_EQ(body.size(), 9u);
  const std::string id = body["session_id"];
  EXPECT_EQ(body["stream_key"], id);
  EXPECT_EQ(body["status"], "created");
  EXPECT_EQ(body["fallback_hls_url"], "http://127.0.0.1:3000/live/stream.m3u8");
  EXPECT_EQ(body["target_url"], "http://127.0.0.1:3000/live/stream.m3u8");
  EXPECT_EQ(body["ingest_url"], "rtmp://relay.example:1935/live");
  EXPECT_EQ(body["obs_media_url"], "udp://@127.0.0.1:10000");
  EXPECT_EQ(body["srt_ingest_url"], "srt://relay.example:4001?streamid=" + id);
  EXPECT_EQ(body["srtla_ingest_url"], "srtla://relay.example:5000?streamid=" + id);

  // The stored record is Pending and uses the SRT ingest port from the environment.
  auto record = state->sessions.map.at(*velmora::platform::parse_uuid(id));
  EXPECT_EQ(record.state, SessionState::Pending);
  EXPECT_EQ(record.ingest_port, 4001);
  auto event = receiver.try_recv();
  ASSERT_TRUE(event);
  auto text = json::parse(std::get<std::string>(*event));
  EXPECT_EQ(text["event"], "session.created");
  EXPECT_EQ(text["data"]["session_id"], id);
  EXPECT_EQ(text["data"]["ingest_port"], 4001);
  EXPECT_EQ(text["data"]["target_url"], "http://127.0.0.1:3000/live/stream.m3u8");
}

// Without a Host header the ingest URLs use localhost and the SRT port defaults to 3001.
// OBS_MEDIA_PORT accepts a leading plus and 0; out-of-range, negative, sign-only or empty values
// fall back to 10000.
TEST(SessionRoutes, CreateWithoutHostAndOddObsPorts) {
  ScopedEnv env;
  for (auto name : {"VELMORA_PUBLIC_INGEST_HOST", "RTMP_INGEST_PORT", "UDP_INGEST_PORT", "SRTLA_INGEST_PORT"})
    env.set(name, std::nullopt);
  auto state = loopback_state();
  const std::pair<std::optional<std::string>, const char*> obs[] = {
      {"+10001", "udp://@127.0.0.1:10001"}, {"70000", "udp://@127.0.0.1:10000"},
      {"-1", "udp://@127.0.0.1:10000"},     {"+", "udp://@127.0.0.1:10000"},
      {"", "udp://@127.0.0.1:10000"},       {"0", "udp://@127.0.0.1:0"}};
  for (const auto& [value, url] : obs) {
    env.set("OBS_MEDIA_PORT", value);
    auto body = body_of(create_session(post(), *state));
    EXPECT_EQ(body["obs_media_url"], url);
    EXPECT_EQ(body["ingest_url"], "rtmp://localhost:1935/live");
    EXPECT_EQ(body["srt_ingest_url"],
              "srt://localhost:3001?streamid=" + body["session_id"].get<std::string>());
  }
}

// Lists sessions in any state. An empty map writes [], and each entry has eleven keys, with empty
// links and a null primary here.
TEST(SessionRoutes, ListShowsEverySession) {
  auto state = loopback_state();
  EXPECT_EQ(list_sessions(*state).body(), "[]");
  add_session(*state);
  add_session(*state, SessionState::Stopped);
  auto body = body_of(list_sessions(*state));
  ASSERT_EQ(body.size(), 2u);
  for (const auto& entry : body) {
    EXPECT_EQ(entry.size(), 11u);
    EXPECT_EQ(entry["links"], json::array());
    EXPECT_TRUE(entry["primary_link_id"].is_null());
  }
}

// Parameter: a function that rewrites the canonical id text into another form the routes must
// accept.
class PathIdForms : public testing::TestWithParam<std::string (*)(const std::string&)> {};

// Every form must resolve the same session for stats, bitrate and stop; bitrate 100 is clamped to
// 250 and reported as both current and target.
TEST_P(PathIdForms, FindTheSession) {
  auto state = loopback_state();
  const auto id = add_session(*state);
  const auto text = velmora::platform::uuid_text(id);
  const auto path = GetParam()(text);
  auto stats = body_of(get_session_stats(*state, path));
  EXPECT_EQ(stats["session_id"], text) << path;
  auto bitrate = set_session_bitrate(post(), *state, path, {100});
  EXPECT_EQ(bitrate.result_int(), 200);
  EXPECT_EQ(body_of(bitrate),
            (json{{"current_bitrate_kbps", 250}, {"session_id", text}, {"target_bitrate_kbps", 250}}));
  auto stop = stop_session(post(), *state, path);
  EXPECT_EQ(stop.result_int(), 200);
  EXPECT_EQ(stop.body(), R"({"session_id":")" + text + R"(","status":"stopped"})");
}

std::string upper(const std::string& t) {
  std::string s = t;
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string same(const std::string& t) {
  return t;
}
std::string braces(const std::string& t) {
  return "{" + t + "}";
}
std::string urn(const std::string& t) {
  return "urn:uuid:" + t;
}
std::string digits(const std::string& t) {
  std::string s;
  for (char c : t)
    if (c != '-') s += c;
  return s;
}
std::string upper_braces(const std::string& t) {
  return braces(upper(t));
}

// Forms: canonical, uppercase, braced, urn:uuid: prefix, 32 bare hex digits, and uppercase in
// braces.
INSTANTIATE_TEST_SUITE_P(Forms, PathIdForms,
                         testing::Values(&same, &upper, &braces, &urn, &digits, &upper_braces));

// Ids with surrounding spaces, a dropped first character or a bare slash are invalid. Stats
// reports both errors with status 200 and an error body, while stop and bitrate answer 400 for an
// invalid id and 404 for an unknown one.
TEST(SessionRoutes, BadAndUnknownIdsPerRoute) {
  auto state = loopback_state();
  add_session(*state);
  const auto unknown = velmora::platform::uuid_text(velmora::platform::new_uuid_v4());
  for (const std::string& bad :
       std::vector<std::string>{"nope", " " + unknown, unknown + " ", unknown.substr(1), "/"}) {
    auto stats = get_session_stats(*state, bad);
    EXPECT_EQ(stats.result_int(), 200);
    EXPECT_EQ(stats.body(), R"({"error":"invalid session id"})");
    auto stop = stop_session(post(), *state, bad);
    EXPECT_EQ(stop.result_int(), 400);
    EXPECT_EQ(stop.body(), R"({"error":"invalid session id"})");
    EXPECT_EQ(set_session_bitrate(post(), *state, bad, {1}).result_int(), 400);
  }
  auto stats = get_session_stats(*state, unknown);
  EXPECT_EQ(stats.result_int(), 200);
  EXPECT_EQ(stats.body(), R"({"error":"session not found"})");
  auto stop = stop_session(post(), *state, unknown);
  EXPECT_EQ(stop.result_int(), 404);
  EXPECT_EQ(stop.body(), R"({"error":"session not found"})");
  EXPECT_EQ(set_session_bitrate(post(), *state, unknown, {1}).result_int(), 404);
}

// Stop is repeatable: both calls answer 200, and each publishes session.stopped with total_bytes
// taken from bytes_forwarded.
TEST(SessionRoutes, StopAnnouncesTheLastForwardedBytesAndWorksAgain) {
  auto state = loopback_state();
  boost::asio::io_context ioc;
  auto receiver = state->events->subscribe(ioc.get_executor());
  const auto id = add_session(*state, SessionState::Active);
  state->sessions.map.at(id).bytes_forwarded = 1234;
  const auto text = velmora::platform::uuid_text(id);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(stop_session(post(), *state, text).result_int(), 200);
    EXPECT_EQ(state->sessions.map.at(id).state, SessionState::Stopped);
    auto event = json::parse(std::get<std::string>(*receiver.try_recv()));
    EXPECT_EQ(event["event"], "session.stopped");
    EXPECT_EQ(event["data"]["session_id"], text);
    EXPECT_EQ(event["data"]["total_bytes"], 1234);
  }
  // A stopped session still takes a bitrate.
  EXPECT_EQ(set_session_bitrate(post(), *state, text, {8000}).result_int(), 200);
  // After stop, stats reports status Stopped and the new bitrate as both current and target.
  auto stats = body_of(get_session_stats(*state, text));
  EXPECT_EQ(stats["status"], "Stopped");
  EXPECT_EQ(stats["current_bitrate_kbps"], 8000);
  EXPECT_EQ(stats["target_bitrate_kbps"], 8000);
}

// ---- through the router ----

namespace {

// Runs one request through the router on a private io_context. The context path is the target up
// to any query string, and the response is taken from the future after run returns.
http::Response dispatch(const http::Router& router, http::Request request) {
  boost::asio::io_context ioc;
  http::RequestContext context;
  std::string target(request.target());
  context.path = target.substr(0, target.find('?'));
  context.request = std::move(request);
  auto future = boost::asio::co_spawn(ioc, router.dispatch(context), boost::asio::use_future);
  ioc.run();
  return future.get();
}

}  // namespace

// A mutation limit of one makes the guard visible. Refused bodies must leave the rate-limit map
// empty, so the first valid request succeeds and the second is answered 429.
TEST(SessionRoutes, BitrateBodyIsRefusedBeforeTheGuardCounts) {
  AuthSettings auth;
  auth.allow_local_unauthenticated = true;
  auth.mutation_limit = 1;
  auto state = new_app_state(auth);
  const auto id = velmora::platform::uuid_text(add_session(*state));
  http::Router router;
  add_session_routes(router, state);
  auto bitrate = [&](std::string body, const char* type) {
    auto request = post("/sessions/" + id + "/bitrate");
    if (type) request.set(boost::beast::http::field::content_type, type);
    request.body() = std::move(body);
    request.prepare_payload();
    return dispatch(router, std::move(request));
  };
  // A missing or non-JSON content type gives 415, broken JSON 400, and well-formed JSON of the
  // wrong shape 422, each with a non-empty plain-text body.
  const std::tuple<const char*, const char*, int> refusals[] = {
      {R"({"bitrate_kbps":1})", nullptr, 415},
      {R"({"bitrate_kbps":1})", "text/plain", 415},
      {"{", "application/json", 400},
      {"[]", "application/json", 422},
      {R"({"bitrate_kbps":1.5})", "application/json", 422}};
  for (auto [body, type, status] : refusals) {
    auto response = bitrate(body, type);
    EXPECT_EQ(response.result_int(), status) << body;
    EXPECT_EQ(response[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_FALSE(response.body().empty());
  }
  // No mutation was counted for any of the refused bodies.
  EXPECT_TRUE(state->rate_limits.map.empty());
  // 50001 is clamped to 50000 in the response.
  EXPECT_EQ(bitrate(R"({"bitrate_kbps":50001})", "application/json").body(),
            R"({"current_bitrate_kbps":50000,"session_id":")" + id + R"(","target_bitrate_kbps":50000})");
  EXPECT_EQ(bitrate(R"({"bitrate_kbps":5000})", "application/json").result_int(), 429);
}

TEST(SessionRoutes, RouterPathIdIsDecodedFirst) {
  auto state = loopback_state();
  http::Router router;
  add_session_routes(router, state);
  // %2F decodes to a slash before id parsing, so the stats route answers with its 200 invalid-id
  // body.
  auto response = dispatch(router, http::Request{http::Verb::get, "/sessions/%2F/stats", 11});
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(response.body(), R"({"error":"invalid session id"})");
  // DELETE is not accepted on the collection path and gets 405.
  EXPECT_EQ(dispatch(router, http::Request{http::Verb::delete_, "/sessions", 11}).result_int(), 405);
}
