#pragma once

#include <windows.h>

#include <string>

namespace velmo {

// The default profile in the user's "profiles.ini": its name and its folder (with
// "\" separators, under the Firefox folder when the profile is relative). A missing
// "profiles.ini" gives 0x80070002.
[[nodiscard]] HRESULT GetFirefoxDefaultProfile(std::wstring* name, std::wstring* folder) noexcept;

}  // namespace velmo
