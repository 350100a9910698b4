/*
 * Counts distinct hashes by deduplicating each of the 4096 top-bit buckets separately, since equal
 * values always share a bucket.
 */
#include "distinct_hashes.h"

#include <algorithm>

namespace collector {

DistinctHashes::DistinctHashes() : buckets_(std::size_t{1} << kBits) {}

std::int64_t DistinctHashes::Count() {
  std::int64_t count = 0;
  for (std::vector<std::uint64_t>& bucket : buckets_) {
    std::sort(bucket.begin(), bucket.end());
    bucket.erase(std::unique(bucket.begin(), bucket.end()), bucket.end());
    count += static_cast<std::int64_t>(bucket.size());
  }
  return count;
}

}  // namespace collector
