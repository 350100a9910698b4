// tarvik-collector: receives the installer's usage pings, keeps them, reports the funnel.
#include <cstdio>
#include <cstring>

#include "commands.h"

namespace {

// Printed to stderr with exit status 2 on a missing or unknown command, and to stdout with status
// 0 when help is asked for.
constexpr const char kUsage[] =
    "usage: tarvik-collector COMMAND [OPTIONS]\n"
    "\n"
    "Receives the Tarvik Updater installer's usage pings, stores every one, and reports\n"
    "the install funnel.\n"
    "\n"
    "commands:\n"
    "  serve     answer the pings (GET /install?...) and store them\n"
    "  migrate   make or update the database's schema\n"
    "  report    print the install funnel from the stored pings\n"
    "\n"
    "\"tarvik-collector COMMAND --help\" tells each command's options.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const char* command = argv[1];
  if (std::strcmp(command, "-h") == 0 || std::strcmp(command, "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Each command sees only the arguments after its own name, so a command's argv[0] is its first
  // option, not the command word.
  if (std::strcmp(command, "serve") == 0) return collector::RunServe(argc - 2, argv + 2);
  if (std::strcmp(command, "migrate") == 0) return collector::RunMigrate(argc - 2, argv + 2);
  if (std::strcmp(command, "report") == 0) return collector::RunReport(argc - 2, argv + 2);
  // An unknown command prints its name first, then the whole usage text, and exits with status 2
  // like a missing command.
  std::fprintf(stderr, "tarvik-collector: unknown command \"%s\"\n%s", command, kUsage);
  return 2;
}
