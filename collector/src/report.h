// The install funnel: what the report command and the dashboard show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace collector {

struct ReportQuery {
  std::optional<std::string> from;  // first day, "YYYY-MM-DD" (UTC), inclusive
  std::optional<std::string> to;    // last day, inclusive
  std::optional<std::string> version;
  std::optional<std::string> brand;
  std::optional<int> os;
  int top_error_texts = 10;
};

// Counts over the pings that pass the filters. A run is seen by its pings: Start when
// it began, End when it ended (Plain comes before End on failures and is not a run of
// its own).
struct Funnel {
  std::int64_t pings = 0;         // rows stored, every event
  std::int64_t runs_started = 0;  // Start pings
  std::int64_t runs_ended = 0;    // End pings
  std::int64_t succeeded = 0;     // End pings with result 0
  std::int64_t failed = 0;        // End pings with any other result
  std::int64_t elevation_declined = 0;  // End pings with result 1223
  // runs_started - runs_ended, never below 0: runs that ended without an End ping
  // (killed, machine off, no network at the end).
  std::int64_t started_never_ended = 0;
  std::int64_t distinct_users = 0;  // distinct non-empty user ids
};

// Adds the counts that add up across groups: not distinct users, and not the runs that
// never ended, which are worked out from the sums.
inline void AddCounts(Funnel& to, const Funnel& from) {
  to.pings += from.pings;
  to.runs_started += from.runs_started;
  to.runs_ended += from.runs_ended;
  to.succeeded += from.succeeded;
  to.failed += from.failed;
  to.elevation_declined += from.elevation_declined;
}

struct FunnelGroup {
  std::string day;  // "YYYY-MM-DD", UTC, of the time received
  std::string version;
  std::string brand;
  int os = 0;
  Funnel funnel;
};

struct CodeCount {
  std::uint32_t result = 0;
  std::int64_t count = 0;  // End pings with that result
};

struct TextCount {
  std::string text;  // the error text as sent (bytes)
  std::int64_t count = 0;
};

struct FreeDisk {  // over End pings of failed runs that carried fd
  std::int64_t count = 0;
  std::int64_t min_mb = 0, median_mb = 0, max_mb = 0;
  std::int64_t under_100_mb = 0;  // how many had less than 100 MB free
};

struct ReportData {
  Funnel totals;
  std::vector<FunnelGroup> groups;  // ordered by day, version, brand, os
  std::vector<CodeCount> failures_by_code;  // most frequent first
  std::vector<TextCount> top_error_texts;   // most frequent first, at most top_error_texts
  FreeDisk free_disk_on_failures;
};

}  // namespace collector
