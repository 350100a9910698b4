/*
 * Builds the funnel report from PostgreSQL inside one read-only repeatable-read transaction. Days
 * listed in summarized_days are read from the day_* summary tables. Every other day in the range
 * is scanned from raw pings, in runs between summarized days, through a FunnelAccumulator. Both
 * sources meet in a ReportMerger. PgDayRange writes the shared day filters as bound parameters,
 * adding matching received_at bounds for raw pings, and PgAccumulateRow decodes one raw row.
 */
#include "postgres_report.h"

#include <string_view>
#include <vector>

#include "report_merge.h"
#include "rollup.h"

namespace collector {

namespace {

// Rows per FETCH when scanning raw pings.
constexpr int kBatch = 50000;

// The query's own bounds include their days.
std::optional<PgDayBound> From(const ReportQuery& query) {
  if (!query.from) return std::nullopt;
  return PgDayBound{*query.from, true};
}

std::optional<PgDayBound> To(const ReportQuery& query) {
  if (!query.to) return std::nullopt;
  return PgDayBound{*query.to, true};
}

// Each filter is a bound parameter; os is sent as text and cast to integer on the server.
std::string Others(const ReportQuery& query, PgParams& params) {
  std::string where;
  if (query.version) where += " AND version = " + params.Text(*query.version);
  if (query.brand) where += " AND brand = " + params.Text(*query.brand);
  if (query.os) where += " AND os = " + params.Text(std::to_string(*query.os)) + "::integer";
  return where;
}

// True when no day lies between from and the exclusive to. It compares the day strings and ignores
// to.inclusive. For example, from inclusive D to exclusive D is empty, and so is from exclusive D
// to exclusive NextDay(D).
bool Empty(const std::optional<PgDayBound>& from, const PgDayBound& to) {
  if (!from) return false;
  if (from->inclusive) return from->day >= to.day;
  return NextDay(from->day) >= to.day;
}

[[nodiscard]] StoreStatus ScanRaw(PGconn* connection, const std::optional<PgDayBound>& from,
                                  const std::optional<PgDayBound>& to, const ReportQuery& query,
                                  FunnelAccumulator& accumulator) {
  PgParams params;
  // "WHERE true" lets every condition start with "AND". Passing true adds the received_at window
  // as well as the day test.
  std::string where = " WHERE true" + PgDayRange(from, to, true, params);
  where += Others(query, params);
  return PgForEachRow(connection, std::string("SELECT ") + kPostgresPingColumns + " FROM pings" + where, params,
                      kBatch, [&](const PGresult* result, int row) {
                        PgAccumulateRow(result, row, accumulator);
                        return StoreStatus::Success();
                      });
}

[[nodiscard]] StoreStatus ReadSummaries(PGconn* connection, const ReportQuery& query, ReportMerger& merger) {
  PgParams params;
  // The same where and params serve all four summary queries below, so their placeholders line up.
  const std::string where = " WHERE day IN (SELECT day FROM summarized_days)" +
                            PgDayRange(From(query), To(query), false, params) + Others(query, params);
  // In binary form: the hashes travel as their bytes, not as hex text twice their size.
  StoreStatus status = PgForEachRow(
      connection,
      "SELECT to_char(day, 'YYYY-MM-DD'), version, brand, os, pings, runs_started, runs_ended, succeeded,"
      " failed, elevation_declined, distinct_users, user_hashes FROM day_groups" + where,
      params, 200, [&](const PGresult* r, int row) -> StoreStatus {
        FunnelGroup group;
        group.day = PgBytes(r, row, 0);
        group.version = PgBytes(r, row, 1);
        group.brand = PgBytes(r, row, 2);
        group.os = static_cast<int>(PgInt(r, row, 3));
        Funnel& f = group.funnel;
        f.pings = PgInt(r, row, 4);
        f.runs_started = PgInt(r, row, 5);
        f.runs_ended = PgInt(r, row, 6);
        f.succeeded = PgInt(r, row, 7);
        f.failed = PgInt(r, row, 8);
        f.elevation_declined = PgInt(r, row, 9);
        f.distinct_users = PgInt(r, row, 10);
        merger.AddGroup(std::move(group));
        // Hashes are handed to AddUserHashes, which refuses a length that is not a multiple of 8.
        const std::string_view hashes = PgBytes(r, row, 11);
        if (!merger.AddUserHashes(reinterpret_cast<const unsigned char*>(hashes.data()), hashes.size())) {
          return {StoreStatus::Kind::Failed, "a summary's user_hashes is damaged (its size is no multiple of 8)"};
        }
        return StoreStatus::Success();
      });
  if (!status.ok()) return status;

  PgResult result;
  // result is reused: each PgExec replaces the previous result, freeing it.
  status = PgExec(connection, "SELECT result, sum(pings)::bigint FROM day_failure_codes" + where + " GROUP BY result",
                  params, result, 1);
  if (!status.ok()) return status;
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    merger.AddCode(static_cast<std::uint32_t>(PgInt(result.get(), row, 0)), PgInt(result.get(), row, 1));
  }
  status = PgExec(connection,
                  "SELECT error_info, sum(pings)::bigint FROM day_error_texts" + where + " GROUP BY error_info",
                  params, result, 1);
  if (!status.ok()) return status;
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    merger.AddText(PgBytes(result.get(), row, 0), PgInt(result.get(), row, 1));
  }
  status = PgExec(connection,
                  "SELECT free_disk_mb, sum(pings)::bigint FROM day_free_disk" + where + " GROUP BY free_disk_mb",
                  params, result, 1);
  if (!status.ok()) return status;
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    merger.AddFreeDisk(PgInt(result.get(), row, 0), PgInt(result.get(), row, 1));
  }
  return StoreStatus::Success();
}

[[nodiscard]] StoreStatus Report(PGconn* connection, const ReportQuery& query, ReportData& data) {
  PgResult result;
  // Enough memory for the summaries' sums to stay out of temporary files; for this
  // transaction only.
  StoreStatus status = PgExec(connection, "SET LOCAL work_mem = '256MB'", {}, result);
  if (!status.ok()) return status;
  // to_regclass yields NULL for a missing table. The booleans arrive in text form as "t" or "f".
  status = PgExec(connection, "SELECT to_regclass('pings') IS NULL, to_regclass('summarized_days') IS NULL", {},
                  result);
  if (!status.ok()) return status;
  if (std::string_view(PQgetvalue(result.get(), 0, 0)) == "t") {
    return {StoreStatus::Kind::Failed, "the database holds no pings table: run \"tarvik-collector migrate\" first"};
  }
  // A database of version 1, not migrated yet, has no summaries: all of it is raw.
  std::vector<std::string> summarized;
  if (std::string_view(PQgetvalue(result.get(), 0, 1)) == "f") {
    PgParams params;
    status = PgExec(connection,
                    "SELECT to_char(day, 'YYYY-MM-DD') FROM summarized_days WHERE true" +
                        PgDayRange(From(query), To(query), false, params) + " ORDER BY day",
                    params, result);
    if (!status.ok()) return status;
    // Sorted by day, so the walk below can scan the raw gaps between summarized days in order.
    for (int row = 0; row < PQntuples(result.get()); ++row) summarized.emplace_back(PQgetvalue(result.get(), row, 0));
  }

  FunnelAccumulator raw;
  std::optional<PgDayBound> from = From(query);
  // Between summarized days the raw pings are scanned exclusively on both ends. For a query from
  // D1 to D5 with D2 and D4 summarized, this scans [D1, D2) and (D2, D4), and the step below scans
  // (D4, D5].
  for (const std::string& day : summarized) {
    const PgDayBound to{day, false};
    if (!Empty(from, to)) {
      status = ScanRaw(connection, from, to, query, raw);
      if (!status.ok()) return status;
    }
    from = PgDayBound{day, false};
  }
  // The last raw run reaches query.to. It is skipped only when empty, as when the last summarized
  // day is query.to itself: from exclusive D5 to exclusive NextDay(D5).
  if (!(from && query.to && Empty(from, PgDayBound{NextDay(*query.to), false}))) {
    status = ScanRaw(connection, from, To(query), query, raw);
    if (!status.ok()) return status;
  }
  ReportMerger merger;
  for (const GroupSummary& summary : raw.Finish()) merger.AddSummary(summary);
  // Summaries are read only when some summarized day falls in the range.
  if (!summarized.empty()) {
    status = ReadSummaries(connection, query, merger);
    if (!status.ok()) return status;
  }
  merger.Finish(query.top_error_texts, data);
  return StoreStatus::Success();
}

}  // namespace

// Each bound is one parameter used for both the day test and, for raw pings, the UTC received_at
// window. From inclusive D gives received_at >= D 00:00 UTC and from exclusive gives D + 1. To
// inclusive gives < D + 1 and to exclusive gives < D.
std::string PgDayRange(const std::optional<PgDayBound>& from, const std::optional<PgDayBound>& to, bool pings,
                       PgParams& params) {
  std::string where;
  if (from) {
    const std::string n = params.Text(from->day);
    where += (from->inclusive ? " AND day >= " : " AND day > ") + n + "::date";
    if (pings) {
      where += " AND received_at >= (" + n + "::date" + (from->inclusive ? "" : " + 1") +
               ")::timestamp AT TIME ZONE 'UTC'";
    }
  }
  if (to) {
    const std::string n = params.Text(to->day);
    where += (to->inclusive ? " AND day <= " : " AND day < ") + n + "::date";
    if (pings) {
      where += " AND received_at < (" + n + "::date" + (to->inclusive ? " + 1" : "") +
               ")::timestamp AT TIME ZONE 'UTC'";
    }
  }
  return where;
}

// The column order must match kPostgresPingColumns: day, version, brand, os, event, result,
// user_id, then error_info and free_disk_mb, which may be NULL.
void PgAccumulateRow(const PGresult* r, int row, FunnelAccumulator& accumulator) {
  PingRow ping;
  ping.day = PgBytes(r, row, 0);
  ping.version = PgBytes(r, row, 1);
  ping.brand = PgBytes(r, row, 2);
  ping.os = static_cast<int>(PgInt(r, row, 3));
  ping.event = static_cast<int>(PgInt(r, row, 4));
  ping.result = PgInt(r, row, 5);
  ping.user_id = PgBytes(r, row, 6);
  if (!PgNull(r, row, 7)) ping.error_info = PgBytes(r, row, 7);
  if (!PgNull(r, row, 8)) ping.free_disk_mb = PgInt(r, row, 8);
  accumulator.Add(ping);
}

StoreStatus PostgresReport(PGconn* connection, const ReportQuery& query, ReportData& data) noexcept {
  try {
    // data is cleared first, and Report writes it only at its end, so a failure before the merge
    // leaves it empty.
    data = ReportData{};
    PgResult result;
    // One snapshot: the summaries, the list of summarized days and the raw pings agree.
    StoreStatus status = PgExec(connection, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", {}, result);
    if (!status.ok()) return status;
    status = Report(connection, query, data);
    // The transaction is always rolled back, since it only read. Its outcome is ignored and status
    // keeps the report's result.
    PgResult ended(PQexec(connection, "ROLLBACK"));
    return status;
  } catch (const std::exception& e) {
    return {StoreStatus::Kind::Failed, std::string("the report failed: ") + e.what()};
  }
}

}  // namespace collector
