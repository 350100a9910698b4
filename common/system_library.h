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
