// libFuzzer target for the SRTLA datagram parser: any bytes give a packet or a named error, SRT data comes
// back byte for byte, and every control packet survives a write and a second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "srtla/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::srtla;
  const std::span<const std::uint8_t> datagram(data, size);
  auto parsed = parse_packet(datagram);
  if (!parsed) {
    if (parsed.error().rfind("SRTLA ", 0) != 0) std::abort();
    return 0;
  }
  const auto bytes = encode_packet(*parsed);
  if (const auto* srt = std::get_if<Srt>(&*parsed)) {
    if (srt->payload.size() != size || !std::equal(srt->payload.begin(), srt->payload.end(), data))
      std::abort();
    return 0;
  }
  if (bytes.size() != size) std::abort();
  auto again = parse_packet(bytes);
  if (!again || !(*again == *parsed)) std::abort();
  return 0;
}
