// A dozen pings over two days, and the report's figures for them worked out by hand
// (the comments show the working), shared by the SQLite and PostgreSQL report tests.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <doctest/doctest.h>

#include "ping.h"
#include "report.h"

namespace fixture {

constexpr std::int64_t kDay1 = 1772323200000;  // 2026-03-01 00:00:00 UTC, in ms
constexpr std::int64_t kDay2 = 1772409600000;  // 2026-03-02 00:00:00 UTC
constexpr std::int64_t kHour = 3600000;

inline collector::Ping P(std::int64_t at, const char* version, const char* brand, int os,
                         collector::Event event, std::uint32_t result, const char* user,
                         std::optional<std::string> einfo = std::nullopt,
                         std::optional<std::int64_t> fd = std::nullopt) {
  collector::Ping p;
  p.received_unix_ms = at;
  p.version = version;
  p.brand = brand;
  p.os = os;
  p.event = event;
  p.result = result;
  p.user_id = user;
  p.region = "us";
  if (einfo) {
    p.error_info = einfo;
    p.free_disk_mb = fd;
    p.administrator = true;
  }
  return p;
}

inline std::vector<collector::Ping> Pings() {
  using E = collector::Event;
  return {
      // 2026-03-01, 1.0.0.5, ABCD, os 6: u1 succeeds; u2 declines elevation.
      P(kDay1 + 1 * kHour, "1.0.0.5", "ABCD", 6, E::Start, 0, "u1"),
      P(kDay1 + 2 * kHour, "1.0.0.5", "ABCD", 6, E::End, 0, "u1"),
      P(kDay1 + 3 * kHour, "1.0.0.5", "ABCD", 6, E::Start, 0, "u2"),
      P(kDay1 + 4 * kHour, "1.0.0.5", "ABCD", 6, E::Plain, 1223, "u2", "Access denied", 50),
      P(kDay1 + 4 * kHour, "1.0.0.5", "ABCD", 6, E::End, 1223, "u2", "Access denied", 50),
      // 2026-03-01, 1.0.0.5, XYZW, os 5: a run without a user id fails, its End at the
      // day's last millisecond.
      P(kDay1 + 5 * kHour, "1.0.0.5", "XYZW", 5, E::Start, 0, ""),
      P(kDay2 - 1, "1.0.0.5", "XYZW", 5, E::End, 0x80070002u, "", "File not found", 2000),
      // 2026-03-02, 1.0.0.6, ABCD, os 6: u1 fails at the day's first millisecond; u3
      // never ends (a ServiceErr is no End).
      P(kDay2, "1.0.0.6", "ABCD", 6, E::Start, 0, "u1"),
      P(kDay2 + 1 * kHour, "1.0.0.6", "ABCD", 6, E::End, 0x80070002u, "u1", "File not found", 700),
      P(kDay2 + 2 * kHour, "1.0.0.6", "ABCD", 6, E::Start, 0, "u3"),
      P(kDay2 + 3 * kHour, "1.0.0.6", "ABCD", 6, E::ServiceErr, 0, "u3"),
      // 2026-03-02, 1.0.0.6, XYZW, os 7: an End whose Start never arrived, with an
      // error text that is no UTF-8.
      P(kDay2 + 4 * kHour, "1.0.0.6", "XYZW", 7, E::End, 112, "u4", "\xff disk full", 10),
  };
}

// pings, started, ended, succeeded, failed, declined, started_never_ended, users
struct Figures {
  std::int64_t pings, started, ended, succeeded, failed, declined, never_ended, users;
};

inline void CheckFunnel(const collector::Funnel& f, const Figures& want) {
  CHECK(f.pings == want.pings);
  CHECK(f.runs_started == want.started);
  CHECK(f.runs_ended == want.ended);
  CHECK(f.succeeded == want.succeeded);
  CHECK(f.failed == want.failed);
  CHECK(f.elevation_declined == want.declined);
  CHECK(f.started_never_ended == want.never_ended);
  CHECK(f.distinct_users == want.users);
}

struct Group {
  const char* day;
  const char* version;
  const char* brand;
  int os;
  Figures figures;
};

struct Expected {
  const char* name;
  collector::ReportQuery query;
  Figures totals;
  std::vector<Group> groups;
  std::vector<std::pair<std::uint32_t, std::int64_t>> codes;
  std::vector<std::pair<std::string, std::int64_t>> texts;
  collector::FreeDisk disk;  // count, min, median, max, under 100
};

inline collector::ReportQuery Query(std::optional<std::string> from, std::optional<std::string> to,
                                    std::optional<std::string> version,
                                    std::optional<std::string> brand, std::optional<int> os,
                                    int top = 10) {
  collector::ReportQuery q;
  q.from = from;
  q.to = to;
  q.version = version;
  q.brand = brand;
  q.os = os;
  q.top_error_texts = top;
  return q;
}

inline std::vector<Expected> Cases() {
  const Group g1{"2026-03-01", "1.0.0.5", "ABCD", 6, {5, 2, 2, 1, 1, 1, 0, 2}};
  const Group g2{"2026-03-01", "1.0.0.5", "XYZW", 5, {2, 1, 1, 0, 1, 0, 0, 0}};
  const Group g3{"2026-03-02", "1.0.0.6", "ABCD", 6, {4, 2, 1, 0, 1, 0, 1, 2}};
  // 0 started, 1 ended: never below 0.
  const Group g4{"2026-03-02", "1.0.0.6", "XYZW", 7, {1, 0, 1, 0, 1, 0, 0, 1}};
  const std::pair<std::string, std::int64_t> access{"Access denied", 2}, missing{"File not found", 2},
      full{"\xff disk full", 1}, missing1{"File not found", 1};
  return {
      // Totals: 12 pings; Starts 2+1+2+0; Ends 2+1+1+1; users u1 u2 u3 u4 (u1 on both
      // days counted once). Failed Ends carrying fd: 50, 2000, 700, 10: lower median 50.
      {"no filter", Query({}, {}, {}, {}, {}), {12, 5, 5, 1, 4, 1, 0, 4}, {g1, g2, g3, g4},
       {{0x80070002u, 2}, {112, 1}, {1223, 1}}, {access, missing, full}, {4, 10, 50, 2000, 2}},
      {"at most two error texts", Query({}, {}, {}, {}, {}, 2), {12, 5, 5, 1, 4, 1, 0, 4},
       {g1, g2, g3, g4}, {{0x80070002u, 2}, {112, 1}, {1223, 1}}, {access, missing},
       {4, 10, 50, 2000, 2}},
      // The second day only: 700 and 10 MB, lower median 10.
      {"from the second day", Query("2026-03-02", {}, {}, {}, {}), {5, 2, 2, 0, 2, 0, 0, 3},
       {g3, g4}, {{112, 1}, {0x80070002u, 1}}, {missing1, full}, {2, 10, 10, 700, 1}},
      {"to the first day", Query({}, "2026-03-01", {}, {}, {}), {7, 3, 3, 1, 2, 1, 0, 2},
       {g1, g2}, {{1223, 1}, {0x80070002u, 1}}, {access, missing1}, {2, 50, 50, 2000, 1}},
      {"one day both ends", Query("2026-03-02", "2026-03-02", "1.0.0.6", {}, 6),
       {4, 2, 1, 0, 1, 0, 1, 2}, {g3}, {{0x80070002u, 1}}, {missing1}, {1, 700, 700, 700, 0}},
      // 1 Start, 2 Ends: never ended stays 0.
      {"one brand", Query({}, {}, {}, "XYZW", {}), {3, 1, 2, 0, 2, 0, 0, 1}, {g2, g4},
       {{112, 1}, {0x80070002u, 1}}, {missing1, full}, {2, 10, 10, 2000, 1}},
      {"one Windows version", Query({}, {}, {}, {}, 5), {2, 1, 1, 0, 1, 0, 0, 0}, {g2},
       {{0x80070002u, 1}}, {missing1}, {1, 2000, 2000, 2000, 0}},
      {"a day with no pings", Query("2026-03-03", {}, {}, {}, {}), {0, 0, 0, 0, 0, 0, 0, 0}, {},
       {}, {}, {0, 0, 0, 0, 0}},
      {"a version never seen", Query({}, {}, "9.9", {}, {}), {0, 0, 0, 0, 0, 0, 0, 0}, {}, {}, {},
       {0, 0, 0, 0, 0}},
  };
}

inline void CheckReport(const Expected& want, const collector::ReportData& data) {
  INFO("case: " << want.name);
  CheckFunnel(data.totals, want.totals);
  REQUIRE(data.groups.size() == want.groups.size());
  for (std::size_t i = 0; i < want.groups.size(); ++i) {
    INFO("group " << i);
    CHECK(data.groups[i].day == want.groups[i].day);
    CHECK(data.groups[i].version == want.groups[i].version);
    CHECK(data.groups[i].brand == want.groups[i].brand);
    CHECK(data.groups[i].os == want.groups[i].os);
    CheckFunnel(data.groups[i].funnel, want.groups[i].figures);
  }
  REQUIRE(data.failures_by_code.size() == want.codes.size());
  for (std::size_t i = 0; i < want.codes.size(); ++i) {
    CHECK(data.failures_by_code[i].result == want.codes[i].first);
    CHECK(data.failures_by_code[i].count == want.codes[i].second);
  }
  REQUIRE(data.top_error_texts.size() == want.texts.size());
  for (std::size_t i = 0; i < want.texts.size(); ++i) {
    CHECK(data.top_error_texts[i].text == want.texts[i].first);
    CHECK(data.top_error_texts[i].count == want.texts[i].second);
  }
  const collector::FreeDisk& d = data.free_disk_on_failures;
  CHECK(d.count == want.disk.count);
  CHECK(d.min_mb == want.disk.min_mb);
  CHECK(d.median_mb == want.disk.median_mb);
  CHECK(d.max_mb == want.disk.max_mb);
  CHECK(d.under_100_mb == want.disk.under_100_mb);
}

// The SQLite store's schema as sqlite_store.h draws it, and rows bound as it says: the
// byte columns as BLOBs.
constexpr const char kSqliteSchema[] =
    "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS pings ("
    " id INTEGER PRIMARY KEY, received_ms INTEGER NOT NULL, day TEXT NOT NULL,"
    " event INTEGER NOT NULL, path_prefix BLOB NOT NULL, version TEXT NOT NULL,"
    " old_version BLOB NOT NULL, language BLOB NOT NULL, region TEXT NOT NULL,"
    " brand TEXT NOT NULL, user_id BLOB NOT NULL, result INTEGER NOT NULL,"
    " automatic_update INTEGER NOT NULL, os INTEGER NOT NULL, error_info BLOB,"
    " free_disk_mb INTEGER, administrator INTEGER, machine_id BLOB,"
    " truncated INTEGER NOT NULL, client_address TEXT);"
    "CREATE INDEX IF NOT EXISTS pings_by_group ON pings(day, version, brand, os);";

std::string UtcDay(std::int64_t unix_ms);

// Inserts pings into a SQLite database holding kSqliteSchema; true when all went in.
bool SqliteInsert(sqlite3* db, const std::vector<collector::Ping>& pings);

}  // namespace fixture
