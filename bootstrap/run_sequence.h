#pragma once

#include <windows.h>

// Run results that are not Win32 errors.
inline constexpr HRESULT kElevationDeclinedError = static_cast<HRESULT>(0x8042001C);
inline constexpr HRESULT kTrampolineQuietExit = static_cast<HRESULT>(0x80420041);
inline constexpr HRESULT kUnsupportedWindows = static_cast<HRESULT>(0x80420062);

// String resources of the installer.
inline constexpr UINT kCaptionStringId = 7330;
inline constexpr UINT kErrorTemplateStringId = 7331;
inline constexpr UINT kUnsupportedWindowsStringId = 16635;

// Time-outs of the child runs, in milliseconds.
inline constexpr DWORD kSetupTimeoutAuMs = 1200000;
inline constexpr DWORD kSetupTimeoutMs = 2400000;
inline constexpr DWORD kTrampolineTimeoutHiddenMs = 3600000;
inline constexpr DWORD kTrampolineTimeoutMs = 60000;

// What the run does to the outside world that a test cannot make happen for real
// under every condition: a child that times out, an elevation prompt the user
// declines, a message box nobody is there to close. The real run uses the platform.
class RunEnvironment {
 public:
  virtual ~RunEnvironment() = default;
  [[nodiscard]] virtual DWORD RunAndWait(const wchar_t* program, const wchar_t* arguments,
                                         const wchar_t* working_folder, DWORD timeout_ms,
                                         DWORD* exit_code) noexcept = 0;
  [[nodiscard]] virtual HRESULT ExtractPayload(const wchar_t* work_folder,
                                               const wchar_t* module_path) noexcept = 0;
  virtual int ShowMessageBox(const wchar_t* text, const wchar_t* caption, UINT type) noexcept = 0;
};

// The platform itself.
[[nodiscard]] RunEnvironment& PlatformRunEnvironment() noexcept;

// The whole life of one run, from the command line to the process exit code. The
// run first takes its settings from instance's own resources (LoadInstallerSettings).
[[nodiscard]] int RunBootstrap(HINSTANCE instance, const wchar_t* command_line) noexcept;
[[nodiscard]] int RunBootstrap(HINSTANCE instance, const wchar_t* command_line,
                               RunEnvironment& environment) noexcept;

// What the installer does when an allocation fails (bootstrap/runtime_support.cpp;
// nothing can be unwound). On the run's own thread it ends the process at once with
// ERROR_NOT_ENOUGH_MEMORY: the work folder removed and the error box shown as for any
// failure, or, once the run's result is settled and only its pings remain, with that
// result. On any other thread (a ping's) it returns: that thread is given up, and the
// run goes on and ends without the pings that could need what the thread holds.
void EndRunOutOfMemory() noexcept;
