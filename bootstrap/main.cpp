#include <windows.h>

#include "bootstrap/run_sequence.h"
#include "common/system_library.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE /*previous*/, wchar_t* command_line,
                    int /*show*/) {
  // Before anything can load a DLL on demand: a DLL planted beside the installer
  // in a Downloads folder must never be picked up.
  HardenDllSearchPath();
  // A system DLL that cannot be loaded from the system directory would be looked
  // for beside the installer by the first library that asks for it, so the run
  // ends here: no window (the error box would bring the window's libraries), no
  // ping (WinHTTP would bring the network's).
  if (PreloadSystemLibraries() != ERROR_SUCCESS) {
    return ERROR_MOD_NOT_FOUND;
  }
  return RunBootstrap(instance, command_line);
}
