/*
 * Tests the dashboard's HTML and the admin server's gatekeeping. RenderDashboard is fed a
 * hand-built report, and its page is searched for data attributes and escaped text. SameSecret,
 * IsLoopbackAddress and AdminServer::Start are checked against tables of inputs. The report puts
 * one version on two days and under two brands, so the per-day bars and the per-version-and-brand
 * funnel rows can be told apart.
 */
#include <doctest/doctest.h>

#include <string>

#include "admin_server.h"
#include "dashboard.h"

namespace {

// Three groups: an unbranded one with only starts on the first day, a branded one with two
// successful ends that day, and the branded one the next day with one failure and a markup name.
collector::ReportData Fixture() {
  collector::ReportData data;
  data.totals.pings = 9;
  data.totals.runs_started = 4;
  data.totals.runs_ended = 3;
  data.totals.succeeded = 2;
  data.totals.failed = 1;
  data.totals.distinct_users = 3;
  collector::FunnelGroup started;
  started.day = "2026-12-13";
  started.version = "2.4.1739.5352";
  started.os = 7;
  started.funnel.runs_started = 4;
  // Copies started, then clears the funnel, so only day, version and os carry over.
  collector::FunnelGroup ended = started;
  ended.brand = "ACME";
  ended.funnel = {};
  ended.funnel.runs_ended = 2;
  ended.funnel.succeeded = 2;
  collector::FunnelGroup next_day = ended;
  next_day.day = "2026-12-14";
  next_day.brand = "<script>alert(1)</script>";
  next_day.funnel = {};
  next_day.funnel.runs_ended = 1;
  next_day.funnel.failed = 1;
  data.groups = {started, ended, next_day};
  data.failures_by_code = {{0x80070002u, 1}};
  data.top_error_texts = {{std::string("disk \xFF full & <b>gone</b>"), 1}};
  return data;
}

bool Has(const std::string& page, const std::string& text) {
  return page.find(text) != std::string::npos;
}

}  // namespace

TEST_CASE("the dashboard carries the report's figures where a reader and a test find them") {
  const std::string page = collector::RenderDashboard(Fixture(), {}, "now");
  CHECK(Has(page, "data-figure=\"totals.runs_started\">4<"));
  CHECK(Has(page, "data-figure=\"totals.runs_ended\">3<"));
  CHECK(Has(page, "data-figure=\"totals.succeeded\">2<"));
  CHECK(Has(page, "data-figure=\"totals.failed\">1<"));
  // One bar a day, each with the day's own ended and succeeded runs.
  CHECK(Has(page, "data-day=\"2026-12-13\" data-ended=\"2\" data-succeeded=\"2\""));
  // The 2026-12-13 bar above sums the started and ended groups, 0+2 each; the next day has one
  // ended and none succeeded.
  CHECK(Has(page, "data-day=\"2026-12-14\" data-ended=\"1\" data-succeeded=\"0\""));
  // The funnel adds a version and brand's days together.
  CHECK(Has(page, "data-version=\"2.4.1739.5352\" data-brand=\"ACME\" data-started=\"0\" "
                  "data-ended=\"2\" data-succeeded=\"2\" data-failed=\"0\""));
  // The unbranded group stays its own row with its 4 starts, apart from ACME's.
  CHECK(Has(page, "data-version=\"2.4.1739.5352\" data-brand=\"\" data-started=\"4\""));
  // 0x80070002 is 2147942402 in decimal: the attribute carries the code in decimal, while the page
  // also shows it in hex.
  CHECK(Has(page, "data-code=\"2147942402\" data-count=\"1\""));
  CHECK(Has(page, "0x80070002"));
}

TEST_CASE("what the installers sent is shown as text, never as markup") {
  const std::string page = collector::RenderDashboard(Fixture(), {}, "now");
  CHECK_FALSE(Has(page, "<script>"));
  CHECK_FALSE(Has(page, "<b>gone"));
  CHECK(Has(page, "&lt;script&gt;alert(1)&lt;/script&gt;"));
  // A byte that is not UTF-8 becomes U+FFFD rather than breaking the page's encoding.
  CHECK(Has(page, "disk \xEF\xBF\xBD full &amp; &lt;b&gt;gone&lt;/b&gt;"));
  CHECK_FALSE(Has(page, "\xFF"));
}

TEST_CASE("an empty range says so instead of drawing empty charts") {
  // A default ReportData has zero totals and no groups or codes, which brings up both empty-range
  // messages.
  const std::string page = collector::RenderDashboard({}, {}, "now");
  CHECK(Has(page, "No pings in this range."));
  CHECK(Has(page, "No failed runs in this range."));
  CHECK(Has(page, "data-figure=\"totals.pings\">0<"));
}

TEST_CASE("the admin token is compared whole") {
  struct Case {
    const char* given;
    const char* expected;
    bool same;
  };
  const Case cases[] = {
      {"s3cret-token", "s3cret-token", true},
      {"s3cret-tokem", "s3cret-token", false},
      {"s3cret-toke", "s3cret-token", false},    // a prefix
      {"s3cret-token!", "s3cret-token", false},  // longer
      {"", "s3cret-token", false},
      {"", "", false},  // no token configured never admits
  };
  for (const auto& c : cases) {
    CAPTURE(c.given);
    CHECK(collector::SameSecret(c.given, c.expected) == c.same);
  }
}

TEST_CASE("only loopback addresses may serve the dashboard without a token") {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {{"127.0.0.1", true}, {"127.1.2.3", true}, {"::1", true},
                        {"localhost", true}, {"0.0.0.0", false}, {"::", false},
                        {"10.0.0.5", false}, {"stats.example.com", false}};
  for (const auto& c : cases) {
    CAPTURE(c.host);
    CHECK(collector::IsLoopbackAddress(c.host) == c.loopback);
  }
}

TEST_CASE("the dashboard refuses to listen beyond this machine without a token") {
  collector::AdminOptions options;
  // A wildcard host with no token set; the error must name --admin-token-file, so a failure coming
  // from the store URL would not pass.
  options.listen = "0.0.0.0:0";
  options.database = "sqlite:/nonexistent/never-opened.sqlite";
  std::string error;
  auto server = collector::AdminServer::Start(options, error);
  CHECK(server == nullptr);
  CHECK(error.find("--admin-token-file") != std::string::npos);
}
