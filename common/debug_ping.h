#pragma once

#include <windows.h>

#include <string>

// The setup program may leave a short failure text for the end pings in
// "error_info" under the machine's shared application-data folder, in the
// updater's folder there. CollectErrorInfo picks it up once and removes it.
// Empty when there is none; a record "step:0xhresult:common\debug_ping:" when
// the folder cannot be prepared (step 108), or the folder or the file cannot be
// opened safely or the file read (118).
[[nodiscard]] std::wstring CollectErrorInfo() noexcept;

// The most a file gives: a ping's path and query are cut at 2,048 characters, so
// nothing past this many bytes of UTF-16 text could ever be sent. A longer file is
// still consumed.
inline constexpr DWORD kErrorInfoReadLimit = 4096;

// The call that creates the updater's folder when it is missing, shaped like
// SHCreateDirectoryExW (which CollectErrorInfo uses). Wine keeps no security
// descriptor for files, so tests see the folder's descriptor on its way in.
using ErrorInfoFolderCreator = int(WINAPI*)(HWND window, const wchar_t* path,
                                            const SECURITY_ATTRIBUTES* attributes);
[[nodiscard]] std::wstring CollectErrorInfo(ErrorInfoFolderCreator create_folder) noexcept;

// Tests only: called with what the opened folder reports about itself, after the
// folder is opened and before it is checked and the file opened below it. Wine
// cannot make a junction, so a test makes the folder look like one here, or
// swaps the folder's name while the handle is held. The installer passes none.
using ErrorInfoFolderProbe = void (*)(BY_HANDLE_FILE_INFORMATION* folder_info);
[[nodiscard]] std::wstring CollectErrorInfo(ErrorInfoFolderCreator create_folder,
                                            ErrorInfoFolderProbe probe) noexcept;

// The folder is writable by every user, and a run with more rights than the
// file's writer reads (and sends out) and deletes it. So the file, as opened,
// must be neither a reparse point (ERROR_STOPPED_ON_SYMLINK) nor one of several
// names of the same file (ERROR_TOO_MANY_LINKS); S_OK when it may be taken.
[[nodiscard]] HRESULT CheckErrorInfoFile(const BY_HANDLE_FILE_INFORMATION& info) noexcept;
