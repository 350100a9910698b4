#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/match_checks.h"

// The input, read as 16-bit units, is one line for the six preference patterns.
// When it holds a zero unit, the units before it are also compiled as a pattern
// and run over the units after it (up to a second zero unit), so that hostile
// patterns are covered as well as hostile lines. Every answer is compared with
// the reference matcher's.

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SelectCharacterType();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t used = 0;
  const std::wstring first = fuzz::WideFromUnits(data, size, &used);
  fuzz::CheckPrefsLine(first, true);
  const bool split = used >= 2 && data[used - 2] == 0 && data[used - 1] == 0;
  if (split) {
    size_t subject_used = 0;
    const std::wstring subject = fuzz::WideFromUnits(data + used, size - used, &subject_used);
    fuzz::CheckPattern(first, subject);
  }
  return 0;
}
