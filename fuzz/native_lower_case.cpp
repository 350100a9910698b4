#include <cwctype>

#include "net/pattern_matcher.h"

// The fuzz build runs natively, where the system lower-casing is the C library's.
// The fuzz targets select a UTF-8 character type first, so that it folds more
// than ASCII.
namespace velmo {

wchar_t LowerCaseCharacter(wchar_t c) noexcept {
  return static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(c)));
}

}  // namespace velmo
