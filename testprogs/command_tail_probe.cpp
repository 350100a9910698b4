// Writes the command line tail that the C run-time's start-up code hands a GUI
// entry point (UTF-16, no terminator) to the file named by TARVIK_PROBE_OUT. Built
// with that start-up code, it is the reference the installer's own start, which
// goes without it, is compared with.
#include <windows.h>

#include <cwchar>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, wchar_t* tail, int) {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = ::GetEnvironmentVariableW(L"TARVIK_PROBE_OUT", path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    return 2;
  }
  HANDLE file = ::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return 3;
  }
  DWORD written = 0;
  const auto bytes = static_cast<DWORD>(std::wcslen(tail) * sizeof(wchar_t));
  const BOOL wrote = ::WriteFile(file, tail, bytes, &written, nullptr);
  ::CloseHandle(file);
  return wrote && written == bytes ? 0 : 4;
}
