#include <windows.h>

#include <string>
#include <vector>

#include "bootstrap/command_line.h"
#include "bootstrap/run_sequence.h"
#include "common/system_library.h"

namespace {

// The run's error box for a run that ends before it began: by the switches as far
// as they read, with the same caption and text as every other failure's box.
void ShowEarlyErrorBox(HINSTANCE instance, const wchar_t* command_line, DWORD code) noexcept {
  std::vector<std::wstring> words;
  SplitCommandLine(command_line != nullptr ? command_line : L"", &words);
  RunSwitches switches;
  static_cast<void>(RecognizeSwitches(words, &switches));
  if (switches.hidden || switches.au) {
    return;
  }
  constexpr int kStringCapacity = 512;
  wchar_t caption[kStringCapacity] = {};
  wchar_t error_template[kStringCapacity] = {};
  if (::LoadStringW(instance, kCaptionStringId, caption, kStringCapacity) == 0 ||
      ::LoadStringW(instance, kErrorTemplateStringId, error_template, kStringCapacity) == 0) {
    return;
  }
  wchar_t text[1024] = {};
  DWORD_PTR arguments[] = {code};
  if (::FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                       error_template, 0, 0, text, 1024,
                       reinterpret_cast<va_list*>(arguments)) == 0) {
    return;
  }
  ::MessageBoxW(nullptr, text, caption, MB_OK);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE /*previous*/, wchar_t* command_line,
                    int /*show*/) {
  // Before anything can load a DLL on demand: a DLL planted beside the installer
  // in a Downloads folder must never be picked up.
  HardenDllSearchPath();
  // A system DLL that cannot be loaded from the system directory would be looked
  // for beside the installer by the first library that asks for it, so the run
  // ends here, with no ping (WinHTTP would bring the network's libraries). The
  // error box is shown only when the window's libraries are loaded; otherwise the
  // box would be what brings them.
  const PreloadOutcome preload = PreloadSystemLibraries();
  if (preload.error != ERROR_SUCCESS) {
    if (preload.window_libraries_loaded) {
      ShowEarlyErrorBox(instance, command_line, ERROR_MOD_NOT_FOUND);
    }
    return ERROR_MOD_NOT_FOUND;
  }
  return RunBootstrap(instance, command_line);
}
