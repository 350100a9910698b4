/*
 * Answers questions about identities and sessions, and finds the token of the user whose shell
 * runs in the chosen session. Several operations take an IdentityPlatform through which every
 * system query passes, and each of those has an overload that runs it against
 * SystemIdentityPlatform, which makes the real calls. GetLoggedOnUserToken ties them together: it
 * asks whether this process is LocalSystem, picks a session, lets FindExplorerProcesses filter the
 * process list by owner, session and image name, and duplicates the token of the first shell
 * found. ScopedDebugPrivilege and ScopedImpersonation each undo, on destruction, only what they
 * themselves changed.
 */
#include "common/logged_on_user.h"

#include <sddl.h>

#include <cstring>
#include <cwchar>
#include <utility>

#include "common/hresult.h"
#include "common/system_functions.h"
#include "common/system_library.h"

namespace {

constexpr DWORD kThreadTokenAccess = TOKEN_READ;
constexpr DWORD kOwnerProcessAccess = PROCESS_QUERY_INFORMATION;
// Listing another process's modules and reading their file names needs its memory readable, hence
// PROCESS_VM_READ.
constexpr DWORD kModuleProcessAccess = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;
constexpr DWORD kWow64ProcessAccess = SYNCHRONIZE | PROCESS_QUERY_INFORMATION;
constexpr DWORD kDuplicateProcessAccess = PROCESS_QUERY_INFORMATION | PROCESS_DUP_HANDLE;
constexpr DWORD kSourceTokenAccess = TOKEN_QUERY | TOKEN_DUPLICATE;
// Rights of the duplicated primary token handed to the caller: enough to start a process with it
// and to duplicate, query or impersonate it.
constexpr DWORD kPrimaryTokenAccess =
    TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_IMPERSONATE;
// Path buffers of the process queries, in characters.
constexpr DWORD kPathCapacity = MAX_PATH;

// What a missing optional system DLL makes of a call into it.
HRESULT MissingFunctionResult() noexcept {
  // ERROR_PROC_NOT_FOUND (127) becomes 0x8007007F.
  return HResultFromWin32(ERROR_PROC_NOT_FOUND);
}

// Reads the TokenUser information of a token into a buffer of the size the
// token asks for.
HRESULT ReadTokenUser(HANDLE token, std::vector<BYTE>* buffer) noexcept {
  DWORD size = 0;
  // The sizing call fails by design because the buffer is too small; only a size left at zero
  // means that it really failed.
  if (!::GetTokenInformation(token, TokenUser, nullptr, 0, &size) && size == 0) {
    return HResultFromLastError();
  }
  // The buffer is read below through a TOKEN_USER cast, so it must hold at least that fixed part.
  if (size < sizeof(TOKEN_USER)) {
    return E_FAIL;
  }
  buffer->assign(size, 0);
  if (!::GetTokenInformation(token, TokenUser, buffer->data(), size, &size)) {
    return HResultFromLastError();
  }
  return S_OK;
}

HRESULT SidToString(PSID sid, std::wstring* text) noexcept {
  ScopedLocalMemory converted;
  wchar_t* string_sid = nullptr;
  // The string comes back in memory that the system allocated, which converted frees when the
  // function returns.
  if (!::ConvertSidToStringSidW(sid, &string_sid)) {
    return HResultFromLastError();
  }
  converted.reset(string_sid);
  text->assign(string_sid);
  return S_OK;
}

// The identity of this process or thread: a SID that cannot be put into words
// leaves the identity unknown (empty) rather than failing the caller.
HRESULT TokenUserSidString(HANDLE token, std::wstring* sid) noexcept {
  // Cleared first, so a failed read leaves no earlier SID behind.
  sid->clear();
  std::vector<BYTE> buffer;
  const HRESULT hr = ReadTokenUser(token, &buffer);
  if (FAILED(hr)) {
    return hr;
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  // A SID that cannot be converted still returns S_OK, with an empty text.
  if (FAILED(SidToString(user->User.Sid, sid))) {
    sid->clear();
  }
  return S_OK;
}

// Opens the process token into *token and enables SeDebugPrivilege in it. With
// `previous`, what the call changed is recorded there for putting back; *token
// then stays open for that, also after a partial success.
HRESULT EnableDebugPrivilegeIn(ScopedHandle* token, TOKEN_PRIVILEGES* previous) noexcept {
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY,
                          token->put())) {
    return HResultFromLastError();
  }
  TOKEN_PRIVILEGES privileges = {};
  privileges.PrivilegeCount = 1;
  // One entry, to enable SeDebugPrivilege; the next call fills in its LUID.
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!::LookupPrivilegeValueW(nullptr, SE_DEBUG_NAME, &privileges.Privileges[0].Luid)) {
    const HRESULT hr = HResultFromLastError();
    // Closing the token on failure leaves a ScopedDebugPrivilege with nothing to put back.
    token->reset();
    return hr;
  }
  // Receives the privilege's state before the change; one TOKEN_PRIVILEGES has room for it because
  // only one privilege is adjusted.
  TOKEN_PRIVILEGES changed = {};
  DWORD changed_size = 0;
  ::SetLastError(ERROR_SUCCESS);
  if (!::AdjustTokenPrivileges(token->get(), FALSE, &privileges, sizeof(changed), &changed,
                               &changed_size)) {
    const HRESULT hr = HResultFromLastError();
    token->reset();
    return hr;
  }
  // The call succeeds for a token that does not hold the privilege at all; only
  // the last error tells that nothing was enabled.
  const DWORD error = ::GetLastError();
  // Recorded even when the privilege was not assigned; the token stays open, and the restore in
  // the destructor depends on PrivilegeCount.
  if (previous != nullptr) {
    *previous = changed;
  }
  // ERROR_NOT_ALL_ASSIGNED (1300) becomes 0x80070514, a failure, although the token stays open.
  return error == ERROR_NOT_ALL_ASSIGNED ? HResultFromWin32(error) : S_OK;
}

using IsWow64ProcessFunction = BOOL(WINAPI*)(HANDLE, PBOOL);

// IsWow64Process came with XP SP2; an older system has no WOW64 either.
bool IsWow64(HANDLE process) noexcept {
  // Looked up on every call, without caching.
  const auto is_wow64_process =
      GetModuleFunction<IsWow64ProcessFunction>(L"kernel32.dll", "IsWow64Process");
  if (is_wow64_process == nullptr) {
    return false;
  }
  BOOL wow64 = FALSE;
  // Only a successful call that also answers yes counts as WOW64.
  return is_wow64_process(process, &wow64) && wow64;
}

// Compares the file-name part of a path with a name, ignoring case.
bool FileNamePartEquals(const std::wstring& path, const wchar_t* file_name) noexcept {
  const ShlwapiFunctions* shlwapi = Shlwapi();
  // Without the shlwapi functions, or with an empty path, no name matches.
  if (shlwapi == nullptr || path.empty()) {
    return false;
  }
  const wchar_t* name = shlwapi->PathFindFileNameW(path.c_str());
  // A path that ends in a separator gives an empty name part, which matches nothing.
  return name != nullptr && *name != L'\0' && ::lstrcmpiW(name, file_name) == 0;
}

// The IdentityPlatform that makes the real system calls: each method either calls Win32 or
// forwards to the free function of the same name. It has no fields, so any number of instances
// behave alike.
class SystemIdentityPlatform final : public IdentityPlatform {
 public:
  HRESULT EnumerateProcessIds(std::vector<DWORD>* process_ids) noexcept override {
    process_ids->clear();
    const PsapiFunctions* psapi = Psapi();
    if (psapi == nullptr) {
      return MissingFunctionResult();
    }
    DWORD ids[kMaxProcessIds] = {};
    DWORD bytes = 0;
    if (!psapi->EnumProcesses(ids, sizeof(ids), &bytes)) {
      return HResultFromLastError();
    }
    // bytes counts the bytes filled, and dividing by the size of a DWORD gives the id count. A
    // full array can mean that more processes exist; those are not listed.
    const size_t count =
        bytes / sizeof(DWORD) < kMaxProcessIds ? bytes / sizeof(DWORD) : kMaxProcessIds;
    process_ids->assign(ids, ids + count);
    return S_OK;
  }

  DWORD CurrentProcessId() noexcept override { return ::GetCurrentProcessId(); }

  ScopedDebugPrivilege EnableDebugPrivilege() noexcept override {
    // Without the privilege only processes of this user can be opened; the
    // search still answers for those.
    ScopedDebugPrivilege privilege;
    // The outcome is ignored: a privilege that could not be enabled leaves the search to the
    // processes it can still open.
    static_cast<void>(privilege.Enable());
    // Returned by move; the privilege is put back when the caller's object is destroyed.
    return privilege;
  }

  HRESULT GetProcessOwnerSid(DWORD process_id, std::wstring* sid) noexcept override {
    // The leading :: selects the free function, not this method, which would otherwise call
    // itself.
    return ::GetProcessOwnerSid(process_id, sid);
  }

  bool GetProcessSessionId(DWORD process_id, DWORD* session_id) noexcept override {
    return ::ProcessIdToSessionId(process_id, session_id) != FALSE;
  }

  ModuleListing ListMainModule(DWORD process_id, std::wstring* path) noexcept override {
    path->clear();
    const ScopedHandle process(::OpenProcess(kModuleProcessAccess, FALSE, process_id));
    if (!process) {
      // A process that cannot be opened gets no fallback in IsProcessImageNamed.
      return ModuleListing::kProcessNotOpened;
    }
    const PsapiFunctions* psapi = Psapi();
    if (psapi == nullptr) {
      // Unlike a process that could not be opened, this lets the caller try the image-name route.
      return ModuleListing::kNotListed;
    }
    // Room for one handle: the first module listed is the executable itself.
    HMODULE module = nullptr;
    DWORD bytes = 0;
    if (!psapi->EnumProcessModules(process.get(), &module, sizeof(module), &bytes)) {
      return ModuleListing::kNotListed;
    }
    if (bytes < sizeof(module)) {
      // Success with no module listed: the path stays empty, so no name will match.
      return ModuleListing::kListed;
    }
    wchar_t buffer[kPathCapacity] = {};
    const DWORD length = psapi->GetModuleFileNameExW(process.get(), module, buffer, kPathCapacity);
    // Only a non-zero length below the capacity is taken; otherwise the path stays empty and
    // matches no name.
    if (length != 0 && length < kPathCapacity) {
      path->assign(buffer, length);
    }
    return ModuleListing::kListed;
  }

  bool IsWow64Process(DWORD process_id) noexcept override {
    const ScopedHandle process(::OpenProcess(kWow64ProcessAccess, FALSE, process_id));
    // A process that cannot be opened counts as not WOW64.
    return process && IsWow64(process.get());
  }

  bool IsCurrentProcessWow64() noexcept override { return IsWow64(::GetCurrentProcess()); }

  HRESULT GetImageDevicePath(DWORD process_id, std::wstring* path) noexcept override {
    path->clear();
    const ScopedHandle process(::OpenProcess(kWow64ProcessAccess, FALSE, process_id));
    if (!process) {
      return HResultFromLastError();
    }
    const PsapiFunctions* psapi = Psapi();
    if (psapi == nullptr) {
      return MissingFunctionResult();
    }
    wchar_t buffer[kPathCapacity] = {};
    // The result is a device path such as "\Device\HarddiskVolume2\...", not a drive path;
    // DevicePathToDrivePath maps it to a drive.
    const DWORD length = psapi->GetProcessImageFileNameW(process.get(), buffer, kPathCapacity);
    if (length == 0) {
      return HResultFromLastError();
    }
    // A length at the capacity may have been cut short, so it is refused rather than used.
    if (length >= kPathCapacity) {
      return HResultFromWin32(ERROR_INSUFFICIENT_BUFFER);
    }
    path->assign(buffer, length);
    return S_OK;
  }

  HRESULT DevicePathToDrivePath(const wchar_t* device_path,
                                std::wstring* drive_path) noexcept override {
    return ::DevicePathToDrivePath(device_path, drive_path);
  }

  HRESULT QueryCurrentSessionId(DWORD* session_id) noexcept override {
    const WtsapiFunctions* wtsapi = Wtsapi();
    if (wtsapi == nullptr) {
      return MissingFunctionResult();
    }
    wchar_t* buffer = nullptr;
    DWORD bytes = 0;
    if (!wtsapi->WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION,
                                             WTSSessionId, &buffer, &bytes)) {
      return HResultFromLastError();
    }
    // A short answer is read no further than it goes.
    HRESULT hr = E_FAIL;
    if (buffer != nullptr && bytes >= sizeof(DWORD)) {
      // Copied out rather than dereferenced, because the buffer is typed as wide characters.
      std::memcpy(session_id, buffer, sizeof(DWORD));
      hr = S_OK;
    }
    // The system-allocated buffer is freed whether or not the answer was long enough.
    wtsapi->WTSFreeMemory(buffer);
    return hr;
  }

  DWORD ActiveConsoleSessionId() noexcept override { return ::WTSGetActiveConsoleSessionId(); }

  HRESULT QueryConnectState(DWORD session_id, WTS_CONNECTSTATE_CLASS* state) noexcept override {
    const WtsapiFunctions* wtsapi = Wtsapi();
    if (wtsapi == nullptr) {
      return MissingFunctionResult();
    }
    wchar_t* buffer = nullptr;
    DWORD bytes = 0;
    if (!wtsapi->WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session_id, WTSConnectState,
                                             &buffer, &bytes)) {
      return HResultFromLastError();
    }
    HRESULT hr = E_FAIL;
    // The state comes back as an INT-sized enum value.
    if (buffer != nullptr && bytes >= sizeof(INT)) {
      INT value = 0;
      std::memcpy(&value, buffer, sizeof(value));
      *state = static_cast<WTS_CONNECTSTATE_CLASS>(value);
      hr = S_OK;
    }
    wtsapi->WTSFreeMemory(buffer);
    return hr;
  }

  HRESULT EnumerateSessions(std::vector<SessionState>* sessions) noexcept override {
    sessions->clear();
    const WtsapiFunctions* wtsapi = Wtsapi();
    if (wtsapi == nullptr) {
      return MissingFunctionResult();
    }
    WTS_SESSION_INFOW* info = nullptr;
    DWORD count = 0;
    // Reserved must be 0 and the version 1.
    if (!wtsapi->WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count)) {
      return HResultFromLastError();
    }
    // A success without a list gives an empty session vector.
    for (DWORD i = 0; info != nullptr && i < count; ++i) {
      sessions->push_back(SessionState{info[i].SessionId, info[i].State});
    }
    if (info != nullptr) {
      wtsapi->WTSFreeMemory(info);
    }
    return S_OK;
  }

  HRESULT IsProcessLocalSystem(bool* answer) noexcept override {
    return ::IsProcessLocalSystem(answer);
  }

  HRESULT GetProcessUserSid(std::wstring* sid) noexcept override {
    return ::GetProcessUserSid(sid);
  }

  HRESULT GetThreadUserSid(std::wstring* sid) noexcept override { return ::GetThreadUserSid(sid); }

  HRESULT DuplicateProcessToken(DWORD process_id, ScopedHandle* token) noexcept override {
    return ::DuplicateProcessToken(process_id, token);
  }
};

}  // namespace

// --- Identity of this process and thread ---

HRESULT GetProcessUserSid(std::wstring* sid) noexcept {
  sid->clear();
  ScopedHandle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) {
    return HResultFromLastError();
  }
  return TokenUserSidString(token.get(), sid);
}

HRESULT GetThreadUserSid(std::wstring* sid) noexcept {
  sid->clear();
  ScopedHandle token;
  // Opened as the process: the thread's own identity may not be allowed to read
  // the token it impersonates.
  if (!::OpenThreadToken(::GetCurrentThread(), kThreadTokenAccess, TRUE, token.put())) {
    // Without impersonation the thread has no token, so the call fails; IsCallerLocalSystem then
    // falls back to the process identity.
    return HResultFromLastError();
  }
  return TokenUserSidString(token.get(), sid);
}

HRESULT IsProcessLocalSystem(bool* answer) noexcept {
  *answer = false;
  ScopedHandle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) {
    return HResultFromLastError();
  }
  std::vector<BYTE> buffer;
  const HRESULT hr = ReadTokenUser(token.get(), &buffer);
  if (FAILED(hr)) {
    return hr;
  }
  SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
  ScopedSid local_system;
  // The LocalSystem SID, built from the NT authority with its one LocalSystem RID; ScopedSid frees
  // it.
  if (!::AllocateAndInitializeSid(&nt_authority, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0,
                                  local_system.put())) {
    return HResultFromLastError();
  }
  const PSID user = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
  *answer = ::IsValidSid(user) && ::IsValidSid(local_system.get()) &&
            ::EqualSid(user, local_system.get());
  return S_OK;
}

IdentityPlatform& SystemIdentity() noexcept {
  // Stateless, so one object serves every thread. Made on first use and never
  // destroyed, like the network context: a static object itself, with its virtual
  // table pointer, would be the image's only initialised writable data and cost a
  // section of its own, 512 bytes.
  static IdentityPlatform* const platform = new SystemIdentityPlatform();
  return *platform;
}

bool IsCallerLocalSystem(IdentityPlatform& platform) noexcept {
  std::wstring sid;
  // The thread identity comes first, because an impersonating thread acts as that user; only when
  // both lookups fail is the SID emptied before the comparison.
  if (FAILED(platform.GetThreadUserSid(&sid)) && FAILED(platform.GetProcessUserSid(&sid))) {
    sid.clear();
  }
  // The comparison ignores case.
  return ::lstrcmpiW(sid.c_str(), kLocalSystemSidString) == 0;
}

bool IsCallerLocalSystem() noexcept {
  return IsCallerLocalSystem(SystemIdentity());
}

HRESULT EnableDebugPrivilege() noexcept {
  ScopedHandle token;
  // No record is asked for, so the token handle closes on return while the privilege stays enabled
  // in the process token.
  return EnableDebugPrivilegeIn(&token, nullptr);
}

ScopedDebugPrivilege::ScopedDebugPrivilege(ScopedDebugPrivilege&& other) noexcept
    : token_(std::move(other.token_)), previous_(other.previous_) {}

ScopedDebugPrivilege::~ScopedDebugPrivilege() {
  // A count of zero means the call changed nothing, because the privilege was already enabled, so
  // there is nothing to restore.
  if (token_ && previous_.PrivilegeCount != 0) {
    ::AdjustTokenPrivileges(token_.get(), FALSE, &previous_, 0, nullptr, nullptr);
  }
}

HRESULT ScopedDebugPrivilege::Enable() noexcept {
  if (token_) {
    // A second Enable would overwrite the record of the first, so it is refused.
    return E_UNEXPECTED;
  }
  return EnableDebugPrivilegeIn(&token_, &previous_);
}

// --- Sessions ---

DWORD GetCurrentSessionId(IdentityPlatform& platform) noexcept {
  DWORD session_id = kNoSession;
  // WTS is asked first; the session of this process's id is the fallback when wtsapi is missing or
  // the query fails.
  if (SUCCEEDED(platform.QueryCurrentSessionId(&session_id))) {
    return session_id;
  }
  if (platform.GetProcessSessionId(platform.CurrentProcessId(), &session_id)) {
    return session_id;
  }
  return kNoSession;
}

DWORD GetCurrentSessionId() noexcept {
  SystemIdentityPlatform platform;
  return GetCurrentSessionId(platform);
}

bool IsSessionActive(IdentityPlatform& platform, DWORD session_id) noexcept {
  // The no-session value is rejected without any query.
  if (session_id == kNoSession) {
    return false;
  }
  // Starts as WTSDown, so a failed query never reads as active; only WTSActive counts.
  WTS_CONNECTSTATE_CLASS state = WTSDown;
  return SUCCEEDED(platform.QueryConnectState(session_id, &state)) && state == WTSActive;
}

bool IsSessionActive(DWORD session_id) noexcept {
  SystemIdentityPlatform platform;
  return IsSessionActive(platform, session_id);
}

DWORD GetActiveSessionId(IdentityPlatform& platform) noexcept {
  const DWORD console = platform.ActiveConsoleSessionId();
  // The console session is taken whenever it is active.
  if (IsSessionActive(platform, console)) {
    return console;
  }
  // The console may be left disconnected while a remote or switched-to session
  // is in use.
  std::vector<SessionState> sessions;
  if (FAILED(platform.EnumerateSessions(&sessions))) {
    return kNoSession;
  }
  // The first active session in the system's enumeration order wins.
  for (const SessionState& session : sessions) {
    if (session.state == WTSActive) {
      return session.session_id;
    }
  }
  return kNoSession;
}

DWORD GetActiveSessionId() noexcept {
  SystemIdentityPlatform platform;
  return GetActiveSessionId(platform);
}

// --- Other processes ---

HRESULT GetProcessOwnerSid(DWORD process_id, std::wstring* sid) noexcept {
  sid->clear();
  const ScopedHandle process(::OpenProcess(kOwnerProcessAccess, FALSE, process_id));
  if (!process) {
    return HResultFromLastError();
  }
  ScopedHandle token;
  // TOKEN_READ is enough to read the token's user.
  if (!::OpenProcessToken(process.get(), TOKEN_READ, token.put())) {
    return HResultFromLastError();
  }
  std::vector<BYTE> buffer;
  const HRESULT hr = ReadTokenUser(token.get(), &buffer);
  if (FAILED(hr)) {
    return hr;
  }
  const PSID user = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
  // A TOKEN_USER without a SID is a failure, not an empty identity.
  if (user == nullptr) {
    return E_FAIL;
  }
  return SidToString(user, sid);
}

bool IsProcessImageNamed(IdentityPlatform& platform, DWORD process_id,
                         const wchar_t* file_name) noexcept {
  std::wstring path;
  switch (platform.ListMainModule(process_id, &path)) {
    case ModuleListing::kProcessNotOpened:
      return false;
    case ModuleListing::kListed:
      return FileNamePartEquals(path, file_name);
    case ModuleListing::kNotListed:
      break;
  }
  // A 32-bit program cannot list the modules of a 64-bit process, so on a 64-bit
  // system (this process under WOW64) the image name has to answer instead.
  if (!platform.IsWow64Process(process_id) && !platform.IsCurrentProcessWow64()) {
    return false;
  }
  std::wstring device_path;
  if (FAILED(platform.GetImageDevicePath(process_id, &device_path))) {
    return false;
  }
  std::wstring drive_path;
  if (FAILED(platform.DevicePathToDrivePath(device_path.c_str(), &drive_path))) {
    return false;
  }
  return FileNamePartEquals(drive_path, file_name);
}

bool IsProcessImageNamed(DWORD process_id, const wchar_t* file_name) noexcept {
  SystemIdentityPlatform platform;
  return IsProcessImageNamed(platform, process_id, file_name);
}

HRESULT DevicePathToDrivePath(const wchar_t* device_path, std::wstring* drive_path) noexcept {
  drive_path->clear();
  // One element beyond the size passed to the call, so the double-zero-terminated list always ends
  // inside the array.
  wchar_t drives[kPathCapacity + 1] = {};
  // Returns the length without the final zero, or the size it needs when the buffer is too small;
  // the next check tells the two apart.
  const DWORD length = ::GetLogicalDriveStringsW(kPathCapacity, drives);
  if (length == 0) {
    return HResultFromLastError();
  }
  if (length > kPathCapacity) {
    return HResultFromWin32(ERROR_INSUFFICIENT_BUFFER);
  }
  const size_t path_length = std::wcslen(device_path);
  // Each entry, such as "C:\", is followed by its own zero, and an empty entry ends the list.
  for (const wchar_t* drive = drives; *drive != L'\0'; drive += std::wcslen(drive) + 1) {
    // Only the letter and colon, the form that QueryDosDeviceW takes.
    const wchar_t drive_name[] = {drive[0], L':', L'\0'};
    wchar_t target[kPathCapacity] = {};
    if (::QueryDosDeviceW(drive_name, target, kPathCapacity) == 0) {
      // A drive without a DOS device target is skipped.
      continue;
    }
    const size_t target_length = std::wcslen(target);
    // The target must end where a path component of the device path ends:
    // "\Device\HarddiskVolume1" is not the drive of "\Device\HarddiskVolume10\x".
    if (target_length == 0 || target_length > path_length ||
        _wcsnicmp(device_path, target, target_length) != 0 ||
        (device_path[target_length] != L'\0' && device_path[target_length] != L'\\')) {
      continue;
    }
    drive_path->assign(drive_name);
    // With C: mapped to "\Device\HarddiskVolume2", the path
    // "\Device\HarddiskVolume2\Windows\x.exe" becomes "C:\Windows\x.exe".
    drive_path->append(device_path + target_length);
    return S_OK;
  }
  // No drive's target prefixes the path: ERROR_INVALID_DRIVE (15) becomes 0x8007000F.
  return HResultFromWin32(ERROR_INVALID_DRIVE);
}

HRESULT FindExplorerProcesses(IdentityPlatform& platform, DWORD flags, const wchar_t* user_sid,
                              DWORD session_id, std::vector<DWORD>* process_ids) noexcept {
  process_ids->clear();
  std::vector<DWORD> candidates;
  const HRESULT hr = platform.EnumerateProcessIds(&candidates);
  if (FAILED(hr)) {
    return hr;
  }
  if (candidates.size() > kMaxProcessIds) {
    // A platform that returns more ids than the limit is cut to the limit, matching the system
    // enumeration.
    candidates.resize(kMaxProcessIds);
  }
  // Held for the whole scan, so that processes of other users can be opened, and put back when
  // this function returns.
  const ScopedDebugPrivilege debug_privilege = platform.EnableDebugPrivilege();
  // A null user SID becomes empty, which the ownership test below never accepts.
  const std::wstring wanted_owner = user_sid != nullptr ? user_sid : L"";
  const DWORD self = platform.CurrentProcessId();
  for (const DWORD process_id : candidates) {
    // Id 0 names no ordinary process with an image to read, so it is skipped.
    if (process_id == 0) {
      continue;
    }
    if ((flags & OwnedByUser) != 0) {
      // An owner that cannot be read is nobody's: with an unknown user SID it
      // must not pass as a match.
      std::wstring owner;
      if (FAILED(platform.GetProcessOwnerSid(process_id, &owner)) || owner.empty() ||
          owner != wanted_owner) {
        continue;
      }
    }
    if ((flags & ExcludeCurrentProcess) != 0 && process_id == self) {
      continue;
    }
    // Checked before the image, which costs more to read.
    DWORD process_session = kNoSession;
    // A session that cannot be read also excludes the process.
    if (!platform.GetProcessSessionId(process_id, &process_session) ||
        process_session != session_id) {
      continue;
    }
    // Only the file-name part is compared, ignoring case.
    if (IsProcessImageNamed(platform, process_id, kShellImageName)) {
      process_ids->push_back(process_id);
    }
  }
  return S_OK;
}

HRESULT FindExplorerProcesses(DWORD flags, const wchar_t* user_sid, DWORD session_id,
                              std::vector<DWORD>* process_ids) noexcept {
  SystemIdentityPlatform platform;
  return FindExplorerProcesses(platform, flags, user_sid, session_id, process_ids);
}

HRESULT DuplicateProcessToken(DWORD process_id, ScopedHandle* token) noexcept {
  // Reset first, so a failure returns with no token.
  token->reset();
  // Not inheritable: no program this one starts has any use for the handle.
  const ScopedHandle process(::OpenProcess(kDuplicateProcessAccess, FALSE, process_id));
  if (!process) {
    return HResultFromLastError();
  }
  ScopedHandle source;
  // Duplication needs TOKEN_DUPLICATE; TOKEN_QUERY lets the token be queried.
  if (!::OpenProcessToken(process.get(), kSourceTokenAccess, source.put())) {
    return HResultFromLastError();
  }
  if (!::DuplicateTokenEx(source.get(), kPrimaryTokenAccess, nullptr, SecurityImpersonation,
                          TokenPrimary, token->put())) {
    return HResultFromLastError();
  }
  return S_OK;
}

HRESULT GetLoggedOnUserToken(IdentityPlatform& platform, ScopedHandle* token) noexcept {
  token->reset();
  bool local_system = false;
  HRESULT hr = platform.IsProcessLocalSystem(&local_system);
  // Without knowing who this process is, there is no way to choose a search, so the failure is
  // returned.
  if (FAILED(hr)) {
    return hr;
  }
  std::vector<DWORD> shells;
  if (local_system) {
    // A LocalSystem process searches the active session with no ownership test, since its own SID
    // would match no user's shell.
    hr = FindExplorerProcesses(platform, ExcludeCurrentProcess, nullptr,
                               GetActiveSessionId(platform), &shells);
  } else {
    std::wstring own_sid;
    if (FAILED(platform.GetProcessUserSid(&own_sid))) {
      // An unreadable own SID stays empty; it matches no owner, so the first pass finds nothing
      // and the second pass runs.
      own_sid.clear();
    }
    const DWORD session_id = GetCurrentSessionId(platform);
    hr = FindExplorerProcesses(platform, ExcludeCurrentProcess | OwnedByUser, own_sid.c_str(),
                               session_id, &shells);
    if (FAILED(hr) || shells.empty()) {
      // A failed or empty first pass is retried without the ownership test, taking any shell in
      // the same session.
      hr = FindExplorerProcesses(platform, ExcludeCurrentProcess, nullptr, session_id, &shells);
    }
  }
  if (FAILED(hr)) {
    return hr;
  }
  if (shells.empty()) {
    // ERROR_NOT_FOUND (1168) becomes 0x80070490.
    return HResultFromWin32(ERROR_NOT_FOUND);
  }
  // With several shells in the session, the system's listing order decides.
  return platform.DuplicateProcessToken(shells.front(), token);
}

HRESULT GetLoggedOnUserToken(ScopedHandle* token) noexcept {
  SystemIdentityPlatform platform;
  return GetLoggedOnUserToken(platform, token);
}

// --- Impersonation ---

ScopedImpersonation::ScopedImpersonation(HANDLE token) noexcept : outcome_(ERROR_INVALID_HANDLE) {
  if (token == nullptr) {
    // A null token leaves the outcome at ERROR_INVALID_HANDLE, so the destructor reverts nothing.
    return;
  }
  if (::ImpersonateLoggedOnUser(token)) {
    outcome_ = ERROR_SUCCESS;
    return;
  }
  // A failure must never read as "impersonating", or the scope would revert an
  // impersonation it did not make.
  const DWORD error = ::GetLastError();
  // A failure that set no last error still records ERROR_CANNOT_IMPERSONATE instead of a success.
  outcome_ = error != ERROR_SUCCESS ? error : ERROR_CANNOT_IMPERSONATE;
}

ScopedImpersonation::~ScopedImpersonation() {
  // Reverts only an impersonation that this object started.
  if (outcome_ == ERROR_SUCCESS) {
    ::RevertToSelf();
  }
}
