// The day summaries of the SQLite store (schema in sqlite_store.h): which days to
// summarize, and summarizing one.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "store.h"

namespace collector {

// The days up to last_closed (inclusive) that hold pings and are not in
// summarized_days, oldest first: one seek on the day index per day with pings.
[[nodiscard]] StoreStatus SqliteDaysToSummarize(sqlite3* db, const std::string& last_closed,
                                                std::vector<std::string>& days) noexcept;

// Reads the day's pings in a read transaction on reader, then, in a short write
// transaction on writer, replaces the day's summary if the day still holds as many
// pings as were read (else outcome says Changed and nothing is written). The caller
// has checked that the day is closed. after_reading runs between the two (tests put a
// late ping there).
[[nodiscard]] StoreStatus SqliteSummarizeDay(sqlite3* writer, sqlite3* reader, const std::string& day,
                                             DayRollup& outcome,
                                             const std::function<void()>& after_reading = {}) noexcept;

}  // namespace collector
