#pragma once

#include <string>
#include <vector>

// Appends the words of text to words. Spaces (U+0020 only) outside double quotes
// separate words; quotes stay in the word; a backslash keeps the next character as
// it is; empty words are dropped.
void SplitCommandLine(const std::wstring& text, std::vector<std::wstring>* words);

// True when text begins with prefix (an equal string counts). With fold_case both
// sides are lowered first: ASCII by table, anything else through the system.
[[nodiscard]] bool StartsWith(const wchar_t* text, const wchar_t* prefix, bool fold_case) noexcept;

struct RunSwitches {
  bool hidden = false;
  bool minimum_ui = false;
  bool au = false;
  std::wstring tag;
};

// Reads the switches in order. Returns false at the first word that is not a
// switch; the flags read before it stay set, since they still decide whether the
// error box for that failure is shown.
[[nodiscard]] bool RecognizeSwitches(const std::vector<std::wstring>& words, RunSwitches* switches);
