// Runs one installer the way tools/try-installer shows it: with a %TEMP% of the
// caller's choice, every program it starts reported before that program runs, and
// every message box of the installer read and closed, so that a failing visible run
// ends by itself.
//
//   try_runner --temp FOLDER INSTALLER
//
// The installer's own command line after its path is taken from the environment
// variable TARVIK_TRY_ARGUMENTS, exactly as it stands: passed as program arguments
// it would be re-quoted on the way in, and the installer keeps quotes and
// backslashes in its switches.
//
// One line per event on standard output, UTF-8, fields separated by tabs; in a
// field, "%" and characters below 0x20 are written as "%" and two hexadecimal
// digits:
//   start <pid> <parent pid> <image path> <working folder> <command line>
//   arguments <pid> <argument 1> <argument 2> ...
//                                (the command line after the program's name, split
//                                by CommandLineToArgvW: the arguments the program
//                                itself gets from the system's own reader)
//   exit <pid> <exit code in hexadecimal>
//   box <caption> <text>
//   running <pid>                (still running when the installer ended)
//   installer-exit <exit code in hexadecimal>
//
// The installer runs under this program as its debugger, which is how each
// program's command line can be read in full before the program has run a single
// instruction of its own, however briefly it lives: every process the installer
// starts stops at its creation until the debugger lets it go on. Exceptions are
// passed on unhandled, so each program sees them as it would without a debugger.
//
// Exit status: 0 when the installer ran, 1 when it could not be started, 2 for
// usage errors.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include "common/scoped_handle.h"

namespace {

constexpr wchar_t kArgumentsVariable[] = L"TARVIK_TRY_ARGUMENTS";
constexpr DWORD kBoxPollMs = 100;

// Lines come from the debugger thread and the box watcher at once.
CRITICAL_SECTION g_output_lock;

std::string Utf8(const std::wstring& text) {
  if (text.empty()) {
    return std::string();
  }
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size,
                        nullptr, nullptr);
  return out;
}

std::wstring Field(const std::wstring& text) {
  std::wstring out;
  for (const wchar_t c : text) {
    if (c == L'%' || c < 0x20) {
      wchar_t escaped[4] = {};
      std::swprintf(escaped, 4, L"%%%02X", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

void PrintLine(const std::vector<std::wstring>& fields) {
  std::wstring line;
  for (size_t i = 0; i < fields.size(); ++i) {
    line += i == 0 ? fields[i] : L"\t" + Field(fields[i]);
  }
  const std::string bytes = Utf8(line) + "\n";
  ::EnterCriticalSection(&g_output_lock);
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()),
              &written, nullptr);
  ::LeaveCriticalSection(&g_output_lock);
}

std::wstring Hex(DWORD value) {
  wchar_t text[16] = {};
  std::swprintf(text, 16, L"0x%08lx", static_cast<unsigned long>(value));
  return text;
}

std::wstring Decimal(DWORD value) {
  return std::to_wstring(value);
}

std::wstring Environment(const wchar_t* name) {
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) {
    return std::wstring();
  }
  std::wstring value(size, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(name, &value[0], size);
  value.resize(length < size ? length : 0);
  return value;
}

// ---- Message boxes -----------------------------------------------------------

struct BoxWatch {
  DWORD process_id = 0;
  std::atomic<bool> stop{false};
  std::vector<HWND> handled;
};

BOOL CALLBACK CloseBox(HWND window, LPARAM parameter) {
  auto* watch = reinterpret_cast<BoxWatch*>(parameter);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  if (owner != watch->process_id || !::IsWindowVisible(window)) {
    return TRUE;
  }
  wchar_t class_name[64] = {};
  ::GetClassNameW(window, class_name, 64);
  if (std::wstring(class_name) != L"#32770") {
    return TRUE;
  }
  for (HWND seen : watch->handled) {
    if (seen == window) {
      return TRUE;
    }
  }
  wchar_t caption[2048] = {};
  ::GetWindowTextW(window, caption, 2048);
  // The message is the box's static control with the most text (the icon is a
  // static control too, without text).
  std::wstring text;
  for (HWND child = ::GetWindow(window, GW_CHILD); child != nullptr;
       child = ::GetWindow(child, GW_HWNDNEXT)) {
    wchar_t child_class[64] = {};
    ::GetClassNameW(child, child_class, 64);
    if (::lstrcmpiW(child_class, L"Static") != 0) {
      continue;
    }
    wchar_t child_text[2048] = {};
    ::GetWindowTextW(child, child_text, 2048);
    if (std::wcslen(child_text) > text.size()) {
      text = child_text;
    }
  }
  PrintLine({L"box", caption, text});
  watch->handled.push_back(window);
  ::PostMessageW(window, WM_COMMAND, IDOK, 0);
  return TRUE;
}

DWORD WINAPI WatchBoxes(void* parameter) {
  auto* watch = static_cast<BoxWatch*>(parameter);
  while (!watch->stop) {
    ::EnumWindows(CloseBox, reinterpret_cast<LPARAM>(watch));
    ::Sleep(kBoxPollMs);
  }
  return 0;
}

// ---- What a started program received -----------------------------------------

struct BasicInformation {
  LONG exit_status;
  ULONG_PTR peb;
  ULONG_PTR affinity;
  LONG base_priority;
  ULONG_PTR process_id;
  ULONG_PTR parent_process_id;
};

using QueryInformationProcess = LONG(WINAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);

// Offsets in a 32-bit process's PEB and RTL_USER_PROCESS_PARAMETERS.
constexpr ULONG_PTR kPebProcessParameters = 0x10;
constexpr ULONG_PTR kParametersFlags = 0x08;
constexpr ULONG_PTR kParametersCurrentDirectory = 0x24;
constexpr ULONG_PTR kParametersImagePath = 0x38;
constexpr ULONG_PTR kParametersCommandLine = 0x40;
// Until the new process's loader has run, the string buffers are offsets from the
// parameters block instead of addresses.
constexpr DWORD kParametersNormalized = 0x1;

struct StartedProgram {
  bool known = false;
  DWORD parent = 0;
  std::wstring image;
  std::wstring folder;
  std::wstring command_line;
};

template <typename T>
bool ReadRemote(HANDLE process, ULONG_PTR address, T* value) {
  SIZE_T read = 0;
  return ::ReadProcessMemory(process, reinterpret_cast<const void*>(address), value, sizeof(T),
                             &read) &&
         read == sizeof(T);
}

bool ReadRemoteString(HANDLE process, ULONG_PTR parameters, DWORD flags, ULONG_PTR field,
                      std::wstring* text) {
  USHORT length = 0;
  DWORD buffer = 0;
  if (!ReadRemote(process, parameters + field, &length) ||
      !ReadRemote(process, parameters + field + 4, &buffer)) {
    return false;
  }
  ULONG_PTR address = buffer;
  if ((flags & kParametersNormalized) == 0 && address != 0) {
    address += parameters;
  }
  text->assign(length / sizeof(wchar_t), L'\0');
  if (length == 0) {
    return true;
  }
  SIZE_T read = 0;
  return ::ReadProcessMemory(process, reinterpret_cast<const void*>(address), &(*text)[0], length,
                             &read) &&
         read == length;
}

bool ReadStartedProgram(HANDLE process, StartedProgram* program) {
  static const auto query = reinterpret_cast<QueryInformationProcess>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  if (query == nullptr) {
    return false;
  }
  BasicInformation basic = {};
  if (query(process, 0 /* ProcessBasicInformation */, &basic, sizeof(basic), nullptr) != 0) {
    return false;
  }
  DWORD parameters = 0;
  DWORD flags = 0;
  if (!ReadRemote(process, basic.peb + kPebProcessParameters, &parameters) || parameters == 0 ||
      !ReadRemote(process, parameters + kParametersFlags, &flags)) {
    return false;
  }
  StartedProgram read;
  read.parent = static_cast<DWORD>(basic.parent_process_id);
  if (!ReadRemoteString(process, parameters, flags, kParametersImagePath, &read.image) ||
      !ReadRemoteString(process, parameters, flags, kParametersCurrentDirectory, &read.folder) ||
      !ReadRemoteString(process, parameters, flags, kParametersCommandLine, &read.command_line) ||
      read.command_line.empty()) {
    return false;
  }
  read.known = true;
  *program = read;
  return true;
}

// ---- The run -------------------------------------------------------------------

struct Debuggee {
  HANDLE process = nullptr;  // owned by the debugging machinery, not closed here
  bool reported = false;
  bool passed_first_breakpoint = false;
};

// Read here rather than left to whoever reads the output, so that what a tag
// becomes on a program's command line is said by the system's own reader, not by
// another implementation of its rules.
void PrintArguments(DWORD process_id, const std::wstring& command_line) {
  int count = 0;
  wchar_t** arguments = ::CommandLineToArgvW(command_line.c_str(), &count);
  if (arguments == nullptr) {
    return;
  }
  std::vector<std::wstring> fields = {L"arguments", Decimal(process_id)};
  for (int i = 1; i < count; ++i) {
    fields.emplace_back(arguments[i]);
  }
  ::LocalFree(arguments);
  PrintLine(fields);
}

void ReportStart(DWORD process_id, Debuggee* debuggee, bool last_chance) {
  if (debuggee->reported) {
    return;
  }
  StartedProgram program;
  if (!ReadStartedProgram(debuggee->process, &program) && !last_chance) {
    return;  // tried again at its next event
  }
  debuggee->reported = true;
  PrintLine({L"start", Decimal(process_id), Decimal(program.parent), program.image,
             program.folder, program.known ? program.command_line : L"?"});
  if (program.known) {
    PrintArguments(process_id, program.command_line);
  }
}

void CloseFileOf(const DEBUG_EVENT& event) {
  HANDLE file = nullptr;
  if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT) {
    file = event.u.CreateProcessInfo.hFile;
  } else if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT) {
    file = event.u.LoadDll.hFile;
  }
  if (file != nullptr && file != INVALID_HANDLE_VALUE) {
    ::CloseHandle(file);
  }
}

// Follows the installer and every process it starts until the installer ends;
// returns the installer's exit code.
DWORD FollowRun(DWORD installer_id) {
  std::map<DWORD, Debuggee> debuggees;
  DWORD installer_exit = 0;
  for (;;) {
    DEBUG_EVENT event = {};
    if (!::WaitForDebugEvent(&event, INFINITE)) {
      std::fwprintf(stderr, L"try_runner: waiting for the installer failed: error %lu\n",
                    ::GetLastError());
      return static_cast<DWORD>(E_FAIL);
    }
    CloseFileOf(event);
    DWORD continuation = DBG_CONTINUE;
    const DWORD id = event.dwProcessId;
    switch (event.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT: {
        Debuggee& debuggee = debuggees[id];
        debuggee.process = event.u.CreateProcessInfo.hProcess;
        debuggee.reported = id == installer_id;
        ReportStart(id, &debuggee, false);
        break;
      }
      case EXCEPTION_DEBUG_EVENT: {
        Debuggee& debuggee = debuggees[id];
        ReportStart(id, &debuggee, false);
        // The loader's breakpoint at a debugged process's start is the debugger's;
        // anything else belongs to the program.
        const bool first_breakpoint =
            event.u.Exception.ExceptionRecord.ExceptionCode == EXCEPTION_BREAKPOINT &&
            !debuggee.passed_first_breakpoint;
        debuggee.passed_first_breakpoint = debuggee.passed_first_breakpoint || first_breakpoint;
        if (!first_breakpoint) {
          continuation = DBG_EXCEPTION_NOT_HANDLED;
        }
        break;
      }
      case EXIT_PROCESS_DEBUG_EVENT: {
        Debuggee& debuggee = debuggees[id];
        ReportStart(id, &debuggee, true);
        if (id == installer_id) {
          installer_exit = event.u.ExitProcess.dwExitCode;
        } else {
          PrintLine({L"exit", Decimal(id), Hex(event.u.ExitProcess.dwExitCode)});
        }
        debuggees.erase(id);
        break;
      }
      default: {
        const auto found = debuggees.find(id);
        if (found != debuggees.end()) {
          ReportStart(id, &found->second, false);
        }
        break;
      }
    }
    ::ContinueDebugEvent(event.dwProcessId, event.dwThreadId, continuation);
    if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT && id == installer_id) {
      break;
    }
  }
  // A program the installer gave up waiting for goes on without a debugger.
  for (auto& [id, debuggee] : debuggees) {
    ReportStart(id, &debuggee, true);
    PrintLine({L"running", Decimal(id)});
    ::DebugActiveProcessStop(id);
  }
  return installer_exit;
}

int Usage() {
  std::fwprintf(stderr, L"usage: try_runner --temp FOLDER INSTALLER\n"
                        L"(the installer's switches in %ls)\n",
                kArgumentsVariable);
  return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  ::InitializeCriticalSection(&g_output_lock);
  if (argc != 4 || std::wcscmp(argv[1], L"--temp") != 0) {
    return Usage();
  }
  std::wstring temp = argv[2];
  const std::wstring installer = argv[3];
  if (temp.empty() || installer.empty()) {
    return Usage();
  }
  if (temp.back() != L'\\') {
    temp += L'\\';
  }
  // Inherited by the installer and, through it, by the programs it starts.
  ::SetEnvironmentVariableW(L"TEMP", temp.c_str());
  ::SetEnvironmentVariableW(L"TMP", temp.c_str());
  const std::wstring arguments = Environment(kArgumentsVariable);
  ::SetEnvironmentVariableW(kArgumentsVariable, nullptr);

  std::wstring command_line = L"\"" + installer + L"\"";
  if (!arguments.empty()) {
    command_line += L" " + arguments;
  }
  std::vector<wchar_t> writable(command_line.begin(), command_line.end());
  writable.push_back(L'\0');
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  if (!::CreateProcessW(installer.c_str(), writable.data(), nullptr, nullptr, FALSE,
                        DEBUG_PROCESS, nullptr, nullptr, &startup, &info)) {
    std::fwprintf(stderr, L"try_runner: cannot start %ls: error %lu\n", installer.c_str(),
                  ::GetLastError());
    return 1;
  }
  const ScopedHandle process(info.hProcess);
  const ScopedHandle thread(info.hThread);
  PrintLine({L"start", Decimal(info.dwProcessId), L"0", installer, L"", command_line});

  BoxWatch watch;
  watch.process_id = info.dwProcessId;
  const ScopedHandle watcher(::CreateThread(nullptr, 0, WatchBoxes, &watch, 0, nullptr));
  const DWORD exit_code = FollowRun(info.dwProcessId);
  watch.stop = true;
  if (watcher) {
    ::WaitForSingleObject(watcher.get(), INFINITE);
  }
  PrintLine({L"installer-exit", Hex(exit_code)});
  return 0;
}
