// The server's figures, shown at /metrics in the Prometheus text format.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace collector {

class Metrics {
 public:
  void PingReceived() noexcept { received_.fetch_add(1, std::memory_order_relaxed); }
  void PingsStored(std::uint64_t count) noexcept { stored_.fetch_add(count, std::memory_order_relaxed); }
  // reason: a short fixed word ("malformed_ec", "not_found", "store_unavailable", ...).
  void Refused(const std::string& reason) noexcept;
  // One batch's commit, whatever its outcome.
  void StoreLatency(double seconds) noexcept;
  void QueueDepth(std::int64_t depth) noexcept { queue_depth_.store(depth, std::memory_order_relaxed); }

  std::string Render() const;

 private:
  static constexpr std::array<double, 12> kBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                      0.05,   0.1,   0.25,   0.5,   1,     2.5};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> stored_{0};
  std::atomic<std::int64_t> queue_depth_{0};
  mutable std::mutex mutex_;  // guards the maps and the histogram below
  std::map<std::string, std::uint64_t> refused_;
  std::array<std::uint64_t, kBuckets.size()> bucket_counts_{};
  std::uint64_t latency_count_ = 0;
  double latency_sum_ = 0;
};

}  // namespace collector
