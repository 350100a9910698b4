#include "sqlite_report.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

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

Filter MakeFilter(const ReportQuery& query) {
  Filter filter;
  // The day column carries the pings_by_group index's first key, so a day range is a
  // range scan of the index rather than of the table.
  if (query.from) {
    filter.where += " AND day >= ?";
    filter.texts.push_back(*query.from);
  }
  if (query.to) {
    filter.where += " AND day <= ?";
    filter.texts.push_back(*query.to);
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

std::string ColumnText(sqlite3_stmt* statement, int column) {
  const void* bytes = sqlite3_column_blob(statement, column);
  int size = sqlite3_column_bytes(statement, column);
  if (!bytes || size <= 0) return {};
  return std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

}  // namespace

StoreStatus SqliteReport(sqlite3* db, const ReportQuery& query, ReportData& data) noexcept {
  try {
    data = ReportData{};
    const Filter filter = MakeFilter(query);
    // One read transaction, so every figure comes from the same pings even while the
    // writer goes on.
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return Fault(db, "opening");
    }
    struct Rollback {
      sqlite3* db;
      ~Rollback() { sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr); }
    } rollback{db};

    // The funnel per group in one pass; the totals are the groups' sums but for the
    // distinct users, who may appear in several groups.
    Statement statement;
    if (!Prepare(db,
                 "SELECT day, version, brand, os, count(*), total(event = 1),"
                 " total(event = 2), total(event = 2 AND result = 0),"
                 " total(event = 2 AND result <> 0), total(event = 2 AND result = 1223),"
                 " count(DISTINCT NULLIF(user_id, x''))"
                 " FROM pings WHERE 1" + filter.where + " GROUP BY day, version, brand, os",
                 filter, statement)) {
      return Fault(db, "funnel");
    }
    int step;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
      sqlite3_stmt* s = statement.get();
      FunnelGroup group;
      group.day = ColumnText(s, 0);
      group.version = ColumnText(s, 1);
      group.brand = ColumnText(s, 2);
      group.os = sqlite3_column_int(s, 3);
      Funnel& f = group.funnel;
      f.pings = sqlite3_column_int64(s, 4);
      f.runs_started = sqlite3_column_int64(s, 5);
      f.runs_ended = sqlite3_column_int64(s, 6);
      f.succeeded = sqlite3_column_int64(s, 7);
      f.failed = sqlite3_column_int64(s, 8);
      f.elevation_declined = sqlite3_column_int64(s, 9);
      f.started_never_ended = std::max<std::int64_t>(0, f.runs_started - f.runs_ended);
      f.distinct_users = sqlite3_column_int64(s, 10);
      data.groups.push_back(std::move(group));
    }
    if (step != SQLITE_DONE) return Fault(db, "funnel");

    Funnel& totals = data.totals;
    for (const FunnelGroup& group : data.groups) {
      totals.pings += group.funnel.pings;
      totals.runs_started += group.funnel.runs_started;
      totals.runs_ended += group.funnel.runs_ended;
      totals.succeeded += group.funnel.succeeded;
      totals.failed += group.funnel.failed;
      totals.elevation_declined += group.funnel.elevation_declined;
    }
    totals.started_never_ended = std::max<std::int64_t>(0, totals.runs_started - totals.runs_ended);
    std::sort(data.groups.begin(), data.groups.end(), [](const FunnelGroup& a, const FunnelGroup& b) {
      return std::tie(a.day, a.version, a.brand, a.os) < std::tie(b.day, b.version, b.brand, b.os);
    });

    if (!Prepare(db, "SELECT count(DISTINCT NULLIF(user_id, x'')) FROM pings WHERE 1" + filter.where,
                 filter, statement) ||
        sqlite3_step(statement.get()) != SQLITE_ROW) {
      return Fault(db, "distinct users");
    }
    totals.distinct_users = sqlite3_column_int64(statement.get(), 0);

    if (!Prepare(db,
                 "SELECT result, count(*) FROM pings WHERE 1" + filter.where +
                     " AND event = 2 AND result <> 0 GROUP BY result"
                     " ORDER BY count(*) DESC, result",
                 filter, statement)) {
      return Fault(db, "failures");
    }
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
      CodeCount code;
      code.result = static_cast<std::uint32_t>(sqlite3_column_int64(statement.get(), 0));
      code.count = sqlite3_column_int64(statement.get(), 1);
      data.failures_by_code.push_back(code);
    }
    if (step != SQLITE_DONE) return Fault(db, "failures");

    // Texts of any kind of ping: einfo comes with whichever ping reports the failure.
    // Ties go by the bytes, as memcmp orders them, which PostgreSQL's bytea does too.
    if (!Prepare(db,
                 "SELECT CAST(error_info AS BLOB), count(*) FROM pings WHERE 1" + filter.where +
                     " AND error_info IS NOT NULL GROUP BY CAST(error_info AS BLOB)"
                     " ORDER BY count(*) DESC, CAST(error_info AS BLOB) LIMIT ?",
                 filter, statement) ||
        sqlite3_bind_int(statement.get(), sqlite3_bind_parameter_count(statement.get()),
                         std::max(0, query.top_error_texts)) != SQLITE_OK) {
      return Fault(db, "error texts");
    }
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
      data.top_error_texts.push_back(
          {ColumnText(statement.get(), 0), sqlite3_column_int64(statement.get(), 1)});
    }
    if (step != SQLITE_DONE) return Fault(db, "error texts");

    const std::string failed_with_disk =
        " FROM pings WHERE 1" + filter.where +
        " AND event = 2 AND result <> 0 AND free_disk_mb IS NOT NULL";
    if (!Prepare(db,
                 "SELECT count(*), coalesce(min(free_disk_mb), 0), coalesce(max(free_disk_mb), 0),"
                 " total(free_disk_mb < 100)" + failed_with_disk,
                 filter, statement) ||
        sqlite3_step(statement.get()) != SQLITE_ROW) {
      return Fault(db, "free disk");
    }
    FreeDisk& disk = data.free_disk_on_failures;
    disk.count = sqlite3_column_int64(statement.get(), 0);
    disk.min_mb = sqlite3_column_int64(statement.get(), 1);
    disk.max_mb = sqlite3_column_int64(statement.get(), 2);
    disk.under_100_mb = sqlite3_column_int64(statement.get(), 3);
    if (disk.count > 0) {
      // The lower median: the value at (count - 1) / 2 in ascending order.
      if (!Prepare(db, "SELECT free_disk_mb" + failed_with_disk + " ORDER BY free_disk_mb LIMIT 1 OFFSET ?",
                   filter, statement) ||
          sqlite3_bind_int64(statement.get(), sqlite3_bind_parameter_count(statement.get()),
                             (disk.count - 1) / 2) != SQLITE_OK ||
          sqlite3_step(statement.get()) != SQLITE_ROW) {
        return Fault(db, "free disk median");
      }
      disk.median_mb = sqlite3_column_int64(statement.get(), 0);
    }
    return StoreStatus::Success();
  } catch (const std::exception& e) {
    return {StoreStatus::Kind::Failed, std::string("the report failed: ") + e.what()};
  }
}

}  // namespace collector
