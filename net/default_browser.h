#pragma once

#include <windows.h>

#include <string>

namespace velmo {

// The default browser as the start menu records it.
enum BrowserType : int {
  kBrowserOther = 0,
  kBrowserInternetExplorer = 2,
  kBrowserFirefox = 3,
};

// The start menu's default browser: the impersonated user's hive first, then the
// machine's, else "IEXPLORE.EXE". Always S_OK.
[[nodiscard]] HRESULT GetDefaultBrowserName(std::wstring* name) noexcept;
// "IEXPLORE.EXE" gives 2, "FIREFOX.EXE" 3 (either in any case), anything else 0.
// Always S_OK.
[[nodiscard]] HRESULT GetDefaultBrowserType(BrowserType* type) noexcept;

}  // namespace velmo
