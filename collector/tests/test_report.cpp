// The report on the SQLite schema, the exit codes' meanings and the text forms.
#include <sqlite3.h>

#include <ctime>
#include <memory>
#include <string>

#include <doctest/doctest.h>

#include "exit_codes.h"
#include "report_fixture.h"
#include "report_format.h"
#include "sqlite_report.h"

namespace fixture {

// Turns milliseconds since the Unix epoch into the UTC calendar day as "YYYY-MM-DD"; for example
// 86,400,000 ms is 86,400 s, which gives "1970-01-02". The 16-byte buffer holds the ten characters
// and the terminating NUL.
std::string UtcDay(std::int64_t unix_ms) {
  std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
  std::tm parts{};
  // gmtime_r gives UTC rather than local time, so a ping's day does not depend on the machine's
  // time zone.
  gmtime_r(&seconds, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return text;
}

// Writes each ping as one row of the pings table through a single prepared statement that is
// reused for every ping. It returns false on the first prepare or step failure, and rows already
// stepped stay in the table. The day column is derived from received_unix_ms through UtcDay.
bool SqliteInsert(sqlite3* db, const std::vector<collector::Ping>& pings) {
  sqlite3_stmt* raw = nullptr;
  const char* sql =
      "INSERT INTO pings (received_ms, day, event, path_prefix, version, old_version, language,"
      " region, brand, user_id, result, automatic_update, os, error_info, free_disk_mb,"
      " administrator, machine_id, truncated, client_address)"
      " VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return false;
  // Finalizes the statement on every exit, including the early return from inside the loop.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
  // SQLITE_TRANSIENT makes SQLite copy the bytes at bind time, so a temporary such as the string
  // UtcDay returns can be bound safely.
  auto blob = [&](int i, const std::string& bytes) {
    sqlite3_bind_blob(raw, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  };
  auto text = [&](int i, const std::string& t) {
    sqlite3_bind_text(raw, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
  };
  for (const collector::Ping& p : pings) {
    // reset lets the statement run again after the previous step. clear_bindings turns every
    // parameter back to NULL, so an optional field that this ping lacks does not keep the previous
    // ping's value.
    sqlite3_reset(raw);
    sqlite3_clear_bindings(raw);
    sqlite3_bind_int64(raw, 1, p.received_unix_ms);
    text(2, UtcDay(p.received_unix_ms));
    sqlite3_bind_int(raw, 3, static_cast<int>(p.event));
    blob(4, p.path_prefix);
    text(5, p.version);
    blob(6, p.old_version);
    blob(7, p.language);
    text(8, p.region);
    text(9, p.brand);
    blob(10, p.user_id);
    sqlite3_bind_int64(raw, 11, p.result);
    sqlite3_bind_int(raw, 12, p.automatic_update);
    sqlite3_bind_int(raw, 13, p.os);
    // Optional fields that are empty are left unbound and are stored as NULL.
    if (p.error_info) blob(14, *p.error_info);
    if (p.free_disk_mb) sqlite3_bind_int64(raw, 15, *p.free_disk_mb);
    if (p.administrator) sqlite3_bind_int(raw, 16, *p.administrator);
    if (p.machine_id) blob(17, *p.machine_id);
    sqlite3_bind_int(raw, 18, p.truncated);
    if (p.client_address) text(19, *p.client_address);
    if (sqlite3_step(raw) != SQLITE_DONE) return false;
  }
  return true;
}

}  // namespace fixture

namespace {

// Gives each test a private in-memory database with the fixture schema. A failed open or schema
// REQUIRE ends the test case, and the destructor closes the handle.
struct Database {
  sqlite3* db = nullptr;
  Database() {
    REQUIRE(sqlite3_open(":memory:", &db) == SQLITE_OK);
    REQUIRE(sqlite3_exec(db, fixture::kSqliteSchema, nullptr, nullptr, nullptr) == SQLITE_OK);
  }
  ~Database() { sqlite3_close(db); }
};

}  // namespace

// All fixture cases query the same inserted pings, and each case's result is compared with its
// hand-worked figures.
TEST_CASE("the SQLite report gives the hand-worked funnel for each filter") {
  Database database;
  REQUIRE(fixture::SqliteInsert(database.db, fixture::Pings()));
  for (const fixture::Expected& want : fixture::Cases()) {
    collector::ReportData data;
    collector::StoreStatus status = collector::SqliteReport(database.db, want.query, data);
    REQUIRE_MESSAGE(status.ok(), status.message);
    fixture::CheckReport(want, data);
  }
}

TEST_CASE("the SQLite report on a database without the schema fails in words") {
  sqlite3* db = nullptr;
  REQUIRE(sqlite3_open(":memory:", &db) == SQLITE_OK);
  collector::ReportData data;
  // With no pings table, the store reports Failed and carries SQLite's own "no such table" text in
  // its message.
  collector::StoreStatus status = collector::SqliteReport(db, {}, data);
  CHECK(status.kind == collector::StoreStatus::Kind::Failed);
  CHECK(status.message.find("no such table") != std::string::npos);
  sqlite3_close(db);
}

// As the cases show, 0 is plain, small Win32 codes are written in decimal with the hex in
// parentheses, and codes with the top bit set are written in hex only. Code 5 has no entry of its
// own, so it falls to the generic meaning.
TEST_CASE("each exit code is shown as the README's table reads, HRESULTs in hex") {
  struct Case {
    std::uint32_t code;
    const char* text;
    const char* meaning_has;
  } cases[] = {
      {0, "0", "success"},
      {8, "8 (0x8)", "out of memory"},
      {13, "13 (0xD)", "damaged"},
      {87, "87 (0x57)", "unknown switch"},
      {112, "112 (0x70)", "%TEMP% is full"},
      {126, "126 (0x7E)", "DLL"},
      {161, "161 (0xA1)", "path too long"},
      {1223, "1223 (0x4C7)", "declined the setup program's elevation"},
      {1460, "1460 (0x5B4)", "did not end in time"},
      {0x80420062u, "0x80420062", "not XP, Vista or 7"},
      {0x80070002u, "0x80070002", "own failure, passed through"},
      {5, "5 (0x5)", "another Win32 error"},
  };
  for (const Case& c : cases) {
    // INFO tags any failing CHECK in this iteration with the code.
    INFO("code " << c.code);
    CHECK(collector::ExitCodeText(c.code) == c.text);
    CHECK(collector::ExitCodeMeaning(c.code).find(c.meaning_has) != std::string::npos);
  }
}

TEST_CASE("error texts reach JSON and the terminal as UTF-8, each bad byte replaced") {
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes, utf8;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xff" "a", r + "a"},
      {"\xC3", r},                        // cut short
      {"\xC0\xAF", r + r},                // overlong
      {"\xED\xA0\x80", r + r + r},        // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  // Byte counts decide the results: the overlong pair gives two replacements, the surrogate three
  // and the code point past U+10FFFF four, while the cut-short C3 gives one. An embedded NUL
  // passes through unchanged because lengths come from std::string.
  for (const Case& c : cases) CHECK(collector::ValidUtf8(c.bytes) == c.utf8);
}

TEST_CASE("the text and CSV forms carry the figures, and no control character reaches a terminal") {
  collector::ReportData data;
  data.totals.pings = 3;
  // The group fields are day, version, brand and os 6, followed by an empty funnel whose pings
  // count is set on the next line.
  data.groups.push_back({"2026-03-01", "1.0", "A,B\"C", 6, {}});
  data.groups.back().funnel.pings = 3;
  data.failures_by_code.push_back({0x80070002u, 2});
  data.failures_by_code.push_back({1223, 1});
  data.top_error_texts.push_back({"bad\x1b[31m\xff", 4});
  const std::string text = collector::FormatReportText({}, data);
  CHECK(text.find("0x80070002") != std::string::npos);
  CHECK(text.find("1223 (0x4C7)") != std::string::npos);
  CHECK(text.find("declined the setup program's elevation") != std::string::npos);
  CHECK(text.find('\x1b') == std::string::npos);
  // ESC is written as the visible escape "\x1B" and the stray 0xFF byte as U+FFFD, so the error
  // text stays readable but inert.
  CHECK(text.find("bad\\x1B[31m\xEF\xBF\xBD") != std::string::npos);
  const std::string csv = collector::FormatReportCsv(data);
  // The brand is quoted because it holds a comma and a quote, and its inner quote is doubled. Each
  // line ends in CRLF, and the funnel figures other than pings come out as 0.
  CHECK(csv ==
        "day,version,brand,os,pings,runs_started,runs_ended,succeeded,failed,"
        "elevation_declined,started_never_ended,distinct_users\r\n"
        "2026-03-01,1.0,\"A,B\"\"C\",6,3,0,0,0,0,0,0,0\r\n");
}
