// The ingest block of the Prometheus metrics text.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace velmora::relay {

struct IngestMetrics {
  std::map<std::string, std::uint64_t> packets_received;  // per source text
  std::uint64_t kernel_drops = 0;
  std::uint64_t tcp_retransmits = 0;
  // Packets per latency interval (up to 1e-4, 5e-4, 1e-3, 5e-3 s, then the rest); not cumulative.
  std::array<std::uint64_t, 5> latency_buckets{};
};

// Text exposition lines, each ending in a line feed: 16 lines plus one per packets_received entry.
std::string render_ingest_metrics(const IngestMetrics& metrics);

}  // namespace velmora::relay
