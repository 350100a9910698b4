#pragma once

#include <windows.h>

// Turns the calling thread's last error into an HRESULT. A last error of 0 still
// means something failed, so it becomes E_FAIL rather than a false success; a
// value that is already an HRESULT is passed on unchanged.
[[nodiscard]] HRESULT HResultFromLastError() noexcept;

// The standard conversion: a positive Win32 error n becomes 0x8007xxxx, anything
// else (0, or a value that is already negative) is returned unchanged.
[[nodiscard]] constexpr HRESULT HResultFromWin32(DWORD error) noexcept {
  return static_cast<LONG>(error) <= 0 ? static_cast<HRESULT>(error)
                                       : static_cast<HRESULT>((error & 0xFFFFu) | 0x80070000u);
}

// Same rule as HResultFromWin32, applied to the thread's last error.
[[nodiscard]] HRESULT HResultFromWin32LastError() noexcept;
