/*
 * Builds the dashboard page as one HTML string by appending each section in turn to a shared
 * buffer: totals, a per-day success chart, failures by exit code, a funnel by version and brand,
 * then error texts with free disk space. Every text that came from pings or the query goes through
 * Html before it reaches the page, and each figure is written twice, once visibly and once in a
 * data- attribute. Charts are inline SVG sized from fixed constants, so the page needs nothing
 * beyond itself, matching kDashboardPolicy.
 */
#include "dashboard.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <tuple>
#include <vector>

#include "exit_codes.h"
#include "report_format.h"

namespace collector {

// Inline `<style>` blocks are allowed by 'unsafe-inline', and inline SVG is part of the document
// rather than a load. img-src data: admits the empty data: favicon. frame-ancestors 'none' keeps
// the page out of frames on other sites.
const char kDashboardPolicy[] =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

namespace {

// Text for HTML: markup characters escaped, control characters and bytes that are not
// UTF-8 shown as U+FFFD (error texts are stored as the installer sent them, in any
// encoding).
std::string Html(const std::string& text) {
  std::string out;
  // The switch tests the signed char, but the control check uses the unsigned byte. Bytes 0x80 and
  // up are therefore copied unchanged, which keeps multibyte UTF-8 sequences from ValidUtf8
  // intact.
  for (char c : ValidUtf8(text)) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // Both quote characters are escaped, so the result can go into double- or single-quoted
      // attribute values as well as element text.
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          // These are the three UTF-8 bytes of U+FFFD, so the output stays valid UTF-8 for the
          // page's charset.
          out += "\xEF\xBF\xBD";
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string Number(std::int64_t value) { return std::to_string(value); }

std::string Percent(std::int64_t part, std::int64_t whole) {
  // A zero or negative whole gives "-" instead of dividing. For example, 7 of 8 prints "87.5 %".
  if (whole <= 0) return "-";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f %%", 100.0 * static_cast<double>(part) /
                                                      static_cast<double>(whole));
  return buffer;
}

struct DayFigures {
  std::int64_t ended = 0, succeeded = 0;
};

void TotalsTable(std::string& page, const Funnel& totals) {
  // Each row is a key for the data- attribute, a visible label and the value. For example,
  // runs_ended becomes data-figure="totals.runs_ended".
  const std::tuple<const char*, const char*, std::int64_t> rows[] = {
      {"pings", "Pings stored", totals.pings},
      {"runs_started", "Runs started", totals.runs_started},
      {"runs_ended", "Runs ended", totals.runs_ended},
      {"succeeded", "Succeeded", totals.succeeded},
      {"failed", "Failed", totals.failed},
      {"elevation_declined", "Elevation declined", totals.elevation_declined},
      {"started_never_ended", "Started, never ended", totals.started_never_ended},
      {"distinct_users", "Distinct users", totals.distinct_users},
  };
  page += "<section><h2>Totals</h2><table class=\"totals\">";
  for (const auto& [key, label, value] : rows) {
    page += "<tr><th>" + std::string(label) + "</th><td data-figure=\"totals." + key +
            "\">" + Number(value) + "</td></tr>";
  }
  // The success rate divides by runs ended, not started, so runs still in flight do not lower it.
  page += "<tr><th>Success rate</th><td>" + Percent(totals.succeeded, totals.runs_ended) +
          "</td></tr></table></section>";
}

void SuccessOverTime(std::string& page, const std::vector<FunnelGroup>& groups) {
  // The map sums every version, brand and os group of one day into a single bar and orders the
  // bars by the day text.
  std::map<std::string, DayFigures> days;
  for (const auto& group : groups) {
    auto& day = days[group.day];
    day.ended += group.funnel.runs_ended;
    day.succeeded += group.funnel.succeeded;
  }
  page += "<section><h2>Success rate over time</h2>";
  if (days.empty()) {
    page += "<p>No pings in this range.</p></section>";
    return;
  }
  constexpr int kBarWidth = 24, kGap = 6, kHeight = 160, kTop = 10, kBottom = 40;
  // Each day takes a bar plus a gap, with one trailing gap and 40 for the axis labels. For
  // example, 3 days give 3*30+6+40 = 136 wide and 160+10+40 = 210 high.
  const int width = static_cast<int>(days.size()) * (kBarWidth + kGap) + kGap + 40;
  page += "<svg class=\"chart\" role=\"img\" aria-label=\"Success rate per day\" width=\"" +
          std::to_string(width) + "\" height=\"" + std::to_string(kHeight + kTop + kBottom) +
          "\" viewBox=\"0 0 " + std::to_string(width) + " " +
          std::to_string(kHeight + kTop + kBottom) + "\">";
  page += "<line x1=\"36\" y1=\"" + std::to_string(kTop) + "\" x2=\"36\" y2=\"" +
          std::to_string(kTop + kHeight) + "\" class=\"axis\"/>";
  page += "<text x=\"32\" y=\"" + std::to_string(kTop + 4) +
          "\" class=\"tick\" text-anchor=\"end\">100%</text><text x=\"32\" y=\"" +
          std::to_string(kTop + kHeight) + "\" class=\"tick\" text-anchor=\"end\">0%</text>";
  // The axis line sits at x=36, so the first bar starts one gap to its right, at 46.
  int x = 40 + kGap;
  for (const auto& [day, figures] : days) {
    const double rate = figures.ended > 0 ? static_cast<double>(figures.succeeded) /
                                                static_cast<double>(figures.ended)
                                          : 0.0;
    // The bar height is rounded to the nearest pixel. For example, a rate of 0.75 gives 120.5,
    // which becomes 120, so y = 10+160-120 = 50. A day with no ended runs draws a zero-height bar.
    const int bar = static_cast<int>(rate * kHeight + 0.5);
    page += "<g class=\"day\" data-day=\"" + Html(day) + "\" data-ended=\"" +
            Number(figures.ended) + "\" data-succeeded=\"" + Number(figures.succeeded) +
            "\"><title>" + Html(day) + ": " + Number(figures.succeeded) + " of " +
            Number(figures.ended) + " ended runs succeeded (" +
            Percent(figures.succeeded, figures.ended) + ")</title>";
    page += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(kTop + kHeight - bar) +
            "\" width=\"" + std::to_string(kBarWidth) + "\" height=\"" + std::to_string(bar) +
            "\" class=\"bar\"/>";
    // The label uses the day text after its first five characters and is rotated about its own
    // anchor so long labels do not overlap.
    page += "<text x=\"" + std::to_string(x + kBarWidth / 2) + "\" y=\"" +
            std::to_string(kTop + kHeight + 14) + "\" class=\"tick\" text-anchor=\"end\" "
            "transform=\"rotate(-45 " + std::to_string(x + kBarWidth / 2) + " " +
            std::to_string(kTop + kHeight + 14) + ")\">" + Html(day.substr(5)) + "</text></g>";
    x += kBarWidth + kGap;
  }
  page += "</svg></section>";
}

void FailuresByCode(std::string& page, const std::vector<CodeCount>& codes) {
  page += "<section><h2>Failures by exit code</h2>";
  if (codes.empty()) {
    page += "<p>No failed runs in this range.</p></section>";
    return;
  }
  // most starts at 1 rather than 0, so the width division never divides by zero.
  std::int64_t most = 1;
  for (const auto& code : codes) most = std::max(most, code.count);
  page += "<table class=\"codes\"><tr><th>Code</th><th>Runs</th><th></th><th>Meaning</th></tr>";
  for (const auto& code : codes) {
    // The largest count gets the full 200 pixels inside the 204-wide SVG, and the others scale
    // from it. For example, 12 against a largest of 50 gives 48.5, which becomes 48.
    const int width = static_cast<int>(200.0 * static_cast<double>(code.count) /
                                       static_cast<double>(most) + 0.5);
    page += "<tr data-code=\"" + Number(code.result) + "\" data-count=\"" + Number(code.count) +
            "\"><td>" + Html(ExitCodeText(code.result)) + "</td><td>" + Number(code.count) +
            "</td><td><svg width=\"204\" height=\"14\" aria-hidden=\"true\"><rect x=\"0\" "
            "y=\"2\" height=\"10\" width=\"" + std::to_string(width) +
            "\" class=\"bar fail\"/></svg></td><td>" + Html(ExitCodeMeaning(code.result)) +
            "</td></tr>";
  }
  page += "</table></section>";
}

void FunnelByVersionAndBrand(std::string& page, const std::vector<FunnelGroup>& groups) {
  std::map<std::pair<std::string, std::string>, Funnel> rows;
  // Rows merge all days and os values of a version and brand pair through AddCounts. The map
  // orders them by version text, then brand text.
  for (const auto& group : groups) AddCounts(rows[{group.version, group.brand}], group.funnel);
  page += "<section><h2>Funnel by version and brand</h2>"
          "<p class=\"note\">A run's Start ping carries no brand (it leaves before the tag is "
          "read), so started runs are counted under the empty brand.</p>"
          "<table class=\"funnel\"><tr><th>Version</th><th>Brand</th><th>Started</th>"
          "<th>Ended</th><th>Succeeded</th><th>Failed</th><th>Success rate</th></tr>";
  for (const auto& [key, funnel] : rows) {
    page += "<tr data-version=\"" + Html(key.first) + "\" data-brand=\"" + Html(key.second) +
            "\" data-started=\"" + Number(funnel.runs_started) + "\" data-ended=\"" +
            Number(funnel.runs_ended) + "\" data-succeeded=\"" + Number(funnel.succeeded) +
            "\" data-failed=\"" + Number(funnel.failed) + "\"><td>" + Html(key.first) +
            "</td><td>" + (key.second.empty() ? "<i>none</i>" : Html(key.second)) + "</td><td>" +
            Number(funnel.runs_started) + "</td><td>" + Number(funnel.runs_ended) + "</td><td>" +
            Number(funnel.succeeded) + "</td><td>" + Number(funnel.failed) + "</td><td>" +
            Percent(funnel.succeeded, funnel.runs_ended) + "</td></tr>";
  }
  page += "</table></section>";
}

void ErrorTexts(std::string& page, const ReportData& data) {
  page += "<section><h2>Most frequent error texts</h2>";
  if (data.top_error_texts.empty()) {
    page += "<p>None.</p>";
  } else {
    page += "<table class=\"errors\"><tr><th>Pings</th><th>Text</th></tr>";
    for (const auto& text : data.top_error_texts) {
      page += "<tr data-count=\"" + Number(text.count) + "\"><td>" + Number(text.count) +
              "</td><td><code>" + Html(text.text) + "</code></td></tr>";
    }
    page += "</table>";
  }
  // The free disk figures sit in the same section as the error texts. The early return below
  // therefore closes the section itself.
  const FreeDisk& disk = data.free_disk_on_failures;
  page += "<h2>Free disk space on failures</h2>";
  if (disk.count == 0) {
    page += "<p>No failed run reported its free space.</p></section>";
    return;
  }
  page += "<table class=\"disk\"><tr><th>Failed runs that reported it</th><td data-figure=\"free_disk.count\">" +
          Number(disk.count) + "</td></tr><tr><th>Least</th><td>" + Number(disk.min_mb) +
          " MB</td></tr><tr><th>Median</th><td>" + Number(disk.median_mb) +
          " MB</td></tr><tr><th>Most</th><td>" + Number(disk.max_mb) +
          " MB</td></tr><tr><th>Under 100 MB</th><td data-figure=\"free_disk.under_100_mb\">" +
          Number(disk.under_100_mb) + "</td></tr></table></section>";
}

std::string Filters(const ReportQuery& query) {
  std::string text;
  auto add = [&text](const char* name, const std::string& value) {
    // Entries are joined with ", " after the first, and each value is escaped, since query strings
    // come from the request.
    text += (text.empty() ? "" : ", ") + std::string(name) + " " + Html(value);
  };
  if (query.from) add("from", *query.from);
  if (query.to) add("to", *query.to);
  if (query.version) add("version", *query.version);
  if (query.brand) add("brand", *query.brand);
  if (query.os) add("Windows code", std::to_string(*query.os));
  // Without any filter the heading says "all pings" instead of an empty list.
  return text.empty() ? "all pings" : text;
}

}  // namespace

std::string RenderDashboard(const ReportData& data, const ReportQuery& query,
                            const std::string& generated_at) {
  // All styles live in this `<style>` block, because the policy forbids loading stylesheets from
  // anywhere.
  std::string page =
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      // No favicon request either: the page loads nothing from anywhere.
      "<link rel=\"icon\" href=\"data:,\">"
      "<title>Tarvik Updater installs</title><style>"
      "body{font-family:sans-serif;margin:1.5em;color:#222}"
      "h1{font-size:1.4em}h2{font-size:1.1em;margin-top:1.5em}"
      "table{border-collapse:collapse}th,td{padding:.2em .6em;text-align:left;"
      "border-bottom:1px solid #ddd}td{font-variant-numeric:tabular-nums}"
      ".bar{fill:#3a7}.bar.fail{fill:#c44}.axis{stroke:#888}.tick{font-size:10px;fill:#555}"
      ".note{color:#666;font-size:.9em}code{white-space:pre-wrap;word-break:break-all}"
      "</style></head><body>";
  // generated_at is escaped like every other text before it is placed in the page.
  page += "<h1>Tarvik Updater installs</h1><p class=\"note\">" + Filters(query) +
          "; made " + Html(generated_at) + ".</p>";
  // The call order here is the order of the sections on the page. Each call appends to page, so
  // reordering them reorders the output.
  TotalsTable(page, data.totals);
  SuccessOverTime(page, data.groups);
  FailuresByCode(page, data.failures_by_code);
  FunnelByVersionAndBrand(page, data.groups);
  ErrorTexts(page, data);
  page += "</body></html>\n";
  return page;
}

}  // namespace collector
