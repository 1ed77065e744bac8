/*
 * Makes random version-4 UUIDs, prints them as text, parses the four accepted text forms and
 * hashes UUIDs for unordered containers. new_uuid_v4 sends every call through one process-wide
 * generator, and a mutex lets only one caller use it at a time. parse_uuid picks the form by
 * length and wrapper, then passes exactly 32 or 36 characters to parse_digits. parse_digits fills
 * the 16 bytes two hex digits at a time.
 */
#include "platform/uuid.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <mutex>

namespace velmora::platform {

Uuid new_uuid_v4() {
  // random_generator reads OS entropy; one shared generator behind a lock is cheaper than one per call.
  static std::mutex mutex;
  static boost::uuids::random_generator generator;
  std::lock_guard lock(mutex);
  return generator();
}

std::string uuid_text(const Uuid& id) { return boost::uuids::to_string(id); }

namespace {

// Maps a hex digit of either case to 0 through 15, and anything else to -1 so the caller can
// reject it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Indexes without bounds checks, so the caller must pass exactly 32 characters, or 36 when
// hyphenated; parse_uuid's length checks guarantee this.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
  Uuid id{};
  std::size_t pos = 0;
  for (std::size_t byte = 0; byte < 16; ++byte) {
    // A hyphen is required before bytes 4, 6, 8 and 10, at text positions 8, 13, 18 and 23, which
    // gives the 8-4-4-4-12 layout.
    if (hyphenated && (byte == 4 || byte == 6 || byte == 8 || byte == 10)) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    int high = hex_value(text[pos]);
    int low = hex_value(text[pos + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For example, "a7" gives 10 * 16 + 7 = 167.
    id.data[byte] = static_cast<std::uint8_t>(high * 16 + low);
    pos += 2;
  }
  return id;
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.size() == 32) return parse_digits(text, false);
  if (text.size() == 36) return parse_digits(text, true);
  // 38 is 36 plus the two braces; the inside must still be hyphenated.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    return parse_digits(text.substr(1, 36), true);
  // 45 is the 9-character prefix plus 36; the prefix must be lower case, though the digits may be
  // either case.
  if (text.size() == 45 && text.starts_with("urn:uuid:")) return parse_digits(text.substr(9), true);
  return std::nullopt;
}

std::size_t UuidHash::operator()(const Uuid& id) const noexcept { return boost::uuids::hash_value(id); }

}  // namespace velmora::platform
