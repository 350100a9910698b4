/*
 * Turns a ReportData into one of three outputs: a JSON object, a CSV table of the groups, or
 * aligned text for a terminal. Byte strings from the pings pass through ValidUtf8, which replaces
 * malformed UTF-8 with U+FFFD. JSON then escapes quotes, backslashes and control bytes, and the
 * text form writes control bytes as \xNN. FunnelFields is the one list of funnel counters with
 * their names, so the JSON keys and the CSV columns keep the same names and order.
 */
#include "report_format.h"

#include <cstdio>
#include <vector>

#include "exit_codes.h"

namespace collector {

namespace {

// Length of the well-formed UTF-8 sequence at text[at], or 0.
std::size_t SequenceLength(const std::string& text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char first = byte(at);
  if (first < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;
  // Only shortest forms up to U+10FFFF without surrogates pass: continuation bytes and C0, C1, F5
  // to FF as lead bytes give 0, and E0, ED, F0 and F4 narrow their second byte. So "\xC3\xA9"
  // gives 2, while the overlong "\xE0\x80\x80" gives 0 because 0x80 is below A0.
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    if (first == 0xE0) low = 0xA0;       // no overlong forms
    if (first == 0xED) high = 0x9F;      // no surrogates
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    if (first == 0xF0) low = 0x90;
    if (first == 0xF4) high = 0x8F;      // nothing past U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is invalid, and this check keeps the reads below
  // inside the string.
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

std::string JsonString(const std::string& bytes) {
  // After validation every byte at or above 0x80 belongs to a complete sequence and is copied as
  // is, so the JSON is valid UTF-8.
  const std::string text = ValidUtf8(bytes);
  std::string out = "\"";
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (u < 0x20 || u == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// For a terminal: valid UTF-8, and no control character that could move the cursor
// or change colours.
std::string Printable(const std::string& bytes) {
  std::string out;
  for (char c : ValidUtf8(bytes)) {
    unsigned char u = static_cast<unsigned char>(c);
    // An escape byte, 0x1B, is printed as the four characters \x1B, so colour and cursor sequences
    // show up as text.
    if (u < 0x20 || u == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

std::string CsvField(const std::string& text) {
  // A field is quoted only when it holds a comma, quote, CR or LF, and inner quotes are doubled:
  // a"b becomes "a""b".
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Member pointers let one loop read each counter by name; this order is the CSV column order and
// the JSON key order.
const std::vector<std::pair<const char*, std::int64_t Funnel::*>>& FunnelFields() {
  static const std::vector<std::pair<const char*, std::int64_t Funnel::*>> fields = {
      {"pings", &Funnel::pings},
      {"runs_started", &Funnel::runs_started},
      {"runs_ended", &Funnel::runs_ended},
      {"succeeded", &Funnel::succeeded},
      {"failed", &Funnel::failed},
      {"elevation_declined", &Funnel::elevation_declined},
      {"started_never_ended", &Funnel::started_never_ended},
      {"distinct_users", &Funnel::distinct_users},
  };
  return fields;
}

std::string JsonFunnelFields(const Funnel& funnel) {
  std::string out;
  for (const auto& [name, member] : FunnelFields()) {
    if (!out.empty()) out += ", ";
    out += std::string("\"") + name + "\": " + std::to_string(funnel.*member);
  }
  return out;
}

std::string JsonOptional(const std::optional<std::string>& text) {
  return text ? JsonString(*text) : "null";
}

// "12.5% of started", or nothing when there is nothing to take a share of.
std::string Share(std::int64_t part, std::int64_t whole, const char* of) {
  // A whole of zero or less gives nothing, avoiding division by zero; 25 of 200 gives "12.5% of
  // started".
  if (whole <= 0) return "";
  char text[16];
  std::snprintf(text, sizeof text, "%.1f%%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return std::string(text) + " of " + of;
}

std::string Padded(const std::string& text, std::size_t width, bool right) {
  // Text already as wide as the column comes back whole, never cut.
  if (text.size() >= width) return text;
  std::string pad(width - text.size(), ' ');
  return right ? pad + text : text + pad;
}

}  // namespace

std::string ValidUtf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t length = SequenceLength(bytes, at);
    // Only one byte is skipped on a bad sequence, so the next byte is tried as a new start:
    // "\xC3A" becomes U+FFFD followed by "A".
    if (length == 0) {
      // These three bytes are the UTF-8 encoding of U+FFFD, the replacement character.
      out += "\xEF\xBF\xBD";
      ++at;
    } else {
      out.append(bytes, at, length);
      at += length;
    }
  }
  return out;
}

std::string FormatReportJson(const ReportQuery& query, const ReportData& data) {
  std::string out = "{\n  \"schema\": " + std::to_string(kReportJsonSchema) + ",\n";
  out += "  \"filters\": {\"from\": " + JsonOptional(query.from) + ", \"to\": " + JsonOptional(query.to) +
         ", \"version\": " + JsonOptional(query.version) + ", \"brand\": " + JsonOptional(query.brand) +
         ", \"os\": " + (query.os ? std::to_string(*query.os) : "null") + "},\n";
  out += "  \"totals\": {" + JsonFunnelFields(data.totals) + "},\n";
  out += "  \"groups\": [";
  for (std::size_t i = 0; i < data.groups.size(); ++i) {
    const FunnelGroup& g = data.groups[i];
    // Each element gets its own line; an empty array is written as [] on one line.
    out += i ? ",\n    " : "\n    ";
    out += "{\"day\": " + JsonString(g.day) + ", \"version\": " + JsonString(g.version) +
           ", \"brand\": " + JsonString(g.brand) + ", \"os\": " + std::to_string(g.os) + ", " +
           JsonFunnelFields(g.funnel) + "}";
  }
  out += data.groups.empty() ? "],\n" : "\n  ],\n";
  out += "  \"failures_by_code\": [";
  for (std::size_t i = 0; i < data.failures_by_code.size(); ++i) {
    const CodeCount& c = data.failures_by_code[i];
    char hex[16];
    // The code is also written as eight hex digits: 1223 becomes "0x000004C7".
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(c.result));
    out += i ? ",\n    " : "\n    ";
    out += "{\"code\": " + std::to_string(c.result) + ", \"hex\": \"" + hex + "\", \"meaning\": " +
           JsonString(ExitCodeMeaning(c.result)) + ", \"count\": " + std::to_string(c.count) + "}";
  }
  out += data.failures_by_code.empty() ? "],\n" : "\n  ],\n";
  out += "  \"top_error_texts\": [";
  for (std::size_t i = 0; i < data.top_error_texts.size(); ++i) {
    const TextCount& t = data.top_error_texts[i];
    out += i ? ",\n    " : "\n    ";
    out += "{\"text\": " + JsonString(t.text) + ", \"count\": " + std::to_string(t.count) + "}";
  }
  out += data.top_error_texts.empty() ? "],\n" : "\n  ],\n";
  const FreeDisk& d = data.free_disk_on_failures;
  // These figures are written as they are even when count is 0, whereas the text form then prints
  // "(none)".
  out += "  \"free_disk_on_failures\": {\"count\": " + std::to_string(d.count) +
         ", \"min_mb\": " + std::to_string(d.min_mb) + ", \"median_mb\": " + std::to_string(d.median_mb) +
         ", \"max_mb\": " + std::to_string(d.max_mb) + ", \"under_100_mb\": " + std::to_string(d.under_100_mb) +
         "}\n}\n";
  return out;
}

std::string FormatReportCsv(const ReportData& data) {
  // Only the groups are written, not the totals; each line ends in CRLF.
  std::string out = "day,version,brand,os";
  for (const auto& field : FunnelFields()) out += std::string(",") + field.first;
  out += "\r\n";
  for (const FunnelGroup& g : data.groups) {
    out += CsvField(g.day) + "," + CsvField(g.version) + "," + CsvField(g.brand) + "," + std::to_string(g.os);
    for (const auto& field : FunnelFields()) out += "," + std::to_string(g.funnel.*field.second);
    out += "\r\n";
  }
  return out;
}

std::string FormatReportText(const ReportQuery& query, const ReportData& data) {
  std::string out = "Install funnel";
  std::string filters;
  auto add = [&](const std::string& piece) { filters += (filters.empty() ? "" : ", ") + piece; };
  if (query.from) add("from " + *query.from);
  if (query.to) add("to " + *query.to);
  if (query.version) add("version " + Printable(*query.version));
  if (query.brand) add("brand " + Printable(*query.brand));
  if (query.os) add("Windows version " + std::to_string(*query.os));
  out += filters.empty() ? " (every ping stored)\n\n" : " (" + filters + ")\n\n";

  const Funnel& t = data.totals;
  auto line = [&](const char* label, std::int64_t value, const std::string& share) {
    out += Padded(label, 34, false) + Padded(std::to_string(value), 12, true) +
           (share.empty() ? "" : "  " + share) + "\n";
  };
  line("pings stored", t.pings, "");
  line("runs started (Start)", t.runs_started, "");
  // Runs ended and runs never ended are shares of runs started; succeeded, failed and declined are
  // shares of runs ended.
  line("runs ended (End)", t.runs_ended, Share(t.runs_ended, t.runs_started, "started"));
  line("  succeeded (result 0)", t.succeeded, Share(t.succeeded, t.runs_ended, "ended"));
  line("  failed (any other result)", t.failed, Share(t.failed, t.runs_ended, "ended"));
  line("    elevation declined (1223)", t.elevation_declined, Share(t.elevation_declined, t.runs_ended, "ended"));
  line("started, never ended", t.started_never_ended, Share(t.started_never_ended, t.runs_started, "started"));
  line("distinct user ids", t.distinct_users, "");

  out += "\nBy day, version, brand and Windows version\n";
  const char* headers[] = {"day", "version", "brand", "os", "pings", "started", "ended",
                           "succeeded", "failed", "declined", "no end", "users"};
  std::vector<std::vector<std::string>> rows;
  // The header row is part of the table so the column widths also fit the headings.
  rows.emplace_back(std::begin(headers), std::end(headers));
  for (const FunnelGroup& g : data.groups) {
    const Funnel& f = g.funnel;
    // An empty version or brand is shown as "-" so the row keeps a visible cell there.
    rows.push_back({Printable(g.day), Printable(g.version.empty() ? "-" : g.version),
                    Printable(g.brand.empty() ? "-" : g.brand), std::to_string(g.os),
                    std::to_string(f.pings), std::to_string(f.runs_started),
                    std::to_string(f.runs_ended), std::to_string(f.succeeded),
                    std::to_string(f.failed), std::to_string(f.elevation_declined),
                    std::to_string(f.started_never_ended), std::to_string(f.distinct_users)});
  }
  std::vector<std::size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string text;
    for (std::size_t i = 0; i < row.size(); ++i) {
      // Each cell is preceded by two spaces; day, version and brand are left-aligned, os and all
      // counts right-aligned.
      text += (i ? "  " : "  ") + Padded(row[i], widths[i], i >= 3);
    }
    out += text + "\n";
  }
  if (data.groups.empty()) out += "  (no pings)\n";

  out += "\nFailures by exit code (End pings)\n";
  for (const CodeCount& c : data.failures_by_code) {
    // Each line gives the count, the code as ExitCodeText writes it, and its meaning.
    out += Padded(std::to_string(c.count), 12, true) + "  " + Padded(ExitCodeText(c.result), 14, false) +
           "  " + ExitCodeMeaning(c.result) + "\n";
  }
  if (data.failures_by_code.empty()) out += "  (none)\n";

  out += "\nMost frequent error texts\n";
  for (const TextCount& e : data.top_error_texts) {
    out += Padded(std::to_string(e.count), 12, true) + "  " + Printable(e.text) + "\n";
  }
  if (data.top_error_texts.empty()) out += "  (none)\n";

  const FreeDisk& d = data.free_disk_on_failures;
  out += "\nFree disk space on failed runs (End pings that carried it)\n";
  if (d.count == 0) {
    out += "  (none)\n";
  } else {
    out += "  " + std::to_string(d.count) + " runs: least " + std::to_string(d.min_mb) +
           " MB, median " + std::to_string(d.median_mb) + " MB, most " + std::to_string(d.max_mb) +
           " MB; " + std::to_string(d.under_100_mb) + " under 100 MB\n";
  }
  return out;
}

}  // namespace collector
