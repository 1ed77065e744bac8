#include "relay/ingest/hls_write_watch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace velmora::relay {
namespace {

namespace fs = std::filesystem;

// Lines as Debian's ffmpeg prints them, provoked with a full, read-only and unwritable HLS folder.
TEST(HlsWriteFailureLine, TellsWriteFailuresFromOtherLines) {
  constexpr std::string_view kFolder = "/var/hls";
  struct Case {
    std::string_view line;
    bool failure;
  } cases[] = {
      {"[hls @ 0x556b5d98fa80] Failed to open file '/var/hls/srt-x-0000.ts'", true},
      {"[hls @ 0x556b5d98fa80] Failed to open segment '/var/hls/srt-x-0003.ts'", true},
      {"av_interleaved_write_frame(): Read-only file system", true},
      {"av_interleaved_write_frame(): No space left on device", true},
      {"av_interleaved_write_frame(): Permission denied", true},
      {"av_interleaved_write_frame(): Disk quota exceeded", true},
      {"[hls @ 0x5603df6c0180] failed to rename file /var/hls/srt-x.m3u8.tmp to /var/hls/srt-x.m3u8: "
       "Read-only file system",
       true},
      {"[hls @ 0x1] Unable to open /var/hls/srt-x.m3u8.tmp for writing", true},
      {"Error writing trailer of /var/hls/srt-x.m3u8: No space left on device", true},
      {"[out#0/hls @ 0x55d0] Error submitting a packet to the muxer: No space left on device", true},
      {"Could not write header for output file #0 (incorrect codec parameters ?): Permission denied", true},
      {"/var/hls/srt-x.m3u8: Permission denied", true},
      // After a progress report that ended with a carriage return.
      {"frame=    1 fps=0.0 q=-1.0 size=N/A time=00:00:00.06 bitrate=N/A speed=N/A    \r"
       "[hls @ 0x5588] Failed to open file '/var/hls/srt-x-0000.ts'",
       true},
      // Normal output.
      {"[hls @ 0x5603df6c0180] Opening '/var/hls/srt-x-0001.ts' for writing", false},
      {"Output #0, hls, to '/var/hls/srt-x.m3u8':", false},
      {"Stream mapping:", false},
      {"Conversion failed!", false},
      // A muxer failure that is not the file system's.
      {"av_interleaved_write_frame(): Invalid argument", false},
      // Files outside the HLS folder (the RTMP bridge's other output, its input).
      {"[udp @ 0x1] Failed to open file '/elsewhere/x.ts'", false},
      {"[tcp @ 0x1] Failed to bind: Permission denied", false},
      // The input's metadata is printed indented: a caller cannot forge a report through it.
      {"    service_name    : av_interleaved_write_frame(): No space left on device", false},
      {"      title           : Failed to open file '/var/hls/srt-x-0000.ts'", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_hls_write_failure_line(c.line, kFolder), c.failure) << c.line;
}

TEST(HlsWriteFailureLine, ReadsTheOpenedPath) {
  EXPECT_EQ(opened_for_writing("[hls @ 0x1] Opening '/var/hls/a-0001.ts' for writing"), "/var/hls/a-0001.ts");
  EXPECT_EQ(opened_for_writing("frame=1\r[hls @ 0x1] Opening '/var/hls/a.m3u8.tmp' for writing"),
            "/var/hls/a.m3u8.tmp");
  EXPECT_EQ(opened_for_writing("[hls @ 0x1] Opening '/var/hls/a.ts' for reading"), std::nullopt);
  EXPECT_EQ(opened_for_writing("    comment : Opening '/var/hls/a.ts' for writing"), std::nullopt);
  EXPECT_EQ(opened_for_writing("Opening '' for writing"), "");
  EXPECT_EQ(opened_for_writing("Opening ' for writing"), std::nullopt);
}

class HlsWriteWatchTest : public ::testing::Test {
 protected:
  HlsWriteWatchTest() {
    folder_ = fs::temp_directory_path() / ("hls-watch-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
  }
  ~HlsWriteWatchTest() override { fs::remove_all(folder_); }

  std::string segment(int number, std::string_view bytes) {
    const auto path = (folder_ / ("s-" + std::to_string(number) + ".ts")).string();
    std::ofstream(path) << bytes;
    return path;
  }
  static std::string opening(const std::string& path) {
    return "[hls @ 0x1] Opening '" + path + "' for writing";
  }

  fs::path folder_;
};

TEST_F(HlsWriteWatchTest, ReportsTheFirstFailureOnce) {
  HlsWriteWatch watch(folder_.string());
  EXPECT_EQ(watch.observe("Stream mapping:"), std::nullopt);
  const std::string failed = "[hls @ 0x1] Failed to open file '" + folder_.string() + "/s-0.ts'";
  EXPECT_EQ(watch.observe(failed), failed);
  EXPECT_EQ(watch.observe(failed), std::nullopt);
  EXPECT_EQ(watch.observe("av_interleaved_write_frame(): Read-only file system"), std::nullopt);
}

// A full disk: ffmpeg reports nothing, and the segments it finishes are empty.
TEST_F(HlsWriteWatchTest, ReportsASegmentFinishedEmpty) {
  HlsWriteWatch watch(folder_.string());
  const auto first = segment(0, "mpegts bytes");
  const auto second = segment(1, "");
  const auto third = segment(2, "");
  EXPECT_EQ(watch.observe(opening(first)), std::nullopt);
  EXPECT_EQ(watch.observe(opening(folder_.string() + "/s.m3u8.tmp")), std::nullopt);
  EXPECT_EQ(watch.observe(opening(second)), std::nullopt);  // the first one has bytes
  // The segment being written is empty until ffmpeg finishes it; only the one it left counts.
  auto failure = watch.observe(opening(third));
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find("segment " + second + " came out empty and ffmpeg reported no error ("),
            std::string::npos)
      << *failure;
  EXPECT_NE(failure->find(" bytes free)"), std::string::npos) << *failure;
  EXPECT_EQ(watch.observe(opening(segment(3, ""))), std::nullopt);  // once
}

TEST_F(HlsWriteWatchTest, IgnoresSegmentsItCannotMeasure) {
  HlsWriteWatch watch(folder_.string());
  const auto retried = (folder_ / "s-0.ts").string();  // never created: its open failed
  EXPECT_EQ(watch.observe(opening(retried)), std::nullopt);
  EXPECT_EQ(watch.observe(opening(retried)), std::nullopt);         // the same segment again
  EXPECT_EQ(watch.observe(opening(segment(1, ""))), std::nullopt);  // the previous one does not exist
}

}  // namespace
}  // namespace velmora::relay
