/*
 * Tests the media file helpers against real temporary folders and environment variables set
 * through ScopedEnv. find_ffmpeg is checked for its search order, hls_output_dir for how it picks
 * the HLS folder, clear_hls_output for which files of a stem it deletes and what it returns, and
 * hls_output_bytes for which files it counts. TempDir makes a unique folder with mkdtemp and
 * removes it with its contents when it goes out of scope.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/os.hpp"
#include "relay/core/media_paths.hpp"
#include "test_env.hpp"

using namespace velmora::relay;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  TempDir() {
    char pattern[] = "/tmp/velmora-test-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    // Gives the owner full rights back first, so a folder a test made read-only can still be
    // emptied and removed.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
  // Creates any parent folders, then writes `bytes` copies of 'x', so the file size is known
  // exactly.
  fs::path file(const std::string& name, std::size_t bytes = 0) const {
    fs::create_directories((path / name).parent_path());
    std::ofstream(path / name) << std::string(bytes, 'x');
    return path / name;
  }
  fs::path path;
};

}  // namespace

TEST(CoreFindFfmpeg, CandidateOrder) {
  ScopedEnv env;
  TempDir app_data, path_a, path_b;
  env.set("XDG_DATA_HOME", app_data.path.string());
  env.set("PATH", path_a.path.string() + ":" + path_b.path.string());
  // Unset, so only the folder search decides; with all three folders empty nothing is found.
  env.set("FFMPEG_BIN", std::nullopt);
  EXPECT_EQ(find_ffmpeg(), std::nullopt);

  auto on_b = path_b.file("ffmpeg");
  // Each newly added candidate takes over because it ranks higher: an earlier PATH entry beats a
  // later one, and the tool folder under XDG_DATA_HOME beats PATH.
  EXPECT_EQ(find_ffmpeg(), on_b);
  auto on_a = path_a.file("ffmpeg");
  EXPECT_EQ(find_ffmpeg(), on_a);
  auto in_app_data = app_data.file("Velmora/media-tools/bin/ffmpeg");
  EXPECT_EQ(find_ffmpeg(), in_app_data);

  // FFMPEG_BIN wins when its metadata can be read, folders included; a missing file falls through.
  env.set("FFMPEG_BIN", (path_b.path / "missing").string());
  EXPECT_EQ(find_ffmpeg(), in_app_data);
  env.set("FFMPEG_BIN", path_b.path.string());
  EXPECT_EQ(find_ffmpeg(), path_b.path);
}

TEST(CoreFindFfmpeg, NotFoundTextNamesThisPlatformsExecutable) {
  EXPECT_EQ(ffmpeg_not_found_text(), "ffmpeg not found. Install ffmpeg or set FFMPEG_BIN to the full " +
                                         velmora::platform::executable_file_name("ffmpeg") + " path.");
  // On this platform the executable name carries no .exe suffix.
  EXPECT_EQ(ffmpeg_not_found_text().find(".exe"), std::string::npos);
}

TEST(CoreFindFfmpeg, FirstExistingIn) {
  TempDir a, b;
  b.file("tool");
  EXPECT_EQ(first_existing_in({a.path, b.path}, "tool"), b.path / "tool");
  EXPECT_EQ(first_existing_in({a.path}, "tool"), std::nullopt);
  // An empty folder list finds nothing rather than falling back to a default.
  EXPECT_EQ(first_existing_in({}, "tool"), std::nullopt);
}

TEST(CoreHlsDir, FromVariableOrTemp) {
  ScopedEnv env;
  env.set("VELMORA_HLS_DIR", "/srv/hls");
  EXPECT_EQ(hls_output_dir(), fs::path("/srv/hls"));
  env.set("VELMORA_HLS_DIR", "");
  // An empty value is returned as an empty path, not replaced by the temp folder.
  EXPECT_EQ(hls_output_dir(), fs::path(""));
  env.set("VELMORA_HLS_DIR", std::nullopt);
  env.set("TMPDIR", "/var/tmp");
  // Only with the variable unset is the folder built from TMPDIR plus a fixed relay subfolder.
  EXPECT_EQ(hls_output_dir(), fs::path("/var/tmp/velmora-relay/live"));
}

TEST(CoreClearHls, DeletesOnlyTheStemsFiles) {
  TempDir dir;
  for (auto name : {"stream.m3u8", "stream-17.ts", "stream0.ts", "streams.m4s", "stream.m3u8.tmp",
                    "stream.mp4", "srt-1.ts", "Stream-1.ts"})
    dir.file(name);
  // The playlist and the stem's .ts and .m4s files go; the .tmp and .mp4 files, another stem and a
  // different letter case stay. false means there was no error to report.
  EXPECT_FALSE(clear_hls_output(dir.path, "stream"));
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(dir.path)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"stream.m3u8.tmp", "stream.mp4", "srt-1.ts", "Stream-1.ts"}));

  // With an empty stem srt-1.ts survives, and a missing folder also returns false.
  EXPECT_FALSE(clear_hls_output(dir.path, ""));
  EXPECT_TRUE(fs::exists(dir.path / "srt-1.ts"));
  EXPECT_FALSE(clear_hls_output(dir.path / "missing", "stream"));
}

TEST(CoreClearHls, ListingFailureIsReturned) {
  TempDir dir;
  auto file = dir.file("not-a-folder");
  // A path that is a file cannot be listed, and that listing failure is what returns true.
  EXPECT_TRUE(clear_hls_output(file, "stream"));
}

TEST(CoreClearHls, SkipsPermissionDeniedDeletes) {
  // Root bypasses folder permissions so the delete would succeed; the rule is checked directly
  // instead: denied, not permitted and try-again errors are skippable, not-found and busy are not.
  if (geteuid() == 0) {
    // root ignores directory permissions; the skip rule itself is checked on the error kinds.
    EXPECT_TRUE(
        velmora::platform::is_skippable_delete_error(std::make_error_code(std::errc::permission_denied)));
    EXPECT_TRUE(velmora::platform::is_skippable_delete_error(
        std::make_error_code(std::errc::operation_not_permitted)));
    EXPECT_TRUE(velmora::platform::is_skippable_delete_error(
        std::make_error_code(std::errc::resource_unavailable_try_again)));
    EXPECT_FALSE(velmora::platform::is_skippable_delete_error(
        std::make_error_code(std::errc::no_such_file_or_directory)));
    EXPECT_FALSE(velmora::platform::is_skippable_delete_error(
        std::make_error_code(std::errc::device_or_resource_busy)));
    return;
  }
  TempDir dir;
  dir.file("locked/stream-1.ts");
  // Read and execute only: the folder can be listed but its file not deleted; that permission
  // error is skipped, so the call still returns false and the file stays.
  fs::permissions(dir.path / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(clear_hls_output(dir.path / "locked", "stream"));
  EXPECT_TRUE(fs::exists(dir.path / "locked/stream-1.ts"));
}

TEST(CoreHlsBytes, SumsPlaylistAndSegments) {
  ScopedEnv env;
  TempDir dir;
  env.set("VELMORA_HLS_DIR", dir.path.string());
  dir.file("stream-1.ts", 1000);
  dir.file("stream-2.ts", 2000);
  dir.file("srt-x-0001.ts", 500);
  dir.file("stream.m3u8.tmp", 7);
  // Only this stem's segments count so far, 1000 + 2000; the .tmp companion and the other stem's
  // 500 bytes are left out.
  EXPECT_EQ(hls_output_bytes("stream.m3u8"), 3000u);
  dir.file("stream.m3u8", 100);
  dir.file("stream-3.m4s", 10);
  // The playlist and .m4s segments count too: 3000 + 100 + 10 = 3110.
  EXPECT_EQ(hls_output_bytes("stream.m3u8"), 3110u);
  env.set("VELMORA_HLS_DIR", (dir.path / "missing").string());
  // A missing folder counts as zero bytes rather than an error.
  EXPECT_EQ(hls_output_bytes("stream.m3u8"), 0u);
}
