#include "tests/support/installer_run.h"

#include <atomic>

namespace {

// Converts in two passes: the first call returns the wide length and the second fills a string of
// that size. Empty input returns early because a zero-length input makes the call fail.
std::wstring Widen(const std::string& text) {
  if (text.empty()) {
    return {};
  }
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size);
  return out;
}

// Shared with the watcher thread. stop is atomic because RunInstaller sets it while the watcher
// reads it. boxes and handled are read only after the watcher has been joined.
struct BoxWatch {
  DWORD process_id = 0;
  std::atomic<bool> stop{false};
  std::vector<SeenBox> boxes;
  // Dialogs already recorded. A box can still be visible on the next pass after IDOK was posted,
  // and this keeps it from being recorded twice.
  std::vector<HWND> handled;
};

BOOL CALLBACK CollectDialog(HWND window, LPARAM parameter) {
  auto* watch = reinterpret_cast<BoxWatch*>(parameter);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  if (owner != watch->process_id || !::IsWindowVisible(window)) {
    return TRUE;
  }
  wchar_t class_name[64] = {};
  ::GetClassNameW(window, class_name, 64);
  // "#32770" is the dialog window class, which message boxes use.
  if (std::wstring(class_name) != L"#32770") {
    return TRUE;
  }
  for (HWND seen : watch->handled) {
    if (seen == window) {
      return TRUE;
    }
  }
  SeenBox box;
  wchar_t text[2048] = {};
  ::GetWindowTextW(window, text, 2048);
  box.caption = text;
  // The message text is the dialog's static control that holds the most text.
  for (HWND child = ::GetWindow(window, GW_CHILD); child != nullptr;
       child = ::GetWindow(child, GW_HWNDNEXT)) {
    wchar_t child_class[64] = {};
    ::GetClassNameW(child, child_class, 64);
    if (::lstrcmpiW(child_class, L"Static") != 0) {
      continue;
    }
    wchar_t child_text[2048] = {};
    ::GetWindowTextW(child, child_text, 2048);
    // The comparison is strict, so when two statics tie in length the earlier one is kept.
    if (std::wstring(child_text).size() > box.text.size()) {
      box.text = child_text;
    }
  }
  watch->boxes.push_back(box);
  watch->handled.push_back(window);
  ::PostMessageW(window, WM_COMMAND, IDOK, 0);
  return TRUE;
}

DWORD WINAPI WatchBoxes(void* parameter) {
  auto* watch = static_cast<BoxWatch*>(parameter);
  while (!watch->stop) {
    ::EnumWindows(CollectDialog, reinterpret_cast<LPARAM>(watch));
    ::Sleep(100);
  }
  return 0;
}

// Each line with at least two tabs becomes program, folder and arguments. Arguments keep any later
// tabs and a trailing '\r' if the line had one. Lines with fewer tabs are skipped, and a missing
// file gives an empty list.
std::vector<RecordedStart> ReadLog(const std::wstring& path) {
  std::vector<RecordedStart> starts;
  if (!PathExists(path)) {
    return starts;
  }
  const std::wstring text = Widen(ReadFileBytes(path));
  size_t line_start = 0;
  while (line_start < text.size()) {
    size_t line_end = text.find(L'\n', line_start);
    if (line_end == std::wstring::npos) {
      line_end = text.size();
    }
    const std::wstring line = text.substr(line_start, line_end - line_start);
    const size_t first = line.find(L'\t');
    const size_t second = line.find(L'\t', first + 1);
    if (first != std::wstring::npos && second != std::wstring::npos) {
      starts.push_back({line.substr(0, first), line.substr(first + 1, second - first - 1),
                        line.substr(second + 1)});
    }
    line_start = line_end + 1;
  }
  return starts;
}

}  // namespace

ScopedEnvironment::~ScopedEnvironment() {
  // Restores in reverse order, so a name that was set twice ends with its original value.
  for (size_t i = saved_.size(); i-- > 0;) {
    ::SetEnvironmentVariableW(saved_[i].first.c_str(),
                              existed_[i] ? saved_[i].second.c_str() : nullptr);
  }
}

void ScopedEnvironment::Set(const std::wstring& name, const std::wstring& value) {
  wchar_t buffer[4096] = {};
  // A length of 0 counts as unset, so on restore the variable is deleted.
  const DWORD length = ::GetEnvironmentVariableW(name.c_str(), buffer, 4096);
  saved_.emplace_back(name, std::wstring(buffer));
  existed_.push_back(length != 0);
  ::SetEnvironmentVariableW(name.c_str(), value.c_str());
}

std::vector<std::wstring> ListFolder(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    return names;
  }
  do {
    const std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") {
      names.push_back(name);
    }
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  return names;
}

bool TestingCompressedImages() {
  char form[32] = {};
  const DWORD length = ::GetEnvironmentVariableA("TARVIK_PAYLOAD_FORM", form, sizeof(form));
  // Requiring length < sizeof(form) rejects a value too long for the buffer, since the call then
  // returns the size it needs.
  return length > 0 && length < sizeof(form) && std::string(form) == "compressed";
}

std::wstring ImageUnderTest(const std::wstring& stored_name) {
  if (!TestingCompressedImages()) {
    return stored_name;
  }
  // For example, "TarvikBootstrap.exe" becomes "TarvikBootstrap_compressed.exe". Without ".exe",
  // dot is npos and the whole name gets "_compressed.exe" appended.
  const size_t dot = stored_name.rfind(L".exe");
  return stored_name.substr(0, dot) + L"_compressed.exe";
}

InstallerRun RunInstaller(const InstallerOptions& options) {
  ScratchFolder scratch;
  // A temp folder given by the caller is used as it is and is not created.
  const std::wstring temp = options.temp.empty() ? scratch.File(L"temp") : options.temp;
  if (options.temp.empty()) {
    REQUIRE(::CreateDirectoryW(temp.c_str(), nullptr));
  }
  const std::wstring log = scratch.File(L"starts.log");
  ScopedEnvironment environment;
  environment.Set(L"TMP", temp + L"\\");
  environment.Set(L"TEMP", temp + L"\\");
  environment.Set(L"TARVIK_FAKE_LOG", log);
  // These are set after the defaults, so they can override TMP, TEMP or the log path.
  for (const auto& [name, value] : options.environment) {
    environment.Set(name, value);
  }
  // A name without a backslash is resolved in the bin folder.
  const std::wstring image =
      options.image.find(L'\\') == std::wstring::npos ? BinPath(options.image) : options.image;
  std::wstring command_line = Quote(image);
  if (!options.arguments.empty()) {
    command_line += L" " + options.arguments;
  }
  ScopedHandle process = StartProgram(command_line);
  REQUIRE(process.is_valid());

  BoxWatch watch;
  watch.process_id = ::GetProcessId(process.get());
  ScopedHandle watcher(::CreateThread(nullptr, 0, WatchBoxes, &watch, 0, nullptr));
  const ProcessOutcome outcome = WaitForProgram(process.get(), options.timeout_ms);
  // The watcher must be stopped and joined before watch is read, and before watch leaves scope
  // while the thread still uses it.
  watch.stop = true;
  ::WaitForSingleObject(watcher.get(), INFINITE);

  InstallerRun run;
  run.exit_code = outcome.exit_code;
  run.timed_out = outcome.timed_out;
  run.boxes = watch.boxes;
  run.starts = ReadLog(log);
  run.temp_entries = ListFolder(temp);

  return run;
}
