/*
 * Converts the thread's last error into an HRESULT; a zero becomes E_FAIL and a negative value
 * passes unchanged.
 */
#include "common/hresult.h"

HRESULT HResultFromLastError() noexcept {
  const DWORD error = ::GetLastError();
  if (error == 0) {
    return E_FAIL;
  }
  if (static_cast<LONG>(error) < 0) {
    return static_cast<HRESULT>(error);
  }
  return static_cast<HRESULT>((error & 0xFFFFu) | 0x80070000u);
}

HRESULT HResultFromWin32LastError() noexcept {
  return HResultFromWin32(::GetLastError());
}
