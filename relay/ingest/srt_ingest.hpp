// SRT ingest: the listener on the SRT port and one session task per connection, feeding ffmpeg, which
// writes the session's HLS output.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/srt.hpp"
#include "relay/core/state.hpp"
#include "srtla/status.hpp"

namespace velmora::relay {

inline constexpr std::string_view kSrtIngestTarget = "velmora_relay::srt_ingest";

// Listens on 0.0.0.0 and UDP_INGEST_PORT (default 3001) forever: a failed bind is retried every 5 s, an
// ended listener is bound again at once. Every caller is accepted and gets its own session task, up to
// VELMORA_MAX_SRT_SESSIONS sessions at once; callers beyond that are refused. `srt` serves the listener.
boost::asio::awaitable<void> run_srt_ingest(std::shared_ptr<AppState> state, platform::srt::Adapter& srt);

// VELMORA_MAX_SRT_SESSIONS: decimal, at least 1; default 64.
std::size_t load_max_srt_sessions();

// Places for SRT sessions running at once. Every session ties up an ffmpeg for as long as its caller stays
// connected, so their number is bounded. A place is held from the accept until the session task ends,
// whatever ends it.
class SrtSessionSlots : public std::enable_shared_from_this<SrtSessionSlots> {
 public:
  class Slot {
   public:
    Slot(Slot&& other) noexcept : owner_(std::move(other.owner_)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_) owner_->in_use_.fetch_sub(1);
    }

   private:
    friend class SrtSessionSlots;
    explicit Slot(std::shared_ptr<SrtSessionSlots> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<SrtSessionSlots> owner_;
  };

  explicit SrtSessionSlots(std::size_t limit) : limit_(limit) {}
  std::size_t limit() const { return limit_; }
  bool full() const { return in_use_.load() >= limit_; }
  // A place, or nullopt when every place is taken.
  std::optional<Slot> take();

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> in_use_{0};
};

// The fixed option set of every bind.
platform::srt::ListenerOptions srt_listener_options();

// One accepted connection, from registration to the closing event.
boost::asio::awaitable<void> handle_srt_session(std::shared_ptr<AppState> state,
                                                platform::srt::Connection connection, SocketAddr peer,
                                                std::optional<std::string> stream_id, std::uint16_t srt_port);

struct RegisteredSession {
  std::string playlist_name;
  std::string target_url;
  Uuid session_id;
  bool created = false;  // false when a Pending session named by the stream id was taken over
};

// Caller holds the table's lock. Takes over the Pending session whose id the stream id names, otherwise
// inserts a new Pending session under `fallback_id`.
RegisteredSession register_session(SessionTable& table, const std::optional<std::string>& stream_id,
                                   std::uint16_t srt_port, const Uuid& fallback_id);

void attach_srtla_group(RelaySession& session, srtla::SrtlaGroupStatus group, std::string bonding_mode);

// Shared by a session task and its stderr reader, read and written under the session table's lock: once
// the session has recorded its end, a marker line that ffmpeg printed late cannot make it Active again.
struct SrtSessionEnd {
  std::atomic<bool> ended{false};
};

// Logs every line of ffmpeg's standard error and makes the session Active at each input marker line. The
// first report that ffmpeg cannot write into `hls_folder` (as ffmpeg was given it) is logged as an error.
boost::asio::awaitable<void> read_srt_ffmpeg_stderr(std::unique_ptr<boost::asio::readable_pipe> stderr_pipe,
                                                    std::shared_ptr<AppState> state, Uuid session_id,
                                                    SocketAddr peer, std::string hls_folder,
                                                    std::shared_ptr<SrtSessionEnd> end = nullptr);

// Records a failed setup: Failed, no active link, "session.failed".
void mark_srt_session_failed(AppState& state, const Uuid& session_id);

// The stream id, or "default", as the log lines name the stream. The text comes from the caller, so its
// control characters are escaped: a line feed in it cannot forge a log line.
std::string srt_stream_name(const std::optional<std::string>& stream_id);
// "srt-<id>.m3u8".
std::string srt_playlist_name(const Uuid& session_id);
// The playlist name with every ".m3u8" replaced by "-%04d.ts".
std::string srt_segment_pattern(std::string_view playlist_name);
// The ffmpeg arguments (after the program) of one session.
std::vector<std::string> srt_ffmpeg_args(const std::filesystem::path& segment_path,
                                         const std::filesystem::path& playlist_path);
// None, or Some("...") with quotes, backslashes and control characters escaped.
std::string stream_id_debug_text(const std::optional<std::string>& stream_id);
// Bytes from the wire as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace velmora::relay
