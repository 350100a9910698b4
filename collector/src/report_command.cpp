/*
 * Runs the report command: it parses the arguments into a ReportQuery and an output form, picks
 * the database from the URL, fills a ReportData and prints it as text, JSON or CSV through the
 * report_format functions. PostgreSQL URLs go through OpenStore and the store's Report, while
 * SQLite paths are opened read-only here and handed to SqliteReport. The exit status follows the
 * usage text: 2 for argument errors and unknown URL schemes, and 1 for database, write or
 * exception failures.
 */
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "commands.h"
#include "report_format.h"
#include "sqlite_report.h"
#include "store.h"

namespace collector {

namespace {

constexpr const char kDefaultDatabase[] = "sqlite:tarvik-pings.sqlite";
constexpr const char kReportUsage[] =
    "usage: tarvik-collector report [--db sqlite:PATH | --db postgresql://...]\n"
    "                               [--from YYYY-MM-DD] [--to YYYY-MM-DD]\n"
    "                               [--version V] [--brand B] [--os N] [--json | --csv]\n"
    "\n"
    "Prints the install funnel of the stored pings: per day (UTC, of the time received),\n"
    "installer version, brand and Windows version, and in total; the failures by exit\n"
    "code with each code's meaning; the most frequent error texts; the free disk space\n"
    "the failed runs reported. The days serve or migrate has summarized are read from\n"
    "their summaries, the others (today's) from the pings; the report only reads.\n"
    "\n"
    "  --db URL        the database (default sqlite:tarvik-pings.sqlite); never created\n"
    "  --from DAY      first day counted, inclusive (UTC)\n"
    "  --to DAY        last day counted, inclusive (UTC)\n"
    "  --version V     only pings of installer version V\n"
    "  --brand B       only pings of brand B\n"
    "  --os N          only pings of Windows version N (the ping's os, 1 to 7)\n"
    "  --json          one JSON object, for scripts (docs/collector.md describes it)\n"
    "  --csv           the groups, one row each, with a header\n"
    "\n"
    "Exit status: 0 report printed, 1 the database could not be read, 2 bad arguments.\n";

// Lets a unique_ptr close the handle on every return path, including after a failed open, since
// SQLite can hand back a handle even when opening fails.
struct DatabaseCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};

// Accepts only a real calendar day from 1970 on, in exactly the form YYYY-MM-DD. The table allows
// February 29, and the leap test then rejects it where needed: "2023-02-29" fails because 2023 is
// not divisible by 4, while "2000-02-29" passes because 2000 is divisible by 400.
bool IsDay(const std::string& text) {
  int y, m, d;
  char rest;
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  // The digits are checked first because %d alone would also take a sign or leading spaces.
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &rest) != 3) return false;
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1970 || m < 1 || m > 12 || d < 1 || d > kDays[m - 1]) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return !(m == 2 && d == 29 && !leap);
}

// Returns 2 so a caller can return it directly as the bad-arguments exit status.
int Usage(const char* complaint, const std::string& detail) {
  std::fprintf(stderr, "tarvik-collector report: %s%s\n%s", complaint, detail.c_str(), kReportUsage);
  return 2;
}

// The report only reads: a SQLite file is opened read-only, so a wrong path is named
// rather than made into an empty database.
StoreStatus SqliteFileReport(const std::string& path, const ReportQuery& query, ReportData& data) {
  struct stat info {};
  // stat comes first so a missing path gets its own message, and a directory is turned away before
  // SQLite sees it.
  if (path.empty() || ::stat(path.c_str(), &info) != 0) {
    return {StoreStatus::Kind::Failed, "no such database file: " + path};
  }
  if (!S_ISREG(info.st_mode)) return {StoreStatus::Kind::Failed, path + " is not a file"};
  sqlite3* raw = nullptr;
  int code = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, DatabaseCloser> db(raw);
  if (code != SQLITE_OK) {
    return {StoreStatus::Kind::Failed,
            "cannot open " + path + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(code))};
  }
  // Waits up to five seconds for a lock held by another connection instead of failing at once.
  sqlite3_busy_timeout(db.get(), 5000);
  // Reading the pages in place rather than copying each into the page cache.
  sqlite3_exec(db.get(), "PRAGMA mmap_size = 4294967296", nullptr, nullptr, nullptr);
  StoreStatus status = SqliteReport(db.get(), query, data);
  // SQLite's own messages are matched by substring and replaced with ones that name the path and
  // the likely cause.
  if (!status.ok() && status.message.find("no such table") != std::string::npos) {
    status.message = path + " holds no pings table: not a collector's database, or not migrated";
  } else if (!status.ok() && status.message.find("not a database") != std::string::npos) {
    status.message = path + " is not a SQLite database";
  }
  return status;
}

}  // namespace

int RunReport(int argc, char** argv) noexcept {
  try {
    std::string url = kDefaultDatabase;
    ReportQuery query;
    enum class Form { Text, Json, Csv } form = Form::Text;
    // The loop reads from index 0, so argv holds only the report's own arguments; help is printed
    // only if no earlier argument was rejected.
    for (int i = 0; i < argc; ++i) {
      std::string arg = argv[i];
      if (arg == "-h" || arg == "--help") {
        std::fputs(kReportUsage, stdout);
        return 0;
      }
      if (arg == "--json" || arg == "--csv") {
        Form wanted = arg == "--json" ? Form::Json : Form::Csv;
        // Repeating the same form is allowed; mixing --json and --csv is an argument error.
        if (form != Form::Text && form != wanted) return Usage("give --json or --csv, not both", "");
        form = wanted;
        continue;
      }
      std::string name = arg, value;
      std::size_t equals = arg.find('=');
      // Values come either joined as --name=value or as the next argument; "--from=" gives an
      // empty value, which IsDay then rejects.
      if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
        name = arg.substr(0, equals);
        value = arg.substr(equals + 1);
      } else if (name == "--db" || name == "--from" || name == "--to" || name == "--version" ||
                 name == "--brand" || name == "--os") {
        if (i + 1 >= argc) return Usage(name.c_str(), " needs a value");
        value = argv[++i];
      }
      if (name == "--db") {
        url = value;
      } else if (name == "--from" || name == "--to") {
        if (!IsDay(value)) return Usage((name + " wants a day as YYYY-MM-DD, not ").c_str(), "\"" + value + "\"");
        (name == "--from" ? query.from : query.to) = value;
      } else if (name == "--version") {
        query.version = value;
      } else if (name == "--brand") {
        query.brand = value;
      } else if (name == "--os") {
        char* end = nullptr;
        // The end pointer rejects trailing text such as "3x", and the range check also turns away
        // overflow, which strtol reports as LONG_MAX.
        long os = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || os < 0 || os > 1000) {
          return Usage("--os wants a number, not ", "\"" + value + "\"");
        }
        query.os = static_cast<int>(os);
      } else {
        return Usage("unknown argument ", "\"" + arg + "\"");
      }
    }
    // Plain string comparison orders the days because IsDay fixed their width: "2024-01-31" is
    // less than "2024-02-01".
    if (query.from && query.to && *query.from > *query.to) {
      return Usage("--from comes after --to", "");
    }

    ReportData data;
    StoreStatus status;
    // PostgreSQL URLs go to the store, "sqlite:" is cut off by its seven characters, any other
    // scheme is refused with status 2, and a bare string such as "pings.db" is taken as a file
    // path.
    const bool postgres = url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0;
    if (postgres) {
      std::string error;
      auto store = OpenStore(url, error);
      if (!store) {
        std::fprintf(stderr, "tarvik-collector report: %s\n", error.c_str());
        return 1;
      }
      status = store->Report(query, data);
    } else if (url.rfind("sqlite:", 0) == 0) {
      status = SqliteFileReport(url.substr(7), query, data);
    } else if (url.find("://") != std::string::npos) {
      std::fprintf(stderr,
                   "tarvik-collector report: unknown database \"%s\": give sqlite:PATH or "
                   "postgresql://USER@HOST:PORT/DATABASE\n",
                   url.c_str());
      return 2;
    } else {
      status = SqliteFileReport(url, query, data);
    }
    if (!status.ok()) {
      std::fprintf(stderr, "tarvik-collector report: %s\n", status.message.c_str());
      return 1;
    }
    std::string out = form == Form::Json  ? FormatReportJson(query, data)
                      : form == Form::Csv ? FormatReportCsv(data)
                                          : FormatReportText(query, data);
    // Checking both the write and the flush turns a closed pipe or a full disk into status 1
    // rather than a silently cut report.
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
      std::fprintf(stderr, "tarvik-collector report: cannot write the report: %s\n", std::strerror(errno));
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarvik-collector report: %s\n", e.what());
    return 1;
  }
}

}  // namespace collector
