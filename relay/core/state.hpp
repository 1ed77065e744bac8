// The one shared relay state and the records kept in it.
#pragma once
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/broadcast.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "relay/core/hold_status.hpp"
#include "relay/core/settings.hpp"
#include "srtla/address.hpp"
#include "srtla/status.hpp"

namespace velmora::relay {

using platform::UtcTime;
using platform::Uuid;
using SocketAddr = boost::asio::ip::udp::endpoint;

enum class SessionState : std::uint8_t { Pending, Active, Stopped, Failed };

std::string_view session_state_name(SessionState state);

// One bonded link as the bonding receiver reports it.
using LinkHealth = srtla::LinkHealth;

struct RelaySession {
  Uuid session_id{};
  std::string target_url;
  std::uint16_t ingest_port = 0;
  SessionState state = SessionState::Pending;
  UtcTime created_at{};
  std::uint64_t live_seconds = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t bytes_forwarded = 0;
  std::uint64_t packets_dropped = 0;
  float packet_loss_percent = 0.0f;
  std::uint8_t active_links = 0;
  std::uint8_t healthy_links = 0;
  std::string bonding_mode;
  std::string failover_state;
  std::vector<LinkHealth> links;
  std::optional<std::string> primary_link_id;
  std::optional<std::string> srtla_group_id;
  std::optional<SocketAddr> source_addr;
  std::uint32_t target_bitrate_kbps = 0;
};

// A fresh Pending record with a new random id and the current time.
RelaySession new_relay_session(std::string target_url, std::uint16_t ingest_port);

// Copies a bonding group's status into the session, named with `bonding_mode`.
void attach_srtla_group(RelaySession& session, srtla::SrtlaGroupStatus group, std::string bonding_mode);

// Whole seconds from `from` to `to`; 0 when `to` is not later.
std::uint64_t whole_seconds_between(UtcTime from, UtcTime to);

// "127.0.0.1:5000" or "[::1]:5000".
inline std::string socket_addr_text(const SocketAddr& addr) {
  return srtla::socket_address_text(addr);
}

using SessionMap = std::unordered_map<Uuid, RelaySession, platform::UuidHash>;

// Records are kept after their session ends; past `max_records` the oldest ended ones (Stopped, Failed)
// are dropped so the table cannot grow without bound. Pending and Active records are never dropped.
struct SessionTable {
  std::mutex mutex;
  SessionMap map;
  std::size_t max_records = 10000;
};

// Inserts under the caller's lock and then applies the bound.
void insert_session(SessionTable& table, RelaySession session);
// VELMORA_MAX_SESSION_RECORDS, default 10000, at least 1.
std::size_t load_max_session_records();

struct RateWindow {
  std::chrono::steady_clock::time_point window_start;
  std::uint32_t count = 0;
};

struct RateLimitTable {
  std::mutex mutex;
  std::unordered_map<std::string, RateWindow> map;
};

struct HoldStatusCell {
  std::mutex mutex;
  DestinationHoldStatus status;
};

using EventChannel = platform::BroadcastChannel<std::string>;
inline constexpr std::size_t kEventChannelCapacity = 256;

struct AppState {
  AuthSettings auth;
  std::shared_ptr<EventChannel> events;
  SessionTable sessions;
  std::uint64_t start_time = 0;
  RateLimitTable rate_limits;
  HoldStatusCell hold_status;
};

std::shared_ptr<AppState> new_app_state(AuthSettings auth);

// Sends an event text; nobody listening means it is lost.
void send_event(AppState& state, std::string text);

}  // namespace velmora::relay
