#include "common/files.h"

#include <objbase.h>
#include <shlobj.h>

#include <utility>

#include "common/hresult.h"
#include "common/scoped_handle.h"
#include "common/system_functions.h"

namespace {

// Memory the shell hands out with the task allocator (item lists, STRRET texts).
template <typename Pointer>
class ScopedTaskMemory {
 public:
  ScopedTaskMemory() noexcept = default;
  ~ScopedTaskMemory() { ::CoTaskMemFree(value_); }
  ScopedTaskMemory(const ScopedTaskMemory&) = delete;
  ScopedTaskMemory& operator=(const ScopedTaskMemory&) = delete;

  [[nodiscard]] Pointer get() const noexcept { return value_; }
  [[nodiscard]] Pointer* put() noexcept {
    ::CoTaskMemFree(value_);
    value_ = nullptr;
    return &value_;
  }

 private:
  Pointer value_ = nullptr;
};

class ScopedShellFolder {
 public:
  ScopedShellFolder() noexcept = default;
  ~ScopedShellFolder() {
    if (folder_ != nullptr) {
      folder_->Release();
    }
  }
  ScopedShellFolder(const ScopedShellFolder&) = delete;
  ScopedShellFolder& operator=(const ScopedShellFolder&) = delete;

  [[nodiscard]] IShellFolder* get() const noexcept { return folder_; }
  [[nodiscard]] IShellFolder** put() noexcept { return &folder_; }

 private:
  IShellFolder* folder_ = nullptr;
};

// A STRRET of the STRRET_WSTR kind owns task memory. StrRetToStrW frees it; when
// that function is not available the text is freed here instead, so that no path
// leaks it.
void FreeStrRet(STRRET* value) noexcept {
  if (value->uType == STRRET_WSTR) {
    ::CoTaskMemFree(value->pOleStr);
    value->pOleStr = nullptr;
  }
}

// What the platform reports for the pseudo handle that a closed object holds.
constexpr HRESULT kInvalidHandle = static_cast<HRESULT>(0x80070006u);
constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002u);
constexpr HRESULT kPathNotFound = static_cast<HRESULT>(0x80070003u);

// How shells answer for a registered folder that was deleted: "file not found" on
// some systems, "path not found" or a bare E_FAIL from the item-list lookup on
// others. Any of them means asking again with the create flag is the remedy.
[[nodiscard]] bool MeansFolderMissing(HRESULT hr) noexcept {
  return hr == kFileNotFound || hr == kPathNotFound || hr == E_FAIL;
}

}  // namespace

HRESULT GetShellFolderPath(int folder_id, std::wstring* path) noexcept {
  if (path == nullptr) {
    return E_POINTER;
  }
  ScopedTaskMemory<LPITEMIDLIST> item_list;
  HRESULT hr = ::SHGetFolderLocation(nullptr, folder_id, nullptr, 0, item_list.put());
  if (FAILED(hr)) {
    return hr;
  }
  ScopedShellFolder desktop;
  hr = ::SHGetDesktopFolder(desktop.put());
  if (FAILED(hr)) {
    return hr;
  }
  if (desktop.get() == nullptr) {
    return E_FAIL;
  }
  STRRET display_name = {};
  hr = desktop.get()->GetDisplayNameOf(item_list.get(), SHGDN_FORPARSING, &display_name);
  if (FAILED(hr)) {
    return hr;
  }
  const ShlwapiFunctions* shlwapi = Shlwapi();
  if (shlwapi == nullptr) {
    hr = HResultFromLastError();
    FreeStrRet(&display_name);
    return hr;
  }
  ScopedTaskMemory<LPWSTR> text;
  hr = shlwapi->StrRetToStrW(&display_name, item_list.get(), text.put());
  if (FAILED(hr)) {
    return hr;
  }
  if (text.get() == nullptr) {
    return E_FAIL;
  }
  path->assign(text.get());
  return S_OK;
}

HRESULT GetShellFolderPathWithCreate(int folder_id, bool create, std::wstring* path) noexcept {
  if (path == nullptr) {
    return E_POINTER;
  }
  std::wstring found;
  const HRESULT hr = GetShellFolderPath(folder_id, &found);
  if (!create) {
    if (SUCCEEDED(hr)) {
      *path = std::move(found);
    }
    return hr;
  }
  if (MeansFolderMissing(hr)) {
    return GetShellFolderPath(folder_id | CSIDL_FLAG_CREATE, path);
  }
  if (FAILED(hr)) {
    return hr;
  }
  // Some shells hand out the registered path of a folder that was deleted since.
  if (!FileExists(found.c_str())) {
    return GetShellFolderPath(folder_id | CSIDL_FLAG_CREATE, path);
  }
  *path = std::move(found);
  return hr;
}

bool FileExists(const wchar_t* path) noexcept {
  if (path == nullptr) {
    return false;
  }
  WIN32_FILE_ATTRIBUTE_DATA data;
  return ::GetFileAttributesExW(path, GetFileExInfoStandard, &data) != FALSE;
}

bool IsDirectory(const wchar_t* path) noexcept {
  if (path == nullptr) {
    return false;
  }
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(path, GetFileExInfoStandard, &data)) {
    return false;
  }
  return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

HRESULT GetFileModifiedTime(const wchar_t* path, FILETIME* time) noexcept {
  if (path == nullptr || time == nullptr) {
    return E_POINTER;
  }
  // A folder can only be opened with backup semantics. The time query needs the
  // attribute right next to the data right: without it the handle is refused.
  const DWORD flags = IsDirectory(path) ? FILE_FLAG_BACKUP_SEMANTICS : 0;
  ScopedFileHandle file(::CreateFileW(path, FILE_READ_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
                                      nullptr, OPEN_EXISTING, flags, nullptr));
  if (!file) {
    return HResultFromLastError();
  }
  FILETIME last_write = {};
  if (!::GetFileTime(file.get(), nullptr, nullptr, &last_write)) {
    return HResultFromLastError();
  }
  *time = last_write;
  return S_OK;
}

InputFile::~InputFile() {
  static_cast<void>(Close());
}

HRESULT InputFile::Open(const wchar_t* path) noexcept {
  if (path == nullptr) {
    return E_POINTER;
  }
  // Opening over an open file would lose its handle; the caller closes first.
  if (is_open()) {
    return E_UNEXPECTED;
  }
  path_.assign(path);
  const HANDLE handle =
      ::CreateFileW(path, FILE_READ_DATA, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_FLAG_RANDOM_ACCESS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return HResultFromLastError();
  }
  handle_ = handle;
  return S_OK;
}

HRESULT InputFile::Close() noexcept {
  // INVALID_HANDLE_VALUE doubles as the current-process pseudo handle, which
  // CloseHandle accepts silently; a closed object therefore has nothing to close.
  if (!is_open()) {
    return S_FALSE;
  }
  const HANDLE handle = handle_;
  handle_ = INVALID_HANDLE_VALUE;
  if (!::CloseHandle(handle)) {
    return HResultFromLastError();
  }
  return S_OK;
}

HRESULT InputFile::Rewind() noexcept {
  if (!is_open()) {
    return kInvalidHandle;
  }
  if (::SetFilePointer(handle_, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
    return HResultFromLastError();
  }
  return S_OK;
}

HRESULT InputFile::Read(DWORD byte_count, void* buffer, DWORD* bytes_read) noexcept {
  if (buffer == nullptr && byte_count != 0) {
    return E_POINTER;
  }
  if (!is_open()) {
    return kInvalidHandle;
  }
  // ReadFile needs somewhere to put the count for a synchronous read even when
  // the caller does not want it; older systems fault on a null pointer.
  DWORD count = 0;
  if (!::ReadFile(handle_, buffer, byte_count, &count, nullptr)) {
    return HResultFromLastError();
  }
  if (bytes_read != nullptr) {
    *bytes_read = count;
  }
  return S_OK;
}

HRESULT InputFile::ReadFromStart(DWORD max_byte_count, void* buffer, DWORD* bytes_read) noexcept {
  HRESULT hr = Rewind();
  if (FAILED(hr)) {
    return hr;
  }
  DWORD size = 0;
  hr = GetSize(&size);
  if (FAILED(hr)) {
    return hr;
  }
  if (size == 0) {
    if (bytes_read != nullptr) {
      *bytes_read = 0;
    }
    return S_OK;
  }
  return Read(size < max_byte_count ? size : max_byte_count, buffer, bytes_read);
}

HRESULT InputFile::GetSize(DWORD* size) noexcept {
  if (size == nullptr) {
    return E_POINTER;
  }
  if (!is_open()) {
    return E_FAIL;
  }
  // A 4 GiB file whose low half is all ones is reported as a failure as well;
  // files that large are never read here.
  const DWORD low = ::GetFileSize(handle_, nullptr);
  if (low == INVALID_FILE_SIZE) {
    return E_FAIL;
  }
  *size = low;
  return S_OK;
}
