#include "net/pattern_matcher.h"

#include <windows.h>

namespace velmo {

wchar_t LowerCaseCharacter(wchar_t c) noexcept {
  // CharLowerBuffW lowers by the system's own tables, for every language.
  wchar_t buffer[1] = {c};
  static_cast<void>(::CharLowerBuffW(buffer, 1));
  return buffer[0];
}

}  // namespace velmo
