/*
 * Merges day groups, failure codes, error texts, free-disk histograms and user hashes, from raw
 * accumulations and stored summaries, into one ReportData. The Add methods only gather into the
 * merger's maps and hash set. Finish comes last: it moves the groups out and derives the totals,
 * the orderings, the top texts and the free-disk figures.
 */
#include "report_merge.h"

#include <algorithm>
#include <tuple>

#include "user_hash.h"

namespace collector {

bool ReportMerger::AddUserHashes(const unsigned char* bytes, std::size_t size) {
  // Checked before the loop, so a size of 20 adds no hash and returns false, while 24 adds three.
  if (size % 8 != 0) return false;
  for (std::size_t i = 0; i < size / 8; ++i) users_.Add(DecodeUserHash(bytes, i));
  return true;
}

void ReportMerger::AddSummary(const GroupSummary& summary) {
  AddGroup(summary.group);
  for (const CodeCount& code : summary.codes) AddCode(code.result, code.count);
  for (const TextCount& text : summary.texts) AddText(text.text, text.count);
  for (const auto& [mb, pings] : summary.free_disk) AddFreeDisk(mb, pings);
  for (std::uint64_t hash : summary.user_hashes) AddUserHash(hash);
}

void ReportMerger::Finish(int top_error_texts, ReportData& data) {
  data = ReportData{};
  data.groups = std::move(groups_);
  Funnel& totals = data.totals;
  for (FunnelGroup& group : data.groups) {
    Funnel& f = group.funnel;
    f.started_never_ended = std::max<std::int64_t>(0, f.runs_started - f.runs_ended);
    AddCounts(totals, f);
  }
  // Recomputed from the summed starts and ends, not summed per group: groups of 5 started, 3 ended
  // and of 1 started, 4 ended give 2 and 0, but the totals max(0, 6 - 7) = 0.
  totals.started_never_ended = std::max<std::int64_t>(0, totals.runs_started - totals.runs_ended);
  // Counted from the hash set, so a user seen in several groups counts once.
  totals.distinct_users = users_.Count();
  std::sort(data.groups.begin(), data.groups.end(), [](const FunnelGroup& a, const FunnelGroup& b) {
    return std::tie(a.day, a.version, a.brand, a.os) < std::tie(b.day, b.version, b.brand, b.os);
  });

  // Ties by the code, ascending.
  for (const auto& [result, count] : codes_) data.failures_by_code.push_back({result, count});
  // codes_ is a std::map read in ascending code order, and the sort is stable, which keeps that
  // order among equal counts.
  std::stable_sort(data.failures_by_code.begin(), data.failures_by_code.end(),
                   [](const CodeCount& a, const CodeCount& b) { return a.count > b.count; });

  // Ties go by the bytes, as memcmp orders them, which PostgreSQL's bytea does too.
  for (auto& [text, count] : texts_) data.top_error_texts.push_back({text, count});
  const std::size_t top = static_cast<std::size_t>(std::max(0, top_error_texts));
  auto by_count = [](const TextCount& a, const TextCount& b) {
    return a.count != b.count ? a.count > b.count : a.text < b.text;
  };
  // Only the first top entries are ordered before the rest is cut: 50 texts with a limit of 10
  // keep the 10 most frequent, and a negative limit leaves none.
  if (data.top_error_texts.size() > top) {
    std::partial_sort(data.top_error_texts.begin(), data.top_error_texts.begin() + static_cast<std::ptrdiff_t>(top),
                      data.top_error_texts.end(), by_count);
    data.top_error_texts.resize(top);
  } else {
    std::sort(data.top_error_texts.begin(), data.top_error_texts.end(), by_count);
  }

  FreeDisk& disk = data.free_disk_on_failures;
  for (const auto& [mb, pings] : free_disk_) {
    if (pings <= 0) continue;
    if (disk.count == 0) disk.min_mb = mb;
    disk.max_mb = mb;
    disk.count += pings;
    if (mb < 100) disk.under_100_mb += pings;
  }
  // The lower median: the value at (count - 1) / 2 in ascending order.
  std::int64_t seen = 0;
  // free_disk_ ascends by size: pings {10: 1, 20: 2, 30: 1} give count 4 and middle 1, and the
  // running total first passes 1 at 20, the median.
  const std::int64_t middle = (disk.count - 1) / 2;
  for (const auto& [mb, pings] : free_disk_) {
    if (pings <= 0) continue;
    seen += pings;
    if (seen > middle) {
      disk.median_mb = mb;
      break;
    }
  }
  // With no pings, middle is (0 - 1) / 2 = 0 and the loop finds no entry.
  if (disk.count == 0) disk.median_mb = 0;
}

}  // namespace collector
