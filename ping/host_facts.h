#pragma once

#include <windows.h>

#include <string>

#include "common/windows_version.h"

// Small questions about the machine and the user that pings report and the
// report-id store consults.

// Bytes free on the drive of the Program Files folder, the smaller of what the
// caller may use and what is free.
[[nodiscard]] HRESULT GetProgramFilesFreeSpace(ULONGLONG* bytes) noexcept;
[[nodiscard]] bool IsUserAdmin() noexcept;
// Two-letter ISO country code of the user's region, as the platform gives it.
[[nodiscard]] HRESULT GetUserRegion(std::wstring* region) noexcept;
