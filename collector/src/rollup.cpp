/*
 * Converts between UTC day texts and Unix milliseconds, decides which days are closed, and drives
 * a store's day summaries. SummarizeClosedDays asks the store for the days to summarize and
 * summarizes them one at a time, adding each outcome to the caller's tally.
 */
#include "rollup.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

namespace collector {

namespace {
constexpr std::int64_t kDayMs = 86400000;
constexpr std::int64_t kHourMs = 3600000;
}  // namespace

bool DayStartMs(const std::string& day, std::int64_t& ms) noexcept {
  int y = 0, m = 0, d = 0;
  char rest = 0;
  // The trailing %c makes sscanf return 4 when anything follows the day, so only exactly 3 fields
  // in a text of length 10 pass.
  if (day.size() != 10 || std::sscanf(day.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &rest) != 3) return false;
  if (m < 1 || m > 12 || d < 1 || d > 31) return false;
  std::tm parts{};
  parts.tm_year = y - 1900;
  parts.tm_mon = m - 1;
  parts.tm_mday = d;
  ms = static_cast<std::int64_t>(timegm(&parts)) * 1000;
  return true;
}

std::string DayOfMs(std::int64_t unix_ms) {
  // Rounds toward negative infinity: -1 ms gives 0 - 1 = -1 second, the last second of the day
  // before the epoch, where plain division would give 0.
  std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000 - (unix_ms % 1000 < 0 ? 1 : 0));
  std::tm parts{};
  if (!gmtime_r(&seconds, &parts)) return "1970-01-01";
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
  return text;
}

std::string NextDay(const std::string& day) {
  std::int64_t start = 0;
  if (!DayStartMs(day, start)) return day;
  return DayOfMs(start + kDayMs);
}

// now - 25 hours lands in the latest day D with now >= D + 25 hours: at 01:00 UTC it gives the
// previous day, at 00:59 the one before.
std::string LastClosedDay(std::int64_t now_ms) { return DayOfMs(now_ms - kDayMs - kHourMs); }

bool DayIsClosed(const std::string& day, std::int64_t now_ms) noexcept {
  std::int64_t start = 0;
  return DayStartMs(day, start) && now_ms >= start + kDayMs + kHourMs;
}

std::int64_t NowMs() noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

StoreStatus SummarizeClosedDays(PingStore& store, std::int64_t now_ms, const std::atomic<bool>& stop,
                                RollupTally& tally) noexcept {
  try {
    std::vector<std::string> days;
    StoreStatus status = store.DaysToSummarize(now_ms, days);
    if (!status.ok()) return status;
    for (const std::string& day : days) {
      // Looked at before each day only, so a summary under way finishes first.
      if (stop.load()) break;
      DayRollup outcome;
      status = store.SummarizeDay(day, now_ms, outcome);
      if (!status.ok()) return status;
      if (outcome.kind == DayRollup::Kind::Summarized) {
        ++tally.days;
        tally.pings += outcome.pings;
      } else if (outcome.kind == DayRollup::Kind::Changed) {
        ++tally.changed;
      }
    }
    return StoreStatus::Success();
  } catch (const std::exception& e) {
    // The function is noexcept, so a throw becomes a Failed status.
    return {StoreStatus::Kind::Failed, std::string("summarizing the days: ") + e.what()};
  }
}

}  // namespace collector
