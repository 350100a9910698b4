#pragma once

#include <windows.h>

// Which Windows this process runs on, as the pings report it and as the lock and
// report-id code choose between the XP and the Vista ways of doing things.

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
