/*
 * Finds the days that still need a summary and writes one day's summary into the day tables.
 * PostgresDaysToSummarize walks the pings one day at a time, from an index seek on min(day), and
 * skips the days already in summarized_days. PostgresSummarizeDay reads the day's pings in a
 * read-only snapshot on the reader and feeds them to a FunnelAccumulator. Then, in one transaction
 * on the writer, it locks summarized_days and counts the day's pings again. Only when that count
 * matches the rows read does it replace the summary through Write and mark the day summarized.
 */
#include "postgres_rollup.h"

#include <set>

#include "funnel_accumulator.h"
#include "postgres_query.h"
#include "postgres_report.h"
#include "user_hash.h"

namespace collector {

namespace {

// Array literals in PostgreSQL's text form; bytes as hex, so nothing sent by an
// installer is ever read as syntax.
class ArrayText {
 public:
  // Escapes each quote and backslash with a backslash inside the quotes, so a"b becomes "a\"b".
  void Text(const std::string& text) {
    Separate();
    out_ += '"';
    for (char c : text) {
      if (c == '"' || c == '\\') out_ += '\\';
      out_ += c;
    }
    out_ += '"';
  }
  // Writes \\x and then two hex digits per byte. The array parser unescapes this to \x,
  // PostgreSQL's bytea hex input, so bytes 0x41 0xff become "\\x41ff".
  void Bytes(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    Separate();
    out_ += "\"\\\\x";
    for (unsigned char c : bytes) {
      out_ += kHex[c >> 4];
      out_ += kHex[c & 15];
    }
    out_ += '"';
  }
  void Number(std::int64_t number) {
    Separate();
    out_ += std::to_string(number);
  }
  // Appends the closing brace to a copy, so out_ is left unchanged.
  std::string Done() const { return out_ + "}"; }

 private:
  // out_ is just "{" until the first element, so the comma goes only between elements.
  void Separate() { out_ += out_.size() == 1 ? "" : ","; }
  std::string out_ = "{";
};

// One summary table's rows as arrays: the group's key and two more columns.
struct Rows {
  // All five arrays must grow in step for unnest to pair them row by row: each Key call needs
  // exactly one value and one pings element added after it.
  ArrayText version, brand, os, value, pings;
  std::size_t count = 0;
  void Key(const FunnelGroup& g) {
    version.Text(g.version);
    brand.Text(g.brand);
    os.Number(g.os);
    ++count;
  }
};

// Bulk-inserts one summary table's rows in one statement; type names the array type of the value
// column.
[[nodiscard]] StoreStatus InsertRows(PGconn* connection, const char* table, const char* column, const char* type,
                                     const std::string& day, const Rows& rows) {
  // An empty batch sends nothing and counts as success.
  if (rows.count == 0) return StoreStatus::Success();
  PgParams params;
  const std::string sql = std::string("INSERT INTO ") + table + " (day, version, brand, os, " + column +
                          ", pings) SELECT " + params.Text(day) + "::date, v, b, o, x, n FROM unnest(" +
                          params.Text(rows.version.Done()) + "::text[], " + params.Text(rows.brand.Done()) +
                          "::text[], " + params.Text(rows.os.Done()) + "::integer[], " +
                          params.Text(rows.value.Done()) + "::" + type + "[], " + params.Text(rows.pings.Done()) +
                          "::bigint[]) AS r(v, b, o, x, n)";
  PgResult result;
  return PgExec(connection, sql, params, result);
}

// Runs inside the caller's writer transaction, so the deletes, the inserts and the marking commit
// together or not at all.
[[nodiscard]] StoreStatus Write(PGconn* connection, const std::string& day, const std::vector<GroupSummary>& groups) {
  PgResult result;
  // Clears any earlier summary of the day first. Without this, rewriting a day would collide on
  // the primary keys, or duplicate rows in day_error_texts, which has no key.
  for (const char* table : {"day_groups", "day_failure_codes", "day_error_texts", "day_free_disk"}) {
    PgParams params;
    const std::string sql = std::string("DELETE FROM ") + table + " WHERE day = " + params.Text(day) + "::date";
    StoreStatus status = PgExec(connection, sql, params, result);
    if (!status.ok()) return status;
  }
  Rows codes, texts, disks;
  for (const GroupSummary& summary : groups) {
    const FunnelGroup& g = summary.group;
    const Funnel& f = g.funnel;
    PgParams params;
    std::string sql =
        "INSERT INTO day_groups (day, version, brand, os, pings, runs_started, runs_ended, succeeded, failed,"
        " elevation_declined, distinct_users, user_hashes) VALUES (" +
        params.Text(day) + "::date, " + params.Text(g.version) + ", " + params.Text(g.brand) + ", " +
        params.Text(std::to_string(g.os)) + "::integer";
    // This order must match the column list above.
    for (std::int64_t n : {f.pings, f.runs_started, f.runs_ended, f.succeeded, f.failed, f.elevation_declined,
                           f.distinct_users}) {
      sql += ", " + params.Text(std::to_string(n)) + "::bigint";
    }
    sql += ", " + params.Binary(EncodeUserHashes(summary.user_hashes)) + "::bytea)";
    StoreStatus status = PgExec(connection, sql, params, result);
    if (!status.ok()) return status;
    for (const CodeCount& c : summary.codes) {
      codes.Key(g);
      codes.value.Number(c.result);
      codes.pings.Number(c.count);
    }
    for (const TextCount& t : summary.texts) {
      texts.Key(g);
      texts.value.Bytes(t.text);
      texts.pings.Number(t.count);
    }
    for (const auto& [mb, pings] : summary.free_disk) {
      disks.Key(g);
      disks.value.Number(mb);
      disks.pings.Number(pings);
    }
  }
  // The side tables go in as three bulk inserts once every group is gathered, rather than one
  // statement per row.
  StoreStatus status = InsertRows(connection, "day_failure_codes", "result", "bigint", day, codes);
  if (status.ok()) status = InsertRows(connection, "day_error_texts", "error_info", "bytea", day, texts);
  if (status.ok()) status = InsertRows(connection, "day_free_disk", "free_disk_mb", "bigint", day, disks);
  if (!status.ok()) return status;
  PgParams params;
  // An entry already present for the day is kept as it is.
  return PgExec(connection,
                "INSERT INTO summarized_days (day) VALUES (" + params.Text(day) + "::date) ON CONFLICT DO NOTHING",
                params, result);
}

}  // namespace

StoreStatus PostgresDaysToSummarize(PGconn* connection, const std::string& last_closed,
                                    std::vector<std::string>& days) noexcept {
  try {
    days.clear();
    PgResult result;
    StoreStatus status = PgExec(connection, "SELECT to_char(day, 'YYYY-MM-DD') FROM summarized_days", {}, result);
    if (!status.ok()) return status;
    std::set<std::string> summarized;
    for (int row = 0; row < PQntuples(result.get()); ++row) summarized.insert(PQgetvalue(result.get(), row, 0));
    // Starts before any possible day, so the first query finds the oldest day with pings.
    std::string after = "-infinity";
    // Each pass finds the next day with pings after the one before it, so a day with 10,000 pings
    // costs one query rather than a scan of its rows.
    for (;;) {
      PgParams params;
      const std::string sql = "SELECT to_char(min(day), 'YYYY-MM-DD') FROM pings WHERE day > " +
                              params.Text(after) + "::date AND day <= " + params.Text(last_closed) + "::date";
      status = PgExec(connection, sql, params, result);
      if (!status.ok()) return status;
      // min over no rows still yields one row, holding NULL, and that ends the walk.
      if (PQntuples(result.get()) != 1 || PQgetisnull(result.get(), 0, 0)) break;
      after = PQgetvalue(result.get(), 0, 0);
      if (!summarized.count(after)) days.push_back(after);
    }
    return StoreStatus::Success();
  } catch (const std::exception& e) {
    return {StoreStatus::Kind::Unavailable, std::string("finding the days with pings: ") + e.what()};
  }
}

StoreStatus PostgresSummarizeDay(PGconn* reader, PGconn* writer, const std::string& day, DayRollup& outcome,
                                 const std::function<void()>& after_reading) noexcept {
  try {
    // Resets outcome, so an early return leaves it in its default kind.
    outcome = {};
    const std::optional<PgDayBound> from = PgDayBound{day, true}, to = PgDayBound{day, true};
    FunnelAccumulator accumulator;
    PgResult result;
    // The snapshot makes every batch of the read see the same set of rows.
    StoreStatus status = PgExec(reader, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", {}, result);
    if (!status.ok()) return status;
    {
      PgParams params;
      const std::string sql = std::string("SELECT ") + kPostgresPingColumns + " FROM pings WHERE true" +
                              PgDayRange(from, to, true, params);
      status = PgForEachRow(reader, sql, params, 50000, [&](const PGresult* r, int row) {
        PgAccumulateRow(r, row, accumulator);
        return StoreStatus::Success();
      });
      // Ends the read-only transaction whether or not the read succeeded; its result is ignored.
      PgResult ended(PQexec(reader, "ROLLBACK"));
      if (!status.ok()) return status;
    }
    if (after_reading) after_reading();
    // The number of rows read, which the count under the lock must match.
    const std::int64_t read = accumulator.rows();
    const std::vector<GroupSummary> groups = accumulator.Finish();

    status = PgExec(writer, "BEGIN", {}, result);
    if (!status.ok()) return status;
    // A guard that rolls back the writer's transaction on any early return or exception unless the
    // commit went through.
    struct Rollback {
      PGconn* connection;
      bool active = true;
      ~Rollback() {
        if (active && PQstatus(connection) == CONNECTION_OK) PgResult ended(PQexec(connection, "ROLLBACK"));
      }
    } rollback{writer};
    // Waits for the inserts under way (they delete from summarized_days) and holds the
    // next ones back until this commits; the count below then sees every ping of the day
    // that can ever be stored before the day is marked summarized.
    status = PgExec(writer, "LOCK TABLE summarized_days IN EXCLUSIVE MODE", {}, result);
    if (!status.ok()) return status;
    PgParams params;
    status = PgExec(writer, "SELECT count(*) FROM pings WHERE true" + PgDayRange(from, to, true, params), params,
                    result, 1);
    if (!status.ok()) return status;
    const std::int64_t now_stored = PgInt(result.get(), 0, 0);
    // A ping stored after the snapshot makes the counts differ, for example 120 rows read and 121
    // now stored. Nothing is written in that case, and the guard rolls back.
    if (now_stored != read) {
      outcome.kind = DayRollup::Kind::Changed;
      return StoreStatus::Success();
    }
    status = Write(writer, day, groups);
    if (!status.ok()) return status;
    status = PgExec(writer, "COMMIT", {}, result);
    if (!status.ok()) return status;
    // Disarms the guard once the commit has succeeded.
    rollback.active = false;
    outcome.kind = DayRollup::Kind::Summarized;
    outcome.pings = now_stored;
    return StoreStatus::Success();
  } catch (const std::exception& e) {
    return {StoreStatus::Kind::Unavailable, std::string("summarizing ") + day + ": " + e.what()};
  }
}

}  // namespace collector
