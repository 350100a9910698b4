// The report's queries on the SQLite store's schema: the day summaries of the days in
// summarized_days, the raw pings of the others.
#pragma once

#include <sqlite3.h>

#include "funnel_accumulator.h"
#include "report.h"
#include "store.h"

namespace collector {

[[nodiscard]] StoreStatus SqliteReport(sqlite3* db, const ReportQuery& query,
                                       ReportData& data) noexcept;

// The pings' columns FunnelAccumulator reads, in the order SqliteAccumulate takes them.
inline constexpr char kSqlitePingColumns[] =
    "day, version, brand, os, event, result, user_id, error_info, free_disk_mb";

// Steps statement (selecting kSqlitePingColumns) to its end, adding each row; returns
// the last step's code (SQLITE_DONE when every row was read). May throw bad_alloc.
int SqliteAccumulate(sqlite3_stmt* statement, FunnelAccumulator& accumulator);

}  // namespace collector
