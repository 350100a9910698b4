// The SQLite store: exact bytes in, no half-stored batch, a full disk is a 503 and
// never a damaged file.
#include <doctest/doctest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <filesystem>
#include <string>
#include <vector>

#include "ping_parser.h"
#include "sqlite_store.h"
#include "file_size_limit.h"
#include "temp_dir.h"

namespace {

// A second connection opened straight on the store's file, read-write so that tests can add
// triggers or change schema_version without going through the store. There is no create flag, so a
// missing file fails the REQUIRE instead of making an empty database.
struct Reader {
  sqlite3* db = nullptr;
  explicit Reader(const std::string& path) { REQUIRE(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK); }
  ~Reader() { sqlite3_close_v2(db); }
  // Each column of the single row as "type:value", bytes of BLOBs and texts verbatim.
  std::vector<std::string> Row(const std::string& sql) const {
    sqlite3_stmt* statement = nullptr;
    REQUIRE(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK);
    std::vector<std::string> values;
    // Only the first row is read. A query that gives no row returns an empty vector, which never
    // equals any of the non-empty expected lists below.
    if (sqlite3_step(statement) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const int type = sqlite3_column_type(statement, i);
        // Integers and floats both get the "int:" label. Every value that is not NULL is then
        // fetched as a BLOB, so an integer arrives as its decimal text, for example
        // "int:4294967295".
        std::string value = type == SQLITE_NULL ? "null:" : type == SQLITE_BLOB ? "blob:" : type == SQLITE_TEXT ? "text:" : "int:";
        // The bytes are fetched before sqlite3_column_bytes is called, so that the count matches
        // the converted form. A zero-length BLOB may come back as a null pointer, which is
        // replaced by "".
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, i));
        if (type != SQLITE_NULL) value.append(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, i)));
        values.push_back(value);
      }
    }
    sqlite3_finalize(statement);
    return values;
  }
  void Execute(const char* sql) const { REQUIRE(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK); }
};

// A migrated store in a folder of its own.
struct FreshStore {
  TempDir dir;
  // dir is declared before path, so dir.path is already set when this initializer runs.
  std::string path = dir.path + "/pings.sqlite";
  std::unique_ptr<collector::PingStore> store;
  FreshStore() {
    std::string error;
    // On failure OpenSqliteStore gives a null store and fills error, which REQUIRE_MESSAGE then
    // shows.
    store = collector::OpenSqliteStore(path, error);
    REQUIRE_MESSAGE(store, error);
    REQUIRE(store->Migrate().ok());
  }
};

collector::Ping Parsed(const std::string& target) {
  collector::Ping ping;
  std::string problem;
  // Any target the parser rejects fails the test, so every ping built here is known to have
  // parsed.
  REQUIRE_MESSAGE(collector::ParsePingTarget(target, ping, problem), problem);
  return ping;
}

}  // namespace

TEST_CASE("a stored ping's every column holds exactly what was sent, SQL text never run") {
  FreshStore fresh;
  const std::string& path = fresh.path;
  auto& store = fresh.store;
  REQUIRE(store->Migrate().ok());  // a second run changes nothing

  // SQL fragments, an encoded NUL followed by a raw 0xff byte, the bytes \xc3 and "(", a bad
  // escape %zz, ec at 2^32-1 and a negative fd: all of these must come back byte for byte.
  auto hostile = Parsed(
      "/';DROP TABLE pings;--/install?qz_app=TarvikUpdaterEnd&v=2.4.1739.5352&old_v=');DELETE FROM pings;--"
      "&hl=&gl=de&brand=X_1&userid=x' OR '1'='1%00\xff&ec=4294967295&au=1&os=4"
      "&einfo=\"; DROP TABLE schema_version; --\xc3(%zz&fd=-5&ia=1");
  hostile.received_unix_ms = 1700000000123;  // 2023-11-14T22:13:20.123Z
  hostile.client_address = "192.0.2.7";
  auto plain = Parsed("/install?qz_app=TarvikUpdaterStart&v=1&old_v=&hl=&gl=&brand=&userid=&ec=0&os=7");
  plain.received_unix_ms = 86400000;  // 1970-01-02T00:00:00Z
  REQUIRE(store->Insert({hostile, plain}).ok());

  Reader reader(path);
  const char* columns =
      "SELECT received_ms, day, event, path_prefix, version, old_version, language, region, brand, user_id, result,"
      " automatic_update, os, error_info, free_disk_mb, administrator, machine_id, truncated, client_address"
      " FROM pings WHERE id = ";
  // Client-supplied free text (path prefix, old version, language, user id, error info) comes back
  // as BLOB, even when empty ("blob:" rather than "null:"). Version, region, brand, day and
  // address come back as TEXT. Event 2 here stands for the End ping and 1 for the Start ping
  // below.
  const std::vector<std::string> first = {
      "int:1700000000123", "text:2023-11-14", "int:2", "blob:';DROP TABLE pings;--/", "text:2.4.1739.5352",
      "blob:');DELETE FROM pings;--", "blob:", "text:de", "text:X_1", "blob:x' OR '1'='1%00\xff", "int:4294967295",
      "int:1", "int:4", "blob:\"; DROP TABLE schema_version; --\xc3(%zz", "int:-5", "int:1", "null:", "int:0",
      "text:192.0.2.7"};
  CHECK(reader.Row(std::string(columns) + "1") == first);
  // A parameter that is absent (einfo, fd, ia) is stored as NULL, and so is an address that was
  // never set. A target that starts at /install leaves an empty path prefix.
  const std::vector<std::string> second = {
      "int:86400000", "text:1970-01-02", "int:1", "blob:", "text:1", "blob:", "blob:", "text:", "text:", "blob:",
      "int:0", "int:0", "int:7", "null:", "null:", "null:", "null:", "int:0", "null:"};
  CHECK(reader.Row(std::string(columns) + "2") == second);
  CHECK(reader.Row("SELECT count(*) FROM pings") == std::vector<std::string>{"int:2"});
  // schema_version must hold exactly one row, and that row has version 2.
  CHECK(reader.Row("SELECT version, (SELECT count(*) FROM schema_version) FROM schema_version") ==
        std::vector<std::string>{"int:2", "int:1"});
  CHECK(reader.Row("PRAGMA journal_mode") == std::vector<std::string>{"text:wal"});
}

TEST_CASE("a batch with one ping the database refuses stores none of them, and the next batch goes in") {
  FreshStore fresh;
  const std::string& path = fresh.path;
  auto& store = fresh.store;
  Reader reader(path);
  // The trigger matches only a user_id stored as a BLOB, because in SQLite a TEXT 'poison' never
  // equals a BLOB.
  reader.Execute(
      "CREATE TRIGGER refuse BEFORE INSERT ON pings WHEN NEW.user_id = CAST('poison' AS BLOB)"
      " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  const auto good = Parsed("/install?qz_app=TarvikUpdaterStart&v=1&old_v=&hl=&gl=&brand=&userid=good&ec=0&os=7");
  const auto bad = Parsed("/install?qz_app=TarvikUpdaterStart&v=1&old_v=&hl=&gl=&brand=&userid=poison&ec=0&os=7");
  // The refused ping is third of four, so the two good rows before it must be rolled back together
  // with it.
  const auto status = store->Insert({good, good, bad, good});
  CHECK_FALSE(status.ok());
  CHECK(status.message.find("refused by the test") != std::string::npos);
  CHECK(reader.Row("SELECT count(*) FROM pings") == std::vector<std::string>{"int:0"});
  // The failed batch must leave the store usable.
  REQUIRE(store->Insert({good, good}).ok());
  CHECK(reader.Row("SELECT count(*) FROM pings") == std::vector<std::string>{"int:2"});
}

TEST_CASE("a database of a newer schema is refused, not written") {
  FreshStore fresh;
  const std::string& path = fresh.path;
  auto& store = fresh.store;
  // The Reader is a temporary, so its connection is closed at the end of this statement, before
  // Migrate runs.
  Reader(path).Execute("UPDATE schema_version SET version = 3");
  const auto status = store->Migrate();
  CHECK(status.kind == collector::StoreStatus::Kind::Failed);
  CHECK(status.message.find("newer") != std::string::npos);
}

TEST_CASE("a full disk makes the insert Unavailable and leaves a sound file with every committed ping") {
  TempDir dir;
  const std::string path = dir.path + "/pings.sqlite";
  // A child meets the limit (a full disk) and says how many pings it stored and how
  // the last insert ended.
  const std::string report = RunWithFileSizeLimit(96 * 1024, [&]() -> std::optional<std::string> {
    std::string error;
    auto store = collector::OpenSqliteStore(path, error);
    if (!store || !store->Migrate().ok()) return std::nullopt;
    auto ping = Parsed("/install?qz_app=TarvikUpdaterEnd&v=1&old_v=&hl=&gl=&brand=&userid=u&ec=5&os=7&einfo=" +
                       std::string(1500, 'e') + "&fd=1&ia=0");
    int stored = 0;
    collector::StoreStatus status;
    for (int i = 0; i < 2000; ++i) {
      status = store->Insert({ping, ping});
      if (!status.ok()) break;
      stored += 2;
    }
    // The report is the stored count and the numeric kind of the last status, separated by a
    // space.
    return std::to_string(stored) + " " + std::to_string(static_cast<int>(status.kind));
  });
  int stored = -1, kind = -1;
  REQUIRE(std::sscanf(report.c_str(), "%d %d", &stored, &kind) == 2);
  CHECK(kind == static_cast<int>(collector::StoreStatus::Kind::Unavailable));
  // More than zero shows that batches committed before the limit was reached. Fewer than 4000
  // shows that the loop stopped on a failed insert.
  CHECK(stored > 0);
  CHECK(stored < 4000);

  Reader reader(path);
  CHECK(reader.Row("PRAGMA integrity_check") == std::vector<std::string>{"text:ok"});
  // The row count equals exactly the pings reported as stored, so the batch that failed left no
  // rows behind.
  CHECK(reader.Row("SELECT count(*) FROM pings") == std::vector<std::string>{"int:" + std::to_string(stored)});
  // Once there is room again, the same file takes pings.
  std::string error;
  // This store is opened in the test's own process, which runs without the size limit.
  auto store = collector::OpenSqliteStore(path, error);
  REQUIRE(store);
  REQUIRE(store->Migrate().ok());
  REQUIRE(store->Insert({Parsed("/install?qz_app=TarvikUpdaterStart&v=1&old_v=&hl=&gl=&brand=&userid=&ec=0&os=7")}).ok());
  CHECK(reader.Row("SELECT count(*) FROM pings") == std::vector<std::string>{"int:" + std::to_string(stored + 1)});
}
