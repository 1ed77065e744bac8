/*
 * Unit tests for the platform helpers: keyed HMAC-SHA256 and constant-time comparison, UUID
 * parsing and v4 generation, local address listing, timestamp text, JSON float and string output,
 * UTF-8 validation, and the logger's filter directives, line format and repeat bound. Each test
 * calls the library directly with literal inputs and compares exact outputs, so any change to a
 * format shows up as a string mismatch. The filter tests change process-wide log state and reset
 * it at the end. The RepeatBound tests pass explicit time points instead of reading a clock, so
 * their window arithmetic can be traced to the millisecond.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/os.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

using namespace velmora::platform;

// RFC 4231 cases 1, 2 and 6 (a key longer than a block).
TEST(PlatformCrypto, HmacSha256MatchesTheRfcVectors) {
  // Key and data are std::string so that repeated bytes and exact lengths survive; mac is the
  // expected MAC as lowercase hex.
  struct Case {
    std::string key;
    std::string data;
    const char* mac;
  };
  // Renders each MAC byte as two lowercase hex digits, the same form the expected strings use.
  auto hex = [](const HmacSha256& mac) {
    std::string out;
    for (auto b : mac) out += fmt::format("{:02x}", b);
    return out;
  };
  // Views the string's chars as unsigned bytes without copying, so the string must outlive the
  // span.
  auto bytes = [](const std::string& s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  for (const auto& c : {
           Case{std::string(20, '\x0b'), "Hi There",
                "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
           Case{"Jefe", "what do ya want for nothing?",
                "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
           Case{std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
                "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
       }) {
    // Builds a key object from the key bytes, then MACs the data with it; c.data is streamed on
    // failure to name the failing case.
    EXPECT_EQ(hex(HmacSha256Key(bytes(c.key)).mac(bytes(c.data))), c.mac) << c.data;
  }
  // Identical inputs compare equal; a one-byte difference or a shorter input does not.
  EXPECT_TRUE(equal_in_constant_time(bytes("abc"), bytes("abc")));
  EXPECT_FALSE(equal_in_constant_time(bytes("abc"), bytes("abd")));
  EXPECT_FALSE(equal_in_constant_time(bytes("abc"), bytes("ab")));
}

// The one form every accepted spelling must print back as: lowercase, hyphenated, no wrapper.
TEST(PlatformUuid, AcceptsTheStandardFormsOnly) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const char* accepted[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "{67E55044-10b1-426F-9247-bb680e5fe0c8}",
  };
  // Case, missing hyphens, braces and a lowercase urn prefix are all normalised away by parse then
  // uuid_text.
  for (auto text : accepted) {
    auto id = parse_uuid(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(uuid_text(*id), canonical);
  }
  // Rejected: empty, one digit short, surrounding spaces, wrong separators, misplaced hyphens,
  // braces or the urn prefix around the unhyphenated form, uppercase urn prefix, a non-hex digit,
  // parentheses and plain junk.
  const char* refused[] = {
      "",
      "67e55044-10b1-426f-9247-bb680e5fe0c",
      "67e55044-10b1-426f-9247-bb680e5fe0c8 ",
      " 67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67e55044_10b1_426f_9247_bb680e5fe0c8",
      "67e5504410b1-426f-9247-bb680e5fe0c8-",
      "{67e5504410b1426f9247bb680e5fe0c8}",
      "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
      "g7e55044-10b1-426f-9247-bb680e5fe0c8",
      "(67e55044-10b1-426f-9247-bb680e5fe0c8)",
      "not-a-uuid",
  };
  for (auto text : refused) EXPECT_FALSE(parse_uuid(text)) << text;
}

TEST(PlatformUuid, GeneratedIdsAreVersion4) {
  auto a = new_uuid_v4();
  auto b = new_uuid_v4();
  // Two draws in a row differ.
  EXPECT_NE(a, b);
  // Index 14 is the first character of the third group (8 digits, hyphen, 4 digits, hyphen), which
  // holds the version digit.
  EXPECT_EQ(uuid_text(a)[14], '4');
}

// lo reports no broadcast address, yet 127.255.255.255 reaches it.
TEST(PlatformOs, LocalAddressesHoldLoopbackAndItsBroadcast) {
  namespace ip = boost::asio::ip;
  // The result is expected-like, so a failure carries an error whose message is printed.
  const auto found = local_addresses();
  ASSERT_TRUE(found) << found.error().message();
  // The loopback address must appear among the machine's own addresses.
  EXPECT_NE(std::ranges::find(found->own, ip::address(ip::address_v4::loopback())), found->own.end());
  EXPECT_NE(std::ranges::find(found->broadcasts, ip::make_address_v4("127.255.255.255")),
            found->broadcasts.end());
}

// The fraction uses the shortest of 3, 6 or 9 digits that keeps every nonzero digit: 250 ms gives
// .250, 123456000 ns gives .123456, 100 ns needs all nine digits, and a zero fraction is left out
// entirely.
TEST(PlatformTime, FractionHasThreeSixOrNineDigits) {
  using namespace std::chrono;
  struct Case {
    long long seconds, nanos;
    const char* text;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1700000000, 250'000'000, "2023-11-14T22:13:20.250Z"},
      {1700000000, 123'456'000, "2023-11-14T22:13:20.123456Z"},
      {1700000000, 123'456'789, "2023-11-14T22:13:20.123456789Z"},
      {1700000000, 100, "2023-11-14T22:13:20.000000100Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
  };
  for (auto c : cases) {
    // Whole seconds since the epoch, then the nanoseconds added on top.
    UtcTime t = UtcTime(seconds(c.seconds)) + nanoseconds(c.nanos);
    EXPECT_EQ(rfc3339(t), c.text);
  }
  // The offset form ends in +00:00 instead of Z; 5 ms takes the three-digit fraction .005.
  EXPECT_EQ(rfc3339_offset(UtcTime(seconds(1700000000)) + milliseconds(5)), "2023-11-14T22:13:20.005+00:00");
  // A time before the epoch gives 0 rather than a wrapped unsigned value.
  EXPECT_EQ(unix_seconds(UtcTime(seconds(-5))), 0u);
}

// float32_text writes the shortest text that reads back as the same float, adds .0 to whole
// numbers, and writes null for infinity.
TEST(PlatformJson, FloatRules) {
  EXPECT_EQ(float32_text(0.0f), "0.0");
  EXPECT_EQ(float32_text(1.0f), "1.0");
  EXPECT_EQ(float32_text(2.5f), "2.5");
  EXPECT_EQ(float32_text(0.1f), "0.1");
  EXPECT_EQ(float32_text(std::numeric_limits<float>::infinity()), "null");
  // json_float widens to double, so 0.1f prints with every digit of its double value.
  EXPECT_EQ(json_text(json_float(0.1f)), "0.10000000149011612");
  EXPECT_EQ(json_text(json_float(std::numeric_limits<float>::quiet_NaN())), "null");
  // Keys come out sorted at every nesting level, with no whitespace.
  EXPECT_EQ(json_text(nlohmann::json{{"b", 1}, {"a", {{"d", 1}, {"c", 2}}}}), R"({"a":{"c":2,"d":1},"b":1})");
}

// Both writers must give the same text, as answers mix them.
TEST(PlatformJson, WriterMatchesTheLibrarysStringsAndNumbers) {
  // Strings covering quote, backslash, slash, the short escapes, other control bytes, DEL and
  // multi-byte characters.
  for (std::string_view text :
       {"plain", "quo\"te", "back\\slash", "/", "\b\f\n\r\t", "\x01\x1f\x7f", "\x00", "é 日本 🎥"}) {
    JsonWriter out;
    out.string(std::string(text));
    // JsonWriter's output must equal the library's dump of the same string.
    EXPECT_EQ(out.take(), nlohmann::json(std::string(text)).dump()) << text;
  }
  // Signed zeros, tiny and near-maximum values, large whole numbers, NaN and negative infinity.
  for (float value : {0.0f, -0.0f, 1.0f, -1.0f, 0.1f, 1e-7f, 3.0e38f, 100.0f, 1e16f,
                      std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()}) {
    JsonWriter out;
    out.widened_float(value);
    // widened_float must give exactly the text of json_float for the same value.
    EXPECT_EQ(out.take(), json_text(json_float(value))) << value;
  }
  JsonWriter out;
  // Calls chain; UINT64_MAX is written in full as an integer.
  out.begin_array().unsigned_number(0).unsigned_number(UINT64_MAX).end_array();
  EXPECT_EQ(out.take(), "[0,18446744073709551615]");
  // A string that is not valid UTF-8 throws instead of being written.
  EXPECT_THROW(JsonWriter().string("\xff"), std::invalid_argument);
}

TEST(PlatformEnv, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("plain é 日本 🎥"));
  // Five malformed byte sequences, each of which must be rejected.
  for (std::string_view bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80"})
    EXPECT_FALSE(is_valid_utf8(bad));
}

// An empty filter lets only errors through; a bare level applies to every target; target=level
// covers that target and its :: children but not a longer name with the same prefix; targets
// without a directive keep the error default; a later, more specific directive wins; spaces around
// names and levels are tolerated; the uppercase directive does not enable info.
TEST(PlatformLog, FilterDirectives) {
  using log::Level;
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool written;
  } cases[] = {
      {"", Level::Error, "velmora_relay", true},
      {"", Level::Warn, "velmora_relay", false},
      {"nonsense=loud", Level::Warn, "x", false},
      {"info", Level::Info, "velmora_relay::api", true},
      {"info", Level::Debug, "velmora_relay::api", false},
      {"velmora_relay=debug", Level::Debug, "velmora_relay::srt_ingest", true},
      {"velmora_relay=debug", Level::Debug, "velmora_relayx", false},
      {"velmora_relay=debug", Level::Info, "velmora_srtla::receiver", false},
      {"velmora_relay=debug", Level::Error, "velmora_srtla::receiver", true},
      {"warn,velmora_relay::api=off", Level::Error, "velmora_relay::api", false},
      {"warn,velmora_relay::api=off", Level::Warn, "velmora_relay", true},
      {"debug, velmora_srtla = error", Level::Warn, "velmora_srtla::receiver", false},
      {"VELMORA_RELAY=INFO", Level::Info, "velmora_relay", false},
  };
  for (auto c : cases) {
    log::set_filter(c.filter);
    EXPECT_EQ(log::enabled(c.level, c.target), c.written) << c.filter << " " << c.target;
  }
  // Restores the default filter so later tests see the usual state.
  log::set_filter("");
}

TEST(PlatformLog, LineFormat) {
  // Microseconds since the epoch: 1700000000 s plus 42 µs, which prints as the six-digit fraction
  // .000042.
  const long long at = 1700000000LL * 1'000'000 + 42;
  // The level is right-aligned in five columns, so INFO gets a leading space while ERROR does not.
  EXPECT_EQ(log::format_line(log::Level::Info, "velmora_relay", "Corvane v0.1.1 starting...", at, false),
            "2023-11-14T22:13:20.000042Z  INFO velmora_relay: Corvane v0.1.1 starting...");
  EXPECT_EQ(log::format_line(log::Level::Error, "t", "m", at, false),
            "2023-11-14T22:13:20.000042Z ERROR t: m");
  // With colour on, the line carries an ANSI escape sequence.
  EXPECT_NE(log::format_line(log::Level::Warn, "t", "m", at, true).find("\x1b["), std::string::npos);
}

TEST(PlatformLog, RepeatBoundCountsWhatItLeavesOut) {
  using log::Level;
  using log::RepeatBound;
  using std::chrono::milliseconds;
  // A fixed time point; no clock is read anywhere in the test.
  const auto t0 = RepeatBound::Clock::time_point{} + std::chrono::hours(1);
  // At most 2 records of each kind are written per 1 s window.
  RepeatBound bound(2, std::chrono::seconds(1));
  struct Step {
    const char* kind;
    int at_ms;
    bool written;
  } steps[] = {
      {"a", 0, true},    {"a", 100, true}, {"a", 200, false}, {"b", 300, true},
      {"a", 500, false}, {"b", 999, true}, {"b", 999, false},
  };
  // a opens a window at 0 ending at 1000: records at 0 and 100 pass, 200 and 500 are left out
  // (count 2). b opens at 300, ending at 1300: 300 and the first 999 pass, the second 999 is left
  // out (count 1).
  for (const auto& step : steps)
    EXPECT_EQ(bound.admit(step.kind, Level::Error, t0 + milliseconds(step.at_ms)), step.written)
        << step.kind << " at " << step.at_ms;
  // The earliest open window end is a's, at 1000.
  EXPECT_EQ(bound.next_end(), t0 + milliseconds(1000));
  // A window has not ended until its end time is reached; at 999 nothing is reported.
  EXPECT_TRUE(bound.take_ended(t0 + milliseconds(999)).empty());
  // At exactly 1000, a's window ends and reports the 2 records it left out.
  auto ended = bound.take_ended(t0 + milliseconds(1000));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].kind, "a");
  EXPECT_EQ(ended[0].count, 2u);
  // Only b's window remains, ending 1 s after its first record at 300.
  EXPECT_EQ(bound.next_end(), t0 + milliseconds(1300));
  ended = bound.take_ended(t0 + milliseconds(5000));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].kind, "b");
  EXPECT_EQ(ended[0].count, 1u);
  // With every window reported there is no next end.
  EXPECT_FALSE(bound.next_end());
  // A new window begins with the next record.
  EXPECT_TRUE(bound.admit("a", Level::Error, t0 + milliseconds(5000)));
}

// As the libsrt handler uses it: ended windows are reported before each record.
TEST(PlatformLog, RepeatBoundUnderAFlood) {
  using log::RepeatBound;
  // A fixed time point, as above.
  const auto t0 = RepeatBound::Clock::time_point{} + std::chrono::hours(1);
  // Five records per kind per 1 s window.
  RepeatBound bound(5, std::chrono::seconds(1));
  std::uint64_t written = 0, reports = 0, left_out = 0;
  // Drains ended windows, counting reports and summing the records each left out.
  auto take = [&](RepeatBound::Clock::time_point now) {
    for (const auto& left : bound.take_ended(now)) {
      ++reports;
      left_out += left.count;
    }
  };
  constexpr int records = 20'000;
  for (int i = 0; i < records; ++i) {
    // 100 µs apart, so 20,000 records span 2 s.
    const auto now = t0 + std::chrono::microseconds(i * 100);  // 20,000 in 2 s
    take(now);
    // admit's bool adds 1 for each record written.
    written += bound.admit("junk", log::Level::Error, now);
  }
  // A time past every window, so the last one is reported too.
  take(t0 + std::chrono::seconds(3));
  // 2 s of records touch at most 3 windows of 5 records each.
  EXPECT_LE(written, 15u);
  EXPECT_LE(reports, 3u);
  // Every record is either written or counted in some report; none is lost.
  EXPECT_EQ(written + left_out, std::uint64_t{records});
}
