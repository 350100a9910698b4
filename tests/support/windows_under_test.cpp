/*
 * Maps TARVIK_WINE_VERSION to a fixed table of expected Windows values. It defaults to win7 when
 * the variable is unset or empty and throws for an unknown name. The WOW64 expectation holds only
 * when TARVIK_WINE_ARCH is exactly win64.
 */
#include "tests/support/windows_under_test.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

// Fields in WindowsUnderTest order: Wine name, major, minor, os code, Vista or later.
constexpr WindowsUnderTest kKnown[] = {
    {"winxp", 5, 1, 4, false},
    {"vista", 6, 0, 6, true},
    {"win7", 6, 1, 7, true},
};

}  // namespace

const WindowsUnderTest& ExpectedWindows() {
  const char* chosen = std::getenv("TARVIK_WINE_VERSION");
  if (chosen == nullptr || *chosen == '\0') {
    chosen = "win7";
  }
  for (const WindowsUnderTest& known : kKnown) {
    if (std::strcmp(known.wine_version, chosen) == 0) {
      return known;
    }
  }
  throw std::runtime_error(std::string("TARVIK_WINE_VERSION names no Windows these tests know: ") +
                           chosen);
}

std::string ExpectedOsText() {
  return std::to_string(ExpectedWindows().os_code);
}

bool ExpectedWow64() {
  const char* arch = std::getenv("TARVIK_WINE_ARCH");
  return arch != nullptr && std::strcmp(arch, "win64") == 0;
}
