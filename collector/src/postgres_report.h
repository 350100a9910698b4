// The report's queries on the PostgreSQL store's schema (docs/collector.md): the day
// summaries of the days in summarized_days, the raw pings of the others.
#pragma once

#include <libpq-fe.h>

#include <optional>
#include <string>

#include "funnel_accumulator.h"
#include "postgres_query.h"
#include "report.h"
#include "store.h"

namespace collector {

// Runs in a read-only snapshot of its own on connection, which must be outside any
// transaction.
[[nodiscard]] StoreStatus PostgresReport(PGconn* connection, const ReportQuery& query,
                                         ReportData& data) noexcept;

// The pings' columns FunnelAccumulator reads, in the order PgAccumulateRow takes them
// (binary form).
inline constexpr char kPostgresPingColumns[] =
    "to_char(day, 'YYYY-MM-DD'), version, brand, os, event, result, user_id, error_info, free_disk_mb";
void PgAccumulateRow(const PGresult* result, int row, FunnelAccumulator& accumulator);

// A day bound of a range: the day, and whether it belongs to the range.
struct PgDayBound {
  std::string day;
  bool inclusive = true;
};

// " AND ..." clauses on day (and, for the pings, on received_at, so that only the
// partitions of those days are read) with their values added to params.
std::string PgDayRange(const std::optional<PgDayBound>& from, const std::optional<PgDayBound>& to, bool pings,
                       PgParams& params);

}  // namespace collector
