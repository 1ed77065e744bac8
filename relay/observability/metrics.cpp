/*
 * Renders the ingest counters as Prometheus text: two plain counters, one line per packet source
 * in the map's key order, then a histogram whose bucket lines are running totals of the
 * per-interval counts.
 */
#include "relay/observability/metrics.hpp"

#include <fmt/format.h>

#include <iterator>
#include <limits>
#include <string_view>

namespace velmora::relay {

namespace {

// Clamps to the uint64 maximum on wraparound: max plus 1 wraps to 0, which is below a, so max is
// returned. A later bucket therefore never shows less than an earlier one.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace

std::string render_ingest_metrics(const IngestMetrics& metrics) {
  // One bound per entry of latency_buckets, indexed by the same i, so the two must stay the same
  // length.
  static constexpr std::string_view kBounds[] = {"1e-4", "5e-4", "1e-3", "5e-3", "+Inf"};
  std::string text;
  auto out = std::back_inserter(text);
  fmt::format_to(out,
                 "# HELP velmora_kernel_drops_total UDP packets dropped by kernel socket buffer\n"
                 "# TYPE velmora_kernel_drops_total counter\n"
                 "velmora_kernel_drops_total {}\n"
                 "# HELP velmora_tcp_retransmits_total TCP retransmits on RTMP output\n"
                 "# TYPE velmora_tcp_retransmits_total counter\n"
                 "velmora_tcp_retransmits_total {}\n"
                 "# HELP velmora_packets_received_total UDP packets received per source\n"
                 "# TYPE velmora_packets_received_total counter\n",
                 metrics.kernel_drops, metrics.tcp_retransmits);
  for (const auto& [source, count] : metrics.packets_received) {
    fmt::format_to(out, "velmora_packets_received_total{{source=\"{}\"}} {}\n", source, count);
  }
  text +=
      "# HELP velmora_packet_latency_seconds UDP ingress latency histogram\n"
      "# TYPE velmora_packet_latency_seconds histogram\n";
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < metrics.latency_buckets.size(); ++i) {
    running = saturating_sum(running, metrics.latency_buckets[i]);
    fmt::format_to(out, "velmora_packet_latency_seconds_bucket{{le=\"{}\"}} {}\n", kBounds[i], running);
  }
  // The +Inf bucket's total is the count: buckets {2,3,0,1,4} print 2, 5, 5, 6, 10 and a count of
  // 10.
  fmt::format_to(out, "velmora_packet_latency_seconds_count {}\n", running);
  return text;
}

}  // namespace velmora::relay
