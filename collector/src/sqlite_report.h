// The report's queries on the SQLite store's schema.
#pragma once

#include <sqlite3.h>

#include "report.h"
#include "store.h"

namespace collector {

[[nodiscard]] StoreStatus SqliteReport(sqlite3* db, const ReportQuery& query,
                                       ReportData& data) noexcept;

}  // namespace collector
