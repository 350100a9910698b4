#pragma once

#include <windows.h>

// The whole life of one run, from the command line to the process exit code.
[[nodiscard]] int RunBootstrap(HINSTANCE instance, const wchar_t* command_line) noexcept;
