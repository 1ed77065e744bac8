// SRT ingest: the listener on the SRT port and one session task per connection, feeding ffmpeg, which
// writes the session's HLS output.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/srt.hpp"
#include "relay/core/state.hpp"
#include "srtla/address.hpp"
#include "srtla/status.hpp"

namespace velmora::relay {

// Listens on 0.0.0.0 and UDP_INGEST_PORT (default 3001) forever: a failed bind is retried every 5 s, an
// ended listener is bound again at once. Every caller is accepted and gets its own session task, up to
// VELMORA_MAX_SRT_SESSIONS sessions at once and VELMORA_MAX_SRT_SESSIONS_PER_ADDRESS from one caller address;
// callers beyond either are refused. `srt` serves the listener.
boost::asio::awaitable<void> run_srt_ingest(std::shared_ptr<AppState> state, platform::srt::Adapter& srt);

// VELMORA_MAX_SRT_SESSIONS: decimal, at least 1; default 64.
std::size_t load_max_srt_sessions();
// VELMORA_MAX_SRT_SESSIONS_PER_ADDRESS: decimal, at least 1; default 16.
std::size_t load_max_srt_sessions_per_address();

// Places for SRT sessions running at once. Every session ties up an ffmpeg for as long as its caller stays
// connected, so their number is bounded, and so is the share of one caller address, which would otherwise
// keep every other encoder out. A session through one of the relay's SRTLA groups comes from the group's
// loopback socket and counts against the address that registered the group, so one sender holds one share
// whether it calls directly, bonded, or both. A place is held from the accept until the session task ends,
// whatever ends it.
class SrtSessionSlots : public std::enable_shared_from_this<SrtSessionSlots> {
 public:
  // The share a caller counts against; asked at each check, as groups come and go.
  using ShareKey = std::function<srtla::RequesterKey(const SocketAddr&)>;
  enum class Refusal { Full, AddressFull };

  class Slot {
   public:
    Slot(Slot&& other) noexcept : owner_(std::move(other.owner_)), share_(other.share_) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_) owner_->release(share_);
    }

   private:
    friend class SrtSessionSlots;
    Slot(std::shared_ptr<SrtSessionSlots> owner, const srtla::RequesterKey& share)
        : owner_(std::move(owner)), share_(share) {}
    std::shared_ptr<SrtSessionSlots> owner_;
    srtla::RequesterKey share_;  // kept: the group may be gone when the session ends
  };

  SrtSessionSlots(std::size_t limit, std::size_t per_address_limit, ShareKey share_key);
  std::size_t limit() const { return limit_; }
  std::size_t per_address_limit() const { return per_address_limit_; }
  // Why a caller from `peer` would be refused now; nullopt when it would get a place.
  std::optional<Refusal> refusal(const SocketAddr& peer) const;
  std::expected<Slot, Refusal> take(const SocketAddr& peer);

 private:
  std::optional<Refusal> refusal_locked(const srtla::RequesterKey& share) const;
  void release(const srtla::RequesterKey& share);

  const std::size_t limit_;
  const std::size_t per_address_limit_;
  const ShareKey share_key_;
  mutable std::mutex mutex_;
  std::size_t in_use_ = 0;
  std::unordered_map<srtla::RequesterKey, std::size_t, srtla::RequesterKeyHash> held_;  // places by share
};

// The share of `peer`: for one of the relay's SRTLA group sockets, the group's requester; otherwise the
// caller's own address, keyed as SRTLA requesters are (IPv4 in full, IPv6 by its /64).
srtla::RequesterKey srt_share_key(const SocketAddr& peer);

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

}  // namespace velmora::relay
