// The day summaries of the PostgreSQL store: which days to summarize, and summarizing
// one, safely among several collectors sharing the database.
#pragma once

#include <libpq-fe.h>

#include <functional>
#include <string>
#include <vector>

#include "store.h"

namespace collector {

// The days up to last_closed (inclusive) that hold pings and are not in
// summarized_days, oldest first: one seek on the day index per day with pings.
[[nodiscard]] StoreStatus PostgresDaysToSummarize(PGconn* connection, const std::string& last_closed,
                                                  std::vector<std::string>& days) noexcept;

// Reads the day's pings in a snapshot on reader, then on writer, in a short
// transaction that first takes summarized_days in EXCLUSIVE mode (so that it waits for
// the inserts under way, and they for it), replaces the day's summary if the day still
// holds as many pings as were read; otherwise outcome says Changed and nothing is
// written. The caller has checked that the day is closed. after_reading runs between
// the two (tests put a late ping there).
[[nodiscard]] StoreStatus PostgresSummarizeDay(PGconn* reader, PGconn* writer, const std::string& day,
                                               DayRollup& outcome,
                                               const std::function<void()>& after_reading = {}) noexcept;

}  // namespace collector
