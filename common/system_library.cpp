#include "common/system_library.h"

#include <cwchar>

HMODULE LoadSystemLibrary(const wchar_t* file_name) noexcept {
  wchar_t path[MAX_PATH + 1] = {};
  const UINT length = ::GetSystemDirectoryW(path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    return nullptr;
  }
  const size_t name_length = std::wcslen(file_name);
  if (length + 1 + name_length >= MAX_PATH) {
    ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  if (path[length - 1] != L'\\') {
    path[length] = L'\\';
    path[length + 1] = L'\0';
  }
  std::wcscat(path, file_name);
  // LOAD_WITH_ALTERED_SEARCH_PATH makes the library's own dependencies resolve
  // from its folder (the system directory), not from the installer's folder.
  return ::LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

void HardenDllSearchPath() noexcept {
  // SetDllDirectoryW came with XP SP1 and SetDefaultDllDirectories with an update
  // to Vista and 7; neither may be imported by an image that must load on every
  // supported system.
  using SetDllDirectoryFunction = BOOL(WINAPI*)(LPCWSTR);
  using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);
  constexpr DWORD kLoadLibrarySearchSystem32 = 0x00000800;

  const auto set_dll_directory =
      GetModuleFunction<SetDllDirectoryFunction>(L"kernel32.dll", "SetDllDirectoryW");
  if (set_dll_directory != nullptr) {
    set_dll_directory(L"");
  }
  const auto set_default_directories = GetModuleFunction<SetDefaultDllDirectoriesFunction>(
      L"kernel32.dll", "SetDefaultDllDirectories");
  if (set_default_directories != nullptr) {
    set_default_directories(kLoadLibrarySearchSystem32);
  }
}
