// The PostgreSQL store against a real server. store_tests.py starts one and runs this
// suite with --no-skip, giving the URL and the commands that stop and start the server
// in TARVIK_TEST_POSTGRES_URL, TARVIK_TEST_POSTGRES_STOP and TARVIK_TEST_POSTGRES_START.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <doctest/doctest.h>

#include "postgres_rollup.h"
#include "postgres_store.h"
#include "report_fixture.h"
#include "rollup.h"
#include "rollup_fixture.h"
#include "sqlite_report.h"

namespace {

// Reads a variable that store_tests.py sets; REQUIRE fails the test case when it is missing,
// before the null pointer is used.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  REQUIRE_MESSAGE(value != nullptr, name << " is not set: run these through store_tests.py");
  return value;
}

// A direct connection for looking at what the store wrote.
struct Direct {
  // PQfinish closes the connection when the Direct goes out of scope or when conn.reset() is
  // called.
  std::unique_ptr<PGconn, void (*)(PGconn*)> conn{nullptr, PQfinish};
  // Every Direct opens its own session on the store's server, so a test can hold transactions and
  // locks apart from the store's connections. Lowering client_min_messages to warning hides NOTICE
  // output, such as the one DROP TABLE IF EXISTS prints for an absent table.
  Direct() {
    conn.reset(PQconnectdb(Env("TARVIK_TEST_POSTGRES_URL").c_str()));
    REQUIRE(PQstatus(conn.get()) == CONNECTION_OK);
    Column("SET client_min_messages = warning");
  }
  // The first column of each row, as text.
  std::vector<std::string> Column(const std::string& sql) {
    // PQclear frees the result on every path, including when the REQUIRE_MESSAGE below throws.
    std::unique_ptr<PGresult, void (*)(PGresult*)> result(PQexec(conn.get(), sql.c_str()), PQclear);
    ExecStatusType status = PQresultStatus(result.get());
    // COMMAND_OK is accepted too, so the same helper runs BEGIN, LOCK, COMMIT and other statements
    // that return no rows; those give an empty vector.
    REQUIRE_MESSAGE((status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK),
                    sql << ": " << PQresultErrorMessage(result.get()));
    std::vector<std::string> values;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
      // SQL NULL becomes the text NULL, which a stored string 'NULL' would also give; the brand
      // check in the odd-bytes test uses an expression for that reason.
      values.push_back(PQgetisnull(result.get(), row, 0) ? "NULL" : PQgetvalue(result.get(), row, 0));
    }
    return values;
  }
  void Reset() {
    // Drops every table these tests touch, so each test starts from an empty schema and Migrate
    // builds it afresh; CASCADE also drops anything that depends on them.
    Column("DROP TABLE IF EXISTS pings, schema_version, day_groups, day_failure_codes, day_error_texts,"
           " day_free_disk, summarized_days CASCADE");
  }
};

// A new store over its own connection, without Migrate; each caller migrates when its test needs
// it.
std::unique_ptr<collector::PingStore> Open() {
  std::string error;
  auto store = collector::OpenPostgresStore(Env("TARVIK_TEST_POSTGRES_URL"), error);
  REQUIRE_MESSAGE(store != nullptr, error);
  return store;
}

// Writes two lowercase hex digits per byte, high nibble first, the form encode(x, 'hex') prints,
// so stored bytes compare exactly: a NUL byte gives 00 and 0xff gives ff.
std::string Hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The report of the pings with no summaries, from SQLite: what every PostgreSQL report,
// summarized or not, must equal.
collector::ReportData RawReport(const std::vector<collector::Ping>& pings, const collector::ReportQuery& query) {
  // A fresh in-memory database per call, so no state carries from one query to the next.
  sqlite3* db = nullptr;
  REQUIRE(sqlite3_open(":memory:", &db) == SQLITE_OK);
  // Closes the database even when a REQUIRE below throws.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(db, sqlite3_close);
  REQUIRE(sqlite3_exec(db, fixture::kSqliteSchema, nullptr, nullptr, nullptr) == SQLITE_OK);
  REQUIRE(fixture::SqliteInsert(db, pings));
  collector::ReportData data;
  REQUIRE(collector::SqliteReport(db, query, data).ok());
  return data;
}

collector::DayRollup Summarize(collector::PingStore& store, const std::string& day,
                               std::int64_t now = rollup_fixture::kLater) {
  collector::DayRollup outcome;
  const collector::StoreStatus status = store.SummarizeDay(day, now, outcome);
  REQUIRE_MESSAGE(status.ok(), status.message);
  return outcome;
}

collector::ReportData Report(collector::PingStore& store, const collector::ReportQuery& query) {
  collector::ReportData data;
  const collector::StoreStatus status = store.Report(query, data);
  REQUIRE_MESSAGE(status.ok(), status.message);
  return data;
}

}  // namespace

// Skipped by default, so an ordinary run with no server passes; --no-skip runs these cases.
TEST_SUITE("postgres" * doctest::skip()) {

// For each fixture state, a fresh database gets the same pings, has the state's days summarized,
// and optionally receives the late ping afterwards. Every fixture query must then match the SQLite
// report over exactly the pings stored, with the late ping included only when the state adds it.
TEST_CASE("PostgreSQL: the report over summarized and raw days equals the report of the raw pings") {
  const auto pings = rollup_fixture::Pings();
  // The reference pings for the states that add the late ping.
  auto with_late = pings;
  with_late.push_back(rollup_fixture::LatePing());
  for (const rollup_fixture::State& state : rollup_fixture::States()) {
    INFO("state: " << std::string(state.name));
    Direct direct;
    direct.Reset();
    auto store = Open();
    REQUIRE(store->Migrate().ok());
    REQUIRE(store->Insert(pings).ok());
    for (int day : state.summarized) {
      // Each listed day must come out Summarized, not Changed or NotClosed, or the database would
      // not be in the state it names.
      CHECK(Summarize(*store, rollup_fixture::Day(day)).kind == collector::DayRollup::Kind::Summarized);
    }
    // Stored after summarizing, so it lands in a day that may already have a summary.
    if (state.late_ping) REQUIRE(store->Insert({rollup_fixture::LatePing()}).ok());
    for (const collector::ReportQuery& query : rollup_fixture::Queries()) {
      INFO("from " << query.from.value_or("-") << " to " << query.to.value_or("-") << " version "
                   << query.version.value_or("-") << " brand " << query.brand.value_or("-") << " os "
                   << query.os.value_or(-1) << " top " << query.top_error_texts);
      rollup_fixture::CheckSame(Report(*store, query), RawReport(state.late_ping ? with_late : pings, query));
    }
  }
}

TEST_CASE("PostgreSQL: a late ping reopens its summarized day, is counted once, and the day is summarized again") {
  Direct direct;
  direct.Reset();
  auto store = Open();
  REQUIRE(store->Migrate().ok());
  const auto pings = rollup_fixture::Pings();
  REQUIRE(store->Insert(pings).ok());
  const std::string day = rollup_fixture::Day(1);
  REQUIRE(Summarize(*store, day).kind == collector::DayRollup::Kind::Summarized);
  // Summarizing records the day in summarized_days.
  CHECK(direct.Column("SELECT count(*) FROM summarized_days") == std::vector<std::string>{"1"});
  REQUIRE(store->Insert({rollup_fixture::LatePing()}).ok());
  // Storing a ping in a summarized day removes that day's summarized_days row, so reports fall
  // back to the raw pings for it.
  CHECK(direct.Column("SELECT count(*) FROM summarized_days") == std::vector<std::string>{"0"});
  const collector::ReportQuery the_day = fixture::Query(day, day, {}, {}, {});
  // 71 counts the late ping once, with no stale summary added on top.
  CHECK(Report(*store, the_day).totals.pings == 71);
  std::vector<std::string> days;
  REQUIRE(store->DaysToSummarize(rollup_fixture::kLater, days).ok());
  CHECK(days.size() == 5);
  const collector::DayRollup again = Summarize(*store, day);
  CHECK(again.kind == collector::DayRollup::Kind::Summarized);
  // Only this day is summarized, so day_groups summing to the same 71 shows the old summary left
  // no rows behind.
  CHECK(again.pings == 71);
  CHECK(direct.Column("SELECT sum(pings) FROM day_groups") == std::vector<std::string>{"71"});
  auto with_late = pings;
  with_late.push_back(rollup_fixture::LatePing());
  // An empty query spans all days, mixing the summarized day with raw ones.
  rollup_fixture::CheckSame(Report(*store, {}), RawReport(with_late, {}));
}

TEST_CASE("PostgreSQL: only a closed day is summarized; a ping stored while it is read leaves it raw") {
  Direct direct;
  direct.Reset();
  auto store = Open();
  REQUIRE(store->Migrate().ok());
  REQUIRE(store->Insert(fixture::Pings()).ok());
  // The time in milliseconds at which 2026-03-01 first counts as closed; one millisecond earlier
  // it is neither listed nor summarized.
  const std::int64_t closes = fixture::kDay2 + fixture::kHour;
  std::vector<std::string> days;
  REQUIRE(store->DaysToSummarize(closes - 1, days).ok());
  CHECK(days.empty());
  CHECK(Summarize(*store, "2026-03-01", closes - 1).kind == collector::DayRollup::Kind::NotClosed);
  // At closes, 2026-03-01 is due, but 2026-03-02 is not yet.
  REQUIRE(store->DaysToSummarize(closes, days).ok());
  CHECK(days == std::vector<std::string>{"2026-03-01"});

  // Separate reader and writer connections, plus a callback that runs between the summarizer's
  // read and its write, let the test change the day in between.
  Direct reader, writer;
  auto other = Open();
  collector::DayRollup outcome;
  collector::Ping late = fixture::Pings()[0];
  collector::StoreStatus status = collector::PostgresSummarizeDay(
      reader.conn.get(), writer.conn.get(), "2026-03-01", outcome, [&] { REQUIRE(other->Insert({late}).ok()); });
  REQUIRE_MESSAGE(status.ok(), status.message);
  // Changed: nothing is written, and the writer connection is left with no open transaction.
  CHECK(outcome.kind == collector::DayRollup::Kind::Changed);
  CHECK(direct.Column("SELECT count(*) FROM summarized_days") == std::vector<std::string>{"0"});
  CHECK(direct.Column("SELECT count(*) FROM day_groups") == std::vector<std::string>{"0"});
  CHECK(PQtransactionStatus(writer.conn.get()) == PQTRANS_IDLE);
  status = collector::PostgresSummarizeDay(reader.conn.get(), writer.conn.get(), "2026-03-01", outcome);
  REQUIRE_MESSAGE(status.ok(), status.message);
  CHECK(outcome.kind == collector::DayRollup::Kind::Summarized);
  // 8 is the day's 7 fixture pings plus the copy stored in the callback.
  CHECK(outcome.pings == 8);
}

// Both summarizers of one day read before either writes. Both report Summarized, yet exactly one
// summarized_days row remains, day_groups totals the day's 70 pings once, and day_error_texts
// holds no repeated key.
TEST_CASE("PostgreSQL: two summarizers of one day end with one correct summary") {
  Direct direct;
  direct.Reset();
  auto store = Open();
  REQUIRE(store->Migrate().ok());
  const auto pings = rollup_fixture::Pings();
  REQUIRE(store->Insert(pings).ok());
  const std::string day = rollup_fixture::Day(2);
  // Both read the day before either writes.
  std::atomic<int> read{0};
  // Each thread writes only its own index, and both slots are read after join.
  collector::DayRollup outcomes[2];
  collector::StoreStatus statuses[2];
  auto summarize = [&](int i) {
    Direct reader, writer;
    statuses[i] = collector::PostgresSummarizeDay(reader.conn.get(), writer.conn.get(), day, outcomes[i], [&] {
      ++read;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (read.load() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  };
  std::thread first(summarize, 0), second(summarize, 1);
  first.join();
  second.join();
  for (int i = 0; i < 2; ++i) {
    CHECK_MESSAGE(statuses[i].ok(), statuses[i].message);
    CHECK(outcomes[i].kind == collector::DayRollup::Kind::Summarized);
  }
  CHECK(direct.Column("SELECT count(*) FROM summarized_days") == std::vector<std::string>{"1"});
  CHECK(direct.Column("SELECT sum(pings) FROM day_groups") == std::vector<std::string>{"70"});
  CHECK(direct.Column("SELECT count(*) FROM (SELECT DISTINCT day, version, brand, os, error_info FROM day_error_texts) d")
        == direct.Column("SELECT count(*) FROM day_error_texts"));
  const collector::ReportQuery the_day = fixture::Query(day, day, {}, {}, {});
  rollup_fixture::CheckSame(Report(*store, the_day), RawReport(pings, the_day));
}

TEST_CASE("PostgreSQL: a summarizer and a batch stored for its day wait for each other, and the ping is never lost from the report") {
  Direct direct;
  direct.Reset();
  auto store = Open();
  REQUIRE(store->Migrate().ok());
  const auto pings = fixture::Pings();
  REQUIRE(store->Insert(pings).ok());
  const collector::Ping late = pings[0];  // a ping of 2026-03-01
  // Polls until exactly one lock on summarized_days is waiting ungranted, which shows the other
  // side is blocked on it; fails after 30 seconds.
  auto waiting = [&direct] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (direct.Column("SELECT count(*) FROM pg_locks WHERE NOT granted"
                         " AND relation = 'summarized_days'::regclass") != std::vector<std::string>{"1"}) {
      REQUIRE(std::chrono::steady_clock::now() < deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };

  // A batch under way (reopened its day, rows inserted, not committed): the summarizer
  // reads without it, waits for it at its lock, then counts it and gives up.
  Direct batch;
  // BEGIN with no COMMIT yet keeps this connection's delete and its copied ping uncommitted while
  // the summarizer runs.
  batch.Column("BEGIN");
  batch.Column("DELETE FROM summarized_days WHERE day = '2026-03-01'");
  // Copies one existing ping of the day, so the day gains a row.
  batch.Column("INSERT INTO pings SELECT * FROM pings WHERE day = '2026-03-01' LIMIT 1");
  collector::DayRollup outcome;
  collector::StoreStatus status;
  std::thread summarizer([&] {
    Direct reader, writer;
    status = collector::PostgresSummarizeDay(reader.conn.get(), writer.conn.get(), "2026-03-01", outcome);
  });
  // The commit comes only after the summarizer is seen blocked, so it has surely read before the
  // batch committed.
  waiting();
  batch.Column("COMMIT");
  summarizer.join();
  REQUIRE_MESSAGE(status.ok(), status.message);
  // Changed, because the committed copy altered the day after the summarizer read it;
  // summarized_days stays empty.
  CHECK(outcome.kind == collector::DayRollup::Kind::Changed);
  CHECK(direct.Column("SELECT count(*) FROM summarized_days") == std::vector<std::string>{"0"});

  // A summarizer in its write (lock taken, day entered, not committed): a batch for the
  // day waits for it, then reopens the day it entered.
  Direct summary;
  summary.Column("BEGIN");
  // The store's Insert below blocks on this lock, and waiting() sees it as the one ungranted lock.
  summary.Column("LOCK TABLE summarized_days IN EXCLUSIVE MODE");
  summary.Column("INSERT INTO summarized_days VALUES ('2026-03-01')");
  collector::StoreStatus stored;
  // Runs in a thread because Insert blocks until this transaction commits.
  std::thread writer([&] { stored = store->Insert({late}); });
  waiting();
  summary.Column("COMMIT");
  writer.join();
  REQUIRE_MESSAGE(stored.ok(), stored.message);
  // The batch removed the row the committed summary had entered, so the day is raw again.
  CHECK(direct.Column("SELECT count(*) FROM summarized_days") == std::vector<std::string>{"0"});
  // 9 is the 7 fixture pings of 2026-03-01, plus the copy the first batch committed, plus the late
  // ping.
  CHECK(Report(*store, fixture::Query("2026-03-01", "2026-03-01", {}, {}, {})).totals.pings == 9);
}

TEST_CASE("PostgreSQL: a version-1 database is upgraded in place, keeps every ping and has its closed days summarized") {
  Direct direct;
  direct.Reset();
  // Two short-lived stores: the first builds the current schema, and the second stores the 12
  // fixture pings.
  REQUIRE(Open()->Migrate().ok());
  REQUIRE(Open()->Insert(fixture::Pings()).ok());
  // What version 1 was: the same pings tables, none of the summaries.
  direct.Column("DROP TABLE day_groups, day_failure_codes, day_error_texts, day_free_disk, summarized_days");
  direct.Column("UPDATE schema_version SET version = 1");
  auto store = Open();
  // Before migration, a store over the version-1 tables must still give the hand-worked reports.
  for (const fixture::Expected& want : fixture::Cases()) fixture::CheckReport(want, Report(*store, want.query));

  const collector::StoreStatus migrated = store->Migrate();
  REQUIRE_MESSAGE(migrated.ok(), migrated.message);
  CHECK(direct.Column("SELECT version FROM schema_version") == std::vector<std::string>{"2"});
  collector::RollupTally tally;
  const std::atomic<bool> stop{false};
  // stop stays false, so every day closed at kLater is summarized: both fixture days, 12 pings.
  REQUIRE(collector::SummarizeClosedDays(*store, rollup_fixture::kLater, stop, tally).ok());
  CHECK(tally.days == 2);
  CHECK(tally.pings == 12);
  // Summarizing leaves the raw pings in place.
  CHECK(direct.Column("SELECT count(*) FROM pings") == std::vector<std::string>{"12"});
  CHECK(direct.Column("SELECT to_char(day, 'YYYY-MM-DD') FROM summarized_days ORDER BY day") ==
        std::vector<std::string>{"2026-03-01", "2026-03-02"});
  for (const fixture::Expected& want : fixture::Cases()) fixture::CheckReport(want, Report(*store, want.query));
  // A database claiming a version above 2 makes Migrate fail with a message calling it newer.
  direct.Column("UPDATE schema_version SET version = 3");
  const collector::StoreStatus newer = store->Migrate();
  CHECK(newer.kind == collector::StoreStatus::Kind::Failed);
  CHECK(newer.message.find("newer") != std::string::npos);
}

TEST_CASE("PostgreSQL: the report gives the hand-worked figures, and the SQLite report's") {
  Direct direct;
  direct.Reset();
  auto store = Open();
  REQUIRE(store->Migrate().ok());
  const auto pings = fixture::Pings();
  // Two batches, so that a batch spanning two days and one within a day both go in.
  REQUIRE(store->Insert({pings.begin(), pings.begin() + 5}).ok());
  REQUIRE(store->Insert({pings.begin() + 5, pings.end()}).ok());

  // The same pings in an in-memory SQLite database, for comparison.
  sqlite3* db = nullptr;
  REQUIRE(sqlite3_open(":memory:", &db) == SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(db, sqlite3_close);
  REQUIRE(sqlite3_exec(db, fixture::kSqliteSchema, nullptr, nullptr, nullptr) == SQLITE_OK);
  REQUIRE(fixture::SqliteInsert(db, pings));

  // Each hand-worked case is checked against both reports, so the two stores agree with each other
  // as well as with the figures.
  for (const fixture::Expected& want : fixture::Cases()) {
    collector::ReportData from_postgres, from_sqlite;
    collector::StoreStatus status = store->Report(want.query, from_postgres);
    REQUIRE_MESSAGE(status.ok(), status.message);
    REQUIRE(collector::SqliteReport(db, want.query, from_sqlite).ok());
    fixture::CheckReport(want, from_postgres);
    fixture::CheckReport(want, from_sqlite);
  }
}

TEST_CASE("PostgreSQL: migrating twice keeps the pings and one schema version") {
  Direct direct;
  direct.Reset();
  auto store = Open();
  REQUIRE(store->Migrate().ok());
  REQUIRE(store->Insert(fixture::Pings()).ok());
  // A second store migrating an already current database must succeed.
  collector::StoreStatus again = Open()->Migrate();
  CHECK_MESSAGE(again.ok(), again.message);
  CHECK(direct.Column("SELECT count(*) FROM pings") == std::vector<std::string>{"12"});
  // One row at version 2: migrating again added no second version row.
  CHECK(direct.Column("SELECT version FROM schema_version") == std::vector<std::string>{"2"});
  CHECK(store->Insert(fixture::Pings()).ok());
  // Identical pings are stored again rather than merged: 12 becomes 24.
  CHECK(direct.Column("SELECT count(*) FROM pings") == std::vector<std::string>{"24"});
}

TEST_CASE("PostgreSQL: two collectors insert batches at once; each day gets its partition") {
  Direct direct;
  direct.Reset();
  REQUIRE(Open()->Migrate().ok());
  // 40 batches of 250 per writer give 10,000 rows each and 20,000 in all.
  constexpr int kBatches = 40, kPerBatch = 250;
  // Failures are kept per writer and reported on the main thread after both threads join.
  std::vector<collector::StoreStatus> failures[2];
  auto write = [&](int writer) {
    auto store = Open();
    for (int b = 0; b < kBatches; ++b) {
      std::vector<collector::Ping> batch;
      for (int i = 0; i < kPerBatch; ++i) {
        // Both writers cross from 2026-03-01 into 2026-03-02 in every batch.
        collector::Ping p = fixture::P(i % 2 ? fixture::kDay1 + 23 * fixture::kHour
                                             : fixture::kDay2 + fixture::kHour,
                                       "1.0.0.5", writer ? "WRTB" : "WRTA", 6,
                                       collector::Event::Start, 0, "u");
        // Odd i falls late on 2026-03-01 and even i early on 2026-03-02, so every batch holds 125
        // pings of each day.
        batch.push_back(p);
      }
      collector::StoreStatus status = store->Insert(batch);
      if (!status.ok()) failures[writer].push_back(status);
    }
  };
  std::thread first(write, 0), second(write, 1);
  first.join();
  second.join();
  for (const auto& list : failures) {
    for (const auto& status : list) FAIL_CHECK(status.message);
  }
  CHECK(direct.Column("SELECT count(*) FROM pings") == std::vector<std::string>{"20000"});
  CHECK(direct.Column("SELECT brand || ' ' || count(*) FROM pings GROUP BY brand ORDER BY brand") ==
        std::vector<std::string>{"WRTA 10000", "WRTB 10000"});
  // Partitions are named pings_ plus the day as YYYYMMDD, beside pings_default.
  CHECK(direct.Column("SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid"
                      " WHERE i.inhparent = 'pings'::regclass ORDER BY 1") ==
        std::vector<std::string>{"pings_20260301", "pings_20260302", "pings_default"});
  // 10,000 rows in the first day's partition: 125 per batch, times 40 batches, times two writers.
  CHECK(direct.Column("SELECT to_char(day, 'YYYY-MM-DD') || ' ' || count(*) FROM pings_20260301 GROUP BY day") ==
        std::vector<std::string>{"2026-03-01 10000"});
  // ONLY leaves out any tables below pings_default. An empty default shows that each day's
  // partition existed before its rows arrived, even with two writers racing to create it.
  CHECK(direct.Column("SELECT count(*) FROM ONLY pings_default") == std::vector<std::string>{"0"});
}

TEST_CASE("PostgreSQL: SQL and odd bytes in every field are stored exactly") {
  Direct direct;
  direct.Reset();
  auto store = Open();
  REQUIRE(store->Migrate().ok());
  // Text built from quotes, a comment marker, braces, backslashes, a hex-style escape and the word
  // NULL, repeated across fields below.
  const std::string sql = "'); DROP TABLE pings; -- \"{NULL},\\x00\\";
  const std::string bytes = std::string("\0'\"\\{},NULL\xff\r\n", 16) + sql;
  collector::Ping p;
  // Plain is stored as event 0, as the last field checks.
  p.event = collector::Event::Plain;
  // kDay1 plus 123 ms reads back as 2026-03-01 00:00:00.123 UTC, so kDay1 is that day's midnight.
  p.received_unix_ms = fixture::kDay1 + 123;
  p.path_prefix = bytes + "p";
  p.version = sql + "v";
  p.old_version = bytes + "ov";
  p.language = bytes + "hl";
  p.region = sql + "gl";
  // The four letters NULL, which must be stored as text and not as SQL NULL.
  p.brand = "NULL";
  p.user_id = bytes + "u";
  // The largest ec value, which must read back as 4294967295 rather than a negative number.
  p.result = 0xFFFFFFFFu;
  p.automatic_update = true;
  p.os = 7;
  p.error_info = bytes + "e";
  // A negative free-disk value, which the parser also accepts.
  p.free_disk_mb = -1;
  p.administrator = false;
  p.machine_id = bytes + "m";
  p.truncated = true;
  p.client_address = sql + "ca";
  REQUIRE(store->Insert({p}).ok());
  const auto row = [&](const char* expression) {
    auto values = direct.Column(std::string("SELECT ") + expression + " FROM pings");
    REQUIRE(values.size() == 1);
    return values[0];
  };
  // Fields compared through encode(..., 'hex') are compared byte for byte. encode takes bytea, so
  // version, region and client_address, which pass through convert_to first, are text columns,
  // while the other encoded fields are stored as bytes.
  struct Field {
    const char* expression;
    std::string want;
  } fields[] = {
      {"encode(path_prefix, 'hex')", Hex(bytes + "p")},
      {"encode(convert_to(version, 'UTF8'), 'hex')", Hex(sql + "v")},
      {"encode(old_version, 'hex')", Hex(bytes + "ov")},
      {"encode(language, 'hex')", Hex(bytes + "hl")},
      {"encode(convert_to(region, 'UTF8'), 'hex')", Hex(sql + "gl")},
      {"brand IS NOT NULL AND brand = 'NULL'", "t"},
      {"encode(user_id, 'hex')", Hex(bytes + "u")},
      {"result", "4294967295"},
      {"automatic_update", "t"},
      {"os", "7"},
      {"encode(error_info, 'hex')", Hex(bytes + "e")},
      {"free_disk_mb", "-1"},
      {"administrator", "f"},
      {"encode(machine_id, 'hex')", Hex(bytes + "m")},
      {"truncated", "t"},
      {"encode(convert_to(client_address, 'UTF8'), 'hex')", Hex(sql + "ca")},
      {"to_char(received_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.MS')", "2026-03-01 00:00:00.123"},
      {"to_char(day, 'YYYY-MM-DD')", "2026-03-01"},
      {"event", "0"},
  };
  for (const Field& field : fields) {
    INFO(field.expression);
    CHECK(row(field.expression) == field.want);
  }
  collector::ReportData data;
  // The report must hand back the same bytes, both in the error-text list and in the group's
  // version.
  REQUIRE(store->Report({}, data).ok());
  REQUIRE(data.top_error_texts.size() == 1);
  CHECK(data.top_error_texts[0].text == bytes + "e");
  CHECK(data.groups.at(0).version == sql + "v");
}

TEST_CASE("PostgreSQL: a stopped server gives Unavailable; started again, the same store goes on") {
  Direct direct;
  direct.Reset();
  auto store = Open();
  REQUIRE(store->Migrate().ok());
  const auto pings = fixture::Pings();
  REQUIRE(store->Insert({pings[0]}).ok());
  // Closes this test's own connection before the server stops; a new Direct is opened once the
  // server is back.
  direct.conn.reset();

  REQUIRE(std::system(Env("TARVIK_TEST_POSTGRES_STOP").c_str()) == 0);
  for (int attempt = 0; attempt < 2; ++attempt) {  // the dropped connection, then no server
    collector::StoreStatus status = store->Insert({pings[1]});
    CHECK(status.kind == collector::StoreStatus::Kind::Unavailable);
    CHECK(!status.message.empty());
  }
  collector::ReportData data;
  // Reading, listing due days and summarizing give the same Unavailable kind as storing.
  CHECK(store->Report({}, data).kind == collector::StoreStatus::Kind::Unavailable);
  std::vector<std::string> days;
  CHECK(store->DaysToSummarize(rollup_fixture::kLater, days).kind == collector::StoreStatus::Kind::Unavailable);
  collector::DayRollup outcome;
  CHECK(store->SummarizeDay("2026-03-01", rollup_fixture::kLater, outcome).kind ==
        collector::StoreStatus::Kind::Unavailable);
  REQUIRE(std::system(Env("TARVIK_TEST_POSTGRES_START").c_str()) == 0);
  // The same store summarizes over a new connection.
  REQUIRE(store->DaysToSummarize(rollup_fixture::kLater, days).ok());
  // Only 2026-03-01 is due: pings[0], the single ping stored before the stop, belongs to that day.
  CHECK(days == std::vector<std::string>{"2026-03-01"});
  REQUIRE(store->SummarizeDay("2026-03-01", rollup_fixture::kLater, outcome).ok());
  CHECK(outcome.kind == collector::DayRollup::Kind::Summarized);

  collector::StoreStatus status = store->Insert({pings[1]});
  CHECK_MESSAGE(status.ok(), status.message);
  // A new day's partition is made over the new connection too.
  collector::Ping later = pings[2];
  // kDay2 plus 24 hours falls on 2026-03-03, a day with no partition yet.
  later.received_unix_ms = fixture::kDay2 + 24 * fixture::kHour;
  CHECK(store->Insert({later}).ok());
  Direct after;
  // 3 rows: pings[0], pings[1] and the later ping; the inserts that failed during the stop stored
  // nothing.
  CHECK(after.Column("SELECT count(*) FROM pings") == std::vector<std::string>{"3"});
  CHECK(after.Column("SELECT count(*) FROM ONLY pings_default") == std::vector<std::string>{"0"});
  CHECK(after.Column("SELECT count(*) FROM pings_20260303") == std::vector<std::string>{"1"});
}

TEST_CASE("PostgreSQL: a URL libpq cannot read is refused when opening") {
  std::string error;
  // A port that is not a number makes libpq reject the URL, so OpenPostgresStore returns null with
  // an error.
  CHECK(collector::OpenPostgresStore("postgresql://host:notaport:/x?nonsense=1", error) == nullptr);
  CHECK(!error.empty());
}

}  // TEST_SUITE
