#pragma once

#include <windows.h>

#include <string>

// Small file-system services: known shell folders, existence tests, last-write
// times and a read-only file. Failures of Win32 calls are HResultFromLastError.

[[nodiscard]] HRESULT GetShellFolderPath(int folder_id, std::wstring* path) noexcept;
// With create set, a missing folder (or a path that does not exist) is asked for
// again with CSIDL_FLAG_CREATE.
[[nodiscard]] HRESULT GetShellFolderPathWithCreate(int folder_id, bool create,
                                                   std::wstring* path) noexcept;

[[nodiscard]] bool FileExists(const wchar_t* path) noexcept;
[[nodiscard]] bool IsDirectory(const wchar_t* path) noexcept;
// Last-write time in UTC; works for folders too.
[[nodiscard]] HRESULT GetFileModifiedTime(const wchar_t* path, FILETIME* time) noexcept;

class InputFile {
 public:
  InputFile() noexcept = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // The object must be closed before it is opened again.
  [[nodiscard]] HRESULT Open(const wchar_t* path) noexcept;
  // The object counts as closed afterwards even when CloseHandle fails.
  HRESULT Close() noexcept;
  [[nodiscard]] HRESULT Rewind() noexcept;
  // One ReadFile; bytes_read (may be null) can be short at the end of the file.
  [[nodiscard]] HRESULT Read(DWORD byte_count, void* buffer, DWORD* bytes_read) noexcept;
  // Reads min(size, max_byte_count) bytes from offset 0, whatever was read before.
  [[nodiscard]] HRESULT ReadFromStart(DWORD max_byte_count, void* buffer,
                                      DWORD* bytes_read) noexcept;
  // Low 32 bits only; INVALID_FILE_SIZE gives E_FAIL.
  [[nodiscard]] HRESULT GetSize(DWORD* size) noexcept;

  [[nodiscard]] bool is_open() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }
  [[nodiscard]] const std::wstring& path() const noexcept { return path_; }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::wstring path_;
};
