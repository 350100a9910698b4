/*
 * Holds the collector server's counters and its commit-time histogram, and writes them out as
 * Prometheus text. The plain counters (received, stored, queue depth) are relaxed atomics bumped
 * from the header's inline methods. The refusal map and the histogram share one mutex, which
 * Refused, StoreLatency and Render each take. Render reads the atomics before it locks, so those
 * three figures and the locked ones are not one snapshot.
 */
#include "metrics.h"

#include <cstdio>

namespace collector {

// A new reason inserts a map node, which can throw. The try keeps this noexcept by dropping that
// one count instead.
void Metrics::Refused(const std::string& reason) noexcept {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    ++refused_[reason];
  } catch (...) {
    // A figure lost to an allocation failure is not worth failing the request for.
  }
}

void Metrics::StoreLatency(double seconds) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  // Buckets are cumulative: every bucket whose bound is at or above the time counts it. So 0.003 s
  // lands in 0.005 through 2.5 but not in 0.0025, and anything over 2.5 s shows only in the count.
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    if (seconds <= kBuckets[i]) ++bucket_counts_[i];
  }
  ++latency_count_;
  latency_sum_ += seconds;
}

std::string Metrics::Render() const {
  std::string out;
  auto line = [&out](const std::string& text) { out += text + "\n"; };
  line("# HELP tarvik_collector_pings_received_total Requests to the ping route.");
  line("# TYPE tarvik_collector_pings_received_total counter");
  line("tarvik_collector_pings_received_total " + std::to_string(received_.load()));
  line("# HELP tarvik_collector_pings_stored_total Pings committed to the store.");
  line("# TYPE tarvik_collector_pings_stored_total counter");
  line("tarvik_collector_pings_stored_total " + std::to_string(stored_.load()));
  line("# HELP tarvik_collector_queue_depth Pings waiting for the writer.");
  line("# TYPE tarvik_collector_queue_depth gauge");
  line("tarvik_collector_queue_depth " + std::to_string(queue_depth_.load()));
  std::lock_guard<std::mutex> lock(mutex_);
  line("# HELP tarvik_collector_requests_refused_total Requests answered with an error, by reason.");
  line("# TYPE tarvik_collector_requests_refused_total counter");
  for (const auto& [reason, count] : refused_) {
    line("tarvik_collector_requests_refused_total{reason=\"" + reason + "\"} " + std::to_string(count));
  }
  line("# HELP tarvik_collector_store_seconds Time to commit one batch of pings.");
  line("# TYPE tarvik_collector_store_seconds histogram");
  // Enough for any %g rendering of these bounds, which come out as "0.0005", "0.01", "1" or "2.5".
  char bound[32];
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    std::snprintf(bound, sizeof bound, "%g", kBuckets[i]);
    line(std::string("tarvik_collector_store_seconds_bucket{le=\"") + bound + "\"} " +
         std::to_string(bucket_counts_[i]));
  }
  // The +Inf bucket holds every commit, so it is the same figure as the count.
  line("tarvik_collector_store_seconds_bucket{le=\"+Inf\"} " + std::to_string(latency_count_));
  char sum[64];
  std::snprintf(sum, sizeof sum, "%.9g", latency_sum_);
  line(std::string("tarvik_collector_store_seconds_sum ") + sum);
  line("tarvik_collector_store_seconds_count " + std::to_string(latency_count_));
  return out;
}

}  // namespace collector
