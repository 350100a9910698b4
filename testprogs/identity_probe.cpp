// Reports what the identity functions answer inside a fresh process, so that a
// test can compare them with what it sees of that process from outside.
//
//   identity_probe report <file> [<ready event> <release event>]
//
// Writes "name=value" lines to <file>. With the two event names, it then signals
// the first and stays alive until the second is signalled (at most two minutes),
// so that the test can open the process while its answers are known.
// Exit codes: 0 done, 2 bad usage, 3 the file could not be written, 4 an event
// could not be opened, 5 the release never came.

#include <windows.h>

#include <cstdio>
#include <string>

#include "common/logged_on_user.h"
#include "common/scoped_handle.h"

namespace {

std::string Narrow(const std::wstring& text) {
  std::string out;
  for (const wchar_t c : text) {
    out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return out;
}

std::string Hex(HRESULT hr) {
  char buffer[16] = {};
  std::snprintf(buffer, sizeof(buffer), "0x%08lX", static_cast<unsigned long>(hr));
  return buffer;
}

std::string Report() {
  std::string out;
  out += "pid=" + std::to_string(::GetCurrentProcessId()) + "\n";

  std::wstring sid;
  const HRESULT process_hr = GetProcessUserSid(&sid);
  out += "process_sid_hr=" + Hex(process_hr) + "\n";
  out += "process_sid=" + Narrow(sid) + "\n";

  const HRESULT thread_hr = GetThreadUserSid(&sid);
  out += "thread_sid_hr=" + Hex(thread_hr) + "\n";

  bool local_system = true;
  const HRESULT system_hr = IsProcessLocalSystem(&local_system);
  out += "local_system_hr=" + Hex(system_hr) + "\n";
  out += std::string("local_system=") + (local_system ? "1" : "0") + "\n";
  out += std::string("caller_local_system=") + (IsCallerLocalSystem() ? "1" : "0") + "\n";
  out += "current_session=" + std::to_string(GetCurrentSessionId()) + "\n";
  return out;
}

bool WriteText(const wchar_t* path, const std::string& text) {
  ScopedFileHandle file(::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    return false;
  }
  DWORD written = 0;
  return ::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
         written == text.size();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if ((argc != 3 && argc != 5) || std::wstring(argv[1]) != L"report") {
    return 2;
  }
  if (!WriteText(argv[2], Report())) {
    return 3;
  }
  if (argc == 3) {
    return 0;
  }
  const ScopedHandle ready(::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]));
  const ScopedHandle release(::OpenEventW(SYNCHRONIZE, FALSE, argv[4]));
  if (!ready || !release) {
    return 4;
  }
  ::SetEvent(ready.get());
  return ::WaitForSingleObject(release.get(), 120000) == WAIT_OBJECT_0 ? 0 : 5;
}
