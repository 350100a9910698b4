#include "common/logged_on_user.h"

#include <sddl.h>
#include <shlwapi.h>
#include <tlhelp32.h>
#include <wtsapi32.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/fake_identity_platform.h"
#include "tests/support/test_support.h"
#include "tests/support/windows_under_test.h"

namespace {

constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070490);
// The desktop shell's file name, as every process of the product knows it.
constexpr wchar_t kShellName[] = L"EXPLORER.EXE";

// --- Helpers that read the real system independently of the code under test ---

std::wstring TokenUserSid(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  REQUIRE(size != 0);
  std::vector<BYTE> buffer(size);
  REQUIRE(::GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
  wchar_t* text = nullptr;
  REQUIRE(::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text));
  const std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

TOKEN_TYPE TokenTypeOf(HANDLE token) {
  TOKEN_TYPE type = TokenImpersonation;
  DWORD size = 0;
  REQUIRE(::GetTokenInformation(token, TokenType, &type, sizeof(type), &size));
  return type;
}

// A primary token of this process, as a shell's token would be handed out.
ScopedHandle OwnPrimaryToken() {
  ScopedHandle source;
  REQUIRE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, source.put()));
  ScopedHandle token;
  REQUIRE(::DuplicateTokenEx(
      source.get(), TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_IMPERSONATE,
      nullptr, SecurityImpersonation, TokenPrimary, token.put()));
  return token;
}

bool ThreadIsImpersonating() {
  ScopedHandle token;
  return ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, token.put()) != FALSE;
}

void SetDebugPrivilegeAttributes(DWORD attributes) {
  ScopedHandle token;
  REQUIRE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY,
                             token.put()));
  TOKEN_PRIVILEGES privileges = {};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = attributes;
  REQUIRE(::LookupPrivilegeValueW(nullptr, SE_DEBUG_NAME, &privileges.Privileges[0].Luid));
  REQUIRE(::AdjustTokenPrivileges(token.get(), FALSE, &privileges, 0, nullptr, nullptr));
}

bool IsDebugPrivilegeEnabled() {
  ScopedHandle token;
  REQUIRE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put()));
  PRIVILEGE_SET set = {};
  set.PrivilegeCount = 1;
  set.Control = PRIVILEGE_SET_ALL_NECESSARY;
  REQUIRE(::LookupPrivilegeValueW(nullptr, SE_DEBUG_NAME, &set.Privilege[0].Luid));
  BOOL enabled = FALSE;
  REQUIRE(::PrivilegeCheck(token.get(), &set, &enabled));
  return enabled != FALSE;
}

// The attributes of SeDebugPrivilege in the process token; 0xFFFFFFFF when they
// cannot be read or the token lacks the privilege. Usable where doctest's
// assertions are not (in noexcept code).
DWORD DebugPrivilegeAttributes() noexcept {
  LUID debug = {};
  ScopedHandle token;
  if (!::LookupPrivilegeValueW(nullptr, SE_DEBUG_NAME, &debug) ||
      !::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) {
    return 0xFFFFFFFF;
  }
  BYTE buffer[4096] = {};
  DWORD size = 0;
  if (!::GetTokenInformation(token.get(), TokenPrivileges, buffer, sizeof(buffer), &size)) {
    return 0xFFFFFFFF;
  }
  const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer);
  for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
    const LUID& luid = privileges->Privileges[i].Luid;
    if (luid.LowPart == debug.LowPart && luid.HighPart == debug.HighPart) {
      return privileges->Privileges[i].Attributes;
    }
  }
  return 0xFFFFFFFF;
}

// Every privilege of the process token with its state, as the system lists them.
std::vector<BYTE> ProcessTokenPrivileges() {
  ScopedHandle token;
  REQUIRE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put()));
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenPrivileges, nullptr, 0, &size);
  REQUIRE(size != 0);
  std::vector<BYTE> buffer(size);
  REQUIRE(::GetTokenInformation(token.get(), TokenPrivileges, buffer.data(), size, &size));
  buffer.resize(size);
  return buffer;
}

// The real system, noting for each process the search looks at whether the debug
// privilege is enabled at that moment.
class PrivilegeWatchingSystem final : public IdentityPlatform {
 public:
  std::vector<DWORD> attributes_seen;

  HRESULT EnumerateProcessIds(std::vector<DWORD>* ids) noexcept override {
    return system_.EnumerateProcessIds(ids);
  }
  DWORD CurrentProcessId() noexcept override { return system_.CurrentProcessId(); }
  ScopedDebugPrivilege EnableDebugPrivilege() noexcept override {
    return system_.EnableDebugPrivilege();
  }
  HRESULT GetProcessOwnerSid(DWORD id, std::wstring* sid) noexcept override {
    return system_.GetProcessOwnerSid(id, sid);
  }
  bool GetProcessSessionId(DWORD id, DWORD* session) noexcept override {
    attributes_seen.push_back(DebugPrivilegeAttributes());
    return system_.GetProcessSessionId(id, session);
  }
  ModuleListing ListMainModule(DWORD id, std::wstring* path) noexcept override {
    return system_.ListMainModule(id, path);
  }
  bool IsWow64Process(DWORD id) noexcept override { return system_.IsWow64Process(id); }
  bool IsCurrentProcessWow64() noexcept override { return system_.IsCurrentProcessWow64(); }
  HRESULT GetImageDevicePath(DWORD id, std::wstring* path) noexcept override {
    return system_.GetImageDevicePath(id, path);
  }
  HRESULT DevicePathToDrivePath(const wchar_t* device, std::wstring* drive) noexcept override {
    return system_.DevicePathToDrivePath(device, drive);
  }
  HRESULT QueryCurrentSessionId(DWORD* session) noexcept override {
    return system_.QueryCurrentSessionId(session);
  }
  DWORD ActiveConsoleSessionId() noexcept override { return system_.ActiveConsoleSessionId(); }
  HRESULT QueryConnectState(DWORD session, WTS_CONNECTSTATE_CLASS* state) noexcept override {
    return system_.QueryConnectState(session, state);
  }
  HRESULT EnumerateSessions(std::vector<SessionState>* sessions) noexcept override {
    return system_.EnumerateSessions(sessions);
  }
  HRESULT IsProcessLocalSystem(bool* answer) noexcept override {
    return system_.IsProcessLocalSystem(answer);
  }
  HRESULT GetProcessUserSid(std::wstring* sid) noexcept override {
    return system_.GetProcessUserSid(sid);
  }
  HRESULT GetThreadUserSid(std::wstring* sid) noexcept override {
    return system_.GetThreadUserSid(sid);
  }
  HRESULT DuplicateProcessToken(DWORD id, ScopedHandle* token) noexcept override {
    return system_.DuplicateProcessToken(id, token);
  }

 private:
  IdentityPlatform& system_ = SystemIdentity();
};

// Ids of the processes named like the shell in the session, other than this one,
// from a process snapshot rather than the code's own enumeration; sorted.
std::vector<DWORD> ShellsInSession(DWORD session) {
  const ScopedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  REQUIRE(snapshot.get() != INVALID_HANDLE_VALUE);
  std::vector<DWORD> ids;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    DWORD process_session = kNoSession;
    if (::lstrcmpiW(entry.szExeFile, L"explorer.exe") == 0 &&
        entry.th32ProcessID != ::GetCurrentProcessId() &&
        ::ProcessIdToSessionId(entry.th32ProcessID, &process_session) &&
        process_session == session) {
      ids.push_back(entry.th32ProcessID);
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<DWORD> Sorted(std::vector<DWORD> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Whether terminal services call the session active, asked directly.
bool SystemSaysActive(DWORD session) {
  wchar_t* buffer = nullptr;
  DWORD bytes = 0;
  if (!::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSConnectState, &buffer,
                                     &bytes)) {
    return false;
  }
  const bool active = buffer != nullptr && bytes >= sizeof(INT) &&
                      *reinterpret_cast<const INT*>(buffer) == WTSActive;
  ::WTSFreeMemory(buffer);
  return active;
}

DWORD SessionOf(DWORD process_id) {
  DWORD session = kNoSession;
  REQUIRE(::ProcessIdToSessionId(process_id, &session));
  return session;
}

std::wstring DosDeviceTarget(const std::wstring& drive_name) {
  wchar_t target[MAX_PATH] = {};
  if (::QueryDosDeviceW(drive_name.c_str(), target, MAX_PATH) == 0) {
    return std::wstring();
  }
  return target;
}

std::vector<std::wstring> DriveNames() {
  wchar_t drives[MAX_PATH] = {};
  REQUIRE(::GetLogicalDriveStringsW(MAX_PATH, drives) != 0);
  std::vector<std::wstring> names;
  for (const wchar_t* drive = drives; *drive != L'\0'; drive += wcslen(drive) + 1) {
    names.push_back(std::wstring{drive[0], L':'});
  }
  return names;
}

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) {
    c = static_cast<wchar_t>(towlower(c));
  }
  return text;
}

// The value of one "name=value" line of the probe's report.
std::string ReportValue(const std::string& report, const std::string& name) {
  const std::string key = name + "=";
  size_t at = report.find(key);
  while (at != std::string::npos && at != 0 && report[at - 1] != '\n') {
    at = report.find(key, at + 1);
  }
  REQUIRE_MESSAGE(at != std::string::npos, "no " << name << " in the report");
  const size_t start = at + key.size();
  return report.substr(start, report.find('\n', start) - start);
}

std::wstring Widen(const std::string& text) {
  return std::wstring(text.begin(), text.end());
}

ScopedHandle FilledHandle() {
  return ScopedHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

}  // namespace

// ---------------------------------------------------------------------------
// This process and thread, as the real system (Wine) answers.

TEST_CASE("the process user's SID is a user SID that the process token agrees with") {
  std::wstring sid = L"left over";
  REQUIRE(GetProcessUserSid(&sid) == S_OK);
  CHECK(sid.rfind(L"S-1-5-", 0) == 0);
  CHECK(sid != kSystem);

  ScopedHandle token;
  REQUIRE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put()));
  CHECK(sid == TokenUserSid(token.get()));

  std::wstring owner;
  REQUIRE(GetProcessOwnerSid(::GetCurrentProcessId(), &owner) == S_OK);
  CHECK(owner == sid);
}

TEST_CASE("a normal user's process is not LocalSystem") {
  bool local_system = true;
  REQUIRE(IsProcessLocalSystem(&local_system) == S_OK);
  CHECK_FALSE(local_system);
  CHECK_FALSE(IsCallerLocalSystem());
}

TEST_CASE("a thread that does not impersonate has no thread SID") {
  REQUIRE_FALSE(ThreadIsImpersonating());
  std::wstring sid = L"left over";
  CHECK(GetThreadUserSid(&sid) == kNoToken);
  CHECK(sid.empty());
}

TEST_CASE("impersonating a primary token of this process's user") {
  const ScopedHandle token = OwnPrimaryToken();
  std::wstring process_sid;
  REQUIRE(GetProcessUserSid(&process_sid) == S_OK);
  {
    const ScopedImpersonation impersonation(token.get());
    REQUIRE(impersonation.outcome() == 0u);
    CHECK(impersonation.is_impersonating());
    std::wstring thread_sid;
    CHECK(GetThreadUserSid(&thread_sid) == S_OK);
    CHECK(thread_sid == process_sid);
    CHECK_FALSE(IsCallerLocalSystem());
  }
  // The scope's end reverted the thread.
  CHECK_FALSE(ThreadIsImpersonating());
  std::wstring sid;
  CHECK(GetThreadUserSid(&sid) == kNoToken);
}

TEST_CASE("a failed impersonation leaves the thread's current impersonation in place") {
  const ScopedHandle token = OwnPrimaryToken();
  const ScopedHandle not_a_token = FilledHandle();
  ScopedHandle query_only;
  REQUIRE(::DuplicateHandle(::GetCurrentProcess(), token.get(), ::GetCurrentProcess(),
                            query_only.put(), TOKEN_QUERY, FALSE, 0));
  struct Case {
    const char* name;
    HANDLE token;
    DWORD outcome;
  };
  const Case cases[] = {
      {"null token", nullptr, ERROR_INVALID_HANDLE},
      {"handle that is no token", not_a_token.get(), ERROR_INVALID_HANDLE},
      {"token without impersonation access", query_only.get(), ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    // An outer scope impersonates, so that a wrong revert by the inner one shows.
    const ScopedImpersonation outer(token.get());
    REQUIRE(outer.is_impersonating());
    {
      const ScopedImpersonation inner(c.token);
      CHECK(inner.outcome() == c.outcome);
      CHECK_FALSE(inner.is_impersonating());
    }
    CHECK(ThreadIsImpersonating());
  }
  CHECK_FALSE(ThreadIsImpersonating());
}

TEST_CASE("a null token impersonates nothing") {
  {
    const ScopedImpersonation impersonation(nullptr);
    CHECK(impersonation.outcome() == 6u);
    CHECK_FALSE(ThreadIsImpersonating());
  }
  CHECK_FALSE(ThreadIsImpersonating());
}

TEST_CASE("enabling the debug privilege enables it in the process token") {
  SetDebugPrivilegeAttributes(0);
  REQUIRE_FALSE(IsDebugPrivilegeEnabled());
  CHECK(EnableDebugPrivilege() == S_OK);
  CHECK(IsDebugPrivilegeEnabled());
  SetDebugPrivilegeAttributes(0);
}

TEST_CASE("a scoped debug privilege puts back the state it found, once") {
  for (const DWORD start : {DWORD{0}, DWORD{SE_PRIVILEGE_ENABLED}}) {
    CAPTURE(start);
    SetDebugPrivilegeAttributes(start);
    const std::vector<BYTE> before = ProcessTokenPrivileges();
    {
      ScopedDebugPrivilege first;
      REQUIRE(first.Enable() == S_OK);
      CHECK(IsDebugPrivilegeEnabled());
      // A second Enable would record the enabled state as the one to put back.
      CHECK(first.Enable() == E_UNEXPECTED);
      ScopedDebugPrivilege moved(std::move(first));
      {
        // The emptied owner ends here and must not put anything back yet.
        const ScopedDebugPrivilege emptied(std::move(first));
      }
      CHECK(IsDebugPrivilegeEnabled());
    }
    CHECK(ProcessTokenPrivileges() == before);
    // One that enabled nothing restores nothing.
    SetDebugPrivilegeAttributes(SE_PRIVILEGE_ENABLED);
    { const ScopedDebugPrivilege unused; }
    CHECK(IsDebugPrivilegeEnabled());
  }
  SetDebugPrivilegeAttributes(0);
}

// ---------------------------------------------------------------------------
// Other processes and tokens, real.

TEST_CASE("the token duplicated from this process is a primary token of its user") {
  std::wstring own_sid;
  REQUIRE(GetProcessUserSid(&own_sid) == S_OK);
  ScopedHandle token = FilledHandle();
  REQUIRE(DuplicateProcessToken(::GetCurrentProcessId(), &token) == S_OK);
  REQUIRE(token.is_valid());
  CHECK(TokenTypeOf(token.get()) == TokenPrimary);
  CHECK(TokenUserSid(token.get()) == own_sid);
  const ScopedImpersonation impersonation(token.get());
  CHECK(impersonation.is_impersonating());
}

TEST_CASE("a process that does not exist has no owner and no token") {
  constexpr DWORD kNoSuchProcess = 0x7FFFFFF0;
  std::wstring owner = L"left over";
  const HRESULT owner_hr = GetProcessOwnerSid(kNoSuchProcess, &owner);
  CHECK(FAILED(owner_hr));
  CHECK(HRESULT_FACILITY(owner_hr) == FACILITY_WIN32);
  CHECK(owner.empty());

  ScopedHandle token = FilledHandle();
  const HRESULT token_hr = DuplicateProcessToken(kNoSuchProcess, &token);
  CHECK(FAILED(token_hr));
  CHECK(HRESULT_FACILITY(token_hr) == FACILITY_WIN32);
  CHECK_FALSE(token.is_valid());

  CHECK_FALSE(IsProcessImageNamed(kNoSuchProcess, kShellName));
}

TEST_CASE("a process that is not the shell is not taken for it") {
  CHECK_FALSE(IsProcessImageNamed(::GetCurrentProcessId(), kShellName));
}

TEST_CASE("a fresh process sees the identity that others see of it") {
  ScratchFolder folder;
  const std::wstring report_path = folder.File(L"report.txt");
  const std::wstring suffix = std::to_wstring(::GetCurrentProcessId());
  const std::wstring ready_name = L"tvtest-identity-ready-" + suffix;
  const std::wstring release_name = L"tvtest-identity-release-" + suffix;
  const ScopedHandle ready(::CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str()));
  const ScopedHandle release(::CreateEventW(nullptr, TRUE, FALSE, release_name.c_str()));
  REQUIRE(ready.is_valid());
  REQUIRE(release.is_valid());

  const ScopedHandle probe =
      StartProgram(Quote(BinPath(L"identity_probe.exe")) + L" report " + Quote(report_path) + L" " +
                   ready_name + L" " + release_name);
  REQUIRE(probe.is_valid());
  const HANDLE waits[] = {ready.get(), probe.get()};
  const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, 120000);
  if (woke != WAIT_OBJECT_0) {
    ::TerminateProcess(probe.get(), 1);
  }
  REQUIRE(woke == WAIT_OBJECT_0);

  const DWORD probe_id = ::GetProcessId(probe.get());
  const std::string report = ReadFileBytes(report_path);
  CHECK(ReportValue(report, "pid") == std::to_string(probe_id));
  CHECK(ReportValue(report, "process_sid_hr") == "0x00000000");
  CHECK(ReportValue(report, "thread_sid_hr") == "0x800703F0");
  CHECK(ReportValue(report, "local_system_hr") == "0x00000000");
  CHECK(ReportValue(report, "local_system") == "0");
  CHECK(ReportValue(report, "caller_local_system") == "0");
  CHECK(ReportValue(report, "current_session") == std::to_string(SessionOf(probe_id)));

  // Seen from here, the probe is owned by the user it reports, and its token is
  // one that this thread can act as.
  const std::wstring probe_sid = Widen(ReportValue(report, "process_sid"));
  std::wstring owner;
  CHECK(GetProcessOwnerSid(probe_id, &owner) == S_OK);
  CHECK(owner == probe_sid);
  ScopedHandle token;
  REQUIRE(DuplicateProcessToken(probe_id, &token) == S_OK);
  CHECK(TokenTypeOf(token.get()) == TokenPrimary);
  CHECK(TokenUserSid(token.get()) == probe_sid);
  {
    const ScopedImpersonation impersonation(token.get());
    REQUIRE(impersonation.is_impersonating());
    std::wstring thread_sid;
    CHECK(GetThreadUserSid(&thread_sid) == S_OK);
    CHECK(thread_sid == probe_sid);
    CHECK_FALSE(IsCallerLocalSystem());
  }

  ::SetEvent(release.get());
  const ProcessOutcome outcome = WaitForProgram(probe.get(), 60000);
  CHECK_FALSE(outcome.timed_out);
  CHECK(outcome.exit_code == 0u);
}

// ---------------------------------------------------------------------------
// Sessions and the shell search, real.

TEST_CASE("the current session is the one the process runs in") {
  CHECK(GetCurrentSessionId() == SessionOf(::GetCurrentProcessId()));
}

TEST_CASE("no session is never active") {
  CHECK_FALSE(IsSessionActive(kNoSession));
}

TEST_CASE("the active session is the one terminal services call active") {
  // Expected from the terminal-services calls themselves. Wine names a console
  // session (1) but keeps no session states and lists no sessions, so there the
  // console is a real session that is not active, and there is no active session;
  // the choice among several sessions is tested with a fake below.
  const DWORD console = ::WTSGetActiveConsoleSessionId();
  CHECK(console != kNoSession);
  const bool console_active = SystemSaysActive(console);
  DWORD expected = console_active ? console : kNoSession;
  WTS_SESSION_INFOW* sessions = nullptr;
  DWORD count = 0;
  if (!console_active &&
      ::WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
    for (DWORD i = 0; i < count && expected == kNoSession; ++i) {
      if (sessions[i].State == WTSActive) {
        expected = sessions[i].SessionId;
      }
    }
    ::WTSFreeMemory(sessions);
  }
  CAPTURE(console);
  CAPTURE(expected);
  CHECK(IsSessionActive(console) == console_active);
  CHECK(GetActiveSessionId() == expected);
}

TEST_CASE("the real platform's image-name answer, which 64-bit Windows needs, names the shell") {
  // On 64-bit Windows this 32-bit process cannot list the modules of the 64-bit
  // shell, so the search names it from its image path instead, because the process
  // itself runs under WOW64. Wine lists the modules either way, so the pieces of that
  // path are asked here directly: in the test command's 64-bit prefix the process
  // must know it runs under WOW64, and in both prefixes the image path of the shell
  // must come back as a drive path ending in the shell's name.
  IdentityPlatform& platform = SystemIdentity();
  CHECK(platform.IsCurrentProcessWow64() == ExpectedWow64());
  REQUIRE(::GetDesktopWindow() != nullptr);
  const std::vector<DWORD> shells = ShellsInSession(GetCurrentSessionId());
  REQUIRE_FALSE(shells.empty());
  for (const DWORD id : shells) {
    CAPTURE(id);
    std::wstring device_path;
    REQUIRE(platform.GetImageDevicePath(id, &device_path) == S_OK);
    CHECK(device_path.compare(0, 8, L"\\Device\\") == 0);
    std::wstring drive_path;
    REQUIRE(platform.DevicePathToDrivePath(device_path.c_str(), &drive_path) == S_OK);
    CHECK(drive_path.size() > 3);
    CHECK(drive_path[1] == L':');
    CHECK(::lstrcmpiW(::PathFindFileNameW(drive_path.c_str()), L"explorer.exe") == 0);
    // That is the path the process was started from.
    CHECK(::GetFileAttributesW(drive_path.c_str()) != INVALID_FILE_ATTRIBUTES);
  }
}

TEST_CASE("the real shell search finds the session's shells, never this process") {
  // Wine's desktop is a process "explorer.exe" of this user in this session;
  // asking for the desktop window starts it when it does not run yet.
  REQUIRE(::GetDesktopWindow() != nullptr);
  const DWORD session = GetCurrentSessionId();
  const std::vector<DWORD> shells = ShellsInSession(session);
  REQUIRE_FALSE(shells.empty());

  std::vector<DWORD> found{1, 2, 3};
  REQUIRE(FindExplorerProcesses(ExcludeCurrentProcess, nullptr, session, &found) == S_OK);
  CHECK(Sorted(found) == shells);
  for (const DWORD id : found) {
    CAPTURE(id);
    CHECK(IsProcessImageNamed(id, kShellName));
  }

  std::wstring own_sid;
  REQUIRE(GetProcessUserSid(&own_sid) == S_OK);
  std::vector<DWORD> owned{1};
  REQUIRE(FindExplorerProcesses(OwnedByUser, own_sid.c_str(), session, &owned) == S_OK);
  CHECK(Sorted(owned) == shells);

  std::vector<DWORD> owned_by_nobody{1};
  REQUIRE(FindExplorerProcesses(OwnedByUser, L"", session, &owned_by_nobody) == S_OK);
  CHECK(owned_by_nobody.empty());
}

TEST_CASE("the real logged-on user's token is a primary token of the user's shell") {
  // Wine: the desktop's shell runs as this process's user (see above).
  REQUIRE(::GetDesktopWindow() != nullptr);
  REQUIRE_FALSE(ShellsInSession(GetCurrentSessionId()).empty());
  std::wstring own_sid;
  REQUIRE(GetProcessUserSid(&own_sid) == S_OK);
  ScopedHandle token = FilledHandle();
  REQUIRE(GetLoggedOnUserToken(&token) == S_OK);
  REQUIRE(token.is_valid());
  CHECK(TokenTypeOf(token.get()) == TokenPrimary);
  CHECK(TokenUserSid(token.get()) == own_sid);
}

TEST_CASE("the shell search enables the debug privilege only while it searches") {
  // Programs started after the search inherit the process token's privileges, so
  // the token must come out of it as it went in, whichever state that was.
  const DWORD session = GetCurrentSessionId();
  for (const DWORD start : {DWORD{0}, DWORD{SE_PRIVILEGE_ENABLED}}) {
    CAPTURE(start);
    SetDebugPrivilegeAttributes(start);
    REQUIRE(IsDebugPrivilegeEnabled() == (start != 0));
    const std::vector<BYTE> before = ProcessTokenPrivileges();

    PrivilegeWatchingSystem watching;
    std::vector<DWORD> found;
    REQUIRE(FindExplorerProcesses(watching, ExcludeCurrentProcess, nullptr, session, &found) ==
            S_OK);
    REQUIRE_FALSE(watching.attributes_seen.empty());
    for (const DWORD attributes : watching.attributes_seen) {
      CHECK((attributes & SE_PRIVILEGE_ENABLED) != 0);
    }
    CHECK(ProcessTokenPrivileges() == before);

    REQUIRE(FindExplorerProcesses(ExcludeCurrentProcess, nullptr, session, &found) == S_OK);
    CHECK(ProcessTokenPrivileges() == before);
    ScopedHandle token;
    CHECK(GetLoggedOnUserToken(&token) == S_OK);
    CHECK(ProcessTokenPrivileges() == before);
  }
  SetDebugPrivilegeAttributes(0);
}

TEST_CASE("device paths map onto drive letters") {
  const std::vector<std::wstring> drives = DriveNames();
  std::vector<std::wstring> seen_targets;
  for (const std::wstring& drive : drives) {
    const std::wstring target = DosDeviceTarget(drive);
    // The first drive on a device wins; later ones on the same device cannot answer.
    if (target.empty() ||
        std::find(seen_targets.begin(), seen_targets.end(), target) != seen_targets.end()) {
      continue;
    }
    seen_targets.push_back(target);
    CAPTURE(drive);
    CAPTURE(target);
    struct Case {
      std::wstring device_path;
      std::wstring drive_path;
    };
    const Case cases[] = {
        {target + L"\\x", drive + L"\\x"},
        {target + L"\\Windows\\explorer.exe", drive + L"\\Windows\\explorer.exe"},
        {Lower(target) + L"\\Dir\\File.txt", drive + L"\\Dir\\File.txt"},
        {target, drive},
    };
    for (const Case& c : cases) {
      CAPTURE(c.device_path);
      std::wstring drive_path = L"left over";
      CHECK(DevicePathToDrivePath(c.device_path.c_str(), &drive_path) == S_OK);
      CHECK(drive_path == c.drive_path);
    }
  }
  REQUIRE_FALSE(seen_targets.empty());
}

TEST_CASE("a device path on no drive is refused") {
  const std::wstring c_target = DosDeviceTarget(L"C:");
  REQUIRE_FALSE(c_target.empty());
  std::vector<std::wstring> targets;
  for (const std::wstring& drive : DriveNames()) {
    targets.push_back(Lower(DosDeviceTarget(drive)));
  }
  // A longer device name that merely begins like C:'s ("...Volume1" and
  // "...Volume10") is another device.
  const std::wstring longer_device = c_target + L"0";
  REQUIRE(std::find(targets.begin(), targets.end(), Lower(longer_device)) == targets.end());
  const std::wstring cases[] = {
      L"\\Device\\NoSuchDevice\\x",
      longer_device + L"\\x",
      L"",
  };
  for (const std::wstring& device_path : cases) {
    CAPTURE(device_path);
    std::wstring drive_path = L"left over";
    CHECK(DevicePathToDrivePath(device_path.c_str(), &drive_path) == kInvalidDrive);
    CHECK(drive_path.empty());
  }
}

// ---------------------------------------------------------------------------
// Decisions over machine states that Wine cannot produce. Wine runs every
// program as one ordinary user in one session, keeps no session states, runs no
// WOW64 process in this prefix and cannot list another process's modules, so a
// fake platform stands in for the system below.

TEST_CASE("only the calling thread's identity decides whether the caller is LocalSystem") {
  // Fake: Wine cannot run a process or thread as LocalSystem.
  struct Case {
    const char* name;
    HRESULT thread_result;
    const wchar_t* thread_sid;
    HRESULT process_result;
    const wchar_t* process_sid;
    bool local_system;
  };
  const Case cases[] = {
      {"LocalSystem process, no impersonation", kNoToken, L"", S_OK, kSystem, true},
      {"SID spelled in lower case", kNoToken, L"", S_OK, L"s-1-5-18", true},
      {"LocalSystem process impersonating a user", S_OK, kUserA, S_OK, kSystem, false},
      {"user process impersonating LocalSystem", S_OK, kSystem, S_OK, kUserA, true},
      {"user process", kNoToken, L"", S_OK, kUserA, false},
      {"SID that only begins like LocalSystem's", kNoToken, L"", S_OK, L"S-1-5-18-1", false},
      {"nothing readable", kNoToken, L"", kAccessDenied, L"", false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    FakePlatform machine;
    machine.thread_sid_result = c.thread_result;
    machine.thread_sid = c.thread_sid;
    machine.process_sid_result = c.process_result;
    machine.process_sid = c.process_sid;
    CHECK(IsCallerLocalSystem(machine) == c.local_system);
  }
}

TEST_CASE("the current session comes from terminal services, else from the process") {
  // Fake: Wine's terminal-services queries always fail.
  struct Case {
    const char* name;
    HRESULT terminal_result;
    bool process_session_known;
    DWORD expected;
  };
  const Case cases[] = {
      {"terminal services answer", S_OK, true, 3},
      {"terminal services fail", kAccessDenied, true, 5},
      {"neither answers", kAccessDenied, false, kNoSession},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    FakePlatform machine;
    machine.terminal_session_result = c.terminal_result;
    machine.terminal_session = 3;
    machine.processes = {Program(kSelf, c.process_session_known ? 5 : kNoSession, kUserA)};
    CHECK(GetCurrentSessionId(machine) == c.expected);
  }
}

TEST_CASE("a session is active only in the active state") {
  // Fake: Wine keeps no session states.
  FakePlatform machine;
  machine.sessions = {{0, WTSDisconnected}, {1, WTSActive},       {2, WTSConnected},
                      {3, WTSListen},       {4, WTSDisconnected}, {kNoSession, WTSActive}};
  CHECK_FALSE(IsSessionActive(machine, 0));
  CHECK(IsSessionActive(machine, 1));
  CHECK_FALSE(IsSessionActive(machine, 2));
  CHECK_FALSE(IsSessionActive(machine, 3));
  // A session whose state cannot be read.
  CHECK_FALSE(IsSessionActive(machine, 9));
  // "No session" is never active, whatever the system would say of it.
  CHECK_FALSE(IsSessionActive(machine, kNoSession));
}

TEST_CASE("the active session: the console when active, else the first active one listed") {
  // Fake: Wine has a single session and keeps no session states.
  struct Case {
    const char* name;
    DWORD console;
    std::vector<SessionState> sessions;
    HRESULT enumerate_result;
    DWORD expected;
  };
  const Case cases[] = {
      {"console active, a remote session listed first",
       1,
       {{0, WTSDisconnected}, {3, WTSActive}, {1, WTSActive}},
       S_OK,
       1},
      {"console disconnected (fast user switching)",
       1,
       {{0, WTSDisconnected}, {1, WTSDisconnected}, {2, WTSListen}, {4, WTSActive}, {3, WTSActive}},
       S_OK,
       4},
      {"console being switched", kNoSession, {{0, WTSDisconnected}, {2, WTSActive}}, S_OK, 2},
      {"console state unreadable", 7, {{0, WTSDisconnected}, {2, WTSActive}}, S_OK, 2},
      {"no active session", 1, {{0, WTSDisconnected}, {1, WTSDisconnected}}, S_OK, kNoSession},
      {"enumeration fails", 1, {{1, WTSDisconnected}}, kAccessDenied, kNoSession},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    FakePlatform machine;
    machine.console_session = c.console;
    machine.sessions = c.sessions;
    machine.sessions_result = c.enumerate_result;
    CHECK(GetActiveSessionId(machine) == c.expected);
  }
}

TEST_CASE("the image name: from the module list, else from the image file under WOW64") {
  // Fake: Wine cannot list another process's modules and runs no WOW64 process here.
  const ModuleListing kListed = ModuleListing::kListed;
  const ModuleListing kNotListed = ModuleListing::kNotListed;
  const ModuleListing kNotOpened = ModuleListing::kProcessNotOpened;
  const std::wstring kShellImage = L"\\Device\\HarddiskVolume1\\Windows\\explorer.exe";
  struct Case {
    const char* name;
    ModuleListing listing;
    std::wstring module_path;
    bool target_wow64;
    bool self_wow64;
    std::wstring image;
    bool named;
  };
  const Case cases[] = {
      {"listed in upper case", kListed, L"C:\\WINDOWS\\EXPLORER.EXE", false, false, L"", true},
      {"listed in lower case", kListed, L"C:\\windows\\explorer.exe", false, false, L"", true},
      {"listed in mixed case", kListed, L"C:\\Windows\\Explorer.exe", false, false, L"", true},
      {"another program", kListed, L"C:\\Windows\\notexplorer.exe", false, false, L"", false},
      {"name with a suffix", kListed, L"C:\\Windows\\explorer.exe.old", false, false, L"", false},
      {"shell name as a folder", kListed, L"C:\\explorer.exe\\shell.exe", false, false, L"", false},
      {"path without file name", kListed, L"C:\\Windows\\", false, false, L"", false},
      {"listed, main module unknown", kListed, L"", true, true, kShellImage, false},
      {"not opened", kNotOpened, L"", true, true, kShellImage, false},
      {"not listed, WOW64 target", kNotListed, L"", true, false, kShellImage, true},
      {"not listed, 64-bit target seen from WOW64", kNotListed, L"", false, true, kShellImage,
       true},
      {"not listed, no WOW64 anywhere", kNotListed, L"", false, false, kShellImage, false},
      {"not listed, image unreadable", kNotListed, L"", true, true, L"", false},
      {"not listed, image on no drive", kNotListed, L"", true, true,
       L"\\Device\\HarddiskVolume9\\Windows\\explorer.exe", false},
      {"not listed, other image", kNotListed, L"", true, true,
       L"\\Device\\HarddiskVolume1\\Windows\\notepad.exe", false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    FakePlatform machine;
    machine.current_process_wow64 = c.self_wow64;
    machine.processes = {
        FakeProcess{70, 1, kUserA, c.listing, c.module_path, c.target_wow64, c.image}};
    CHECK(IsProcessImageNamed(machine, 70, kShellName) == c.named);
  }
}

TEST_CASE("the shell search keeps the shells of the session in the order listed") {
  // Fake: Wine runs one shell in one session, and cannot recognise it (modules).
  FakePlatform machine;
  machine.processes = {
      Program(0, 1, kSystem, L"C:\\WINDOWS\\explorer.exe"),  // id 0 is never a candidate
      ShellProcess(300, 1, kUserB),
      Program(310, 1, kUserA),
      ShellProcess(200, 2, kUserA),           // another session
      ShellProcess(210, kNoSession, kUserA),  // session unreadable
      ShellProcess(100, 1, kUserA),
  };
  std::vector<DWORD> found{9, 9};
  REQUIRE(FindExplorerProcesses(machine, 0, nullptr, 1, &found) == S_OK);
  CHECK(found == std::vector<DWORD>{300, 100});

  REQUIRE(FindExplorerProcesses(machine, 0, nullptr, 2, &found) == S_OK);
  CHECK(found == std::vector<DWORD>{200});

  // No session holds no shell.
  REQUIRE(FindExplorerProcesses(machine, 0, nullptr, kNoSession, &found) == S_OK);
  CHECK(found.empty());
}

TEST_CASE("the shell search filters by owner and leaves this process out") {
  // Fake: Wine runs every process as the same user and cannot recognise a shell.
  FakePlatform machine;
  machine.processes = {
      ShellProcess(kSelf, 1, kUserA),
      ShellProcess(50, 1, L""),  // owner unreadable
      ShellProcess(60, 1, kUserB),
      ShellProcess(70, 1, L"s-1-5-21-1111111111-2222222222-3333333333-1001"),  // A in lower case
      ShellProcess(80, 1, kUserA),
  };
  struct Case {
    const char* name;
    DWORD flags;
    const wchar_t* sid;
    std::vector<DWORD> expected;
  };
  const Case cases[] = {
      {"no filter", 0, nullptr, {kSelf, 50, 60, 70, 80}},
      {"this process left out", ExcludeCurrentProcess, nullptr, {50, 60, 70, 80}},
      {"owned by A, exactly", OwnedByUser, kUserA, {kSelf, 80}},
      {"owned by A, not this process", OwnedByUser | ExcludeCurrentProcess, kUserA, {80}},
      {"owned by B", OwnedByUser, kUserB, {60}},
      {"owner unknown matches no unreadable owner", OwnedByUser, L"", {}},
      {"no SID matches nobody", OwnedByUser, nullptr, {}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    std::vector<DWORD> found{1};
    REQUIRE(FindExplorerProcesses(machine, c.flags, c.sid, 1, &found) == S_OK);
    CHECK(found == c.expected);
  }
}

TEST_CASE("a process that cannot be examined is skipped and the search goes on") {
  // Fake: under Wine every process of the prefix can be opened.
  FakePlatform machine;
  FakeProcess closed = ShellProcess(50, 1, L"");
  closed.listing = ModuleListing::kProcessNotOpened;
  FakeProcess unlisted = ShellProcess(55, 1, kUserA);
  unlisted.listing = ModuleListing::kNotListed;  // and no WOW64: cannot be told
  machine.processes = {closed, unlisted, ShellProcess(60, 1, kUserA)};
  std::vector<DWORD> found;
  REQUIRE(FindExplorerProcesses(machine, ExcludeCurrentProcess, nullptr, 1, &found) == S_OK);
  CHECK(found == std::vector<DWORD>{60});
  REQUIRE(FindExplorerProcesses(machine, OwnedByUser, kUserA, 1, &found) == S_OK);
  CHECK(found == std::vector<DWORD>{60});
}

TEST_CASE("the shell search looks at the first 1024 processes listed only") {
  // Fake: a Wine prefix runs a dozen processes, not a thousand.
  for (const size_t shell_position : {size_t{0}, size_t{1023}, size_t{1024}, size_t{1099}}) {
    CAPTURE(shell_position);
    FakePlatform machine;
    for (DWORD i = 0; i < 1100; ++i) {
      const DWORD id = (i + 1) * 4;
      machine.processes.push_back(i == shell_position ? ShellProcess(id, 1, kUserA)
                                                      : Program(id, 1, kUserA));
    }
    std::vector<DWORD> found;
    REQUIRE(FindExplorerProcesses(machine, ExcludeCurrentProcess, nullptr, 1, &found) == S_OK);
    if (shell_position < kMaxProcessIds) {
      CHECK(found == std::vector<DWORD>{static_cast<DWORD>((shell_position + 1) * 4)});
    } else {
      CHECK(found.empty());
    }
  }
}

TEST_CASE("a failed process enumeration fails the search") {
  // Fake: Wine's process enumeration does not fail.
  FakePlatform machine;
  machine.processes = {ShellProcess(60, 1, kUserA)};
  machine.enumerate_result = kAccessDenied;
  std::vector<DWORD> found{60};
  CHECK(FindExplorerProcesses(machine, 0, nullptr, 1, &found) == kAccessDenied);
  CHECK(found.empty());
}

TEST_CASE("a LocalSystem service gets the console user's shell token") {
  // Fake: Wine cannot run a LocalSystem process beside a console user's session.
  FakePlatform machine = ServiceOnConsoleMachine();
  REQUIRE(IsCallerLocalSystem(machine));
  ScopedHandle token;
  REQUIRE(GetLoggedOnUserToken(machine, &token) == S_OK);
  CHECK(token.is_valid());
  CHECK(machine.duplicated == std::vector<DWORD>{1500});

  // A thread that impersonates that user is no longer LocalSystem.
  machine.thread_sid_result = S_OK;
  machine.thread_sid = kUserA;
  CHECK_FALSE(IsCallerLocalSystem(machine));
}

TEST_CASE("a LocalSystem service under fast user switching takes the active session's shell") {
  // Fake: Wine has one session and no session states.
  FakePlatform machine = ServiceOnConsoleMachine();
  machine.console_session = 1;
  machine.sessions = {
      {0, WTSDisconnected}, {1, WTSDisconnected}, {2, WTSListen}, {3, WTSActive}, {4, WTSActive}};
  machine.processes = {
      Program(kSelf, 0, kSystem),
      ShellProcess(1500, 1, kUserA),  // the switched-away user's shell, listed first
      ShellProcess(3500, 3, kUserB),
      ShellProcess(4500, 4, kUserA),
  };
  ScopedHandle token;
  REQUIRE(GetLoggedOnUserToken(machine, &token) == S_OK);
  CHECK(machine.duplicated == std::vector<DWORD>{3500});
}

TEST_CASE("with two shells in the active session the first listed gives the token") {
  // Fake: Wine runs one shell.
  FakePlatform machine = ServiceOnConsoleMachine();
  machine.processes = {Program(kSelf, 0, kSystem), ShellProcess(2500, 1, kUserB),
                       ShellProcess(1500, 1, kUserA)};
  ScopedHandle token;
  REQUIRE(GetLoggedOnUserToken(machine, &token) == S_OK);
  CHECK(machine.duplicated == std::vector<DWORD>{2500});
}

TEST_CASE("a LocalSystem service that is itself named like the shell is not taken for it") {
  // Fake: Wine cannot run a LocalSystem process.
  FakePlatform machine = ServiceOnConsoleMachine();
  machine.processes = {ShellProcess(kSelf, 1, kSystem), ShellProcess(1500, 1, kUserA)};
  ScopedHandle token;
  REQUIRE(GetLoggedOnUserToken(machine, &token) == S_OK);
  CHECK(machine.duplicated == std::vector<DWORD>{1500});
}

TEST_CASE("a user's process prefers its own user's shell in its session") {
  // Fake: Wine runs every process as one user in one session.
  FakePlatform machine;
  machine.process_sid = kUserA;
  machine.terminal_session = 2;
  machine.processes = {
      Program(kSelf, 2, kUserA),
      ShellProcess(700, 2, kUserB),
      ShellProcess(800, 3, kUserA),  // A's shell, but in another session
      ShellProcess(900, 2, kUserA),
  };
  ScopedHandle token;
  REQUIRE(GetLoggedOnUserToken(machine, &token) == S_OK);
  CHECK(machine.duplicated == std::vector<DWORD>{900});
}

TEST_CASE("a user's process with only another user's shell in its session gets that token") {
  // Fake: Wine runs every process as one user in one session.
  FakePlatform machine;
  machine.process_sid = kUserA;
  machine.terminal_session = 2;
  machine.processes = {Program(kSelf, 2, kUserA), ShellProcess(700, 2, kUserB),
                       ShellProcess(800, 3, kUserA)};
  ScopedHandle token;
  REQUIRE(GetLoggedOnUserToken(machine, &token) == S_OK);
  CHECK(token.is_valid());
  CHECK(machine.duplicated == std::vector<DWORD>{700});
}

TEST_CASE("a user's process whose own SID is unreadable still finds its session's shell") {
  // Fake: Wine always lets a process read its own token.
  FakePlatform machine;
  machine.process_sid_result = kAccessDenied;
  machine.processes = {ShellProcess(50, 1, L""), ShellProcess(60, 1, kUserB)};
  ScopedHandle token;
  REQUIRE(GetLoggedOnUserToken(machine, &token) == S_OK);
  CHECK(machine.duplicated == std::vector<DWORD>{50});
}

TEST_CASE("no logged-on user token without a shell to take it from") {
  // Fake: Wine has no session states and cannot run a LocalSystem process.
  struct Case {
    const char* name;
    FakePlatform machine;
  };
  std::vector<Case> cases;
  {
    FakePlatform machine = ServiceOnConsoleMachine();
    machine.sessions = {{0, WTSDisconnected}, {1, WTSDisconnected}};
    cases.push_back({"no active session anywhere", machine});
  }
  {
    FakePlatform machine = ServiceOnConsoleMachine();
    machine.processes = {Program(kSelf, 0, kSystem), ShellProcess(2500, 2, kUserB)};
    cases.push_back({"no shell in the active session", machine});
  }
  {
    FakePlatform machine;
    machine.processes = {Program(kSelf, 1, kUserA), ShellProcess(800, 3, kUserA)};
    cases.push_back({"user process, no shell in its session", machine});
  }
  for (Case& c : cases) {
    CAPTURE(c.name);
    ScopedHandle token = FilledHandle();
    CHECK(GetLoggedOnUserToken(c.machine, &token) == kNotFound);
    CHECK_FALSE(token.is_valid());
    CHECK(c.machine.duplicated.empty());
  }
}

TEST_CASE("failures on the way to the token are passed on and leave no token") {
  // Fake: none of these calls fails under Wine.
  const HRESULT kFailure = static_cast<HRESULT>(0x80070008);
  struct Case {
    const char* name;
    bool local_system;
    HRESULT local_system_result;
    HRESULT enumerate_result;
    HRESULT duplicate_result;
  };
  const Case cases[] = {
      {"LocalSystem test fails", false, kFailure, S_OK, S_OK},
      {"enumeration fails for LocalSystem", true, S_OK, kFailure, S_OK},
      {"enumeration fails for a user", false, S_OK, kFailure, S_OK},
      {"token cannot be duplicated", true, S_OK, S_OK, kFailure},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    FakePlatform machine = ServiceOnConsoleMachine();
    machine.local_system = c.local_system;
    machine.local_system_result = c.local_system_result;
    machine.enumerate_result = c.enumerate_result;
    machine.duplicate_result = c.duplicate_result;
    ScopedHandle token = FilledHandle();
    CHECK(GetLoggedOnUserToken(machine, &token) == kFailure);
    CHECK_FALSE(token.is_valid());
  }
}
