// Puts the report together from day summaries and from raw pings counted by
// FunnelAccumulator. Groups never overlap (the day is part of the group), so they are
// taken as they come; the rest adds up, and the distinct users of the whole range are
// the distinct hashes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "distinct_hashes.h"
#include "funnel_accumulator.h"
#include "report.h"

namespace collector {

class ReportMerger {
 public:
  void AddGroup(FunnelGroup group) { groups_.push_back(std::move(group)); }
  void AddCode(std::uint32_t result, std::int64_t pings) { codes_[result] += pings; }
  void AddText(std::string_view text, std::int64_t pings) { texts_[std::string(text)] += pings; }
  void AddFreeDisk(std::int64_t mb, std::int64_t pings) { free_disk_[mb] += pings; }
  void AddUserHash(std::uint64_t hash) { users_.Add(hash); }
  // A user_hashes column as stored: 8 bytes a hash, least significant first. False
  // when its size is no multiple of 8 (a damaged summary).
  [[nodiscard]] bool AddUserHashes(const unsigned char* bytes, std::size_t size);
  void AddSummary(const GroupSummary& summary);
  // Fills data (groups ordered, totals, codes most frequent first, the top texts,
  // the free disk of the merged histogram).
  void Finish(int top_error_texts, ReportData& data);

 private:
  std::vector<FunnelGroup> groups_;
  std::map<std::uint32_t, std::int64_t> codes_;
  std::unordered_map<std::string, std::int64_t> texts_;
  std::map<std::int64_t, std::int64_t> free_disk_;
  DistinctHashes users_;
};

}  // namespace collector
