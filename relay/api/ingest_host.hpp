// The host name and RTMP port that the API reports in ingest URLs.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "relay/core/settings.hpp"

namespace velmora::relay {

std::optional<std::string> configured_ingest_host();
std::optional<std::string> header_host(const platform::http::Request& request, std::string_view name);
std::optional<std::string> normalize_host(std::string_view host);
std::string resolve_public_ingest_host(const platform::http::Request& request);

}  // namespace velmora::relay
