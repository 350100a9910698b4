/*
 * Runs the migrate command. It reads --db, opens the store, brings its schema up to date, then
 * summarizes the closed days with SummarizeClosedDays and prints what that did. The exit status is
 * 0 on success or help, 2 for a bad argument, and 1 when opening, migrating or summarizing fails.
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "rollup.h"
#include "store.h"

namespace collector {

namespace {
constexpr const char kDefaultDatabase[] = "sqlite:tarvik-pings.sqlite";
constexpr const char kMigrateUsage[] =
    "usage: tarvik-collector migrate [--db sqlite:PATH | --db postgresql://...]\n"
    "\n"
    "Makes the tables the pings are stored in, or brings them up to date; running it\n"
    "again changes nothing. serve does the same when it starts, so this is for a\n"
    "database that several collectors share, made once before they start.\n"
    "Then summarizes every closed day (over for an hour, UTC) not summarized yet, so\n"
    "that the report reads those days from their summaries.\n"
    "Default database: sqlite:tarvik-pings.sqlite in the current folder.\n";
}  // namespace

int RunMigrate(int argc, char** argv) noexcept {
  std::string url = kDefaultDatabase;
  // A "--db" with no value after it falls through to the unknown-argument branch. When --db is
  // given twice, the last one wins.
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kMigrateUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--db") == 0 && i + 1 < argc) {
      url = argv[++i];
    } else if (std::strncmp(argv[i], "--db=", 5) == 0) {
      url = argv[i] + 5;
    } else {
      std::fprintf(stderr, "tarvik-collector migrate: unknown argument \"%s\"\n%s", argv[i],
                   kMigrateUsage);
      return 2;
    }
  }
  std::string error;
  // On failure OpenStore leaves its reason in error, which is printed as the command's message.
  auto store = OpenStore(url, error);
  if (!store) {
    std::fprintf(stderr, "tarvik-collector migrate: %s\n", error.c_str());
    return 1;
  }
  StoreStatus status = store->Migrate();
  if (!status.ok()) {
    std::fprintf(stderr, "tarvik-collector migrate: %s\n", status.message.c_str());
    return 1;
  }
  std::printf("tarvik-collector migrate: the schema of %s is up to date\n", url.c_str());
  std::fflush(stdout);
  const auto started = std::chrono::steady_clock::now();
  // This stop flag is never set, so summarizing runs until it finishes or fails.
  const std::atomic<bool> never_stop{false};
  RollupTally tally;
  // The current time is passed in, so summarizing judges each day as closed or not against this
  // moment.
  status = SummarizeClosedDays(*store, NowMs(), never_stop, tally);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The tally is printed before the status is checked, so a failed run still shows how many days
  // it finished first.
  std::printf("tarvik-collector migrate: summarized %d day%s (%lld pings) in %.1f s\n", tally.days,
              tally.days == 1 ? "" : "s",
              static_cast<long long>(tally.pings), seconds);
  if (tally.changed > 0) {
    std::printf("tarvik-collector migrate: %d days took pings meanwhile and stay read raw until summarized again\n",
                tally.changed);
  }
  if (!status.ok()) {
    std::fprintf(stderr, "tarvik-collector migrate: summarizing the days: %s\n", status.message.c_str());
    return 1;
  }
  return 0;
}

}  // namespace collector
