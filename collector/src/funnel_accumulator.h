// Counts raw pings into per-group figures: what the report reads from the pings of the
// days not summarized, and what a day's summary is made of. Both stores use it, so a
// summary holds exactly what a raw scan of its day would give.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "report.h"

namespace collector {

// One ping's columns the report reads; the views live until the next row.
struct PingRow {
  std::string_view day, version, brand;
  int os = 0;
  int event = 0;
  std::int64_t result = 0;
  std::string_view user_id;
  std::optional<std::string_view> error_info;
  std::optional<std::int64_t> free_disk_mb;
};

// A group's figures: one row of day_groups with its rows of the other summary tables.
struct GroupSummary {
  FunnelGroup group;  // distinct_users exact, counted on the ids' bytes
  std::vector<CodeCount> codes;  // failed End pings by result, ascending result
  std::vector<TextCount> texts;  // every ping carrying an error text, ascending bytes
  std::vector<std::pair<std::int64_t, std::int64_t>> free_disk;  // failed Ends' fd: (MB, pings), ascending MB
  std::vector<std::uint64_t> user_hashes;  // the group's non-empty user ids, hashed, ascending, distinct
};

class FunnelAccumulator {
 public:
  FunnelAccumulator();
  ~FunnelAccumulator();
  FunnelAccumulator(const FunnelAccumulator&) = delete;
  FunnelAccumulator& operator=(const FunnelAccumulator&) = delete;

  void Add(const PingRow& row);  // throws std::bad_alloc only
  std::int64_t rows() const noexcept;
  // The groups ordered by day, version, brand, os; the accumulator is spent after.
  std::vector<GroupSummary> Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace collector
