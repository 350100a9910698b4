// Runs the program named by its arguments, waits for it, and prints its full
// 32-bit exit code: "exit code 0x........ (decimal)". Exits with 0 when the
// program ran, with 1 when it could not be started.
//
//   exit_code [--env NAME=VALUE]... PROGRAM [ARGUMENTS...]
//
// --env sets a variable for the program (Wine sets TEMP and TMP from its own
// registry for programs started from outside, so those cannot be passed in).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

// The rest of our own command line after the first word, as the child gets it.
const wchar_t* SkipFirstWord(const wchar_t* text) {
  bool quoted = false;
  for (; *text != L'\0'; ++text) {
    if (*text == L'"') {
      quoted = !quoted;
    } else if ((*text == L' ' || *text == L'\t') && !quoted) {
      break;
    }
  }
  while (*text == L' ' || *text == L'\t') {
    ++text;
  }
  return text;
}

// The first word of text, without quotes.
std::wstring FirstWord(const wchar_t* text) {
  std::wstring word;
  bool quoted = false;
  for (; *text != L'\0'; ++text) {
    if (*text == L'"') {
      quoted = !quoted;
    } else if ((*text == L' ' || *text == L'\t') && !quoted) {
      break;
    } else {
      word += *text;
    }
  }
  return word;
}

}  // namespace

int wmain() {
  const wchar_t* tail = SkipFirstWord(::GetCommandLineW());
  while (FirstWord(tail) == L"--env") {
    tail = SkipFirstWord(tail);
    const std::wstring setting = FirstWord(tail);
    const size_t equals = setting.find(L'=');
    if (equals == std::wstring::npos) {
      std::fwprintf(stderr, L"--env wants NAME=VALUE\n");
      return 2;
    }
    ::SetEnvironmentVariableW(setting.substr(0, equals).c_str(),
                              setting.substr(equals + 1).c_str());
    tail = SkipFirstWord(tail);
  }
  if (*tail == L'\0') {
    std::fwprintf(stderr, L"usage: exit_code PROGRAM [ARGUMENTS...]\n");
    return 2;
  }
  wchar_t* command_line = _wcsdup(tail);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  if (!::CreateProcessW(nullptr, command_line, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
    std::fwprintf(stderr, L"cannot start %ls: error %lu\n", tail, ::GetLastError());
    return 1;
  }
  ::WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(info.hProcess, &code);
  std::wprintf(L"exit code 0x%08lx (%lu)\n", code, code);
  std::fflush(stdout);
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  std::free(command_line);
  return 0;
}
