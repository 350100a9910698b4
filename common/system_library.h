#pragma once

#include <windows.h>

// The installer runs from a Downloads folder, where anyone may have dropped a DLL
// named like a system one. Every DLL that is not imported statically is therefore
// bound by its full path in the system directory, never by bare name.

// Loads system_directory\file_name. Returns null (last error set) when the path
// does not fit or the library cannot be loaded. The caller owns the module.
[[nodiscard]] HMODULE LoadSystemLibrary(const wchar_t* file_name) noexcept;

// Takes the current directory out of the DLL search path and, where the system
// supports it, restricts default DLL loading to the system directory. Called
// first thing in the entry routine.
void HardenDllSearchPath() noexcept;

struct PreloadOutcome {
  // ERROR_SUCCESS, or the error of the first library that could not be loaded.
  DWORD error = ERROR_SUCCESS;
  // Whether the window's libraries (themes, window manager) are all loaded, so
  // that a window, the error box, brings none of them by name.
  bool window_libraries_loaded = true;
};

// Loads, by full path from the system directory, every DLL that the system
// libraries the run uses (WinHTTP, the network and crypto libraries behind it, the
// window's theme and window-manager libraries) load later by bare name, and keeps
// them loaded for the life of the process. A bare-name load of a DLL that is
// already loaded takes the loaded one on every Windows version, so none of those
// names is ever looked for beside the installer. Nothing else keeps them out on
// XP, Vista and 7 without the update that brings SetDefaultDllDirectories, where
// the installer's own folder is searched first; and even with it, delay-loaded
// imports do not always honour it (Wine's loader does not).
// Every library is tried, also after one failed. When one failed, the run must end
// before anything can ask for it (the caller ends it with ERROR_MOD_NOT_FOUND). A
// DLL that came with a later Windows than XP and is not in this system's directory
// is skipped: no library of that system asks for it. Called once, right after
// HardenDllSearchPath.
[[nodiscard]] PreloadOutcome PreloadSystemLibraries() noexcept;

// A table of entry points bound by name: `names` holds each name ended by a zero
// byte, an empty name ending the list, in the order of the table's slots (one
// pointer each). One loop for every table: a call written out per function costs
// the installer image more code than the names do.
constexpr size_t CountProcNames(const char* names) {
  size_t count = 0;
  for (; *names != '\0'; ++count) {
    while (*names != '\0') {
      ++names;
    }
    ++names;
  }
  return count;
}

using ProcLookup = FARPROC (*)(HMODULE module, const char* name);

// GetProcAddress as a ProcLookup: the lookup of every table but a test's.
FARPROC LookUpExport(HMODULE module, const char* name) noexcept;

// Looks each name up with `lookup` and stores the result in its slot before the
// next name is looked up; the first name not found (its slot left null) stops the
// loop with false.
[[nodiscard]] bool BindProcNames(HMODULE module, const char* names, void* table,
                                 ProcLookup lookup) noexcept;

// Looks up a function of an already loaded module (kernel32, advapi32, ...).
template <typename Function>
[[nodiscard]] Function GetModuleFunction(const wchar_t* module_name, const char* name) noexcept {
  const HMODULE module = ::GetModuleHandleW(module_name);
  if (module == nullptr) {
    return nullptr;
  }
  return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

template <typename Function>
[[nodiscard]] Function GetFunction(HMODULE module, const char* name) noexcept {
  if (module == nullptr) {
    return nullptr;
  }
  return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}
