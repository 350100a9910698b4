#include <cstdio>

#include "commands.h"

namespace collector {

int RunServe(int, char**) noexcept {
  std::fputs("tarvik-collector serve: not built yet\n", stderr);
  return 1;
}

}  // namespace collector
