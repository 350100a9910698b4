#include "bootstrap/run_sequence.h"

#include <shlobj.h>

#include <cstdarg>
#include <initializer_list>
#include <string>
#include <vector>

#include "bootstrap/anchor_window.h"
#include "bootstrap/child_process.h"
#include "bootstrap/command_line.h"
#include "bootstrap/installer_tag.h"
#include "bootstrap/payload.h"
#include "bootstrap/payload_predecoder.h"
#include "common/debug_ping.h"
#include "common/hresult.h"
#include "common/installer_settings.h"
#include "common/scoped_handle.h"
#include "ping/usage_ping.h"

namespace {

constexpr DWORD kPathCapacity = MAX_PATH + 1;  // formatted paths: 1 to 259 characters
constexpr DWORD kArgumentsCapacity = 2084;     // child arguments: 1 to 2,082 characters
constexpr DWORD kStringCapacity = 256;         // loaded strings
constexpr DWORD kErrorTextCapacity = 1024;     // the formatted error box text
constexpr DWORD kArgumentsLimit = kArgumentsCapacity - 1;

constexpr wchar_t kSetupProgram[] = L"TarvikUpdaterSetup.exe";
constexpr wchar_t kUpdaterProgram[] = L"TarvikUpdater.exe";
constexpr wchar_t kEscapedTagPrefix[] = L"{ESC}";
// How often the end of the run looks whether a start ping still running was given up.
constexpr DWORD kAbandonPollMs = 50;

// FormatMessageW over a string template with an argument array: %n!s! a wide string,
// %n!x! lower-case hexadecimal, %n!d! signed decimal. Returns the length written, 0
// when it failed or would not fit.
DWORD FormatText(wchar_t* buffer, DWORD capacity, const wchar_t* format,
                 std::initializer_list<DWORD_PTR> arguments) noexcept {
  buffer[0] = L'\0';
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, format, 0, 0, buffer, capacity,
      reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(arguments.begin())));
  return length;
}

DWORD_PTR Text(const wchar_t* text) noexcept {
  return reinterpret_cast<DWORD_PTR>(text);
}

class BootstrapRun;

// The run in progress, for the out-of-memory end, which comes from operator new on
// any thread and has nothing else to go by.
BootstrapRun* volatile g_current_run = nullptr;
volatile DWORD g_run_thread = 0;
// Set when a thread other than the run's ran out of memory and was given up.
volatile LONG g_pings_abandoned = 0;
// The run's result once RunBootstrap has returned it, for the static destructors.
volatile LONG g_finished = 0;
volatile LONG g_final_result = 0;

bool PingsAbandoned() noexcept {
  return g_pings_abandoned != 0;
}

DWORD WINAPI StartPingRoutine(void* parameter) {
  const bool au = parameter != nullptr;
  SendUsagePing(std::wstring(), S_OK, au, std::wstring(), PingEvent::Start);
  return 0;
}

// Whether text holds word between spaces (where SplitCommandLine splits), exactly
// as written; reads without allocating, for the error box of a run whose switches
// are not read yet.
bool HasWord(const wchar_t* text, const wchar_t* word) noexcept {
  for (const wchar_t* at = text; *at != L'\0'; ++at) {
    if (at != text && at[-1] != L' ') {
      continue;
    }
    size_t matched = 0;
    while (word[matched] != L'\0' && at[matched] == word[matched]) {
      ++matched;
    }
    const wchar_t after = at[matched];
    if (word[matched] == L'\0' && (after == L'\0' || after == L' ')) {
      return true;
    }
  }
  return false;
}

// Whether a command line asks for no error box (-hidden or -au), read as written.
[[gnu::noinline]] bool AsksForNoBox(const wchar_t* text) noexcept {
  return HasWord(text, L"-hidden") || HasWord(text, L"-au");
}

// The error box with the run's result in it; nothing when a string is missing.
void ShowResultBox(HINSTANCE instance, HRESULT result, RunEnvironment& environment) noexcept {
  wchar_t caption[kStringCapacity] = {};
  wchar_t error_template[kStringCapacity] = {};
  if (::LoadStringW(instance, kCaptionStringId, caption, kStringCapacity) == 0 ||
      ::LoadStringW(instance, kErrorTemplateStringId, error_template, kStringCapacity) == 0) {
    return;
  }
  wchar_t text[kErrorTextCapacity] = {};
  if (FormatText(text, kErrorTextCapacity, error_template, {static_cast<DWORD>(result)}) == 0) {
    return;
  }
  environment.ShowMessageBox(text, caption, MB_OK);
}

class PlatformEnvironment final : public RunEnvironment {
 public:
  PlatformEnvironment() noexcept = default;
  explicit PlatformEnvironment(PayloadPredecoder* predecoder) noexcept : predecoder_(predecoder) {}

  DWORD RunAndWait(const wchar_t* program, const wchar_t* arguments, const wchar_t* working_folder,
                   DWORD timeout_ms, DWORD* exit_code) noexcept override {
    return ::RunAndWait(program, arguments, working_folder, timeout_ms, exit_code);
  }
  HRESULT ExtractPayload(const wchar_t* work_folder, const wchar_t* module_path) noexcept override {
    return ::ExtractPayload(work_folder, module_path, predecoder_);
  }
  int ShowMessageBox(const wchar_t* text, const wchar_t* caption, UINT type) noexcept override {
    return ::MessageBoxW(nullptr, text, caption, type);
  }

 private:
  PayloadPredecoder* predecoder_ = nullptr;
};

class BootstrapRun {
 public:
  BootstrapRun(HINSTANCE instance, const wchar_t* command_line, RunEnvironment& environment)
      : instance_(instance), environment_(environment),
        command_text_(command_line != nullptr ? command_line : L"") {}

  int Run() noexcept { return RunSteps() ? SuccessEnd() : FailureEnd(); }

  // On the run's thread, when an allocation has failed (EndRunOutOfMemory): what
  // can be done without memory, and the exit code to end with.
  UINT EndOutOfMemory() noexcept {
    // Once the box is done with, the result stands: only the pings remain.
    if (!error_box_done_) {
      result_ = ERROR_NOT_ENOUGH_MEMORY;
      if (work_folder_made_) {
        // The extraction works inside the folder, which cannot be removed while it
        // is the current directory; the drive's root is always there.
        ::SetCurrentDirectoryW(L"\\");
        static_cast<void>(DeleteWorkFolder(work_folder_));
      }
      ShowErrorBox();
    }
    return static_cast<UINT>(result_);
  }

 private:
  // Each step either goes on or ends the run through Fail; a false return means
  // result_ holds the run result and the failure end follows.
  bool RunSteps() noexcept {
    // First of all, so that every ping of the run, the end pings of a refused
    // Windows version too, goes where the release was packed to send it.
    const HRESULT settings = LoadInstallerSettings(instance_);

    std::vector<std::wstring> words;
    SplitCommandLine(command_text_, &words);

    anchor_window_ = CreateAnchorWindow(instance_);
    ::SetForegroundWindow(anchor_window_);

    if (!PassVersionGate()) {
      return false;
    }

    exit_code_ = static_cast<DWORD>(E_FAIL);
    const bool recognized = RecognizeSwitches(words, &switches_);
    switches_read_ = true;
    if (!recognized) {
      return Fail(ERROR_INVALID_PARAMETER);
    }
    // A damaged settings record means a damaged image: nothing of it is unpacked or
    // started, and no start ping claims a run that never began. The end pings still
    // report the failure, under the defaults.
    if (FAILED(settings)) {
      return Fail(ERROR_INVALID_DATA);
    }

    ping_thread_.reset(::CreateThread(nullptr, 0, StartPingRoutine,
                                      reinterpret_cast<void*>(static_cast<ULONG_PTR>(switches_.au)),
                                      0, nullptr));

    if (::GetModuleFileNameW(instance_, module_path_, MAX_PATH) == 0) {
      return Fail(HResultFromWin32LastError());
    }
    wchar_t temp_path[MAX_PATH] = {};
    if (::GetTempPathW(MAX_PATH, temp_path) == 0) {
      return Fail(HResultFromWin32LastError());
    }
    const DWORD folder_length = FormatText(work_folder_, kPathCapacity, L"%1!s!%2!s!%3!x!",
                                           {Text(temp_path), Text(L"tvn"), ::GetTickCount()});
    if (folder_length == 0 || folder_length >= MAX_PATH) {
      return Fail(ERROR_BAD_PATHNAME);
    }
    // An existing folder is a failure too: it is someone else's, never ours to fill or
    // to remove.
    const int created = ::SHCreateDirectoryExW(nullptr, work_folder_, nullptr);
    if (created != ERROR_SUCCESS) {
      // A last error of 0 here would turn the failure into a result of 0, which
      // reads as success; the shell's own answer is used then.
      const DWORD error = ::GetLastError();
      return Fail(HResultFromWin32(error != 0 ? error : static_cast<DWORD>(created)));
    }
    work_folder_made_ = true;

    const HRESULT extracted = environment_.ExtractPayload(work_folder_, module_path_);
    if (FAILED(extracted)) {
      return DeleteAndFail(extracted & 0xFFFF);
    }

    wchar_t setup_program[kPathCapacity] = {};
    wchar_t updater_program[kPathCapacity] = {};
    const DWORD setup_length =
        FormatText(setup_program, kPathCapacity, L"%1!s!\\%2!s!\\%3!s!",
                   {Text(work_folder_), Text(ProductVersion()), Text(kSetupProgram)});
    const DWORD updater_length = FormatText(updater_program, kPathCapacity, L"%1!s!\\%2!s!",
                                            {Text(work_folder_), Text(kUpdaterProgram)});
    if (setup_length == 0 || setup_length >= MAX_PATH || updater_length == 0 ||
        updater_length >= MAX_PATH) {
      return DeleteAndFail(ERROR_BAD_PATHNAME);
    }

    wchar_t arguments[kArgumentsCapacity] = {};
    const HRESULT built = BuildSetupArguments(arguments);
    if (built != S_OK) {
      return DeleteAndFail(built);
    }
    command_text_ = arguments;

    const DWORD setup_timeout = switches_.au ? kSetupTimeoutAuMs : kSetupTimeoutMs;
    const DWORD setup_run =
        environment_.RunAndWait(setup_program, arguments, work_folder_, setup_timeout, &exit_code_);
    if (setup_run == ERROR_CANCELLED) {
      return HandleDeclinedElevation(updater_program);
    }
    if (setup_run != ERROR_SUCCESS) {
      return DeleteAndFail(static_cast<HRESULT>(setup_run));
    }
    if (static_cast<HRESULT>(exit_code_) < 0) {
      // The setup program has told the user already.
      show_error_box_ = false;
      return DeleteAndFail(static_cast<HRESULT>(exit_code_));
    }
    if (switches_.au) {
      return true;
    }

    return RunTrampoline(updater_program);
  }

  bool PassVersionGate() noexcept {
    OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    if (!::GetVersionExW(&version)) {
      result_ = HResultFromWin32LastError();
      ShowErrorBox();
      error_box_done_ = true;
      return false;
    }
    const bool supported = (version.dwMajorVersion == 5 && version.dwMinorVersion == 1) ||
                           (version.dwMajorVersion == 6 && version.dwMinorVersion <= 1);
    if (supported) {
      return true;
    }
    wchar_t caption[kStringCapacity] = {};
    wchar_t text[kStringCapacity] = {};
    if (::LoadStringW(instance_, kCaptionStringId, caption, kStringCapacity) == 0 ||
        ::LoadStringW(instance_, kUnsupportedWindowsStringId, text, kStringCapacity) == 0) {
      result_ = HResultFromWin32LastError();
      ShowErrorBox();
      error_box_done_ = true;
      return false;
    }
    environment_.ShowMessageBox(text, caption, MB_ICONERROR);
    result_ = kUnsupportedWindows;
    error_box_done_ = true;
    return false;
  }

  // S_OK, or the run result to fail with.
  HRESULT BuildSetupArguments(wchar_t* arguments) noexcept {
    if (switches_.au) {
      // The tag is neither read nor unescaped for this kind of run.
      const DWORD length =
          FormatText(arguments, kArgumentsCapacity, L"-install -silent  %1!s!", {Text(L"")});
      return ArgumentsFit(length) ? S_OK : ERROR_INVALID_DATA;
    }
    if (switches_.tag.empty()) {
      const HRESULT read = ReadInstallerTag(module_path_, &switches_.tag);
      if (FAILED(read)) {
        return read & 0xFFFF;
      }
    }
    if (StartsWith(switches_.tag.c_str(), kEscapedTagPrefix, false)) {
      const HRESULT unescaped = UnescapeTag(&switches_.tag);
      if (FAILED(unescaped)) {
        return unescaped & 0xFFFF;
      }
    }
    const wchar_t* hidden = switches_.hidden ? L" -hidden" : L"";
    const DWORD length =
        switches_.tag.empty()
            ? FormatText(arguments, kArgumentsCapacity, L"-install%2!s!",
                         {Text(switches_.tag.c_str()), Text(hidden)})
            : FormatText(arguments, kArgumentsCapacity, L"-install%2!s! -extra %1!s!",
                         {Text(switches_.tag.c_str()), Text(hidden)});
    return ArgumentsFit(length) ? S_OK : ERROR_INVALID_DATA;
  }

  static bool ArgumentsFit(DWORD length) noexcept {
    return length != 0 && length < kArgumentsLimit;
  }

  bool HandleDeclinedElevation(const wchar_t* updater_program) noexcept {
    wchar_t arguments[kArgumentsCapacity] = {};
    const DWORD_PTR declined = static_cast<DWORD>(kElevationDeclinedError);
    const DWORD length =
        switches_.tag.empty()
            ? FormatText(arguments, kArgumentsCapacity, L"-call -error %1!d!", {declined})
            : FormatText(arguments, kArgumentsCapacity, L"-call -extra %2!s! -error %1!d!",
                         {declined, Text(switches_.tag.c_str())});
    // Unlike the other argument strings, this one may fill the whole buffer but its
    // terminator (a tag of 2,051 characters). A longer tag would reach the updater
    // cut short; the run fails like any other argument string that does not fit.
    if (length == 0 || length >= kArgumentsCapacity) {
      return DeleteAndFail(ERROR_INVALID_DATA);
    }
    if (environment_.RunAndWait(updater_program, arguments, work_folder_, INFINITE, nullptr) ==
        ERROR_SUCCESS) {
      show_error_box_ = false;
    }
    return DeleteAndFail(ERROR_CANCELLED);
  }

  bool RunTrampoline(const wchar_t* updater_program) noexcept {
    wchar_t arguments[kArgumentsCapacity] = {};
    const wchar_t* ui =
        switches_.hidden ? L" -hidden" : (switches_.minimum_ui ? L" -minimum_ui" : L"");
    const DWORD length =
        switches_.tag.empty()
            ? FormatText(arguments, kArgumentsCapacity, L"-trampoline -t \"%1!s!\"%3!s!",
                         {Text(work_folder_), Text(switches_.tag.c_str()), Text(ui)})
            : FormatText(arguments, kArgumentsCapacity,
                         L"-trampoline -t \"%1!s!\" -extra %2!s!%3!s!",
                         {Text(work_folder_), Text(switches_.tag.c_str()), Text(ui)});
    if (!ArgumentsFit(length)) {
      return DeleteAndFail(ERROR_INVALID_DATA);
    }
    const DWORD timeout = switches_.hidden ? kTrampolineTimeoutHiddenMs : kTrampolineTimeoutMs;
    const DWORD run =
        environment_.RunAndWait(updater_program, arguments, work_folder_, timeout, &exit_code_);
    if (run == ERROR_TIMEOUT) {
      show_error_box_ = false;
      return DeleteAndFail(ERROR_TIMEOUT);
    }
    if (run != ERROR_SUCCESS) {
      return DeleteAndFail(static_cast<HRESULT>(run));
    }
    const HRESULT code = static_cast<HRESULT>(exit_code_);
    if (code == kTrampolineQuietExit) {
      // The updater has taken over; the run ends without a result of its own.
      show_error_box_ = false;
      return DeleteAndFail(S_OK);
    }
    if (code < 0) {
      return DeleteAndFail(code);
    }
    return true;
  }

  bool Fail(HRESULT result) noexcept {
    result_ = result;
    return false;
  }

  bool DeleteAndFail(HRESULT result) noexcept {
    static_cast<void>(DeleteWorkFolder(work_folder_));
    return Fail(result);
  }


  void ShowErrorBox() noexcept {
    // A run that fails before its switches are read (the version gate, an
    // allocation) still obeys them; its command text is still the command line.
    const bool no_box = switches_read_ ? switches_.hidden || switches_.au
                                       : AsksForNoBox(command_text_.c_str());
    if (no_box || !show_error_box_) {
      return;
    }
    ShowResultBox(instance_, result_, environment_);
  }

  void FinishPings(HRESULT result, bool always_plain) noexcept {
    // From here on the result stands, whatever the pings meet.
    error_box_done_ = true;
    result_ = result;
    const std::wstring error_info = CollectErrorInfo();
    if ((always_plain || !error_info.empty()) && !PingsAbandoned()) {
      SendUsagePing(command_text_, result, switches_.au, error_info, PingEvent::Plain);
    }
    if (ping_thread_) {
      // A start ping given up for want of memory never ends.
      while (::WaitForSingleObject(ping_thread_.get(), kAbandonPollMs) == WAIT_TIMEOUT &&
             !PingsAbandoned()) {
      }
    }
    if (!PingsAbandoned()) {
      SendUsagePing(command_text_, result, switches_.au, error_info, PingEvent::End);
    }
    if (anchor_window_ != nullptr) {
      ::DestroyWindow(anchor_window_);
    }
  }

  int SuccessEnd() noexcept {
    FinishPings(S_OK, false);
    return 0;
  }

  int FailureEnd() noexcept {
    if (!error_box_done_) {
      ShowErrorBox();
    }
    FinishPings(result_, true);
    return result_;
  }

  HINSTANCE instance_;
  RunEnvironment& environment_;
  std::wstring command_text_;
  RunSwitches switches_;
  bool switches_read_ = false;
  bool work_folder_made_ = false;
  bool show_error_box_ = true;
  bool error_box_done_ = false;
  HWND anchor_window_ = nullptr;
  ScopedHandle ping_thread_;
  DWORD exit_code_ = static_cast<DWORD>(E_FAIL);
  HRESULT result_ = E_FAIL;
  wchar_t module_path_[MAX_PATH] = {};
  wchar_t work_folder_[kPathCapacity] = {};
};

}  // namespace

RunEnvironment& PlatformRunEnvironment() noexcept {
  static PlatformEnvironment environment;
  return environment;
}

int RunBootstrap(HINSTANCE instance, const wchar_t* command_line,
                 RunEnvironment& environment) noexcept {
  g_run_thread = ::GetCurrentThreadId();
  BootstrapRun run(instance, command_line, environment);
  g_current_run = &run;
  const int result = run.Run();
  g_final_result = result;
  g_finished = 1;
  g_current_run = nullptr;
  return result;
}

void EndRunOutOfMemory() noexcept {
  if (g_run_thread != 0 && ::GetCurrentThreadId() != g_run_thread) {
    g_pings_abandoned = 1;
    return;
  }
  // Nothing that would need memory runs any more: no pings, no destructors.
  UINT code = ERROR_NOT_ENOUGH_MEMORY;
  BootstrapRun* const run = g_current_run;
  if (run != nullptr) {
    code = run->EndOutOfMemory();
  } else if (g_finished != 0) {
    // After the run: its result stands.
    code = static_cast<UINT>(g_final_result);
  } else {
    // Before the run: nothing is made yet; the box obeys the switches as written.
    if (!AsksForNoBox(::GetCommandLineW())) {
      PlatformEnvironment environment;
      ShowResultBox(::GetModuleHandleW(nullptr), ERROR_NOT_ENOUGH_MEMORY, environment);
    }
  }
  ::TerminateProcess(::GetCurrentProcess(), code);
}

int RunBootstrap(HINSTANCE instance, const wchar_t* command_line) noexcept {
  g_run_thread = ::GetCurrentThreadId();
  // A compressed payload is decoded while the run makes its anchor window and reads
  // its switches, before it is needed; a run that ends before the extraction stops
  // the decoding on its way out.
  PayloadPredecoder predecoder;
  predecoder.Start(instance);
  PlatformEnvironment environment(&predecoder);
  return RunBootstrap(instance, command_line, environment);
}
