// Session ids: random version-4 UUIDs, written as 36 lower-case characters.
#pragma once
#include <boost/uuid/uuid.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

using Uuid = boost::uuids::uuid;

Uuid new_uuid_v4();
// Lower-case hyphenated 8-4-4-4-12 text.
std::string uuid_text(const Uuid& id);
// Accepts exactly: 32 hex digits; hyphenated 8-4-4-4-12; hyphenated in braces; hyphenated behind "urn:uuid:".
// Either case. Nothing else.
std::optional<Uuid> parse_uuid(std::string_view text);

struct UuidHash {
  std::size_t operator()(const Uuid& id) const noexcept;
};

}  // namespace velmora::platform
