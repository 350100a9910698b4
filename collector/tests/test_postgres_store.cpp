// The PostgreSQL store against a real server. store_tests.py starts one and runs this
// suite with --no-skip, giving the URL and the commands that stop and start the server
// in TARVIK_TEST_POSTGRES_URL, TARVIK_TEST_POSTGRES_STOP and TARVIK_TEST_POSTGRES_START.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <doctest/doctest.h>

#include "postgres_store.h"
#include "report_fixture.h"
#include "sqlite_report.h"

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  REQUIRE_MESSAGE(value != nullptr, name << " is not set: run these through store_tests.py");
  return value;
}

// A direct connection for looking at what the store wrote.
struct Direct {
  std::unique_ptr<PGconn, void (*)(PGconn*)> conn{nullptr, PQfinish};
  Direct() {
    conn.reset(PQconnectdb(Env("TARVIK_TEST_POSTGRES_URL").c_str()));
    REQUIRE(PQstatus(conn.get()) == CONNECTION_OK);
    Column("SET client_min_messages = warning");
  }
  // The first column of each row, as text.
  std::vector<std::string> Column(const std::string& sql) {
    std::unique_ptr<PGresult, void (*)(PGresult*)> result(PQexec(conn.get(), sql.c_str()), PQclear);
    ExecStatusType status = PQresultStatus(result.get());
    REQUIRE_MESSAGE((status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK),
                    sql << ": " << PQresultErrorMessage(result.get()));
    std::vector<std::string> values;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
      values.push_back(PQgetisnull(result.get(), row, 0) ? "NULL" : PQgetvalue(result.get(), row, 0));
    }
    return values;
  }
  void Reset() {
    Column("DROP TABLE IF EXISTS pings, schema_version, day_groups, day_failure_codes, day_error_texts,"
           " day_free_disk, summarized_days CASCADE");
  }
};

std::unique_ptr<collector::PingStore> Open() {
  std::string error;
  auto store = collector::OpenPostgresStore(Env("TARVIK_TEST_POSTGRES_URL"), error);
  REQUIRE_MESSAGE(store != nullptr, error);
  return store;
}

std::string Hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

TEST_SUITE("postgres" * doctest::skip()) {

TEST_CASE("PostgreSQL: the report gives the hand-worked figures, and the SQLite report's") {
  Direct direct;
  direct.Reset();
  auto store = Open();
  REQUIRE(store->Migrate().ok());
  const auto pings = fixture::Pings();
  // Two batches, so that a batch spanning two days and one within a day both go in.
  REQUIRE(store->Insert({pings.begin(), pings.begin() + 5}).ok());
  REQUIRE(store->Insert({pings.begin() + 5, pings.end()}).ok());

  sqlite3* db = nullptr;
  REQUIRE(sqlite3_open(":memory:", &db) == SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(db, sqlite3_close);
  REQUIRE(sqlite3_exec(db, fixture::kSqliteSchema, nullptr, nullptr, nullptr) == SQLITE_OK);
  REQUIRE(fixture::SqliteInsert(db, pings));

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
  collector::StoreStatus again = Open()->Migrate();
  CHECK_MESSAGE(again.ok(), again.message);
  CHECK(direct.Column("SELECT count(*) FROM pings") == std::vector<std::string>{"12"});
  CHECK(direct.Column("SELECT version FROM schema_version") == std::vector<std::string>{"2"});
  CHECK(store->Insert(fixture::Pings()).ok());
  CHECK(direct.Column("SELECT count(*) FROM pings") == std::vector<std::string>{"24"});
}

TEST_CASE("PostgreSQL: two collectors insert batches at once; each day gets its partition") {
  Direct direct;
  direct.Reset();
  REQUIRE(Open()->Migrate().ok());
  constexpr int kBatches = 40, kPerBatch = 250;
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
  CHECK(direct.Column("SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid"
                      " WHERE i.inhparent = 'pings'::regclass ORDER BY 1") ==
        std::vector<std::string>{"pings_20260301", "pings_20260302", "pings_default"});
  CHECK(direct.Column("SELECT to_char(day, 'YYYY-MM-DD') || ' ' || count(*) FROM pings_20260301 GROUP BY day") ==
        std::vector<std::string>{"2026-03-01 10000"});
  CHECK(direct.Column("SELECT count(*) FROM ONLY pings_default") == std::vector<std::string>{"0"});
}

TEST_CASE("PostgreSQL: SQL and odd bytes in every field are stored exactly") {
  Direct direct;
  direct.Reset();
  auto store = Open();
  REQUIRE(store->Migrate().ok());
  const std::string sql = "'); DROP TABLE pings; -- \"{NULL},\\x00\\";
  const std::string bytes = std::string("\0'\"\\{},NULL\xff\r\n", 16) + sql;
  collector::Ping p;
  p.event = collector::Event::Plain;
  p.received_unix_ms = fixture::kDay1 + 123;
  p.path_prefix = bytes + "p";
  p.version = sql + "v";
  p.old_version = bytes + "ov";
  p.language = bytes + "hl";
  p.region = sql + "gl";
  p.brand = "NULL";
  p.user_id = bytes + "u";
  p.result = 0xFFFFFFFFu;
  p.automatic_update = true;
  p.os = 7;
  p.error_info = bytes + "e";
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
  direct.conn.reset();

  REQUIRE(std::system(Env("TARVIK_TEST_POSTGRES_STOP").c_str()) == 0);
  for (int attempt = 0; attempt < 2; ++attempt) {  // the dropped connection, then no server
    collector::StoreStatus status = store->Insert({pings[1]});
    CHECK(status.kind == collector::StoreStatus::Kind::Unavailable);
    CHECK(!status.message.empty());
  }
  collector::ReportData data;
  CHECK(store->Report({}, data).kind == collector::StoreStatus::Kind::Unavailable);
  REQUIRE(std::system(Env("TARVIK_TEST_POSTGRES_START").c_str()) == 0);

  collector::StoreStatus status = store->Insert({pings[1]});
  CHECK_MESSAGE(status.ok(), status.message);
  // A new day's partition is made over the new connection too.
  collector::Ping later = pings[2];
  later.received_unix_ms = fixture::kDay2 + 24 * fixture::kHour;
  CHECK(store->Insert({later}).ok());
  Direct after;
  CHECK(after.Column("SELECT count(*) FROM pings") == std::vector<std::string>{"3"});
  CHECK(after.Column("SELECT count(*) FROM ONLY pings_default") == std::vector<std::string>{"0"});
  CHECK(after.Column("SELECT count(*) FROM pings_20260303") == std::vector<std::string>{"1"});
}

TEST_CASE("PostgreSQL: a URL libpq cannot read is refused when opening") {
  std::string error;
  CHECK(collector::OpenPostgresStore("postgresql://host:notaport:/x?nonsense=1", error) == nullptr);
  CHECK(!error.empty());
}

}  // TEST_SUITE
