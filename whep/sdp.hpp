// The one thing taken from a viewer's SDP offer (where to send RTP) and the fixed answer.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/udp.hpp"
#include "platform/uuid.hpp"

namespace velmora::whep {

// The first "c=IN IP4 " address joined with the port of the first "m=video " line; nullopt when either is
// missing or the pair is not a plain socket address (no host names, no TTL, no trimming).
std::optional<platform::UdpEndpoint> parse_viewer_addr(std::string_view offer);

// H.264 (96) and AAC (97) on the session's one UDP port, ICE credentials cut from the id; CRLF lines.
std::string build_sdp_answer(const platform::Uuid& session_id, std::uint16_t local_port);

}  // namespace velmora::whep
