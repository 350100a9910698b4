/*
 * Summarizes closed days of pings into the day summary tables. SqliteDaysToSummarize walks the
 * days that hold pings, one at a time, and keeps those missing from summarized_days.
 * SqliteSummarizeDay reads one day's rows through SqliteAccumulate into a FunnelAccumulator on the
 * reader connection and ends that read before starting a BEGIN IMMEDIATE transaction on the
 * writer. There it recounts the day's pings, and only if the count still equals the rows read does
 * Write replace the four summary tables' rows and mark the day; on any early return a Rollback
 * guard ends the open transaction.
 */
#include "sqlite_rollup.h"

#include <memory>

#include "funnel_accumulator.h"
#include "sqlite_report.h"
#include "user_hash.h"

namespace collector {

namespace {

// Owns a prepared statement and finalizes it on destruction, so every early return below frees its
// statements.
struct StatementCloser {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// Reads the connection's latest error, so it must run before any other call on db replaces it. The
// mask turns an extended code into its primary one, so SQLITE_IOERR_WRITE counts as SQLITE_IOERR.
// The listed codes count as Unavailable, worth a retry; all others count as Failed.
StoreStatus Fault(sqlite3* db, const std::string& what) {
  const int code = sqlite3_errcode(db) & 0xff;
  const bool passing = code == SQLITE_BUSY || code == SQLITE_LOCKED || code == SQLITE_IOERR ||
                       code == SQLITE_FULL || code == SQLITE_CANTOPEN || code == SQLITE_NOMEM;
  return {passing ? StoreStatus::Kind::Unavailable : StoreStatus::Kind::Failed,
          "summarizing the days: " + what + ": " + sqlite3_errmsg(db)};
}

// The owner is reset even on failure, when raw comes back null, so statement never keeps an older
// statement after a failed prepare.
[[nodiscard]] bool Prepare(sqlite3* db, const char* sql, Statement& statement) {
  sqlite3_stmt* raw = nullptr;
  const int code = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  statement.reset(raw);
  return code == SQLITE_OK;
}

// SQLITE_TRANSIENT makes SQLite copy the text, so the string may die before the step.
int BindText(sqlite3_stmt* s, int index, const std::string& text) {
  return sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// An empty value gets a non-null pointer so it binds as a zero-length BLOB rather than NULL, which
// the NOT NULL columns would reject. The copy matters because the caller passes a temporary from
// EncodeUserHashes.
int BindBlob(sqlite3_stmt* s, int index, const std::string& bytes) {
  static const char kEmpty = 0;
  return sqlite3_bind_blob(s, index, bytes.empty() ? &kEmpty : bytes.data(), static_cast<int>(bytes.size()),
                           SQLITE_TRANSIENT);
}

// Binds the group's key to ?1..?4.
int BindGroup(sqlite3_stmt* s, const FunnelGroup& g) {
  // Stops at the first bind that fails and returns its code; SQLITE_OK means all four are bound.
  int code = BindText(s, 1, g.day);
  if (code == SQLITE_OK) code = BindText(s, 2, g.version);
  if (code == SQLITE_OK) code = BindText(s, 3, g.brand);
  if (code == SQLITE_OK) code = sqlite3_bind_int(s, 4, g.os);
  return code;
}

// Steps a bound statement once to its end and resets it for the next row.
[[nodiscard]] bool Done(sqlite3_stmt* s) {
  // The reset runs whatever the result, so the statement can be bound again for the next row. Only
  // SQLITE_DONE counts as success.
  const int code = sqlite3_step(s);
  sqlite3_reset(s);
  return code == SQLITE_DONE;
}

// Scope guard: if the connection is still inside a transaction at scope exit, it rolls it back.
// After a successful COMMIT, autocommit is back on, so it does nothing.
struct Rollback {
  sqlite3* db;
  ~Rollback() {
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
};

// Runs inside the caller's write transaction. The day's old rows are deleted first, so a day
// summarized again is replaced rather than colliding with the tables' primary keys. Each insert is
// prepared once and reused per row.
[[nodiscard]] StoreStatus Write(sqlite3* db, const std::string& day, const std::vector<GroupSummary>& groups) {
  for (const char* sql : {"DELETE FROM day_groups WHERE day = ?1", "DELETE FROM day_failure_codes WHERE day = ?1",
                          "DELETE FROM day_error_texts WHERE day = ?1", "DELETE FROM day_free_disk WHERE day = ?1"}) {
    Statement remove;
    if (!Prepare(db, sql, remove) || BindText(remove.get(), 1, day) != SQLITE_OK || !Done(remove.get())) {
      return Fault(db, "removing the day's old summary");
    }
  }
  Statement group, code, text, disk, summarized;
  if (!Prepare(db,
               "INSERT INTO day_groups (day, version, brand, os, pings, runs_started, runs_ended, succeeded,"
               " failed, elevation_declined, distinct_users, user_hashes)"
               " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
               group) ||
      !Prepare(db, "INSERT INTO day_failure_codes (day, version, brand, os, result, pings) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
               code) ||
      !Prepare(db, "INSERT INTO day_error_texts (day, version, brand, os, error_info, pings) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
               text) ||
      !Prepare(db, "INSERT INTO day_free_disk (day, version, brand, os, free_disk_mb, pings) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
               disk) ||
      !Prepare(db, "INSERT OR IGNORE INTO summarized_days (day) VALUES (?1)", summarized)) {
    return Fault(db, "preparing the summary's statements");
  }
  for (const GroupSummary& summary : groups) {
    const FunnelGroup& g = summary.group;
    const Funnel& f = g.funnel;
    sqlite3_stmt* s = group.get();
    int rc = BindGroup(s, g);
    // Bound to ?5..?11 in the column order of the insert: i = 0 gives pings at ?5, and i = 6 gives
    // distinct_users at ?11.
    const std::int64_t counts[] = {f.pings, f.runs_started, f.runs_ended, f.succeeded,
                                   f.failed, f.elevation_declined, f.distinct_users};
    for (int i = 0; i < 7 && rc == SQLITE_OK; ++i) rc = sqlite3_bind_int64(s, 5 + i, counts[i]);
    if (rc == SQLITE_OK) rc = BindBlob(s, 12, EncodeUserHashes(summary.user_hashes));
    if (rc != SQLITE_OK || !Done(s)) return Fault(db, "writing a group's summary");
    for (const CodeCount& c : summary.codes) {
      rc = BindGroup(code.get(), g);
      if (rc == SQLITE_OK) rc = sqlite3_bind_int64(code.get(), 5, c.result);
      if (rc == SQLITE_OK) rc = sqlite3_bind_int64(code.get(), 6, c.count);
      if (rc != SQLITE_OK || !Done(code.get())) return Fault(db, "writing a failure code's count");
    }
    for (const TextCount& t : summary.texts) {
      rc = BindGroup(text.get(), g);
      if (rc == SQLITE_OK) rc = BindBlob(text.get(), 5, t.text);
      if (rc == SQLITE_OK) rc = sqlite3_bind_int64(text.get(), 6, t.count);
      if (rc != SQLITE_OK || !Done(text.get())) return Fault(db, "writing an error text's count");
    }
    for (const auto& [mb, pings] : summary.free_disk) {
      rc = BindGroup(disk.get(), g);
      if (rc == SQLITE_OK) rc = sqlite3_bind_int64(disk.get(), 5, mb);
      if (rc == SQLITE_OK) rc = sqlite3_bind_int64(disk.get(), 6, pings);
      if (rc != SQLITE_OK || !Done(disk.get())) return Fault(db, "writing the free disk's histogram");
    }
  }
  // INSERT OR IGNORE lets a day that is already listed be marked again without a constraint error.
  if (BindText(summarized.get(), 1, day) != SQLITE_OK || !Done(summarized.get())) {
    return Fault(db, "marking the day summarized");
  }
  return StoreStatus::Success();
}

}  // namespace

// Each pass asks for the smallest day above the last one found, up to last_closed, so every day
// with pings costs one index seek rather than a scan of its pings. Example: pings on days D1 < D2
// < D3 ≤ last_closed with D2 summarized gives days = {D1, D3}.
StoreStatus SqliteDaysToSummarize(sqlite3* db, const std::string& last_closed, std::vector<std::string>& days) noexcept {
  try {
    days.clear();
    Statement next, summarized;
    if (!Prepare(db, "SELECT min(day) FROM pings WHERE day > ?1 AND day <= ?2", next) ||
        !Prepare(db, "SELECT 1 FROM summarized_days WHERE day = ?1", summarized)) {
      return Fault(db, "finding the days with pings");
    }
    std::string after;  // "" sorts before every day
    for (;;) {
      if (BindText(next.get(), 1, after) != SQLITE_OK || BindText(next.get(), 2, last_closed) != SQLITE_OK) {
        return Fault(db, "finding the days with pings");
      }
      if (sqlite3_step(next.get()) != SQLITE_ROW) return Fault(db, "finding the days with pings");
      // min() over no rows still returns one row holding NULL, so the end of the days shows up as
      // NULL, not as SQLITE_DONE.
      if (sqlite3_column_type(next.get(), 0) == SQLITE_NULL) break;
      after.assign(reinterpret_cast<const char*>(sqlite3_column_text(next.get(), 0)),
                   static_cast<std::size_t>(sqlite3_column_bytes(next.get(), 0)));
      // The reset is needed before the next pass can bind after again.
      sqlite3_reset(next.get());
      if (BindText(summarized.get(), 1, after) != SQLITE_OK) return Fault(db, "reading summarized_days");
      const int code = sqlite3_step(summarized.get());
      sqlite3_reset(summarized.get());
      // No row means the day is absent from summarized_days. A row means it is summarized and
      // skipped. Any other code is an error.
      if (code == SQLITE_DONE) days.push_back(after);
      if (code != SQLITE_DONE && code != SQLITE_ROW) return Fault(db, "reading summarized_days");
    }
    return StoreStatus::Success();
  } catch (const std::exception& e) {
    return {StoreStatus::Kind::Unavailable, std::string("finding the days with pings: ") + e.what()};
  }
}

StoreStatus SqliteSummarizeDay(sqlite3* writer, sqlite3* reader, const std::string& day, DayRollup& outcome,
                               const std::function<void()>& after_reading) noexcept {
  try {
    // Cleared first, so every return that does not set it leaves the default outcome.
    outcome = {};
    FunnelAccumulator accumulator;
    {
      if (sqlite3_exec(reader, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return Fault(reader, "reading the day");
      // The guard ends the read transaction when this block closes, so the reader no longer holds
      // its snapshot while the writer works.
      Rollback end_read{reader};
      Statement select;
      const std::string sql = std::string("SELECT ") + kSqlitePingColumns + " FROM pings WHERE day = ?1";
      if (!Prepare(reader, sql.c_str(), select) || BindText(select.get(), 1, day) != SQLITE_OK) {
        return Fault(reader, "reading the day");
      }
      // Anything but SQLITE_DONE means the rows stopped early, and a partial read must not become
      // a summary.
      if (SqliteAccumulate(select.get(), accumulator) != SQLITE_DONE) return Fault(reader, "reading the day");
    }
    if (after_reading) after_reading();
    const std::int64_t read = accumulator.rows();
    const std::vector<GroupSummary> groups = accumulator.Finish();

    // IMMEDIATE takes the write lock at once, so no ping for the day can be stored between the
    // recount and the commit.
    if (sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return Fault(writer, "starting the summary's transaction");
    }
    Rollback rollback{writer};
    Statement count;
    if (!Prepare(writer, "SELECT count(*) FROM pings WHERE day = ?1", count) ||
        BindText(count.get(), 1, day) != SQLITE_OK || sqlite3_step(count.get()) != SQLITE_ROW) {
      return Fault(writer, "counting the day's pings");
    }
    const std::int64_t now_stored = sqlite3_column_int64(count.get(), 0);
    // Finalizes the SELECT before Write and COMMIT run on the same connection.
    count.reset();
    // A ping stored between the read and this lock changes the count; for example, 120 rows read
    // against 121 now stored gives Changed. The guard then rolls back, and nothing is written.
    if (now_stored != read) {
      outcome.kind = DayRollup::Kind::Changed;
      return StoreStatus::Success();
    }
    StoreStatus status = Write(writer, day, groups);
    // Returning here lets the guard undo the deletes already done, so the old summary stays whole.
    if (!status.ok()) return status;
    if (sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return Fault(writer, "committing the summary");
    }
    outcome.kind = DayRollup::Kind::Summarized;
    outcome.pings = now_stored;
    return StoreStatus::Success();
  } catch (const std::exception& e) {
    return {StoreStatus::Kind::Unavailable, std::string("summarizing ") + day + ": " + e.what()};
  }
}

}  // namespace collector
