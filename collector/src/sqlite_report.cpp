#include "sqlite_report.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report_merge.h"
#include "rollup.h"

namespace collector {

namespace {

struct StatementCloser {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// The filters as a WHERE fragment of fixed text and the values bound to it, in order.
struct Filter {
  std::string where;  // " AND ..." clauses, or empty
  std::vector<std::string> texts;
  std::optional<int> os;
};

// A day bound of a range: the day, and whether it belongs to the range.
struct Bound {
  std::string day;
  bool inclusive = true;
};

// The day column carries the first key of the pings' index and of each summary table's
// key, so a day range is a range scan of the index rather than of the table.
Filter MakeFilter(const std::optional<Bound>& from, const std::optional<Bound>& to, const ReportQuery& query) {
  Filter filter;
  if (from) {
    filter.where += from->inclusive ? " AND day >= ?" : " AND day > ?";
    filter.texts.push_back(from->day);
  }
  if (to) {
    filter.where += to->inclusive ? " AND day <= ?" : " AND day < ?";
    filter.texts.push_back(to->day);
  }
  if (query.version) {
    filter.where += " AND version = ?";
    filter.texts.push_back(*query.version);
  }
  if (query.brand) {
    filter.where += " AND brand = ?";
    filter.texts.push_back(*query.brand);
  }
  if (query.os) {
    filter.where += " AND os = ?";
    filter.os = *query.os;
  }
  return filter;
}

std::optional<Bound> From(const ReportQuery& query) {
  if (!query.from) return std::nullopt;
  return Bound{*query.from, true};
}

std::optional<Bound> To(const ReportQuery& query) {
  if (!query.to) return std::nullopt;
  return Bound{*query.to, true};
}

StoreStatus Fault(sqlite3* db, const char* what) {
  int code = sqlite3_errcode(db);
  StoreStatus status;
  status.kind = (code == SQLITE_BUSY || code == SQLITE_LOCKED || code == SQLITE_IOERR ||
                 code == SQLITE_FULL || code == SQLITE_CANTOPEN)
                    ? StoreStatus::Kind::Unavailable
                    : StoreStatus::Kind::Failed;
  status.message = std::string("the report's ") + what + " query failed: " + sqlite3_errmsg(db);
  return status;
}

// Prepares sql (which holds the filter's placeholders first) and binds the filter.
[[nodiscard]] bool Prepare(sqlite3* db, const std::string& sql, const Filter& filter,
                           Statement& statement) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    return false;
  }
  statement.reset(raw);
  int index = 1;
  for (const std::string& text : filter.texts) {
    if (sqlite3_bind_text(raw, index++, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
      return false;
    }
  }
  if (filter.os && sqlite3_bind_int(raw, index, *filter.os) != SQLITE_OK) return false;
  return true;
}

std::string_view Bytes(sqlite3_stmt* s, int i) {
  const void* blob = sqlite3_column_blob(s, i);
  const int size = sqlite3_column_bytes(s, i);
  if (!blob || size <= 0) return {};
  return {static_cast<const char*>(blob), static_cast<std::size_t>(size)};
}

// The days of the query's range that are summarized, ascending; none when the database
// predates the summaries (version 1, not migrated yet).
[[nodiscard]] StoreStatus SummarizedDays(sqlite3* db, const ReportQuery& query, std::vector<std::string>& days) {
  Statement exists;
  if (!Prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'summarized_days'", {}, exists)) {
    return Fault(db, "schema");
  }
  const int found = sqlite3_step(exists.get());
  if (found == SQLITE_DONE) return StoreStatus::Success();
  if (found != SQLITE_ROW) return Fault(db, "schema");
  Statement select;
  ReportQuery range;
  range.from = query.from;
  range.to = query.to;
  const Filter filter = MakeFilter(From(range), To(range), range);
  if (!Prepare(db, "SELECT day FROM summarized_days WHERE 1" + filter.where + " ORDER BY day", filter, select)) {
    return Fault(db, "summarized days");
  }
  int step;
  while ((step = sqlite3_step(select.get())) == SQLITE_ROW) days.emplace_back(Bytes(select.get(), 0));
  if (step != SQLITE_DONE) return Fault(db, "summarized days");
  return StoreStatus::Success();
}

// Reads the raw pings of one day range into the accumulator. Without any day bound the
// whole table is read in its own order: through the index it would only add a lookup
// per row.
[[nodiscard]] StoreStatus ScanRaw(sqlite3* db, const std::optional<Bound>& from, const std::optional<Bound>& to,
                                  const ReportQuery& query, FunnelAccumulator& accumulator) {
  const Filter filter = MakeFilter(from, to, query);
  Statement statement;
  if (!Prepare(db,
               std::string("SELECT ") + kSqlitePingColumns + " FROM pings" + (from || to ? "" : " NOT INDEXED") +
                   " WHERE 1" + filter.where,
               filter, statement)) {
    return Fault(db, "report");
  }
  if (SqliteAccumulate(statement.get(), accumulator) != SQLITE_DONE) return Fault(db, "report");
  return StoreStatus::Success();
}

// True when no day lies between the two bounds.
bool Empty(const std::optional<Bound>& from, const Bound& to) {
  if (!from) return false;
  if (from->inclusive) return from->day >= to.day;
  return NextDay(from->day) >= to.day;
}

[[nodiscard]] StoreStatus ReadSummaries(sqlite3* db, const ReportQuery& query, ReportMerger& merger) {
  const Filter filter = MakeFilter(From(query), To(query), query);
  const std::string where = " WHERE day IN (SELECT day FROM summarized_days)" + filter.where;
  Statement s;
  if (!Prepare(db,
               "SELECT day, version, brand, os, pings, runs_started, runs_ended, succeeded, failed,"
               " elevation_declined, distinct_users, user_hashes FROM day_groups" + where,
               filter, s)) {
    return Fault(db, "summaries'");
  }
  int step;
  while ((step = sqlite3_step(s.get())) == SQLITE_ROW) {
    FunnelGroup group;
    group.day = Bytes(s.get(), 0);
    group.version = Bytes(s.get(), 1);
    group.brand = Bytes(s.get(), 2);
    group.os = sqlite3_column_int(s.get(), 3);
    Funnel& f = group.funnel;
    f.pings = sqlite3_column_int64(s.get(), 4);
    f.runs_started = sqlite3_column_int64(s.get(), 5);
    f.runs_ended = sqlite3_column_int64(s.get(), 6);
    f.succeeded = sqlite3_column_int64(s.get(), 7);
    f.failed = sqlite3_column_int64(s.get(), 8);
    f.elevation_declined = sqlite3_column_int64(s.get(), 9);
    f.distinct_users = sqlite3_column_int64(s.get(), 10);
    merger.AddGroup(std::move(group));
    const std::string_view hashes = Bytes(s.get(), 11);
    if (!merger.AddUserHashes(reinterpret_cast<const unsigned char*>(hashes.data()), hashes.size())) {
      return {StoreStatus::Kind::Failed, "a summary's user_hashes is damaged (its size is no multiple of 8)"};
    }
  }
  if (step != SQLITE_DONE) return Fault(db, "summaries'");

  if (!Prepare(db, "SELECT result, pings FROM day_failure_codes" + where, filter, s)) return Fault(db, "summaries'");
  while ((step = sqlite3_step(s.get())) == SQLITE_ROW) {
    merger.AddCode(static_cast<std::uint32_t>(sqlite3_column_int64(s.get(), 0)), sqlite3_column_int64(s.get(), 1));
  }
  if (step != SQLITE_DONE) return Fault(db, "summaries'");

  if (!Prepare(db, "SELECT error_info, pings FROM day_error_texts" + where, filter, s)) return Fault(db, "summaries'");
  while ((step = sqlite3_step(s.get())) == SQLITE_ROW) merger.AddText(Bytes(s.get(), 0), sqlite3_column_int64(s.get(), 1));
  if (step != SQLITE_DONE) return Fault(db, "summaries'");

  if (!Prepare(db, "SELECT free_disk_mb, pings FROM day_free_disk" + where, filter, s)) return Fault(db, "summaries'");
  while ((step = sqlite3_step(s.get())) == SQLITE_ROW) {
    merger.AddFreeDisk(sqlite3_column_int64(s.get(), 0), sqlite3_column_int64(s.get(), 1));
  }
  if (step != SQLITE_DONE) return Fault(db, "summaries'");
  return StoreStatus::Success();
}

}  // namespace

int SqliteAccumulate(sqlite3_stmt* s, FunnelAccumulator& accumulator) {
  PingRow row;
  int step;
  while ((step = sqlite3_step(s)) == SQLITE_ROW) {
    row.day = Bytes(s, 0);
    row.version = Bytes(s, 1);
    row.brand = Bytes(s, 2);
    row.os = sqlite3_column_int(s, 3);
    row.event = sqlite3_column_int(s, 4);
    row.result = sqlite3_column_int64(s, 5);
    row.user_id = Bytes(s, 6);
    row.error_info.reset();
    if (sqlite3_column_type(s, 7) != SQLITE_NULL) row.error_info = Bytes(s, 7);
    row.free_disk_mb.reset();
    if (sqlite3_column_type(s, 8) != SQLITE_NULL) row.free_disk_mb = sqlite3_column_int64(s, 8);
    accumulator.Add(row);
  }
  return step;
}

StoreStatus SqliteReport(sqlite3* db, const ReportQuery& query, ReportData& data) noexcept {
  try {
    data = ReportData{};
    // One read transaction, so every figure comes from the same pings and summaries
    // even while the writer and the summarizer go on.
    // A caller that holds a transaction open already has its own snapshot; it is not
    // ours to end.
    const bool own_transaction = sqlite3_get_autocommit(db) != 0;
    if (own_transaction && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return Fault(db, "opening");
    }
    struct Rollback {
      sqlite3* db;
      bool active;
      ~Rollback() {
        if (active) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      }
    } rollback{db, own_transaction};

    std::vector<std::string> summarized;
    StoreStatus status = SummarizedDays(db, query, summarized);
    if (!status.ok()) return status;

    // The days not summarized, read raw: one scan per run of such days between the
    // summarized ones.
    FunnelAccumulator raw;
    std::optional<Bound> from = From(query);
    for (const std::string& day : summarized) {
      const Bound to{day, false};
      if (!Empty(from, to)) {
        status = ScanRaw(db, from, to, query, raw);
        if (!status.ok()) return status;
      }
      from = Bound{day, false};
    }
    if (!(from && query.to && Empty(from, Bound{NextDay(*query.to), false}))) {
      status = ScanRaw(db, from, To(query), query, raw);
      if (!status.ok()) return status;
    }

    ReportMerger merger;
    for (const GroupSummary& summary : raw.Finish()) merger.AddSummary(summary);
    if (!summarized.empty()) {
      status = ReadSummaries(db, query, merger);
      if (!status.ok()) return status;
    }
    merger.Finish(query.top_error_texts, data);
    return StoreStatus::Success();
  } catch (const std::exception& e) {
    return {StoreStatus::Kind::Failed, std::string("the report failed: ") + e.what()};
  }
}

}  // namespace collector
