#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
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
    "Default database: sqlite:tarvik-pings.sqlite in the current folder.\n";
}  // namespace

int RunMigrate(int argc, char** argv) noexcept {
  std::string url = kDefaultDatabase;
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
  return 0;
}

}  // namespace collector
