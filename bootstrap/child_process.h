#pragma once

#include <windows.h>

// Starts program through the shell (so that a program that asks for elevation gets
// its prompt), in working_folder, and waits up to timeout_ms for it. Returns 0, the
// start failure's Win32 error unchanged (1223 when the user declined elevation),
// 1460 (ERROR_TIMEOUT) for any wait that does not end with the process, or the
// error of reading the exit code. exit_code may be null.
[[nodiscard]] DWORD RunAndWait(const wchar_t* program, const wchar_t* arguments,
                               const wchar_t* working_folder, DWORD timeout_ms,
                               DWORD* exit_code) noexcept;

// Removes a folder and everything in it, without any UI. Refuses null or empty
// paths, paths of 260 or more characters and paths ending in a backslash (the
// shell would take those for something else).
[[nodiscard]] bool DeleteWorkFolder(const wchar_t* path) noexcept;
