// The SQLite store's day summaries: the report over summarized and raw days equals the
// raw report, a late ping reopens its day, only closed days are summarized, a ping
// arriving while a day is read leaves it raw, and a version-1 database is upgraded.
#include <doctest/doctest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "report_fixture.h"
#include "rollup.h"
#include "rollup_fixture.h"
#include "sqlite_report.h"
#include "sqlite_rollup.h"
#include "sqlite_store.h"
#include "file_size_limit.h"
#include "temp_dir.h"
#include "summarizer.h"

namespace {

using DatabaseOwner = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;

// By default the file is opened read-write and created if absent. The owner closes it with
// sqlite3_close_v2.
DatabaseOwner OpenFile(const std::string& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
  sqlite3* db = nullptr;
  REQUIRE(sqlite3_open_v2(path.c_str(), &db, flags, nullptr) == SQLITE_OK);
  return DatabaseOwner(db, sqlite3_close_v2);
}

// The first column of each row, as text.
std::vector<std::string> Column(sqlite3* db, const std::string& sql) {
  // A NULL value becomes the string "NULL", and numbers come back through sqlite3_column_text as
  // their text, so count(*) reads as "12". The loop stops at the first step that is not a row,
  // without reporting an error.
  sqlite3_stmt* raw = nullptr;
  REQUIRE_MESSAGE(sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) == SQLITE_OK, sqlite3_errmsg(db));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
  std::vector<std::string> values;
  while (sqlite3_step(raw) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(raw, 0);
    values.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
  }
  return values;
}

// The report of the pings with no summaries at all: what every summarized report must equal.
collector::ReportData RawReport(const std::vector<collector::Ping>& pings, const collector::ReportQuery& query) {
  // A fresh in-memory database that holds only the fixture schema and the pings, so this report
  // can only read raw rows.
  DatabaseOwner db = OpenFile(":memory:");
  REQUIRE(sqlite3_exec(db.get(), fixture::kSqliteSchema, nullptr, nullptr, nullptr) == SQLITE_OK);
  REQUIRE(fixture::SqliteInsert(db.get(), pings));
  collector::ReportData data;
  REQUIRE(collector::SqliteReport(db.get(), query, data).ok());
  return data;
}

struct Store {
  // dir is declared before path, so it is constructed first and path's initializer can read
  // dir.path.
  TempDir dir;
  std::string path = dir.path + "/pings.sqlite";
  std::unique_ptr<collector::PingStore> store;
  Store() {
    std::string error;
    // Every Store is opened on a file and migrated before use, so the summary tables exist before
    // any test touches them.
    store = collector::OpenSqliteStore(path, error);
    REQUIRE_MESSAGE(store, error);
    REQUIRE(store->Migrate().ok());
  }
  // Both helpers REQUIRE an ok status. Summarize defaults to rollup_fixture::kLater as the current
  // time.
  collector::DayRollup Summarize(const std::string& day, std::int64_t now = rollup_fixture::kLater) {
    collector::DayRollup outcome;
    const collector::StoreStatus status = store->SummarizeDay(day, now, outcome);
    REQUIRE_MESSAGE(status.ok(), status.message);
    return outcome;
  }
  collector::ReportData Report(const collector::ReportQuery& query) {
    collector::ReportData data;
    const collector::StoreStatus status = store->Report(query, data);
    REQUIRE_MESSAGE(status.ok(), status.message);
    return data;
  }
};

}  // namespace

TEST_CASE("SQLite: the report over summarized and raw days equals the report of the raw pings") {
  const auto pings = rollup_fixture::Pings();
  auto with_late = pings;
  with_late.push_back(rollup_fixture::LatePing());
  // Guards the fixture itself: 350 raw pings.
  REQUIRE(RawReport(pings, {}).totals.pings == 350);
  for (const rollup_fixture::State& state : rollup_fixture::States()) {
    INFO("state: " << std::string(state.name));
    Store store;
    REQUIRE(store.store->Insert(pings).ok());
    // Every summary a state asks for must succeed, otherwise the comparison below would test raw
    // days only.
    for (int day : state.summarized) {
      CHECK(store.Summarize(rollup_fixture::Day(day)).kind == collector::DayRollup::Kind::Summarized);
    }
    // The late ping is inserted after summarizing, so it lands on a day that may already be
    // summarized.
    if (state.late_ping) REQUIRE(store.store->Insert({rollup_fixture::LatePing()}).ok());
    for (const collector::ReportQuery& query : rollup_fixture::Queries()) {
      INFO("from " << query.from.value_or("-") << " to " << query.to.value_or("-") << " version "
                   << query.version.value_or("-") << " brand " << query.brand.value_or("-") << " os "
                   << query.os.value_or(-1) << " top " << query.top_error_texts);
      // The same raw pings, including the late one when this state has it, give the expected
      // report for every filter.
      rollup_fixture::CheckSame(store.Report(query), RawReport(state.late_ping ? with_late : pings, query));
    }
  }
}

TEST_CASE("SQLite: the hand-worked figures come out the same from the summaries") {
  Store store;
  REQUIRE(store.store->Insert(fixture::Pings()).ok());
  collector::RollupTally tally;
  const std::atomic<bool> stop{false};
  // A stop flag that stays false lets every closed day be summarized.
  REQUIRE(collector::SummarizeClosedDays(*store.store, rollup_fixture::kLater, stop, tally).ok());
  CHECK(tally.days == 2);
  CHECK(tally.pings == 12);
  DatabaseOwner db = OpenFile(store.path);
  CHECK(Column(db.get(), "SELECT day FROM summarized_days ORDER BY day") ==
        std::vector<std::string>{"2026-03-01", "2026-03-02"});
  // u1 and u2 of the first group, as little-endian hashes: 16 bytes.
  CHECK(Column(db.get(), "SELECT length(user_hashes) FROM day_groups WHERE brand = 'ABCD' ORDER BY day") ==
        std::vector<std::string>{"16", "16"});
  for (const fixture::Expected& want : fixture::Cases()) fixture::CheckReport(want, store.Report(want.query));
}

TEST_CASE("SQLite: a late ping reopens its summarized day, is counted once, and the day is summarized again") {
  Store store;
  const auto pings = rollup_fixture::Pings();
  REQUIRE(store.store->Insert(pings).ok());
  const std::string day = rollup_fixture::Day(1);
  REQUIRE(store.Summarize(day).kind == collector::DayRollup::Kind::Summarized);
  DatabaseOwner db = OpenFile(store.path);
  // A second connection on the same file sees the store's committed writes.
  CHECK(Column(db.get(), "SELECT count(*) FROM summarized_days") == std::vector<std::string>{"1"});

  REQUIRE(store.store->Insert({rollup_fixture::LatePing()}).ok());
  // Inserting a ping into a summarized day removes that day's summarized_days row right away.
  CHECK(Column(db.get(), "SELECT count(*) FROM summarized_days") == std::vector<std::string>{"0"});
  const collector::ReportQuery the_day = fixture::Query(day, day, {}, {}, {});
  CHECK(store.Report(the_day).totals.pings == 71);
  std::vector<std::string> days;
  // The reopened day is listed again, in order among days 0, 2, 3 and 4, which were never
  // summarized.
  REQUIRE(store.store->DaysToSummarize(rollup_fixture::kLater, days).ok());
  CHECK(days == std::vector<std::string>{rollup_fixture::Day(0), day, rollup_fixture::Day(2),
                                         rollup_fixture::Day(3), rollup_fixture::Day(4)});

  const collector::DayRollup again = store.Summarize(day);
  CHECK(again.kind == collector::DayRollup::Kind::Summarized);
  CHECK(again.pings == 71);
  // The sum is 71 and not 71 plus the earlier summary, so summarizing again replaces the day's
  // groups rather than adding to them.
  CHECK(Column(db.get(), "SELECT sum(pings) FROM day_groups") == std::vector<std::string>{"71"});
  auto with_late = pings;
  with_late.push_back(rollup_fixture::LatePing());
  rollup_fixture::CheckSame(store.Report(the_day), RawReport(with_late, the_day));
  rollup_fixture::CheckSame(store.Report({}), RawReport(with_late, {}));
}

TEST_CASE("SQLite: a day is summarized only once it has been over for an hour") {
  Store store;
  REQUIRE(store.store->Insert(fixture::Pings()).ok());
  // fixture::kDay2 is midnight starting 2026-03-02, so 2026-03-01 becomes summarizable one hour
  // later.
  const std::int64_t closes = fixture::kDay2 + fixture::kHour;  // 2026-03-01 closes at 03-02 01:00
  struct Case {
    std::int64_t now;
    collector::DayRollup::Kind kind;
    std::vector<std::string> listed;
  } cases[] = {
      {fixture::kDay2 - 1, collector::DayRollup::Kind::NotClosed, {}},
      {closes - 1, collector::DayRollup::Kind::NotClosed, {}},
      {closes, collector::DayRollup::Kind::Summarized, {"2026-03-01"}},
  };
  for (const Case& c : cases) {
    INFO("now " << c.now);
    std::vector<std::string> days;
    REQUIRE(store.store->DaysToSummarize(c.now, days).ok());
    CHECK(days == c.listed);
    // Each case lists the days and then tries to summarize. Only the last, at exactly closes,
    // succeeds, and later cases see the day already summarized.
    CHECK(store.Summarize("2026-03-01", c.now).kind == c.kind);
  }
  DatabaseOwner db = OpenFile(store.path);
  CHECK(Column(db.get(), "SELECT day FROM summarized_days") == std::vector<std::string>{"2026-03-01"});
  // At the same instant 2026-03-02 is still within its hour, so it is refused and no groups are
  // written for it.
  CHECK(store.Summarize("2026-03-02", closes).kind == collector::DayRollup::Kind::NotClosed);
  CHECK(Column(db.get(), "SELECT count(*) FROM day_groups WHERE day = '2026-03-02'") == std::vector<std::string>{"0"});
}

TEST_CASE("SQLite: a ping stored while the day is read makes the summarizer give up and leave the day raw") {
  Store store;
  const auto pings = rollup_fixture::Pings();
  REQUIRE(store.store->Insert(pings).ok());
  const std::string day = rollup_fixture::Day(1);
  std::string error;
  // A second store on the same file acts as the ingester that writes during the read.
  auto other = collector::OpenSqliteStore(store.path, error);
  REQUIRE(other);
  DatabaseOwner writer = OpenFile(store.path);
  DatabaseOwner reader = OpenFile(store.path, SQLITE_OPEN_READONLY);
  collector::DayRollup outcome;
  // The callback runs while the day is being read and inserts the late ping through the other
  // store. The summarizer must notice it and report Changed instead of writing.
  const collector::StoreStatus status = collector::SqliteSummarizeDay(
      writer.get(), reader.get(), day, outcome, [&] { REQUIRE(other->Insert({rollup_fixture::LatePing()}).ok()); });
  REQUIRE_MESSAGE(status.ok(), status.message);
  CHECK(outcome.kind == collector::DayRollup::Kind::Changed);
  CHECK(Column(writer.get(), "SELECT count(*) FROM summarized_days") == std::vector<std::string>{"0"});
  CHECK(Column(writer.get(), "SELECT count(*) FROM day_groups") == std::vector<std::string>{"0"});
  // A nonzero autocommit means the writer ended its transaction when it gave up.
  CHECK(sqlite3_get_autocommit(writer.get()) != 0);  // no transaction left open
  auto with_late = pings;
  with_late.push_back(rollup_fixture::LatePing());
  rollup_fixture::CheckSame(store.Report({}), RawReport(with_late, {}));
  // Tried again with nothing arriving, it goes through.
  REQUIRE(collector::SqliteSummarizeDay(writer.get(), reader.get(), day, outcome).ok());
  CHECK(outcome.kind == collector::DayRollup::Kind::Summarized);
  CHECK(outcome.pings == 71);
}

TEST_CASE("SQLite: a version-1 database is upgraded in place, keeps every ping and has its closed days summarized") {
  TempDir dir;
  const std::string path = dir.path + "/old.sqlite";
  {
    DatabaseOwner db = OpenFile(path);
    REQUIRE(sqlite3_exec(db.get(), fixture::kSqliteSchema, nullptr, nullptr, nullptr) == SQLITE_OK);
    // Marks the database as schema version 1, the state the migration upgrades from.
    REQUIRE(sqlite3_exec(db.get(), "INSERT INTO schema_version (version) VALUES (1)", nullptr, nullptr, nullptr) ==
            SQLITE_OK);
    REQUIRE(fixture::SqliteInsert(db.get(), fixture::Pings()));
  }
  std::string error;
  auto store = collector::OpenSqliteStore(path, error);
  REQUIRE(store);
  // Before migrating, the report of the old database reads it all raw.
  collector::ReportData before;
  REQUIRE(store->Report({}, before).ok());
  // Cases()[0] is the fixture case this unfiltered report is checked against.
  fixture::CheckReport(fixture::Cases()[0], before);

  const collector::StoreStatus migrated = store->Migrate();
  REQUIRE_MESSAGE(migrated.ok(), migrated.message);
  collector::RollupTally tally;
  const std::atomic<bool> stop{false};
  REQUIRE(collector::SummarizeClosedDays(*store, rollup_fixture::kLater, stop, tally).ok());
  CHECK(tally.days == 2);
  CHECK(tally.pings == 12);
  DatabaseOwner db = OpenFile(path);
  // The migration sets the version to 2 and keeps all 12 pings.
  CHECK(Column(db.get(), "SELECT version FROM schema_version") == std::vector<std::string>{"2"});
  CHECK(Column(db.get(), "SELECT count(*) FROM pings") == std::vector<std::string>{"12"});
  CHECK(Column(db.get(), "SELECT count(*) FROM summarized_days") == std::vector<std::string>{"2"});
  for (const fixture::Expected& want : fixture::Cases()) {
    collector::ReportData data;
    REQUIRE(store->Report(want.query, data).ok());
    fixture::CheckReport(want, data);
  }
  // A stop asked for before the first day leaves the rest for later.
  REQUIRE(store->Insert({rollup_fixture::LatePing()}).ok());
  const std::atomic<bool> stopped{true};
  collector::RollupTally none;
  // The run still returns ok when stopped, with nothing done.
  REQUIRE(collector::SummarizeClosedDays(*store, rollup_fixture::kLater, stopped, none).ok());
  CHECK(none.days == 0);
}

TEST_CASE("SQLite: a damaged user_hashes column fails the report in words") {
  Store store;
  REQUIRE(store.store->Insert(fixture::Pings()).ok());
  REQUIRE(store.Summarize("2026-03-01").kind == collector::DayRollup::Kind::Summarized);
  DatabaseOwner db = OpenFile(store.path);
  // Five bytes cannot be a whole number of the 8-byte hashes seen above, so the report must fail
  // and name the column.
  REQUIRE(sqlite3_exec(db.get(), "UPDATE day_groups SET user_hashes = x'0102030405'", nullptr, nullptr, nullptr) ==
          SQLITE_OK);
  collector::ReportData data;
  const collector::StoreStatus status = store.store->Report({}, data);
  CHECK(status.kind == collector::StoreStatus::Kind::Failed);
  CHECK(status.message.find("user_hashes") != std::string::npos);
}

TEST_CASE("serve's summarizer summarizes the closed days at start, again after a late ping, and stops when asked") {
  Store store;
  REQUIRE(store.store->Insert(fixture::Pings()).ok());
  DatabaseOwner db = OpenFile(store.path);
  // Polled, not timed: the deadline only keeps a broken summarizer from hanging the run.
  auto summarized = [&](const std::vector<std::string>& want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Column(db.get(), "SELECT day FROM summarized_days ORDER BY day") != want &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Column(db.get(), "SELECT day FROM summarized_days ORDER BY day") == want;
  };
  const std::vector<std::string> both = {"2026-03-01", "2026-03-02"};
  {
    // A 20 ms interval makes the summarizer revisit the store soon after the late ping reopens a
    // day.
    collector::Summarizer summarizer("sqlite:" + store.path, std::chrono::milliseconds(20));
    CHECK(summarized(both));
    REQUIRE(store.store->Insert({rollup_fixture::LatePing()}).ok());
    // The late ping removed one day from summarized_days, so this waits until the summarizer has
    // summarized that day again.
    CHECK(summarized(both));
    CHECK(Column(db.get(), "SELECT sum(pings) FROM day_groups WHERE day = '2026-03-02'") ==
          std::vector<std::string>{"6"});
  }
  // With its ten minutes' wait, stopping must wake it rather than wait them out.
  REQUIRE(store.store->Insert({rollup_fixture::LatePing()}).ok());
  // Built with its default interval, it must still summarize the closed days at start. Its
  // destruction at the end of the test must not wait out the interval.
  collector::Summarizer summarizer("sqlite:" + store.path);
  CHECK(summarized(both));
}

TEST_CASE("SQLite: a full disk while the summary is written leaves the day raw and the file sound") {
  Store store;
  // One day of 20,000 pings of distinct users: its summary's user_hashes alone is 160 kB.
  std::vector<collector::Ping> pings;
  for (int i = 0; i < 20000; ++i) {
    // Each ping is 1 ms apart and comes from a distinct user, so every one adds a hash. At 8 bytes
    // each that makes 160 kB, well past the 64 KiB limit below.
    pings.push_back(fixture::P(fixture::kDay1 + i, "1.0.0.5", "ABCD", 6, collector::Event::Start, 0,
                               ("user" + std::to_string(i)).c_str()));
  }
  REQUIRE(store.store->Insert(pings).ok());
  // Closing the store leaves the write-ahead log empty, so only the summary's writes count against
  // the limit.
  store.store.reset();  // checkpoints: the write-ahead log starts empty
  // A child meets the limit (a full disk) and says how summarizing ended.
  const std::string kind = RunWithFileSizeLimit(64 * 1024, [&]() -> std::optional<std::string> {
    std::string error;
    auto limited = collector::OpenSqliteStore(store.path, error);
    // nullopt stands for a failure to open, which is distinct from any summarizing outcome.
    if (!limited) return std::nullopt;
    collector::DayRollup outcome;
    const collector::StoreStatus status = limited->SummarizeDay("2026-03-01", rollup_fixture::kLater, outcome);
    // The kind travels back from the child as the text of its integer value.
    return std::to_string(static_cast<int>(status.kind));
  });
  // A write refused at the size limit must come back as Unavailable, not as Failed.
  CHECK(kind == std::to_string(static_cast<int>(collector::StoreStatus::Kind::Unavailable)));

  DatabaseOwner db = OpenFile(store.path);
  // integrity_check returns a single "ok" row when the file is sound.
  CHECK(Column(db.get(), "PRAGMA integrity_check") == std::vector<std::string>{"ok"});
  CHECK(Column(db.get(), "SELECT count(*) FROM summarized_days") == std::vector<std::string>{"0"});
  CHECK(Column(db.get(), "SELECT count(*) FROM day_groups") == std::vector<std::string>{"0"});
  std::string error;
  // The store was reset above, so it is opened again for the checks that follow.
  store.store = collector::OpenSqliteStore(store.path, error);
  REQUIRE(store.store);
  rollup_fixture::CheckSame(store.Report({}), RawReport(pings, {}));
  // With room again, the day is summarized.
  CHECK(store.Summarize("2026-03-01").pings == 20000);
  rollup_fixture::CheckSame(store.Report({}), RawReport(pings, {}));
}
