// When a day may be summarized, and summarizing every such day of a store.
//
// A day D is closed once UTC now >= D + 1 day + 1 hour: a collector whose clock is a
// little behind has sent its last pings of D by then. A ping that still arrives for a
// summarized day reopens it (the store's Insert removes D from summarized_days), and the
// report reads D raw until it is summarized again.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "store.h"

namespace collector {

// The first millisecond of a "YYYY-MM-DD" day, UTC; false when the text is no day.
[[nodiscard]] bool DayStartMs(const std::string& day, std::int64_t& ms) noexcept;
std::string DayOfMs(std::int64_t unix_ms);
std::string NextDay(const std::string& day);
// The last day closed at now_ms.
std::string LastClosedDay(std::int64_t now_ms);
[[nodiscard]] bool DayIsClosed(const std::string& day, std::int64_t now_ms) noexcept;
std::int64_t NowMs() noexcept;

struct RollupTally {
  int days = 0;            // summarized
  std::int64_t pings = 0;  // in them
  int changed = 0;         // given up because a ping arrived meanwhile
};

// Summarizes every closed day of the store not yet summarized, oldest first; stop is
// looked at between days. Stops at the first failure and returns it.
[[nodiscard]] StoreStatus SummarizeClosedDays(PingStore& store, std::int64_t now_ms,
                                              const std::atomic<bool>& stop,
                                              RollupTally& tally) noexcept;

}  // namespace collector
