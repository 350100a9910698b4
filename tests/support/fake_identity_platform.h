#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "common/logged_on_user.h"
#include "common/scoped_handle.h"

// A machine whose sessions, processes and accounts a test spells out: LocalSystem,
// several sessions and other users' shells cannot be had under Wine, so the code
// that decides on them runs against this fake through the identity seam.

inline constexpr HRESULT kInvalidDrive = static_cast<HRESULT>(0x8007000F);
inline constexpr HRESULT kNoToken = static_cast<HRESULT>(0x800703F0);
inline constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005);

inline constexpr wchar_t kUserA[] = L"S-1-5-21-1111111111-2222222222-3333333333-1001";
inline constexpr wchar_t kUserB[] = L"S-1-5-21-1111111111-2222222222-3333333333-1002";
inline constexpr wchar_t kSystem[] = L"S-1-5-18";
inline constexpr DWORD kSelf = 4000;

struct FakeProcess {
  DWORD id;
  DWORD session;       // kNoSession: the session cannot be read
  std::wstring owner;  // empty: the token cannot be read
  ModuleListing listing;
  std::wstring module_path;
  bool wow64;
  std::wstring image_device_path;  // empty: cannot be read
};

inline FakeProcess Program(DWORD id, DWORD session, const std::wstring& owner,
                    const std::wstring& path = L"C:\\WINDOWS\\system32\\svchost.exe") {
  return FakeProcess{id, session, owner, ModuleListing::kListed, path, false, L""};
}

inline FakeProcess ShellProcess(DWORD id, DWORD session, const std::wstring& owner) {
  return Program(id, session, owner, L"C:\\WINDOWS\\explorer.exe");
}

// A machine state the test spells out. Only the decisions above the platform run
// for real; every answer of the system comes from these fields.
class FakePlatform final : public IdentityPlatform {
 public:
  std::vector<FakeProcess> processes;
  HRESULT enumerate_result = S_OK;
  DWORD current_process_id = kSelf;
  bool current_process_wow64 = false;

  HRESULT terminal_session_result = S_OK;  // the terminal-services view of this process
  DWORD terminal_session = 1;
  DWORD console_session = 1;
  std::vector<SessionState> sessions{{0, WTSDisconnected}, {1, WTSActive}};
  HRESULT sessions_result = S_OK;

  HRESULT local_system_result = S_OK;
  bool local_system = false;
  HRESULT process_sid_result = S_OK;
  std::wstring process_sid = kUserA;
  HRESULT thread_sid_result = kNoToken;
  std::wstring thread_sid;
  HRESULT duplicate_result = S_OK;
  bool own_tokens = false;

  // Every process whose token was asked for, in order, and every handle handed
  // out for one (they belong to the caller).
  std::vector<DWORD> duplicated;
  std::vector<HANDLE> handed_out;

  HRESULT EnumerateProcessIds(std::vector<DWORD>* process_ids) noexcept override {
    process_ids->clear();
    if (FAILED(enumerate_result)) {
      return enumerate_result;
    }
    for (const FakeProcess& process : processes) {
      process_ids->push_back(process.id);
    }
    return S_OK;
  }
  DWORD CurrentProcessId() noexcept override { return current_process_id; }
  ScopedDebugPrivilege EnableDebugPrivilege() noexcept override { return {}; }
  HRESULT GetProcessOwnerSid(DWORD process_id, std::wstring* sid) noexcept override {
    sid->clear();
    const FakeProcess* process = Find(process_id);
    if (process == nullptr || process->owner.empty()) {
      return kAccessDenied;
    }
    *sid = process->owner;
    return S_OK;
  }
  bool GetProcessSessionId(DWORD process_id, DWORD* session_id) noexcept override {
    const FakeProcess* process = Find(process_id);
    if (process == nullptr || process->session == kNoSession) {
      return false;
    }
    *session_id = process->session;
    return true;
  }
  ModuleListing ListMainModule(DWORD process_id, std::wstring* path) noexcept override {
    path->clear();
    const FakeProcess* process = Find(process_id);
    if (process == nullptr) {
      return ModuleListing::kProcessNotOpened;
    }
    if (process->listing == ModuleListing::kListed) {
      *path = process->module_path;
    }
    return process->listing;
  }
  bool IsWow64Process(DWORD process_id) noexcept override {
    const FakeProcess* process = Find(process_id);
    return process != nullptr && process->wow64;
  }
  bool IsCurrentProcessWow64() noexcept override { return current_process_wow64; }
  HRESULT GetImageDevicePath(DWORD process_id, std::wstring* path) noexcept override {
    const FakeProcess* process = Find(process_id);
    if (process == nullptr || process->image_device_path.empty()) {
      return kAccessDenied;
    }
    *path = process->image_device_path;
    return S_OK;
  }
  // One volume, mounted as C:.
  HRESULT DevicePathToDrivePath(const wchar_t* device_path,
                                std::wstring* drive_path) noexcept override {
    const std::wstring volume = L"\\Device\\HarddiskVolume1\\";
    const std::wstring path(device_path);
    if (path.compare(0, volume.size(), volume) != 0) {
      return kInvalidDrive;
    }
    *drive_path = L"C:\\" + path.substr(volume.size());
    return S_OK;
  }

  HRESULT QueryCurrentSessionId(DWORD* session_id) noexcept override {
    if (SUCCEEDED(terminal_session_result)) {
      *session_id = terminal_session;
    }
    return terminal_session_result;
  }
  DWORD ActiveConsoleSessionId() noexcept override { return console_session; }
  HRESULT QueryConnectState(DWORD session_id, WTS_CONNECTSTATE_CLASS* state) noexcept override {
    for (const SessionState& session : sessions) {
      if (session.session_id == session_id) {
        *state = session.state;
        return S_OK;
      }
    }
    return static_cast<HRESULT>(0x80070057);
  }
  HRESULT EnumerateSessions(std::vector<SessionState>* list) noexcept override {
    list->clear();
    if (SUCCEEDED(sessions_result)) {
      *list = sessions;
    }
    return sessions_result;
  }

  HRESULT IsProcessLocalSystem(bool* answer) noexcept override {
    if (SUCCEEDED(local_system_result)) {
      *answer = local_system;
    }
    return local_system_result;
  }
  HRESULT GetProcessUserSid(std::wstring* sid) noexcept override {
    *sid = SUCCEEDED(process_sid_result) ? process_sid : L"";
    return process_sid_result;
  }
  HRESULT GetThreadUserSid(std::wstring* sid) noexcept override {
    *sid = SUCCEEDED(thread_sid_result) ? thread_sid : L"";
    return thread_sid_result;
  }
  // Hands out an event in place of a token unless own_tokens is set: most tests
  // only need to know which process it came from and that the caller ends up
  // owning a handle. With own_tokens the handle is a real primary token of this
  // process, for callers that impersonate what they get.
  HRESULT DuplicateProcessToken(DWORD process_id, ScopedHandle* token) noexcept override {
    token->reset();
    duplicated.push_back(process_id);
    if (FAILED(duplicate_result)) {
      return duplicate_result;
    }
    if (!own_tokens) {
      token->reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      handed_out.push_back(token->get());
      return S_OK;
    }
    ScopedHandle source;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, source.put()) ||
        !::DuplicateTokenEx(source.get(),
                            TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY |
                                TOKEN_IMPERSONATE,
                            nullptr, SecurityImpersonation, TokenPrimary, token->put())) {
      return kAccessDenied;
    }
    handed_out.push_back(token->get());
    return S_OK;
  }

 private:
  const FakeProcess* Find(DWORD process_id) const {
    for (const FakeProcess& process : processes) {
      if (process.id == process_id) {
        return &process;
      }
    }
    return nullptr;
  }
};

// A LocalSystem service in session 0 of a machine where user A is logged on at
// the console (session 1).
inline FakePlatform ServiceOnConsoleMachine() {
  FakePlatform machine;
  machine.local_system = true;
  machine.process_sid = kSystem;
  machine.terminal_session = 0;
  machine.console_session = 1;
  machine.sessions = {{0, WTSDisconnected}, {1, WTSActive}};
  machine.processes = {
      Program(4, 0, kSystem, L"C:\\WINDOWS\\system32\\smss.exe"),
      Program(600, 0, kSystem, L"C:\\WINDOWS\\system32\\services.exe"),
      Program(kSelf, 0, kSystem, L"C:\\Program Files\\Tarvik\\setup.exe"),
      Program(1200, 1, kUserA, L"C:\\WINDOWS\\system32\\winlogon.exe"),
      ShellProcess(1500, 1, kUserA),
  };
  return machine;
}
