/*
 * Keeps pings in one SQLite file through a single writer connection opened with WAL and full sync.
 * Migrate must run before Insert, because it makes or upgrades the tables that Insert writes.
 * Insert stores a batch in one transaction: it deletes the batch's days from summarized_days,
 * inserts each ping with cached persistent statements, then commits, and on any failure it rolls
 * back. Report and SummarizeDay each open a separate read-only connection and pass it to
 * sqlite_report or sqlite_rollup. SQLite result codes become Unavailable or Failed through KindOf.
 */
#include "sqlite_store.h"

#include <sqlite3.h>

#include <ctime>
#include <set>
#include <utility>

#include "rollup.h"
#include "sqlite_report.h"
#include "sqlite_rollup.h"

namespace collector {

namespace {

// Closes the connection when the owner dies; the close_v2 form is used.
struct DatabaseCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

// Finalizes the owned statement when its owner dies.
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

constexpr int kSchemaVersion = 2;

// Run in one sqlite3_exec as many statements. IF NOT EXISTS lets it run again on an existing file,
// which is how a version 1 file gains the summary tables.
constexpr const char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS pings (
  id               INTEGER PRIMARY KEY,
  received_ms      INTEGER NOT NULL,
  day              TEXT    NOT NULL,
  event            INTEGER NOT NULL,
  path_prefix      BLOB    NOT NULL,
  version          TEXT    NOT NULL,
  old_version      BLOB    NOT NULL,
  language         BLOB    NOT NULL,
  region           TEXT    NOT NULL,
  brand            TEXT    NOT NULL,
  user_id          BLOB    NOT NULL,
  result           INTEGER NOT NULL,
  automatic_update INTEGER NOT NULL,
  os               INTEGER NOT NULL,
  error_info       BLOB,
  free_disk_mb     INTEGER,
  administrator    INTEGER,
  machine_id       BLOB,
  truncated        INTEGER NOT NULL,
  client_address   TEXT
);
DROP INDEX IF EXISTS pings_by_group;
CREATE INDEX IF NOT EXISTS pings_by_day ON pings(day);
CREATE TABLE IF NOT EXISTS day_groups (
  day                TEXT    NOT NULL,
  version            TEXT    NOT NULL,
  brand              TEXT    NOT NULL,
  os                 INTEGER NOT NULL,
  pings              INTEGER NOT NULL,
  runs_started       INTEGER NOT NULL,
  runs_ended         INTEGER NOT NULL,
  succeeded          INTEGER NOT NULL,
  failed             INTEGER NOT NULL,
  elevation_declined INTEGER NOT NULL,
  distinct_users     INTEGER NOT NULL,
  user_hashes        BLOB    NOT NULL,
  PRIMARY KEY (day, version, brand, os)
);
CREATE TABLE IF NOT EXISTS day_failure_codes (
  day TEXT NOT NULL, version TEXT NOT NULL, brand TEXT NOT NULL, os INTEGER NOT NULL,
  result INTEGER NOT NULL, pings INTEGER NOT NULL,
  PRIMARY KEY (day, version, brand, os, result)
);
CREATE TABLE IF NOT EXISTS day_error_texts (
  day TEXT NOT NULL, version TEXT NOT NULL, brand TEXT NOT NULL, os INTEGER NOT NULL,
  error_info BLOB NOT NULL, pings INTEGER NOT NULL,
  PRIMARY KEY (day, version, brand, os, error_info)
);
CREATE TABLE IF NOT EXISTS day_free_disk (
  day TEXT NOT NULL, version TEXT NOT NULL, brand TEXT NOT NULL, os INTEGER NOT NULL,
  free_disk_mb INTEGER NOT NULL, pings INTEGER NOT NULL,
  PRIMARY KEY (day, version, brand, os, free_disk_mb)
);
CREATE TABLE IF NOT EXISTS summarized_days (day TEXT PRIMARY KEY);
)sql";

// A ping stored for a summarized day makes the summary partial: the day is read raw
// until summarized again.
constexpr const char kReopen[] = "DELETE FROM summarized_days WHERE day = ?1";

// The 19 parameters are bound by InsertOne in this column order.
constexpr const char kInsert[] =
    "INSERT INTO pings (received_ms, day, event, path_prefix, version, old_version, language,"
    " region, brand, user_id, result, automatic_update, os, error_info, free_disk_mb,"
    " administrator, machine_id, truncated, client_address)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)";

// A write the machine could not take now (disk full, I/O error, the file locked by
// another program) is worth answering 503 and trying later; the rest will not mend.
StoreStatus::Kind KindOf(int code) noexcept {
  // The mask reduces an extended code to its primary one, which matters because OpenSqliteStore
  // turns extended codes on.
  switch (code & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_NOMEM:
    case SQLITE_PROTOCOL:
      return StoreStatus::Kind::Unavailable;
    default:
      return StoreStatus::Kind::Failed;
  }
}

// db is null when an open failed without a handle, so the text then comes from the code alone.
StoreStatus Error(sqlite3* db, int code, const std::string& path, const char* doing) {
  std::string message = "SQLite database " + path + ": " + doing + ": ";
  message += db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return {KindOf(code), std::move(message)};
}

// Integer division truncates toward zero, so for a negative time not on a whole second the seconds
// are moved down to the floor. For example, -1 ms becomes -1 s, not 0, and lands on the day before
// the epoch. If gmtime_r fails, the function returns a fixed day.
std::string DayOf(std::int64_t unix_ms) {
  std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
  if (unix_ms < 0 && unix_ms % 1000 != 0) --seconds;
  std::tm parts{};
  if (!gmtime_r(&seconds, &parts)) return "1970-01-01";
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return text;
}

// Bound as a BLOB of the exact bytes: an empty value must still be a (zero-length)
// BLOB, not NULL, which a null pointer would give. Bound without a copy: the value
// outlives the statement's step, and the bindings are cleared before it goes.
int BindBytes(sqlite3_stmt* statement, int index, const std::string& bytes) noexcept {
  static const char kEmpty = 0;
  return sqlite3_bind_blob(statement, index, bytes.empty() ? &kEmpty : bytes.data(),
                           static_cast<int>(bytes.size()), SQLITE_STATIC);
}

// SQLITE_STATIC binds the string's own buffer, so the string must stay alive and unchanged until
// the statement is stepped. Each caller here steps before the string can change.
int BindText(sqlite3_stmt* statement, int index, const std::string& text) noexcept {
  return sqlite3_bind_text(statement, index, text.c_str(), static_cast<int>(text.size()),
                           SQLITE_STATIC);
}

// The UTC day of each ping, worked out once per run of pings of the same day.
class DayCache {
 public:
  // Floors the time to its day start. For example, -1 ms gives 0 from the division; 0 is greater
  // than -1, so start becomes -86,400,000. The text is formatted again only when the day start
  // changes. The empty() test covers the first call, whose day start could equal the initial 0.
  const std::string& Of(std::int64_t unix_ms) {
    constexpr std::int64_t kDay = 86400000;
    std::int64_t start = unix_ms / kDay * kDay;
    if (start > unix_ms) start -= kDay;  // floor, for times before 1970 too
    if (text_.empty() || start != start_) {
      start_ = start;
      text_ = DayOf(unix_ms);
    }
    return text_;
  }

 private:
  // The day start of the cached text_; the two always change together.
  std::int64_t start_ = 0;
  std::string text_;
};

// The connection was opened with SQLITE_OPEN_NOMUTEX, so calls on one store must not overlap
// across threads. The cached statements belong to db_ and are prepared lazily on the first Insert.
class SqliteStore final : public PingStore {
 public:
  SqliteStore(std::string path, Database db) : path_(std::move(path)), db_(std::move(db)) {}

  // The schema and its version are made or checked in one immediate transaction. Because SQLite's
  // schema changes are transactional, a failure leaves the file as it was.
  [[nodiscard]] StoreStatus Migrate() noexcept override {
    try {
      StoreStatus status = Execute("BEGIN IMMEDIATE", "start the schema's transaction");
      if (!status.ok()) return status;
      status = Execute(kSchema, "make the schema");
      if (status.ok()) status = CheckVersion();
      if (status.ok()) status = Execute("COMMIT", "commit the schema");
      if (!status.ok()) Rollback();
      return status;
    } catch (...) {
      Rollback();
      return {StoreStatus::Kind::Unavailable, "SQLite database " + path_ + ": out of memory"};
    }
  }

  // The summary deletes and the inserts share one transaction, so a stored ping and its day's
  // reopening happen together or not at all. An empty batch just begins and commits.
  [[nodiscard]] StoreStatus Insert(const std::vector<Ping>& pings) noexcept override {
    try {
      StoreStatus status = Prepare();
      if (!status.ok()) return status;
      status = Step(begin_.get(), "start a transaction");
      if (!status.ok()) return status;
      DayCache days;
      status = Reopen(pings, days);
      if (!status.ok()) {
        Rollback();
        return status;
      }
      for (const Ping& ping : pings) {
        // Uses the same cache as Reopen, so each day's text is formatted once per run of pings.
        status = InsertOne(ping, days.Of(ping.received_unix_ms));
        if (!status.ok()) break;
      }
      sqlite3_clear_bindings(insert_.get());  // they point into pings
      if (status.ok()) status = Step(commit_.get(), "commit");
      if (!status.ok()) Rollback();
      return status;
    } catch (...) {
      Rollback();
      return {StoreStatus::Kind::Unavailable, "SQLite database " + path_ + ": out of memory"};
    }
  }

  // A read-only connection is opened for each report and closed on return by Database, even when
  // the open fails with a handle, whose message Error uses. It waits up to 5000 ms on a lock.
  [[nodiscard]] StoreStatus Report(const ReportQuery& query, ReportData& data) noexcept override {
    sqlite3* raw = nullptr;
    const int code = sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    Database reader(raw);
    if (code != SQLITE_OK) return Error(raw, code, path_, "open for reading");
    sqlite3_busy_timeout(reader.get(), 5000);
    return SqliteReport(reader.get(), query, data);
  }

  [[nodiscard]] StoreStatus DaysToSummarize(std::int64_t now_ms, std::vector<std::string>& days) noexcept override {
    try {
      return SqliteDaysToSummarize(db_.get(), LastClosedDay(now_ms), days);
    } catch (...) {
      return {StoreStatus::Kind::Unavailable, "SQLite database " + path_ + ": out of memory"};
    }
  }

  // The day is read on a connection of its own, so that the writer's lock is held only
  // for the short write.
  [[nodiscard]] StoreStatus SummarizeDay(const std::string& day, std::int64_t now_ms,
                                         DayRollup& outcome) noexcept override {
    outcome = {};
    // A day that is not closed returns success with the default outcome, and no connection is
    // opened.
    if (!DayIsClosed(day, now_ms)) return StoreStatus::Success();
    sqlite3* raw = nullptr;
    const int code = sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    Database reader(raw);
    if (code != SQLITE_OK) return Error(raw, code, path_, "open for reading");
    sqlite3_busy_timeout(reader.get(), 5000);
    return SqliteSummarizeDay(db_.get(), reader.get(), day, outcome);
  }

 private:
  StoreStatus Execute(const char* sql, const char* doing) {
    const int code = sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr);
    if (code != SQLITE_OK) return Error(db_.get(), code, path_, doing);
    return StoreStatus::Success();
  }

  // count(*) tells an empty table from a stored version, since max() over no rows is NULL and
  // reads as 0. The cases are: no row inserts 2; above kSchemaVersion fails; below it is raised to
  // 2; equal succeeds.
  StoreStatus CheckVersion() {
    sqlite3_stmt* raw = nullptr;
    int code = sqlite3_prepare_v2(db_.get(), "SELECT max(version), count(*) FROM schema_version", -1, &raw, nullptr);
    Statement select(raw);
    if (code != SQLITE_OK) return Error(db_.get(), code, path_, "read the schema's version");
    code = sqlite3_step(select.get());
    if (code != SQLITE_ROW) return Error(db_.get(), code, path_, "read the schema's version");
    const bool empty = sqlite3_column_int64(select.get(), 1) == 0;
    const auto version = sqlite3_column_int64(select.get(), 0);
    if (empty) return Execute("INSERT INTO schema_version (version) VALUES (2)", "record the schema's version");
    if (version > kSchemaVersion) {
      return {StoreStatus::Kind::Failed,
              "SQLite database " + path_ + " has schema version " + std::to_string(version) +
                  ", newer than this collector's " + std::to_string(kSchemaVersion) +
                  ": run a newer tarvik-collector"};
    }
    // Version 1 had no summaries: the tables made above are all it lacks.
    if (version < kSchemaVersion) return Execute("UPDATE schema_version SET version = 2", "record the schema's version");
    return StoreStatus::Success();
  }

  // Prepares only while the slot is empty, so later batches reuse the statement. After a failure
  // the slot stays empty and the next Insert tries again.
  StoreStatus PrepareOne(const char* sql, Statement& statement) {
    if (statement) return StoreStatus::Success();
    sqlite3_stmt* raw = nullptr;
    const int code = sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    if (code != SQLITE_OK) return Error(db_.get(), code, path_, "prepare the insert");
    statement.reset(raw);
    return StoreStatus::Success();
  }

  StoreStatus Prepare() {
    StoreStatus status = PrepareOne("BEGIN IMMEDIATE", begin_);
    if (status.ok()) status = PrepareOne("COMMIT", commit_);
    if (status.ok()) status = PrepareOne(kInsert, insert_);
    if (status.ok()) status = PrepareOne(kReopen, reopen_);
    return status;
  }

  // A batch nearly always holds one day, so only a change of day is looked up again.
  StoreStatus Reopen(const std::vector<Ping>& pings, DayCache& days) {
    std::set<std::string> reopened;
    std::string previous;
    for (const Ping& ping : pings) {
      const std::string& day = days.Of(ping.received_unix_ms);
      if (day == previous) continue;
      previous = day;
      if (!reopened.insert(day).second) continue;
      const int code = BindText(reopen_.get(), 1, day);
      // The reset clears the half-bound statement before the error is returned.
      if (code != SQLITE_OK) {
        sqlite3_reset(reopen_.get());
        return Error(db_.get(), code, path_, "reopen a summarized day");
      }
      StoreStatus status = Step(reopen_.get(), "reopen a summarized day");
      if (!status.ok()) return status;
    }
    return StoreStatus::Success();
  }

  // Always resets, so the statement is ready for the next use. Only SQLITE_DONE counts as success;
  // the error text names what was being done.
  StoreStatus Step(sqlite3_stmt* statement, const char* doing) {
    const int code = sqlite3_step(statement);
    sqlite3_reset(statement);
    if (code != SQLITE_DONE) return Error(db_.get(), code, path_, doing);
    return StoreStatus::Success();
  }

  // check keeps the first failing bind's code and ignores the rest. Absent optional fields bind
  // NULL explicitly, matching the schema's nullable columns.
  StoreStatus InsertOne(const Ping& ping, const std::string& day) {
    sqlite3_stmt* s = insert_.get();
    sqlite3_clear_bindings(s);
    int code = SQLITE_OK;
    auto check = [&code](int result) {
      if (code == SQLITE_OK) code = result;
    };
    check(sqlite3_bind_int64(s, 1, ping.received_unix_ms));
    check(BindText(s, 2, day));
    check(sqlite3_bind_int(s, 3, static_cast<int>(ping.event)));
    check(BindBytes(s, 4, ping.path_prefix));
    check(BindText(s, 5, ping.version));
    check(BindBytes(s, 6, ping.old_version));
    check(BindBytes(s, 7, ping.language));
    check(BindText(s, 8, ping.region));
    check(BindText(s, 9, ping.brand));
    check(BindBytes(s, 10, ping.user_id));
    // result is widened to 64 bits so the full 0..4294967295 range is stored without turning
    // negative.
    check(sqlite3_bind_int64(s, 11, static_cast<sqlite3_int64>(ping.result)));
    check(sqlite3_bind_int(s, 12, ping.automatic_update ? 1 : 0));
    check(sqlite3_bind_int(s, 13, ping.os));
    check(ping.error_info ? BindBytes(s, 14, *ping.error_info) : sqlite3_bind_null(s, 14));
    check(ping.free_disk_mb ? sqlite3_bind_int64(s, 15, *ping.free_disk_mb) : sqlite3_bind_null(s, 15));
    check(ping.administrator ? sqlite3_bind_int(s, 16, *ping.administrator ? 1 : 0) : sqlite3_bind_null(s, 16));
    check(ping.machine_id ? BindBytes(s, 17, *ping.machine_id) : sqlite3_bind_null(s, 17));
    check(sqlite3_bind_int(s, 18, ping.truncated ? 1 : 0));
    check(ping.client_address ? BindText(s, 19, *ping.client_address) : sqlite3_bind_null(s, 19));
    if (code != SQLITE_OK) {
      sqlite3_reset(s);
      return Error(db_.get(), code, path_, "bind a ping");
    }
    return Step(s, "insert a ping");
  }

  // After a failed write SQLite may already have rolled back; either way the
  // connection must be back outside any transaction for the next batch.
  void Rollback() noexcept {
    // autocommit is off only while a transaction is open, so this rolls back just when one is
    // still open.
    if (!sqlite3_get_autocommit(db_.get())) {
      sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }

  // Used in error messages and to open the read connections on the same file.
  std::string path_;
  Database db_;
  // Declared after db_ so that they are finalized before it closes.
  Statement begin_, commit_, insert_, reopen_;
};

}  // namespace

// Opens or creates the file and sets up the writer. It does not make the schema; Migrate does. On
// failure it returns null and sets error.
std::unique_ptr<PingStore> OpenSqliteStore(const std::string& path, std::string& error) noexcept {
  try {
    if (path.empty()) {
      error = "no SQLite database path: give sqlite:PATH";
      return nullptr;
    }
    sqlite3* raw = nullptr;
    const int code = sqlite3_open_v2(path.c_str(), &raw,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    Database db(raw);
    if (code != SQLITE_OK) {
      error = "cannot open SQLite database " + path + ": " +
              (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(code));
      return nullptr;
    }
    // Errors then carry extended codes, which KindOf reduces with its mask.
    sqlite3_extended_result_codes(db.get(), 1);
    // A locked file is retried for up to 5000 ms before SQLITE_BUSY is returned.
    sqlite3_busy_timeout(db.get(), 5000);
    // A ping is answered only once its commit is on disk: WAL with a full sync.
    for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL"}) {
      char* message = nullptr;
      // SQLite allocates the message, so it is freed with sqlite3_free before returning.
      if (sqlite3_exec(db.get(), pragma, nullptr, nullptr, &message) != SQLITE_OK) {
        error = "SQLite database " + path + ": " + (message ? message : "cannot set " + std::string(pragma)) +
                " (is it a SQLite database, and is its folder writable?)";
        sqlite3_free(message);
        return nullptr;
      }
    }
    return std::make_unique<SqliteStore>(path, std::move(db));
  } catch (...) {
    error = "out of memory opening SQLite database " + path;
    return nullptr;
  }
}

}  // namespace collector
