#include "bootstrap/child_process.h"

#include <shellapi.h>

#include <cwchar>

#include "common/scoped_handle.h"

namespace {

// How often a child whose wait failed is looked at.
constexpr DWORD kPollMs = 100;

}  // namespace

DWORD RunAndWait(const wchar_t* program, const wchar_t* arguments, const wchar_t* working_folder,
                 DWORD timeout_ms, DWORD* exit_code) noexcept {
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = program;
  info.lpParameters = arguments;
  info.lpDirectory = working_folder;
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info)) {
    return ::GetLastError();
  }
  // Nothing later needs the child; a timed-out child keeps running on its own.
  const ScopedHandle process(info.hProcess);
  DWORD waited = ::WaitForSingleObjectEx(process.get(), timeout_ms, FALSE);
  // A wait that fails is no time-out, and the child still runs from the work folder,
  // which the run could not remove under it: its end is read from its exit code
  // instead, within the same time.
  for (DWORD slept = 0; waited == WAIT_FAILED && slept < timeout_ms; slept += kPollMs) {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) {
      return ::GetLastError();
    }
    if (code != STILL_ACTIVE) {
      waited = WAIT_OBJECT_0;
    } else {
      ::Sleep(kPollMs);
    }
  }
  if (waited != WAIT_OBJECT_0) {
    return ERROR_TIMEOUT;
  }
  if (exit_code != nullptr && !::GetExitCodeProcess(process.get(), exit_code)) {
    return ::GetLastError();
  }
  return ERROR_SUCCESS;
}

bool DeleteWorkFolder(const wchar_t* path) noexcept {
  if (path == nullptr || *path == L'\0') {
    return false;
  }
  const size_t length = std::wcslen(path);
  if (length >= MAX_PATH || path[length - 1] == L'\\') {
    return false;
  }
  // The shell takes a list of paths ended by an empty one.
  wchar_t from[MAX_PATH + 1] = {};
  std::wmemcpy(from, path, length);
  SHFILEOPSTRUCTW operation = {};
  operation.wFunc = FO_DELETE;
  operation.pFrom = from;
  operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
  return ::SHFileOperationW(&operation) == 0;
}
