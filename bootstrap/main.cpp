#include <windows.h>

#include "bootstrap/run_sequence.h"
#include "common/system_library.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE /*previous*/, wchar_t* command_line,
                    int /*show*/) {
  // Before anything can load a DLL on demand: a DLL planted beside the installer
  // in a Downloads folder must never be picked up.
  HardenDllSearchPath();
  return RunBootstrap(instance, command_line);
}
