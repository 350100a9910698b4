#pragma once

#include <string>
#include <vector>

#include "bootstrap/split_command_line.h"

// True when text begins with prefix (an equal string counts). With fold_case both
// sides are lowered first: ASCII by table, anything else through the system.
[[nodiscard]] bool StartsWith(const wchar_t* text, const wchar_t* prefix, bool fold_case) noexcept;

// The part of a process's command line after the program name, as the C run-time
// hands it to a GUI entry point: the name runs to the first blank or control
// character outside double quotes, and the blanks and control characters after it
// are passed over. The installer starts without that run-time, and its switches
// and the text of its end pings must not change with it.
[[nodiscard]] wchar_t* SkipProgramName(wchar_t* command_line) noexcept;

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
