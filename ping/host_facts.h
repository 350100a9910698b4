#pragma once

#include <windows.h>

#include <string>

// Small questions about the machine and the user that pings report and the
// report-id store consults.

// 1 = NT of a version not listed below (5.3+, 6.2+, 7+); 2 = query failed, not NT,
// or NT 4 and older; 3 = 5.0; 4 = 5.1; 5 = 5.2; 6 = 6.0; 7 = 6.1.
using OsCode = int;

// The classification alone, for a version record as GetVersionExW fills it.
[[nodiscard]] OsCode OsCodeFromVersion(bool query_succeeded, DWORD platform_id, DWORD major,
                                       DWORD minor) noexcept;
// Remembered for the process once it is one of 3 to 7; asked again otherwise.
[[nodiscard]] OsCode GetOsCode() noexcept;
// True for codes 6 and 7 only: an unlisted, possibly newer version is not trusted.
[[nodiscard]] bool IsVistaOrLater() noexcept;

// Bytes free on the drive of the Program Files folder, the smaller of what the
// caller may use and what is free.
[[nodiscard]] HRESULT GetProgramFilesFreeSpace(ULONGLONG* bytes) noexcept;
[[nodiscard]] bool IsUserAdmin() noexcept;
// Two-letter ISO country code of the user's region, as the platform gives it.
[[nodiscard]] HRESULT GetUserRegion(std::wstring* region) noexcept;
