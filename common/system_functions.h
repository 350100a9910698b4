#pragma once

#include <windows.h>
#include <shlwapi.h>
#include <shlobj.h>
#include <wtsapi32.h>
#include <psapi.h>
#include <iphlpapi.h>

// Functions of system DLLs that the installer must not import statically (see
// system_library.h). Each table is bound on first use, by full path, and stays
// bound for the life of the process. A getter returns null when its DLL or one
// of its functions is missing; callers then fail the way the platform call would.

struct ShlwapiFunctions {
  decltype(&::SHQueryValueExW) SHQueryValueExW;
  decltype(&::PathRemoveFileSpecW) PathRemoveFileSpecW;
  decltype(&::PathFindFileNameW) PathFindFileNameW;
  decltype(&::UrlUnescapeW) UrlUnescapeW;
  decltype(&::StrRetToStrW) StrRetToStrW;
};

struct WtsapiFunctions {
  decltype(&::WTSQuerySessionInformationW) WTSQuerySessionInformationW;
  decltype(&::WTSFreeMemory) WTSFreeMemory;
  decltype(&::WTSEnumerateSessionsW) WTSEnumerateSessionsW;
};

struct PsapiFunctions {
  decltype(&::EnumProcesses) EnumProcesses;
  decltype(&::EnumProcessModules) EnumProcessModules;
  decltype(&::GetModuleFileNameExW) GetModuleFileNameExW;
  decltype(&::GetProcessImageFileNameW) GetProcessImageFileNameW;
};

struct IphlpapiFunctions {
  decltype(&::GetIfTable) GetIfTable;
};

[[nodiscard]] const ShlwapiFunctions* Shlwapi() noexcept;
[[nodiscard]] const WtsapiFunctions* Wtsapi() noexcept;
[[nodiscard]] const PsapiFunctions* Psapi() noexcept;
[[nodiscard]] const IphlpapiFunctions* Iphlpapi() noexcept;

// Tests only: makes Shlwapi() answer null, as when shlwapi.dll or one of its
// functions cannot be bound, until it is called again with false; Windows cannot be
// made to lack them. The installer never calls it, so the linker leaves it out.
void WithholdShlwapiForTesting(bool withheld) noexcept;
