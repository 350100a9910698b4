#pragma once

#include <windows.h>

// An invisible, zero-sized pop-up window centred on the work area and brought to
// the foreground, so that windows the run opens (the setup program's, the error
// box) may come to the front. Null when it cannot be created.
[[nodiscard]] HWND CreateAnchorWindow(HINSTANCE instance) noexcept;
