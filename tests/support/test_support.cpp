/*
 * Test helpers that act on the real process, file system and registry. Programs are started and
 * waited for, with their exit code read back. Scratch folders and registry keys get unique names
 * and are removed in their destructors. Scoped objects change registry state (a redirected
 * predefined root, a Wine per-program version, the Program Files value) and put it back when they
 * end. Set-up failures go through doctest's REQUIRE, which stops the test, while clean-up paths
 * ignore errors.
 */
#include "tests/support/test_support.h"

#include <shlwapi.h>

#include <atomic>
#include <vector>

namespace {
// Shared by every scratch name in the process, and atomic so that names made on different threads
// stay distinct.
std::atomic<unsigned> g_scratch_counter{0};

// Process id, a per-process counter and the tick count, e.g. "1234-1-56789". The counter keeps
// names apart within one process, and the process id keeps them apart between processes running at
// once.
std::wstring UniqueSuffix() {
  return std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++g_scratch_counter) +
         L"-" + std::to_wstring(::GetTickCount());
}
}  // namespace

std::string Narrow(const std::wstring& text) {
  if (text.empty()) {
    return {};
  }
  // The first call asks for the UTF-8 length in bytes and the second fills a buffer of exactly
  // that size. Passing the length rather than -1 keeps the terminator out of the result.
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &out[0], size,
                        nullptr, nullptr);
  return out;
}

std::wstring BinDir() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path);
  return dir.substr(0, dir.find_last_of(L"\\/"));
}

std::wstring BinPath(const std::wstring& file_name) {
  return BinDir() + L"\\" + file_name;
}

std::wstring Quote(const std::wstring& text) {
  return L"\"" + text + L"\"";
}

ScopedHandle StartProgram(const std::wstring& command_line, const wchar_t* working_folder,
                          const wchar_t* application) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  // CreateProcessW may write into the command line, so it gets a modifiable null-terminated copy.
  std::vector<wchar_t> buffer(command_line.begin(), command_line.end());
  buffer.push_back(L'\0');
  if (!::CreateProcessW(application, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        working_folder, &startup, &info)) {
    return ScopedHandle();
  }
  ::CloseHandle(info.hThread);
  return ScopedHandle(info.hProcess);
}

ProcessOutcome WaitForProgram(HANDLE process, DWORD timeout_ms) {
  ProcessOutcome outcome;
  outcome.started = true;
  // Any result other than signalled counts as a time-out. The process is then killed with exit
  // code 0xDEAD and given up to 10 seconds to end before its exit code is read.
  if (::WaitForSingleObject(process, timeout_ms) != WAIT_OBJECT_0) {
    outcome.timed_out = true;
    ::TerminateProcess(process, 0xDEAD);
    ::WaitForSingleObject(process, 10000);
  }
  ::GetExitCodeProcess(process, &outcome.exit_code);
  return outcome;
}

ProcessOutcome RunProgram(const std::wstring& command_line, DWORD timeout_ms,
                          const wchar_t* working_folder) {
  ScopedHandle process = StartProgram(command_line, working_folder);
  if (!process) {
    // started stays false, which tells a failed start apart from a program that ran.
    ProcessOutcome outcome;
    outcome.error = ::GetLastError();
    return outcome;
  }
  return WaitForProgram(process.get(), timeout_ms);
}

ScratchFolder::ScratchFolder() {
  wchar_t temp[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, temp);
  path_ = std::wstring(temp) + L"tvtest-" + UniqueSuffix();
  REQUIRE(::CreateDirectoryW(path_.c_str(), nullptr));
}

ScratchFolder::~ScratchFolder() {
  DeleteTree(path_);
}

ScratchRegKey::ScratchRegKey() {
  subkey_ = L"Software\\TarvikTests\\" + UniqueSuffix();
  REQUIRE(::RegCreateKeyExW(HKEY_CURRENT_USER, subkey_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key_, nullptr) == ERROR_SUCCESS);
}

ScratchRegKey::~ScratchRegKey() {
  ::RegCloseKey(key_);
  DeleteRegTree(HKEY_CURRENT_USER, subkey_);
}

ScopedRootRedirect::ScopedRootRedirect(HKEY root, HKEY target) : root_(root) {
  // Until the destructor, this process's accesses to root go to target; passing null there
  // restores the default mapping.
  REQUIRE(::RegOverridePredefKey(root, target) == ERROR_SUCCESS);
}

ScopedRootRedirect::~ScopedRootRedirect() {
  ::RegOverridePredefKey(root_, nullptr);
}

ScopedWineAppVersion::ScopedWineAppVersion(const std::wstring& exe_file_name,
                                           const std::wstring& version)
    : subkey_(L"Software\\Wine\\AppDefaults\\" + exe_file_name) {
  HKEY key = nullptr;
  REQUIRE(::RegCreateKeyExW(HKEY_CURRENT_USER, subkey_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr) == ERROR_SUCCESS);
  ::RegSetValueExW(key, L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version.c_str()),
                   static_cast<DWORD>((version.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(key);
}

ScopedWineAppVersion::~ScopedWineAppVersion() {
  DeleteRegTree(HKEY_CURRENT_USER, subkey_);
}

void WriteFileBytes(const std::wstring& path, const std::string& bytes) {
  ScopedFileHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  REQUIRE(file.is_valid());
  DWORD written = 0;
  REQUIRE(
      ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  REQUIRE(written == bytes.size());
}

std::string ReadFileBytes(const std::wstring& path) {
  ScopedFileHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                      nullptr));
  REQUIRE(file.is_valid());
  const DWORD size = ::GetFileSize(file.get(), nullptr);
  std::string bytes(size, '\0');
  DWORD read = 0;
  if (size != 0) {
    REQUIRE(::ReadFile(file.get(), &bytes[0], size, &read, nullptr));
  }
  // Shrinks to the bytes actually read, so an empty file gives an empty string without any
  // ReadFile call.
  bytes.resize(read);
  return bytes;
}

bool PathExists(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Depth first: each child goes before its folder, and files get normal attributes first so that a
// read-only file can be deleted. A missing path is a no-op, and failures are ignored.
void DeleteTree(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(path.c_str());
    return;
  }
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW((path + L"\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = data.cFileName;
      if (name != L"." && name != L"..") {
        DeleteTree(path + L"\\" + name);
      }
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
  }
  ::RemoveDirectoryW(path.c_str());
}

void DeleteRegTree(HKEY root, const std::wstring& subkey) {
  ::SHDeleteKeyW(root, subkey.c_str());
}

namespace {

// Start gate for RunTogether: threads count themselves in arrived, then spin until go is set.
struct StartLine {
  std::atomic<size_t> arrived{0};
  std::atomic<bool> go{false};
};

struct TogetherCall {
  std::function<void()>* function;
  StartLine* start;
};

DWORD WINAPI RunTogetherCall(void* parameter) {
  auto* call = static_cast<TogetherCall*>(parameter);
  // Counts itself in before spinning, so the main thread knows every thread is running before it
  // releases them.
  ++call->start->arrived;
  while (!call->start->go) {
  }
  (*call->function)();
  return 0;
}

}  // namespace

// Each TogetherCall points into the caller's vector and at the local start line. reserve keeps
// calls from moving while threads hold their addresses, and all of them outlive the threads
// because every thread is waited for. Example: with three functions, the main thread sleeps until
// arrived is 3, sets go, then waits up to 60 seconds for each thread.
void RunTogether(std::vector<std::function<void()>>* functions) {
  constexpr DWORD kThreadDeadlineMs = 60000;
  StartLine start;
  std::vector<TogetherCall> calls;
  calls.reserve(functions->size());
  for (std::function<void()>& function : *functions) {
    calls.push_back({&function, &start});
  }
  std::vector<ScopedHandle> threads;
  for (TogetherCall& call : calls) {
    threads.emplace_back(::CreateThread(nullptr, 0, RunTogetherCall, &call, 0, nullptr));
    REQUIRE(threads.back());
  }
  while (start.arrived != calls.size()) {
    ::Sleep(1);
  }
  start.go = true;
  for (ScopedHandle& thread : threads) {
    REQUIRE(::WaitForSingleObject(thread.get(), kThreadDeadlineMs) == WAIT_OBJECT_0);
  }
}

namespace {

constexpr wchar_t kCurrentVersionKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion";
// Where the shell folder CSIDL_PROGRAM_FILES comes from. A 32-bit program on 64-bit
// Windows reads it from its own registry view, where it names "Program Files (x86)".
constexpr wchar_t kProgramFilesValue[] = L"ProgramFilesDir";

void WriteProgramFilesValue(HKEY key, const std::wstring& path) {
  REQUIRE(::RegSetValueExW(
              key, kProgramFilesValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
              static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS);
}

}  // namespace

ScopedProgramFiles::ScopedProgramFiles(const std::wstring& path) {
  REQUIRE(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCurrentVersionKey, 0,
                          KEY_QUERY_VALUE | KEY_SET_VALUE, &key_) == ERROR_SUCCESS);
  wchar_t text[MAX_PATH] = {};
  // One wchar_t is held back so the text stays null-terminated even when the stored value fills
  // the buffer.
  DWORD size = sizeof(text) - sizeof(wchar_t);
  DWORD type = 0;
  REQUIRE(::RegQueryValueExW(key_, kProgramFilesValue, nullptr, &type,
                             reinterpret_cast<BYTE*>(text), &size) == ERROR_SUCCESS);
  previous_ = text;
  WriteProgramFilesValue(key_, path);
}

ScopedProgramFiles::~ScopedProgramFiles() {
  ::RegSetValueExW(key_, kProgramFilesValue, 0, REG_SZ,
                   reinterpret_cast<const BYTE*>(previous_.c_str()),
                   static_cast<DWORD>((previous_.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(key_);
}

ULONGLONG FreeBytes(const std::wstring& root) {
  ULARGE_INTEGER available = {};
  ULARGE_INTEGER total = {};
  ULARGE_INTEGER free = {};
  REQUIRE(::GetDiskFreeSpaceExW(root.c_str(), &available, &total, &free));
  // The smaller of the bytes available to the caller and the drive's total free bytes.
  return available.QuadPart < free.QuadPart ? available.QuadPart : free.QuadPart;
}
