// Five days of varied pings, the ways of leaving some days summarized and others raw,
// and a comparison of two reports field by field: the summarized report must equal the
// raw one. Shared by the SQLite and PostgreSQL summary tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <doctest/doctest.h>

#include "report.h"
#include "report_fixture.h"

namespace rollup_fixture {

constexpr std::int64_t kDayMs = 86400000;
// Every fixture day is long closed by then.
constexpr std::int64_t kLater = fixture::kDay1 + 40 * kDayMs;

inline std::string Day(int index) { return fixture::UtcDay(fixture::kDay1 + index * kDayMs); }

// 2026-03-01 .. 2026-03-05, 70 pings a day. The users recur across days and groups (so
// the total of distinct users is no sum), the free disk values repeat (so the median
// comes from a histogram), and error texts include bytes that are no UTF-8.
inline std::vector<collector::Ping> Pings() {
  using E = collector::Event;
  static const char* const kVersions[] = {"1.0.0.5", "1.0.0.6"};
  static const char* const kBrands[] = {"ABCD", "XYZW", ""};
  static const std::uint32_t kResults[] = {0, 0, 1223, 112, 0x80070002u};
  static const std::int64_t kDisks[] = {10, 50, 99, 100, 700, 2000, 50};
  static const char* const kTexts[] = {"Access denied", "File not found", "\xff disk full", ""};
  std::vector<collector::Ping> pings;
  std::uint32_t state = 12345;
  auto next = [&state](std::uint32_t n) {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % n;
  };
  for (int day = 0; day < 5; ++day) {
    for (int i = 0; i < 70; ++i) {
      const E event = static_cast<E>(next(4));
      const std::uint32_t result = event == E::End || event == E::Plain ? kResults[next(5)] : 0;
      const std::string user = next(6) == 0 ? "" : "u" + std::to_string(next(25));
      std::optional<std::string> text;
      std::optional<std::int64_t> disk;
      if (result != 0 && next(4) != 0) {
        text = kTexts[next(4)];
        if (next(3) != 0) disk = kDisks[next(7)];
      }
      collector::Ping p = fixture::P(fixture::kDay1 + day * kDayMs + i * (kDayMs / 70), kVersions[next(2)],
                                     kBrands[next(3)], 5 + static_cast<int>(next(3)), event, result,
                                     user.c_str(), text, disk);
      pings.push_back(p);
    }
  }
  return pings;
}

// A ping that arrives for the second day after it was summarized: a known user in a
// known group, failing with a known text.
inline collector::Ping LatePing() {
  return fixture::P(fixture::kDay1 + kDayMs + 5 * fixture::kHour, "1.0.0.5", "ABCD", 6, collector::Event::End,
                    112, "u3", std::string("File not found"), 50);
}

struct State {
  const char* name;
  std::vector<int> summarized;  // the day indexes summarized
  bool late_ping;               // LatePing() stored after summarizing
};

inline std::vector<State> States() {
  return {
      {"nothing summarized", {}, false},
      {"every day summarized", {0, 1, 2, 3, 4}, false},
      {"a raw day between summarized ones", {0, 1, 3, 4}, false},
      {"raw days at both ends", {1, 2}, false},
      {"every day summarized, then the second reopened by a late ping", {0, 1, 2, 3, 4}, true},
  };
}

inline std::vector<collector::ReportQuery> Queries() {
  using fixture::Query;
  return {
      Query({}, {}, {}, {}, {}),
      Query({}, {}, {}, {}, {}, 2),
      Query(Day(1), {}, {}, {}, {}),
      Query({}, Day(3), {}, {}, {}),
      Query(Day(2), Day(2), {}, {}, {}),
      Query(Day(1), Day(3), "1.0.0.6", {}, {}),
      Query({}, {}, {}, "XYZW", {}),
      Query({}, {}, {}, "", 6),
      Query(Day(3), {}, {}, "ABCD", 5),
      Query(Day(7), {}, {}, {}, {}),
  };
}

inline void CheckFunnel(const collector::Funnel& got, const collector::Funnel& want) {
  CHECK(got.pings == want.pings);
  CHECK(got.runs_started == want.runs_started);
  CHECK(got.runs_ended == want.runs_ended);
  CHECK(got.succeeded == want.succeeded);
  CHECK(got.failed == want.failed);
  CHECK(got.elevation_declined == want.elevation_declined);
  CHECK(got.started_never_ended == want.started_never_ended);
  CHECK(got.distinct_users == want.distinct_users);
}

inline void CheckSame(const collector::ReportData& got, const collector::ReportData& want) {
  CheckFunnel(got.totals, want.totals);
  REQUIRE(got.groups.size() == want.groups.size());
  for (std::size_t i = 0; i < want.groups.size(); ++i) {
    INFO("group " << i << ": " << want.groups[i].day << " " << want.groups[i].version << " "
                  << want.groups[i].brand << " " << want.groups[i].os);
    CHECK(got.groups[i].day == want.groups[i].day);
    CHECK(got.groups[i].version == want.groups[i].version);
    CHECK(got.groups[i].brand == want.groups[i].brand);
    CHECK(got.groups[i].os == want.groups[i].os);
    CheckFunnel(got.groups[i].funnel, want.groups[i].funnel);
  }
  REQUIRE(got.failures_by_code.size() == want.failures_by_code.size());
  for (std::size_t i = 0; i < want.failures_by_code.size(); ++i) {
    CHECK(got.failures_by_code[i].result == want.failures_by_code[i].result);
    CHECK(got.failures_by_code[i].count == want.failures_by_code[i].count);
  }
  REQUIRE(got.top_error_texts.size() == want.top_error_texts.size());
  for (std::size_t i = 0; i < want.top_error_texts.size(); ++i) {
    CHECK(got.top_error_texts[i].text == want.top_error_texts[i].text);
    CHECK(got.top_error_texts[i].count == want.top_error_texts[i].count);
  }
  const collector::FreeDisk &g = got.free_disk_on_failures, &w = want.free_disk_on_failures;
  CHECK(g.count == w.count);
  CHECK(g.min_mb == w.min_mb);
  CHECK(g.median_mb == w.median_mb);
  CHECK(g.max_mb == w.max_mb);
  CHECK(g.under_100_mb == w.under_100_mb);
}

}  // namespace rollup_fixture
