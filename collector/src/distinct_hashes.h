// Counts the distinct values among many 64-bit hashes (the users of a month).
#pragma once

#include <cstdint>
#include <vector>

namespace collector {

// Spread by their top bits into buckets as they come, each bucket sorted on its own
// when counting: the sorts stay in cache, and memory is the 8 bytes per value added
// (plus the buckets' growth), where a hash set would need twice that to stay fast.
class DistinctHashes {
 public:
  DistinctHashes();
  void Add(std::uint64_t hash) { buckets_[hash >> (64 - kBits)].push_back(hash); }
  // Sorts the buckets in place; adding after counting is allowed.
  std::int64_t Count();

 private:
  static constexpr int kBits = 12;
  std::vector<std::vector<std::uint64_t>> buckets_;
};

}  // namespace collector
