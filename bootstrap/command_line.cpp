/*
 * Command-line helpers: a prefix test that can ignore case, a skip past the program name, and a
 * reader that turns the split words into RunSwitches.
 */
#include "bootstrap/command_line.h"

#include <windows.h>

namespace {

wchar_t LowerCharacter(wchar_t c) noexcept {
  if (c < 128) {
    // ASCII letters are lowered directly, so the system is asked only for characters of 128 and
    // above.
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
  }
  // CharLowerW takes a single character in the low word of its pointer argument.
  const ULONG_PTR lowered = reinterpret_cast<ULONG_PTR>(
      ::CharLowerW(reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(c))));
  return static_cast<wchar_t>(lowered & 0xFFFF);
}

}  // namespace

bool StartsWith(const wchar_t* text, const wchar_t* prefix, bool fold_case) noexcept {
  for (;; ++text, ++prefix) {
    if (*prefix == L'\0') {
      return true;
    }
    if (*text == L'\0') {
      return false;
    }
    const wchar_t a = fold_case ? LowerCharacter(*text) : *text;
    const wchar_t b = fold_case ? LowerCharacter(*prefix) : *prefix;
    if (a != b) {
      return false;
    }
  }
}

wchar_t* SkipProgramName(wchar_t* command_line) noexcept {
  wchar_t* at = command_line;
  bool quoted = false;
  // A double quote flips quoted, so blanks inside quotes belong to the name: for "\"C:\a b\x.exe\"
  // -au" the loop stops at the blank after the closing quote.
  for (; *at > L' ' || (*at != L'\0' && quoted); ++at) {
    if (*at == L'"') {
      quoted = !quoted;
    }
  }
  while (*at != L'\0' && *at <= L' ') {
    ++at;
  }
  return at;
}

bool RecognizeSwitches(const std::vector<std::wstring>& words, RunSwitches* switches) {
  constexpr wchar_t kTagPrefix[] = L"-tag=";
  // The length of kTagPrefix without its terminator; the two must change together.
  constexpr size_t kTagPrefixLength = 5;
  for (const std::wstring& word : words) {
    if (word == L"-hidden") {
      switches->hidden = true;
    } else if (word == L"-minimum_ui") {
      switches->minimum_ui = true;
    } else if (word == L"-au") {
      switches->au = true;
    } else if (StartsWith(word.c_str(), kTagPrefix, true)) {
      switches->tag = word.substr(kTagPrefixLength);
    } else {
      return false;
    }
  }
  return true;
}
