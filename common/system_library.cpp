#include "common/system_library.h"

#include <cstring>
#include <cwchar>

namespace {

// Writes system_directory\file_name into path (MAX_PATH + 1 characters). False
// (last error set) when it does not fit.
bool SystemFilePath(const wchar_t* file_name, wchar_t* path) noexcept {
  const UINT length = ::GetSystemDirectoryW(path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    return false;
  }
  const size_t name_length = std::wcslen(file_name);
  if (length + 1 + name_length >= MAX_PATH) {
    ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  if (path[length - 1] != L'\\') {
    path[length] = L'\\';
    path[length + 1] = L'\0';
  }
  std::wcscat(path, file_name);
  return true;
}

struct PreloadedLibrary {
  const wchar_t* name;
  // False for a DLL that came after XP: absent from the system directory, no
  // library of that system asks for it.
  bool on_every_version;
  // One of the libraries a window brings.
  bool window;
};

// What the system libraries of a run ask for by bare name after start-up. The
// libraries the image imports, and theirs, are loaded before the entry routine
// from the system (the known DLLs), and the installer binds shlwapi, wtsapi32,
// psapi, iphlpapi and winhttp by full path itself.
constexpr PreloadedLibrary kPreloadedLibraries[] = {
    // WinHTTP's: it delay-loads iphlpapi (the network adapters) and crypt32 on
    // its first request, and loads the DHCP client's library to ask DHCP for the
    // proxy auto-configuration address. iphlpapi brings dnsapi and, from Vista
    // on, nsi; crypt32 brings bcrypt from Vista on. Loaded in that order, each
    // finds its imports loaded already.
    {L"nsi.dll", false, false},
    {L"dnsapi.dll", true, false},
    {L"iphlpapi.dll", true, false},
    {L"bcrypt.dll", false, false},
    {L"crypt32.dll", true, false},
    {L"dhcpcsvc.dll", true, false},
    // The window's: the theme library, and from Vista on the desktop window
    // manager's, which user32 and the common controls load when a window (the
    // anchor window, the error box) is made.
    {L"uxtheme.dll", true, true},
    {L"dwmapi.dll", false, true},
};

}  // namespace

HMODULE LoadSystemLibrary(const wchar_t* file_name) noexcept {
  wchar_t path[MAX_PATH + 1] = {};
  if (!SystemFilePath(file_name, path)) {
    return nullptr;
  }
  // LOAD_WITH_ALTERED_SEARCH_PATH makes the library's own dependencies resolve
  // from its folder (the system directory), not from the installer's folder.
  return ::LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

namespace {

// Whether a library that could not be loaded is simply not part of this system.
bool AbsentHere(const PreloadedLibrary& library) noexcept {
  if (library.on_every_version) {
    return false;
  }
  wchar_t path[MAX_PATH + 1] = {};
  return SystemFilePath(library.name, path) &&
         ::GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES &&
         ::GetLastError() == ERROR_FILE_NOT_FOUND;
}

}  // namespace

PreloadOutcome PreloadSystemLibraries() noexcept {
  PreloadOutcome outcome;
  for (const PreloadedLibrary& library : kPreloadedLibraries) {
    // Loaded for the life of the process: the module must stay in the loaded
    // list for a later bare-name load to find it there.
    if (LoadSystemLibrary(library.name) != nullptr) {
      continue;
    }
    const DWORD error = ::GetLastError();
    if (AbsentHere(library)) {
      continue;
    }
    if (outcome.error == ERROR_SUCCESS) {
      outcome.error = error != ERROR_SUCCESS ? error : static_cast<DWORD>(ERROR_MOD_NOT_FOUND);
    }
    if (library.window) {
      outcome.window_libraries_loaded = false;
    }
  }
  return outcome;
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

FARPROC LookUpExport(HMODULE module, const char* name) noexcept {
  return ::GetProcAddress(module, name);
}

bool BindProcNames(HMODULE module, const char* names, void* table, ProcLookup lookup) noexcept {
  auto* slot = static_cast<unsigned char*>(table);
  for (const char* name = names; *name != '\0'; ++name) {
    const FARPROC entry = lookup(module, name);
    std::memcpy(slot, &entry, sizeof(entry));
    slot += sizeof(entry);
    if (entry == nullptr) {
      return false;
    }
    // To the name's zero byte (strlen would be one more import of the image).
    while (*name != '\0') {
      ++name;
    }
  }
  return true;
}
