/*
 * Creates an empty, visible popup tool window of the system STATIC class at default size, centres
 * it in the work area, and brings it to the foreground; the caller owns the returned window and
 * destroys it, and null means creation failed.
 */
#include "bootstrap/anchor_window.h"

namespace {

// When high falls below low, as for a window wider than the work area, low wins: value 50 with
// range 0 to -20 gives 0.
LONG Clamp(LONG value, LONG low, LONG high) noexcept {
  if (value > high) {
    value = high;
  }
  return value < low ? low : value;
}

}  // namespace

HWND CreateAnchorWindow(HINSTANCE instance) noexcept {
  const HWND window = ::CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", L"", WS_POPUP | WS_VISIBLE,
                                        CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                        nullptr, nullptr, instance, nullptr);
  if (window == nullptr) {
    return nullptr;
  }
  RECT work_area = {};
  RECT bounds = {};
  if (::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work_area, 0) &&
      ::GetWindowRect(window, &bounds)) {
    const LONG width = bounds.right - bounds.left;
    const LONG height = bounds.bottom - bounds.top;
    const LONG left = Clamp((work_area.left + work_area.right) / 2 - width / 2, work_area.left,
                            work_area.right - width);
    const LONG top = Clamp((work_area.top + work_area.bottom) / 2 - height / 2, work_area.top,
                           work_area.bottom - height);
    ::SetWindowPos(window, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE | SWP_NOZORDER);
  }
  ::SetForegroundWindow(window);
  return window;
}
