#include <cstdio>

#include "commands.h"

namespace collector {

int RunReport(int, char**) noexcept {
  std::fputs("tarvik-collector report: not built yet\n", stderr);
  return 1;
}

}  // namespace collector
