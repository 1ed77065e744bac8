/*
 * Tests serving of HLS playlist and segment files from the folder named by VELMORA_HLS_DIR. Most
 * cases call get_live_segment directly with a shared file-read pool; get_path goes through
 * build_router, so percent decoding and path matching are included. Each request coroutine runs on
 * its own io_context with a 10 s limit. The cases fix which names are accepted, the status and
 * headers of each answer, when a .m3u8.tmp companion is served in place of the playlist, and that
 * many requests at once all finish.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <chrono>
#include <fstream>
#include <future>

#include "relay/api/hls_route.hpp"
#include "relay/api/router.hpp"
#include "relay/core/state.hpp"
#include "test_env.hpp"

using namespace velmora::relay;
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = velmora::platform::http;
using namespace std::chrono_literals;

namespace {

struct TempDir {
  TempDir() {
    char pattern[] = "/tmp/velmora-hls-test-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path file(const std::string& name, const std::string& content) const {
    // Binary mode so the written bytes match the expected body exactly.
    std::ofstream(path / name, std::ios::binary) << content;
    return path / name;
  }
  fs::path path;
};

template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context context;
  auto result = asio::co_spawn(context, std::move(task), asio::use_future);
  // run_for bounds a stuck request; a future still not ready afterwards is reported as a timeout
  // instead of blocking in get.
  context.run_for(10s);
  if (result.wait_for(0s) != std::future_status::ready) throw std::runtime_error("request timed out");
  return result.get();
}

// As the relay has one.
asio::any_io_executor file_reads() {
  // A static pool of two threads shared by every request in every test.
  static asio::thread_pool pool(2);
  return pool.get_executor();
}

http::Response get(const std::string& name) {
  return run(get_live_segment(file_reads(), name));
}

// Through the real route table, so path decoding is part of what is tested.
http::Response get_path(const std::string& path) {
  // A fresh router over a new app state for each call; the path is set both as the request target
  // and as the context path.
  auto router = build_router(new_app_state(AuthSettings{}), file_reads());
  http::RequestContext context;
  context.request = http::Request{http::Verb::get, path, 11};
  context.path = path;
  return run(router.dispatch(context));
}

std::string header(const http::Response& response, boost::beast::http::field field) {
  auto it = response.find(field);
  return it == response.end() ? std::string("<none>") : std::string(it->value());
}

class HlsRoute : public ::testing::Test {
 protected:
  // Every test starts with the variable pointing at its own empty folder.
  void SetUp() override { env.set("VELMORA_HLS_DIR", dir.path.string()); }
  TempDir dir;
  ScopedEnv env;
};

}  // namespace

TEST_F(HlsRoute, NameTable) {
  dir.file("stream.m3u8", "#EXTM3U\n");
  dir.file("stream-17.ts", "segment");
  dir.file("...ts", "dots");
  dir.file("STREAM.TS", "upper");
  dir.file("stream.mp4", "mp4");
  // Older than the playlist, so the playlist itself is served.
  fs::last_write_time(dir.file("stream.m3u8.tmp", "companion"), fs::file_time_type::clock::now() - 1h);
  dir.file("a.ts.tmp", "tmp");
  fs::create_directory(dir.path / "folder.ts");
  // A FIFO named like a segment: opening it for reading blocks until a writer appears.
  ASSERT_EQ(::mkfifo((dir.path / "fifo.ts").c_str(), 0600), 0);

  struct Case {
    std::string name;
    unsigned status;
    std::string body;
  } cases[] = {
      {"stream.m3u8", 200, "#EXTM3U\n"},
      {"stream-17.ts", 200, "segment"},
      {"...ts", 200, "dots"},
      {"missing.ts", 404, ""},
      {"missing.m3u8", 404, ""},
      {".ts", 404, ""},
      {"folder.ts", 404, ""},
      {"fifo.ts", 404, ""},  // must not hang a pool thread
      {"STREAM.TS", 400, ""},
      {"stream.TS", 400, ""},
      {"stream.M3U8", 400, ""},
      {"stream.mp4", 400, ""},
      {"stream.m3u8.tmp", 400, ""},
      {"a.ts.tmp", 400, ""},
      {"stream", 400, ""},
      {"a b.ts", 400, ""},
      {"a/b.ts", 400, ""},
      {"../stream.m3u8", 400, ""},
      {"a\\b.ts", 400, ""},
      {"a:b.ts", 400, ""},
      {"a%2Fb.ts", 400, ""},
      {"\xc3\xa9.ts", 400, ""},
      {std::string("a\0b.ts", 6), 400, ""},
  };
  // Bad names get 400: case variants, other endings, .tmp, no ending, spaces, slashes,
  // backslashes, colons, percent signs, non-ASCII and NUL. A valid name that is missing, a folder
  // or a FIFO gets 404.
  for (const auto& c : cases) {
    auto response = get(c.name);
    EXPECT_EQ(response.result_int(), c.status) << c.name;
    EXPECT_EQ(response.body(), c.body) << c.name;
    if (c.status != 200) {
      // Error answers carry no Content-Type or Cache-Control, and an empty body.
      EXPECT_EQ(header(response, boost::beast::http::field::content_type), "<none>") << c.name;
      EXPECT_EQ(header(response, boost::beast::http::field::cache_control), "<none>") << c.name;
    }
  }
}

TEST_F(HlsRoute, ContentTypeAndNoStore) {
  dir.file("stream.m3u8", "#EXTM3U\n");
  dir.file("stream-1.ts", std::string(200000, 'x'));
  struct Case {
    std::string name;
    std::string type;
  } cases[] = {{"stream.m3u8", "application/vnd.apple.mpegurl"}, {"stream-1.ts", "video/mp2t"}};
  for (const auto& c : cases) {
    auto response = get(c.name);
    ASSERT_EQ(response.result_int(), 200u) << c.name;
    EXPECT_EQ(header(response, boost::beast::http::field::content_type), c.type) << c.name;
    // Both kinds are sent with no-store.
    EXPECT_EQ(header(response, boost::beast::http::field::cache_control), "no-store") << c.name;
  }
  // A 200000-byte segment comes back whole.
  EXPECT_EQ(get("stream-1.ts").body().size(), 200000u);
}

TEST_F(HlsRoute, PercentEncodedNamesThroughTheRouter) {
  dir.file("stream.m3u8", "#EXTM3U\n");
  dir.file("a b.ts", "space");
  struct Case {
    std::string path;
    unsigned status;
  } cases[] = {
      {"/live/stream.m3u8", 200}, {"/live/stream%2Em3u8", 200},
      {"/live/a%2Fb.ts", 400},    {"/live/a%2fb.ts", 400},
      {"/live/a%20b.ts", 400},    {"/live/%2E%2E%2Fstream.m3u8", 400},
      {"/live/a%5Cb.ts", 400},    {"/live/", 404},
      {"/live/a/b.ts", 404},
  };
  // %2E decodes to a dot and is served; %2F, %5C, %20 and an encoded ../ decode to characters the
  // name check refuses, giving 400 in either case; an empty name or an extra path level gives 404.
  for (const auto& c : cases) EXPECT_EQ(get_path(c.path).result_int(), c.status) << c.path;
}

TEST_F(HlsRoute, CompanionByModificationTime) {
  const auto base = fs::file_time_type::clock::now() - 1h;
  struct Case {
    const char* what;
    bool playlist;
    std::optional<std::chrono::nanoseconds> companion_offset;  // relative to the playlist; none: no companion
    std::string body;
  } cases[] = {
      {"companion newer", true, 1ns, "companion"},      {"companion a second newer", true, 1s, "companion"},
      {"equal times", true, 0ns, "playlist"},           {"companion older", true, -1s, "playlist"},
      {"no companion", true, std::nullopt, "playlist"}, {"playlist missing", false, 0ns, "companion"},
  };
  for (const auto& c : cases) {
    fs::remove(dir.path / "live.m3u8");
    fs::remove(dir.path / "live.m3u8.tmp");
    // Times are set from a base an hour ago, so the offsets below decide the order rather than
    // when the files were written.
    if (c.playlist) fs::last_write_time(dir.file("live.m3u8", "playlist"), base);
    if (c.companion_offset)
      fs::last_write_time(dir.file("live.m3u8.tmp", "companion"), base + *c.companion_offset);
    auto response = get("live.m3u8");
    ASSERT_EQ(response.result_int(), 200u) << c.what;
    // The companion is served only when strictly newer, even by 1 ns, or when the playlist is
    // missing; equal or older times give the playlist.
    EXPECT_EQ(response.body(), c.body) << c.what;
    EXPECT_EQ(header(response, boost::beast::http::field::content_type), "application/vnd.apple.mpegurl")
        << c.what;
  }
}

TEST_F(HlsRoute, SegmentsHaveNoCompanion) {
  dir.file("seg.ts.tmp", "companion");
  // Only playlists fall back to a .tmp companion; a segment without its own file is 404.
  EXPECT_EQ(get("seg.ts").result_int(), 404u);
}

TEST_F(HlsRoute, MissingFolderGivesNotFound) {
  env.set("VELMORA_HLS_DIR", (dir.path / "does-not-exist").string());
  for (const char* name : {"stream.m3u8", "stream-1.ts", "srt-x.m3u8"})
    EXPECT_EQ(get(name).result_int(), 404u) << name;
  EXPECT_EQ(get("bad.txt").result_int(), 400u);
}

TEST_F(HlsRoute, FolderIsReadOnEveryRequest) {
  TempDir other;
  other.file("stream.m3u8", "other");
  dir.file("stream.m3u8", "first");
  EXPECT_EQ(get("stream.m3u8").body(), "first");
  env.set("VELMORA_HLS_DIR", other.path.string());
  // The variable is read again on each request, so changing it takes effect at once.
  EXPECT_EQ(get("stream.m3u8").body(), "other");
}

TEST_F(HlsRoute, ManyRequestsAtOnceAllComplete) {
  dir.file("stream-1.ts", std::string(100000, 'y'));
  asio::io_context context;
  std::vector<std::future<http::Response>> results;
  // 32 requests run together on one context while two pool threads read the file; each must still
  // finish with the full 100000 bytes within 20 s.
  for (int i = 0; i < 32; ++i)
    results.push_back(
        asio::co_spawn(context, get_live_segment(file_reads(), "stream-1.ts"), asio::use_future));
  context.run_for(20s);
  for (auto& result : results) {
    ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(result.get().body().size(), 100000u);
  }
}
