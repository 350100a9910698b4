// DLLs that are not imported statically are bound by full path in the system
// directory: a DLL of the same name beside the installer must never be loaded.
#include <cwchar>

#include "common/system_functions.h"
#include "common/system_library.h"
#include "tests/support/test_support.h"

namespace {

std::wstring SystemDirectory() {
  wchar_t path[MAX_PATH] = {};
  REQUIRE(::GetSystemDirectoryW(path, MAX_PATH) != 0);
  return path;
}

std::wstring ModuleFolder(const void* address_inside) {
  HMODULE module = nullptr;
  REQUIRE(::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                   GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               static_cast<const wchar_t*>(address_inside), &module));
  wchar_t path[MAX_PATH] = {};
  REQUIRE(::GetModuleFileNameW(module, path, MAX_PATH) != 0);
  std::wstring folder(path);
  return folder.substr(0, folder.find_last_of(L'\\'));
}

bool SameFolder(const std::wstring& a, const std::wstring& b) {
  return ::lstrcmpiW(a.c_str(), b.c_str()) == 0;
}

}  // namespace

TEST_CASE("every run-time bound table comes from the system directory") {
  const std::wstring system = SystemDirectory();
  REQUIRE(Shlwapi() != nullptr);
  REQUIRE(Wtsapi() != nullptr);
  REQUIRE(Psapi() != nullptr);
  REQUIRE(Iphlpapi() != nullptr);
  CHECK(
      SameFolder(ModuleFolder(reinterpret_cast<const void*>(Shlwapi()->SHQueryValueExW)), system));
  CHECK(SameFolder(ModuleFolder(reinterpret_cast<const void*>(Wtsapi()->WTSFreeMemory)), system));
  CHECK(SameFolder(ModuleFolder(reinterpret_cast<const void*>(Psapi()->EnumProcesses)), system));
  CHECK(SameFolder(ModuleFolder(reinterpret_cast<const void*>(Iphlpapi()->GetIfTable)), system));
}

TEST_CASE("LoadSystemLibrary loads by full path and refuses what is not there") {
  ScopedLibrary library(LoadSystemLibrary(L"version.dll"));
  REQUIRE(library.is_valid());
  wchar_t path[MAX_PATH] = {};
  REQUIRE(::GetModuleFileNameW(library.get(), path, MAX_PATH) != 0);
  std::wstring folder(path);
  CHECK(SameFolder(folder.substr(0, folder.find_last_of(L'\\')), SystemDirectory()));

  // A loadable image planted in the current directory: a bare-name load picks it
  // up, the system-directory load does not.
  ScratchFolder scratch;
  REQUIRE(::CopyFileW(BinPath(L"exit_code.exe").c_str(), scratch.File(L"tvplanted.dll").c_str(),
                      FALSE));
  wchar_t previous[MAX_PATH] = {};
  ::GetCurrentDirectoryW(MAX_PATH, previous);
  REQUIRE(::SetCurrentDirectoryW(scratch.path().c_str()));
  ScopedLibrary planted(LoadSystemLibrary(L"tvplanted.dll"));
  ScopedLibrary bare(::LoadLibraryExW(L"tvplanted.dll", nullptr, DONT_RESOLVE_DLL_REFERENCES));
  ::SetCurrentDirectoryW(previous);
  CHECK_FALSE(planted.is_valid());
  CHECK(bare.is_valid());

  // A name that would not fit in a path buffer is refused without overrunning it.
  const std::wstring long_name(MAX_PATH, L'a');
  ::SetLastError(0);
  ScopedLibrary too_long(LoadSystemLibrary(long_name.c_str()));
  CHECK_FALSE(too_long.is_valid());
  CHECK(::GetLastError() == ERROR_FILENAME_EXCED_RANGE);
}

TEST_CASE("HardenDllSearchPath takes the current directory out of the search path") {
  // Where the system has it, the DLL directory is set to an empty string, which
  // removes the current directory from the search order.
  HardenDllSearchPath();
  using GetDllDirectoryFunction = DWORD(WINAPI*)(DWORD, LPWSTR);
  const auto get_dll_directory =
      GetModuleFunction<GetDllDirectoryFunction>(L"kernel32.dll", "GetDllDirectoryW");
  REQUIRE(static_cast<bool>(get_dll_directory));
  wchar_t directory[MAX_PATH] = L"unchanged";
  CHECK(get_dll_directory(MAX_PATH, directory) == 0);
  CHECK(std::wcslen(directory) == 0);
}
