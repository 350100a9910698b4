#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "common/scoped_handle.h"
#include "common/system_functions.h"
#include "doctest.h"

// Helpers shared by the test programs. Every test runs as a real Windows program
// under Wine, so these wrap real processes, files and registry keys.

std::string Narrow(const std::wstring& text);

namespace doctest {
template <>
struct StringMaker<std::wstring> {
  static String convert(const std::wstring& value) { return Narrow(value).c_str(); }
};
}  // namespace doctest

// Folder that holds the test programs and the built product images.
std::wstring BinDir();
std::wstring BinPath(const std::wstring& file_name);

struct ProcessOutcome {
  bool started = false;
  bool timed_out = false;
  DWORD exit_code = 0;  // all 32 bits, as GetExitCodeProcess reports them
  DWORD error = 0;      // last error when the process could not be started
};

// Starts a program with CreateProcessW and returns the handle of the process. With an
// application path the command line's first word need not name the program.
ScopedHandle StartProgram(const std::wstring& command_line,
                          const wchar_t* working_folder = nullptr,
                          const wchar_t* application = nullptr);
// Runs a program to its end (or the time-out, after which it is killed).
ProcessOutcome RunProgram(const std::wstring& command_line, DWORD timeout_ms = 180000,
                          const wchar_t* working_folder = nullptr);
ProcessOutcome WaitForProgram(HANDLE process, DWORD timeout_ms = 180000);

std::wstring Quote(const std::wstring& text);

// A fresh folder under %TEMP%, removed with everything in it at the end of the test.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::wstring& path() const { return path_; }
  std::wstring File(const std::wstring& name) const { return path_ + L"\\" + name; }

 private:
  std::wstring path_;
};

// A fresh registry key under HKCU\Software\TarvikTests, removed at the end.
class ScratchRegKey {
 public:
  ScratchRegKey();
  ~ScratchRegKey();
  ScratchRegKey(const ScratchRegKey&) = delete;
  ScratchRegKey& operator=(const ScratchRegKey&) = delete;
  // Subkey under HKEY_CURRENT_USER, without the root.
  const std::wstring& subkey() const { return subkey_; }
  // The same key in the "HKCU\..." path syntax.
  std::wstring path() const { return L"HKCU\\" + subkey_; }
  HKEY key() const { return key_; }

 private:
  std::wstring subkey_;
  HKEY key_ = nullptr;
};

// Redirects one predefined root key of this process into a scratch key for the
// life of the object, so that code that writes fixed HKLM paths can be tested
// without touching the machine's real keys.
class ScopedRootRedirect {
 public:
  ScopedRootRedirect(HKEY root, HKEY target);
  ~ScopedRootRedirect();
  ScopedRootRedirect(const ScopedRootRedirect&) = delete;
  ScopedRootRedirect& operator=(const ScopedRootRedirect&) = delete;

 private:
  HKEY root_;
};

// Makes Wine report the given Windows version ("winxp", "win2003", "vista",
// "win7", "win8", "win10", ...) to programs with this file name.
class ScopedWineAppVersion {
 public:
  ScopedWineAppVersion(const std::wstring& exe_file_name, const std::wstring& version);
  ~ScopedWineAppVersion();
  ScopedWineAppVersion(const ScopedWineAppVersion&) = delete;
  ScopedWineAppVersion& operator=(const ScopedWineAppVersion&) = delete;

 private:
  std::wstring subkey_;
};

// Points the machine's Program Files folder (of a 32-bit program, the one the
// updater installs into) elsewhere for the life of the object.
class ScopedProgramFiles {
 public:
  explicit ScopedProgramFiles(const std::wstring& path);
  ~ScopedProgramFiles();
  ScopedProgramFiles(const ScopedProgramFiles&) = delete;
  ScopedProgramFiles& operator=(const ScopedProgramFiles&) = delete;

 private:
  HKEY key_ = nullptr;
  std::wstring previous_;
};

// Free bytes of a drive as the caller may use them, asked directly.
ULONGLONG FreeBytes(const std::wstring& root);

// Shlwapi() answers null while this lives, as when its functions cannot be bound
// (common/system_functions.h); Windows cannot be made to lack them.
class WithheldShlwapi {
 public:
  WithheldShlwapi() { WithholdShlwapiForTesting(true); }
  ~WithheldShlwapi() { WithholdShlwapiForTesting(false); }
  WithheldShlwapi(const WithheldShlwapi&) = delete;
  WithheldShlwapi& operator=(const WithheldShlwapi&) = delete;
};

void WriteFileBytes(const std::wstring& path, const std::string& bytes);
std::string ReadFileBytes(const std::wstring& path);
bool PathExists(const std::wstring& path);
void DeleteTree(const std::wstring& path);
void DeleteRegTree(HKEY root, const std::wstring& subkey);

// Runs every function on a thread of its own, releases them all at the same moment
// once every thread is running (so that they really overlap), and waits for all.
void RunTogether(std::vector<std::function<void()>>* functions);
