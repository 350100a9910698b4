#pragma once

#include <windows.h>
#include <wtsapi32.h>

#include <string>
#include <vector>

#include "common/scoped_handle.h"

// Who the program runs as, and who sits at the machine. When the program runs as
// LocalSystem, per-user settings must be read as the interactive user; that user's
// identity is the primary token of the desktop shell of the active session.
// Failures of Win32 calls are HResultFromLastError unless a function says otherwise.
// Every token handed out belongs to the caller (a ScopedHandle closes it).

// Terminal-services session number meaning "no session".
inline constexpr DWORD kNoSession = 0xFFFFFFFF;
inline constexpr wchar_t kLocalSystemSidString[] = L"S-1-5-18";
// The desktop shell whose token stands for the interactive user.
inline constexpr wchar_t kShellImageName[] = L"EXPLORER.EXE";
// One process search looks at no more ids than this; a longer list is cut.
inline constexpr size_t kMaxProcessIds = 1024;

// Filters of FindExplorerProcesses, combined with |.
enum ExplorerSearchFlags : DWORD {
  ExcludeCurrentProcess = 1,  // never answer this process
  OwnedByUser = 8,            // only processes whose token user has the given SID string
};

// --- Identity of this process and thread ---

// SID string of the process token's user. A SID the system cannot turn into text
// gives an empty string and S_OK: callers treat the identity as unknown.
[[nodiscard]] HRESULT GetProcessUserSid(std::wstring* sid) noexcept;
// SID string of the calling thread's impersonation token; fails with
// 0x800703F0 (ERROR_NO_TOKEN) when the thread is not impersonating.
[[nodiscard]] HRESULT GetThreadUserSid(std::wstring* sid) noexcept;
// *answer is false unless the process token's user is LocalSystem; it stays false
// when the token cannot be read, and the error is returned.
[[nodiscard]] HRESULT IsProcessLocalSystem(bool* answer) noexcept;
// Whether the calling thread acts as LocalSystem: its impersonation token when it
// has one, else the process token. A LocalSystem process impersonating a user is
// not LocalSystem here.
[[nodiscard]] bool IsCallerLocalSystem() noexcept;
// Enables SeDebugPrivilege in the process token, so that processes of other users
// can be opened. A token that lacks the privilege gives 0x80070514
// (ERROR_NOT_ALL_ASSIGNED), not success.
[[nodiscard]] HRESULT EnableDebugPrivilege() noexcept;

// SeDebugPrivilege enabled in the process token for a scope. Programs started
// later inherit the token's privileges, so at the end the privilege gets back the
// state it had before Enable; an object that enabled nothing restores nothing.
class ScopedDebugPrivilege {
 public:
  ScopedDebugPrivilege() noexcept = default;
  ~ScopedDebugPrivilege();
  ScopedDebugPrivilege(ScopedDebugPrivilege&& other) noexcept;
  ScopedDebugPrivilege(const ScopedDebugPrivilege&) = delete;
  ScopedDebugPrivilege& operator=(const ScopedDebugPrivilege&) = delete;
  ScopedDebugPrivilege& operator=(ScopedDebugPrivilege&&) = delete;

  // Results as EnableDebugPrivilege. Once per object: a second call gives
  // E_UNEXPECTED and changes nothing.
  [[nodiscard]] HRESULT Enable() noexcept;

 private:
  ScopedHandle token_;
  // What Enable changed, as the system reported it before the change.
  TOKEN_PRIVILEGES previous_ = {};
};

// --- Sessions ---

// Session of this process, or kNoSession.
[[nodiscard]] DWORD GetCurrentSessionId() noexcept;
// The console session when it is active, else the first active session the
// system lists; kNoSession when there is none.
[[nodiscard]] DWORD GetActiveSessionId() noexcept;
// kNoSession is never active; a session whose state cannot be read is not active.
[[nodiscard]] bool IsSessionActive(DWORD session_id) noexcept;

// --- Other processes ---

// SID string of the user of another process's token.
[[nodiscard]] HRESULT GetProcessOwnerSid(DWORD process_id, std::wstring* sid) noexcept;
// Whether the main executable of the process has the given file name (any case).
// False whenever the process or its image cannot be examined.
[[nodiscard]] bool IsProcessImageNamed(DWORD process_id, const wchar_t* file_name) noexcept;
// "\Device\HarddiskVolume1\x" -> "C:\x" through the drive letters' device targets.
// A path on no drive gives 0x8007000F (ERROR_INVALID_DRIVE).
[[nodiscard]] HRESULT DevicePathToDrivePath(const wchar_t* device_path,
                                            std::wstring* drive_path) noexcept;
// Ids of the shell processes in the session, in the order the system lists them.
// user_sid matters only with OwnedByUser; null or empty then matches nothing. The
// list is cleared first and may come back empty with S_OK.
[[nodiscard]] HRESULT FindExplorerProcesses(DWORD flags, const wchar_t* user_sid, DWORD session_id,
                                            std::vector<DWORD>* process_ids) noexcept;
// A primary token of the process, usable for impersonation. *token is emptied first.
[[nodiscard]] HRESULT DuplicateProcessToken(DWORD process_id, ScopedHandle* token) noexcept;
// The interactive user's token (see the top of this file). *token is emptied first
// and stays empty on failure; no shell found gives 0x80070490 (ERROR_NOT_FOUND).
[[nodiscard]] HRESULT GetLoggedOnUserToken(ScopedHandle* token) noexcept;

// Impersonates a token on the constructing thread for the object's life. The
// token is not owned. A null token impersonates nothing (outcome 6). The thread
// reverts at the end only when impersonation succeeded, so a failed attempt never
// undoes an impersonation that was already in place.
class ScopedImpersonation {
 public:
  explicit ScopedImpersonation(HANDLE token) noexcept;
  ~ScopedImpersonation();
  ScopedImpersonation(const ScopedImpersonation&) = delete;
  ScopedImpersonation& operator=(const ScopedImpersonation&) = delete;

  // Win32 error number of the attempt; 0 means impersonating.
  [[nodiscard]] DWORD outcome() const noexcept { return outcome_; }
  [[nodiscard]] bool is_impersonating() const noexcept { return outcome_ == ERROR_SUCCESS; }

 private:
  DWORD outcome_;
};

// --- The platform beneath the shell search ---
//
// The choice of session, shell and token rests on questions the system answers
// differently on every machine (which sessions exist, who owns which process,
// whether a process runs under WOW64). They are asked through this interface, so
// that the choice itself can be exercised against any machine state. The
// functions above use the real system; the overloads below take the platform.

// What listing a process's modules gave.
enum class ModuleListing {
  kProcessNotOpened,  // the process could not be opened for reading its memory
  kNotListed,         // it was opened, but its modules could not be listed
  kListed,            // listed; the path is the main module's, or empty if none
};

struct SessionState {
  DWORD session_id;
  WTS_CONNECTSTATE_CLASS state;
};

class IdentityPlatform {
 public:
  virtual ~IdentityPlatform() = default;

  // Process ids in the system's order (the real system gives at most kMaxProcessIds).
  [[nodiscard]] virtual HRESULT EnumerateProcessIds(std::vector<DWORD>* process_ids) noexcept = 0;
  [[nodiscard]] virtual DWORD CurrentProcessId() noexcept = 0;
  // Enabled for the life of the object returned (see ScopedDebugPrivilege).
  [[nodiscard]] virtual ScopedDebugPrivilege EnableDebugPrivilege() noexcept = 0;
  [[nodiscard]] virtual HRESULT GetProcessOwnerSid(DWORD process_id,
                                                   std::wstring* sid) noexcept = 0;
  [[nodiscard]] virtual bool GetProcessSessionId(DWORD process_id, DWORD* session_id) noexcept = 0;

  [[nodiscard]] virtual ModuleListing ListMainModule(DWORD process_id,
                                                     std::wstring* path) noexcept = 0;
  // False when it cannot be asked.
  [[nodiscard]] virtual bool IsWow64Process(DWORD process_id) noexcept = 0;
  [[nodiscard]] virtual bool IsCurrentProcessWow64() noexcept = 0;
  // The image file in device form ("\Device\HarddiskVolume1\...").
  [[nodiscard]] virtual HRESULT GetImageDevicePath(DWORD process_id,
                                                   std::wstring* path) noexcept = 0;
  [[nodiscard]] virtual HRESULT DevicePathToDrivePath(const wchar_t* device_path,
                                                      std::wstring* drive_path) noexcept = 0;

  // The terminal-services answer for this process's session.
  [[nodiscard]] virtual HRESULT QueryCurrentSessionId(DWORD* session_id) noexcept = 0;
  // May be kNoSession while sessions are being switched.
  [[nodiscard]] virtual DWORD ActiveConsoleSessionId() noexcept = 0;
  [[nodiscard]] virtual HRESULT QueryConnectState(DWORD session_id,
                                                  WTS_CONNECTSTATE_CLASS* state) noexcept = 0;
  [[nodiscard]] virtual HRESULT EnumerateSessions(std::vector<SessionState>* sessions) noexcept = 0;

  [[nodiscard]] virtual HRESULT IsProcessLocalSystem(bool* answer) noexcept = 0;
  [[nodiscard]] virtual HRESULT GetProcessUserSid(std::wstring* sid) noexcept = 0;
  [[nodiscard]] virtual HRESULT GetThreadUserSid(std::wstring* sid) noexcept = 0;
  [[nodiscard]] virtual HRESULT DuplicateProcessToken(DWORD process_id,
                                                      ScopedHandle* token) noexcept = 0;
};

// The real system, for code that takes the platform so that tests can pass a fake.
[[nodiscard]] IdentityPlatform& SystemIdentity() noexcept;

[[nodiscard]] bool IsCallerLocalSystem(IdentityPlatform& platform) noexcept;
[[nodiscard]] DWORD GetCurrentSessionId(IdentityPlatform& platform) noexcept;
[[nodiscard]] bool IsSessionActive(IdentityPlatform& platform, DWORD session_id) noexcept;
[[nodiscard]] DWORD GetActiveSessionId(IdentityPlatform& platform) noexcept;
[[nodiscard]] bool IsProcessImageNamed(IdentityPlatform& platform, DWORD process_id,
                                       const wchar_t* file_name) noexcept;
[[nodiscard]] HRESULT FindExplorerProcesses(IdentityPlatform& platform, DWORD flags,
                                            const wchar_t* user_sid, DWORD session_id,
                                            std::vector<DWORD>* process_ids) noexcept;
[[nodiscard]] HRESULT GetLoggedOnUserToken(IdentityPlatform& platform,
                                           ScopedHandle* token) noexcept;
