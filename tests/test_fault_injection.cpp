// Every fallible call a normal run of the installer makes, made to fail once, run
// by run (docs/fault-injection.md). The image is the installer's stub with the
// injection module (support/fault_injection.cpp) and the demo payload, in both
// payload forms. A counting run of each form lists every call with its site; the
// points are the first, second and last call of each function at each site (a loop
// needs no more), and the compressed form adds only the sites the stored form does
// not reach. Each point is one whole run, its own process with its own %TEMP%,
// several at once, and every run is held to the same rules:
//   - it ends, without a crash or a hang, with an exit code the README lists: the
//     failed call's own error, 8 (out of memory), 13, 112, 126 or 161; or 0, and
//     then its programs and files are exactly those of the counting run;
//   - no program starts unless every payload file is whole (the stand-in programs
//     compare the work folder with the payload when they start);
//   - after a failure nothing is left in %TEMP% or in the installer's current folder;
//   - a visible run that fails shows one error box with its code; a hidden one none.
// The table of points and their outcomes is the test's output.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <cwctype>
#include <vector>

#include "tests/support/installer_run.h"
#include "tests/support/stats_server.h"
#include "tests/support/test_support.h"

namespace {

constexpr DWORD kRunTimeoutMs = 120000;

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

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    if (end > start) {
      lines.push_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) {
      return fields;
    }
    start = tab + 1;
  }
}

std::string Hex(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%lx", static_cast<unsigned long>(value));
  return text;
}

// The demo payload the images carry, as the stand-in programs read it.
std::wstring PayloadFolder() {
  char build[MAX_PATH] = {};
  REQUIRE(::GetEnvironmentVariableA("TARVIK_BUILD_DIR", build, MAX_PATH) > 0);
  std::wstring path = L"Z:" + Widen(build) + L"/demo-payload";
  std::replace(path.begin(), path.end(), L'/', L'\\');
  return path;
}

// The error each injected failure leaves (support/fault_injection.cpp): a failing
// run may end with it, as "what Windows said".
DWORD InjectedError(const std::string& function) {
  static const std::map<std::string, DWORD> errors = {
      {"WriteFile", ERROR_DISK_FULL},
      {"CreateFileA", ERROR_ACCESS_DENIED},
      {"CreateFileW", ERROR_ACCESS_DENIED},
      {"ReadFile", ERROR_READ_FAULT},
      {"SetCurrentDirectoryW", ERROR_ACCESS_DENIED},
      {"GetCurrentDirectoryW", ERROR_NOT_ENOUGH_MEMORY},
      {"GetTempPathW", ERROR_NOT_ENOUGH_MEMORY},
      {"GetModuleFileNameW", ERROR_NOT_ENOUGH_MEMORY},
      {"SHCreateDirectoryExW", ERROR_ACCESS_DENIED},
      {"LoadLibraryExW", ERROR_MOD_NOT_FOUND},
      {"GetProcAddress", ERROR_PROC_NOT_FOUND},
      {"EnumResourceNamesW", ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"FindResourceW", ERROR_RESOURCE_NAME_NOT_FOUND},
      {"LoadResource", ERROR_RESOURCE_DATA_NOT_FOUND},
      {"LockResource", ERROR_RESOURCE_DATA_NOT_FOUND},
      {"SizeofResource", ERROR_RESOURCE_DATA_NOT_FOUND},
      {"ShellExecuteExW", ERROR_ACCESS_DENIED},
      {"WaitForSingleObjectEx", ERROR_INVALID_HANDLE},
      {"WaitForSingleObject", ERROR_INVALID_HANDLE},
      {"WaitForMultipleObjects", ERROR_INVALID_HANDLE},
      {"GetExitCodeProcess", ERROR_ACCESS_DENIED},
      {"VirtualAlloc", ERROR_NOT_ENOUGH_MEMORY},
      {"CreateThread", ERROR_NOT_ENOUGH_MEMORY},
      {"CreateEventW", ERROR_NOT_ENOUGH_MEMORY},
      {"CreateFileMappingW", ERROR_NOT_ENOUGH_MEMORY},
      {"MapViewOfFile", ERROR_NOT_ENOUGH_MEMORY},
      {"GetFileSize", ERROR_ACCESS_DENIED},
      {"GetFullPathNameW", ERROR_FILENAME_EXCED_RANGE},
      {"GetVersionExW", ERROR_INVALID_PARAMETER},
      {"FormatMessageW", ERROR_NOT_ENOUGH_MEMORY},
  };
  const auto found = errors.find(function.substr(0, function.find('.')));
  return found != errors.end() ? found->second : 0;
}

struct Call {
  std::string function;
  long number = 0;
  std::string site;
};

std::vector<Call> ReadCalls(const std::wstring& path) {
  std::vector<Call> calls;
  for (const std::string& line : Lines(ReadFileBytes(path))) {
    const std::vector<std::string> fields = Fields(line);
    if (fields.size() == 3) {
      calls.push_back({fields[0], std::stol(fields[1]), fields[2]});
    }
  }
  return calls;
}

struct Point {
  std::wstring image;
  std::string form;      // "stored" or "compressed"
  std::string function;  // as the plan names it ("WriteFile.short" for a short write)
  long call = 0;
  std::string site;
  long site_calls = 0;   // calls at that site in the counting run
  bool hidden = false;
};

struct Start {
  std::wstring program;
  std::wstring folder;
  std::wstring arguments;
};

struct Box {
  std::wstring caption;
  std::wstring text;
};

struct Outcome {
  DWORD exit_code = 0;
  bool timed_out = false;
  bool started = false;
  std::string fired;  // what the injection module reported
  std::vector<Start> starts;
  std::vector<std::string> payload_checks;  // "program<TAB>whole" or the differing path
  std::vector<Box> boxes;
  std::vector<std::wstring> temp_entries;
  std::vector<std::wstring> work_entries;  // the work folder's, when one is left
  std::vector<std::wstring> current_entries;
  std::wstring temp;
};

// Dialogs of one process, read and closed.
struct BoxWatch {
  DWORD process_id = 0;
  std::vector<Box> boxes;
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
  if (std::wstring(class_name) != L"#32770" ||
      std::find(watch->handled.begin(), watch->handled.end(), window) != watch->handled.end()) {
    return TRUE;
  }
  Box box;
  wchar_t text[2048] = {};
  ::GetWindowTextW(window, text, 2048);
  box.caption = text;
  for (HWND child = ::GetWindow(window, GW_CHILD); child != nullptr;
       child = ::GetWindow(child, GW_HWNDNEXT)) {
    wchar_t child_class[64] = {};
    ::GetClassNameW(child, child_class, 64);
    if (::lstrcmpiW(child_class, L"Static") != 0) {
      continue;
    }
    wchar_t child_text[2048] = {};
    ::GetWindowTextW(child, child_text, 2048);
    if (std::wstring(child_text).size() > box.text.size()) {
      box.text = child_text;
    }
  }
  watch->boxes.push_back(box);
  watch->handled.push_back(window);
  ::PostMessageW(window, WM_COMMAND, IDOK, 0);
  return TRUE;
}

// This process's environment with some variables replaced, as a block for
// CreateProcessW: the runs go on side by side, each with its own %TEMP%.
std::vector<wchar_t> EnvironmentBlock(const std::vector<std::pair<std::wstring, std::wstring>>& set) {
  std::map<std::wstring, std::wstring> variables;
  wchar_t* strings = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring text = entry;
    const size_t equals = text.find(L'=', 1);
    if (equals != std::wstring::npos) {
      variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
  }
  ::FreeEnvironmentStringsW(strings);
  for (const auto& [name, value] : set) {
    for (auto it = variables.begin(); it != variables.end();) {
      it = ::lstrcmpiW(it->first.c_str(), name.c_str()) == 0 ? variables.erase(it) : std::next(it);
    }
    variables[name] = value;
  }
  std::vector<wchar_t> block;
  for (const auto& [name, value] : variables) {
    const std::wstring entry = name + L"=" + value;
    block.insert(block.end(), entry.begin(), entry.end());
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

std::vector<std::wstring> ListTree(const std::wstring& folder, const std::wstring& prefix = L"") {
  std::vector<std::wstring> names;
  for (const std::wstring& name : ListFolder(folder)) {
    const std::wstring path = folder + L"\\" + name;
    names.push_back(prefix + name);
    if ((::GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      for (const std::wstring& below : ListTree(path, prefix + name + L"\\")) {
        names.push_back(below);
      }
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One run of an image: its plan, its files, what it did.
Outcome RunImage(const std::wstring& image, bool hidden, const std::string& plan,
                 const std::wstring& calls_file, const std::wstring& scratch) {
  Outcome outcome;
  const std::wstring temp = scratch + L"\\temp";
  const std::wstring current = scratch + L"\\current";
  ::CreateDirectoryW(scratch.c_str(), nullptr);
  ::CreateDirectoryW(temp.c_str(), nullptr);
  ::CreateDirectoryW(current.c_str(), nullptr);
  outcome.temp = temp;
  const std::wstring log = scratch + L"\\starts.log";
  const std::wstring payload_log = scratch + L"\\payload.log";
  const std::wstring report = scratch + L"\\fired.txt";
  std::vector<std::pair<std::wstring, std::wstring>> variables = {
      {L"TMP", temp + L"\\"},
      {L"TEMP", temp + L"\\"},
      {L"TARVIK_FAKE_LOG", log},
      {L"TARVIK_FAKE_PAYLOAD", PayloadFolder()},
      {L"TARVIK_FAKE_PAYLOAD_LOG", payload_log},
      {L"TARVIK_FAULT_PLAN", Widen(plan)},
      {L"TARVIK_FAULT_REPORT", report},
      {L"TARVIK_FAULT_CALLS", calls_file},
  };
  std::vector<wchar_t> environment = EnvironmentBlock(variables);
  std::wstring command_line = Quote(image) + (hidden ? L" -hidden" : L"");
  std::vector<wchar_t> command(command_line.begin(), command_line.end());
  command.push_back(L'\0');
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT, environment.data(), current.c_str(), &startup,
                        &info)) {
    return outcome;
  }
  outcome.started = true;
  ::CloseHandle(info.hThread);
  BoxWatch watch;
  watch.process_id = info.dwProcessId;
  const DWORD began = ::GetTickCount();
  while (::WaitForSingleObject(info.hProcess, 100) == WAIT_TIMEOUT) {
    ::EnumWindows(CollectDialog, reinterpret_cast<LPARAM>(&watch));
    if (::GetTickCount() - began > kRunTimeoutMs) {
      outcome.timed_out = true;
      ::TerminateProcess(info.hProcess, 0xDEAD);
      ::WaitForSingleObject(info.hProcess, 10000);
      break;
    }
  }
  ::GetExitCodeProcess(info.hProcess, &outcome.exit_code);
  ::CloseHandle(info.hProcess);
  outcome.boxes = watch.boxes;
  if (PathExists(report)) {
    const std::vector<std::string> fired = Lines(ReadFileBytes(report));
    outcome.fired = fired.empty() ? std::string() : fired.front();
  }
  if (PathExists(log)) {
    for (const std::string& line : Lines(ReadFileBytes(log))) {
      const std::vector<std::string> fields = Fields(line);
      if (fields.size() >= 3) {
        outcome.starts.push_back({Widen(fields[0]), Widen(fields[1]), Widen(fields[2])});
      }
    }
  }
  if (PathExists(payload_log)) {
    outcome.payload_checks = Lines(ReadFileBytes(payload_log));
  }
  outcome.temp_entries = ListFolder(temp);
  if (outcome.temp_entries.size() == 1) {
    outcome.work_entries = ListTree(temp + L"\\" + outcome.temp_entries[0]);
  }
  outcome.current_entries = ListFolder(current);
  return outcome;
}

// A start with the run's own folders made alike: %TEMP% and the work folder's name.
std::wstring Normalized(const Start& start, const std::wstring& temp) {
  std::wstring text = start.program + L"|" + start.folder + L"|" + start.arguments;
  for (size_t at; (at = text.find(temp)) != std::wstring::npos;) {
    text.replace(at, temp.size(), L"<temp>");
  }
  // A hidden run passes its switch on to both programs.
  for (size_t at; (at = text.find(L" -hidden")) != std::wstring::npos;) {
    text.erase(at, 8);
  }
  for (size_t at = 0; (at = text.find(L"<temp>\\tvn", at)) != std::wstring::npos;) {
    size_t end = at + 10;
    while (end < text.size() && std::iswxdigit(text[end])) {
      ++end;
    }
    text.replace(at, end - at, L"<work>");
  }
  return text;
}

std::vector<std::wstring> NormalizedStarts(const Outcome& outcome) {
  std::vector<std::wstring> starts;
  for (const Start& start : outcome.starts) {
    starts.push_back(Normalized(start, outcome.temp));
  }
  return starts;
}

// Whether every program found every payload file whole when it started. A failed
// run may remove the work folder under a program it gave up waiting for (as after a
// time-out); the check then notes it, and what it missed was there at the start.
bool AllWhole(const Outcome& outcome) {
  return std::all_of(outcome.payload_checks.begin(), outcome.payload_checks.end(),
                     [&](const std::string& line) {
                       const std::vector<std::string> fields = Fields(line);
                       return fields.size() == 2 &&
                              (fields[1] == "whole" ||
                               (outcome.exit_code != 0 &&
                                fields[1].rfind("removed while checked", 0) == 0));
                     });
}

// The exit codes of the README's table that a run with one failed call may end with.
bool ListedFailure(DWORD code, const std::string& function) {
  switch (code) {
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_INVALID_DATA:
    case ERROR_DISK_FULL:
    case ERROR_MOD_NOT_FOUND:
    case ERROR_BAD_PATHNAME:
      return true;
    default: {
      // Windows' own error, or the same error as an HRESULT.
      const DWORD error = InjectedError(function);
      if (error != 0 && (code == error || code == (0x80070000u | error))) {
        return true;
      }
      // A payload folder that could not be made: the extraction goes on, and the
      // creation of the first file in it says why it fails.
      if (function == "SHCreateDirectoryExW" && code == ERROR_PATH_NOT_FOUND) {
        return true;
      }
      // The tag reader answers every failure to open and map the installer's own
      // file with ERROR_OPEN_FAILED (bootstrap/installer_tag.h).
      static const std::set<std::string> tag_reading = {"CreateFileW", "GetFileSize",
                                                        "CreateFileMappingW", "MapViewOfFile"};
      return tag_reading.count(function) != 0 && code == ERROR_OPEN_FAILED;
    }
  }
}

// The rules; an empty answer is a pass.
std::string Judge(const Point& point, const Outcome& outcome, const Outcome& reference) {
  if (!outcome.started) {
    return "the installer could not be started";
  }
  if (outcome.timed_out) {
    return "hang: no end within " + std::to_string(kRunTimeoutMs / 1000) + " s";
  }
  if (outcome.payload_checks.size() != outcome.starts.size() || !AllWhole(outcome)) {
    std::string checks;
    for (const std::string& check : outcome.payload_checks) {
      checks += " [" + check + "]";
    }
    return "a program started without every payload file whole:" + checks;
  }
  if (outcome.exit_code == 0) {
    if (NormalizedStarts(outcome) != NormalizedStarts(reference)) {
      return "ended with 0, but its programs ran otherwise than without the fault";
    }
    if (outcome.temp_entries.size() != 1 || outcome.work_entries != reference.work_entries) {
      return "ended with 0, but its files are not those of a run without the fault";
    }
    if (!outcome.boxes.empty()) {
      return "ended with 0 and showed a box";
    }
    return {};
  }
  if (!ListedFailure(outcome.exit_code, point.function)) {
    return "exit code " + Hex(outcome.exit_code) + " is not in the README's table for this failure";
  }
  if (!outcome.temp_entries.empty()) {
    return "failed with " + Hex(outcome.exit_code) + " and left " +
           Narrow(outcome.temp_entries.front()) + " in %TEMP%";
  }
  if (!outcome.current_entries.empty()) {
    return "failed and left " + Narrow(outcome.current_entries.front()) +
           " in its current folder";
  }
  const bool box_expected = !point.hidden && point.function != "MessageBoxW";
  if (!box_expected && !outcome.boxes.empty()) {
    return "a hidden run showed a box";
  }
  if (box_expected) {
    if (outcome.boxes.size() != 1) {
      return "failed with " + Hex(outcome.exit_code) + " and showed " +
             std::to_string(outcome.boxes.size()) + " boxes";
    }
    const std::wstring code = Widen(Hex(outcome.exit_code)) + L")";
    if (outcome.boxes[0].text.find(code) == std::wstring::npos) {
      return "its box does not show " + Hex(outcome.exit_code) + ": " +
             Narrow(outcome.boxes[0].text);
    }
  }
  return {};
}

// Where a call was made. An allocation's site is the caller of operator new (the
// module records the chain of return addresses, operator new's first).
std::string SiteKey(const Call& call) {
  if (call.function != "malloc") {
    return call.site;
  }
  const size_t first = call.site.find('.');
  return first == std::string::npos ? call.site : call.site.substr(0, call.site.find('.', first + 1));
}

// The points of one counting run: the first, second and last call of each function
// at each site, leaving out the sites already covered.
std::vector<Point> PointsOf(const std::vector<Call>& calls, const std::wstring& image,
                            const std::string& form,
                            std::set<std::pair<std::string, std::string>>* covered) {
  std::map<std::pair<std::string, std::string>, std::vector<long>> by_site;
  std::vector<std::pair<std::string, std::string>> order;
  for (const Call& call : calls) {
    const auto key = std::make_pair(call.function, SiteKey(call));
    if (by_site.find(key) == by_site.end()) {
      order.push_back(key);
    }
    by_site[key].push_back(call.number);
  }
  std::vector<Point> points;
  for (const auto& key : order) {
    if (!covered->insert(key).second) {
      continue;
    }
    std::vector<long> numbers = by_site[key];
    std::sort(numbers.begin(), numbers.end());
    std::vector<long> chosen = {numbers.front()};
    if (numbers.size() > 1) {
      chosen.push_back(numbers[1]);
    }
    if (numbers.size() > 2) {
      chosen.push_back(numbers.back());
    }
    for (long number : chosen) {
      for (const char* variant : {"", ".short"}) {
        if (*variant != '\0' && key.first != "WriteFile") {
          continue;
        }
        Point point;
        point.image = image;
        point.form = form;
        point.function = key.first + variant;
        point.call = number;
        point.site = key.second;
        point.site_calls = static_cast<long>(numbers.size());
        points.push_back(point);
      }
    }
  }
  return points;
}

struct Worker {
  const std::vector<Point>* points;
  const ScratchFolder* scratch;
  std::vector<Outcome>* outcomes;
  std::atomic<size_t>* next;
};

DWORD WINAPI RunPointsRoutine(void* parameter) {
  const Worker& worker = *static_cast<Worker*>(parameter);
  for (size_t i; (i = (*worker.next)++) < worker.points->size();) {
    const Point& point = (*worker.points)[i];
    const std::string plan = point.function + ":" + std::to_string(point.call);
    const DWORD began = ::GetTickCount();
    (*worker.outcomes)[i] = RunImage(point.image, point.hidden, plan, L"",
                                     worker.scratch->File(L"run-" + std::to_wstring(i)));
    // Progress, for whoever watches a long run.
    std::fprintf(stderr, "%s %s %s %lu ms\n", point.form.c_str(), plan.c_str(),
                 Hex((*worker.outcomes)[i].exit_code).c_str(),
                 static_cast<unsigned long>(::GetTickCount() - began));
  }
  return 0;
}

unsigned ParallelRuns();

// Runs every point, several at once; a run that hangs is ended by RunImage.
void RunPoints(const std::vector<Point>& points, const ScratchFolder& scratch,
               std::vector<Outcome>* outcomes) {
  std::atomic<size_t> next{0};
  Worker worker{&points, &scratch, outcomes, &next};
  std::vector<HANDLE> threads;
  for (unsigned i = 0; i < ParallelRuns(); ++i) {
    const HANDLE thread = ::CreateThread(nullptr, 0, RunPointsRoutine, &worker, 0, nullptr);
    if (thread != nullptr) {
      threads.push_back(thread);
    }
  }
  if (threads.empty()) {
    RunPointsRoutine(&worker);
  }
  for (HANDLE thread : threads) {
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
  }
}

unsigned ParallelRuns() {
  char text[16] = {};
  if (::GetEnvironmentVariableA("TARVIK_FAULT_JOBS", text, sizeof(text)) > 0) {
    const int jobs = std::atoi(text);
    if (jobs > 0) {
      return static_cast<unsigned>(jobs);
    }
  }
  return 2;
}

}  // namespace

TEST_CASE("every call a normal run makes, failed once, ends the run by the rules") {
  StatsServer stats;
  ScratchFolder scratch;
  const std::vector<std::pair<std::wstring, std::string>> images = {
      {BinPath(L"fault_installer.exe"), "stored"},
      {BinPath(L"fault_installer_compressed.exe"), "compressed"}};

  const DWORD began = ::GetTickCount();
  std::vector<Point> points;
  std::map<std::string, Outcome> references;
  std::set<std::pair<std::string, std::string>> covered;
  int counting = 0;
  for (const auto& [image, form] : images) {
    const std::wstring folder = scratch.File(L"count-" + std::to_wstring(counting++));
    const std::wstring calls_file = folder + L"-calls.txt";
    const Outcome reference = RunImage(image, false, "", calls_file, folder);
    INFO("the counting run of the ", form, " image");
    REQUIRE(reference.exit_code == 0);
    REQUIRE(reference.starts.size() == 2);
    REQUIRE(AllWhole(reference));
    REQUIRE(reference.payload_checks.size() == 2);
    REQUIRE(reference.boxes.empty());
    const std::vector<Call> calls = ReadCalls(calls_file);
    REQUIRE(!calls.empty());
    references[form] = reference;
    for (const Point& point : PointsOf(calls, image, form, &covered)) {
      points.push_back(point);
    }
  }
  // For work on some functions: TARVIK_FAULT_ONLY=NAME,NAME,... runs only theirs.
  char only[1024] = {};
  if (::GetEnvironmentVariableA("TARVIK_FAULT_ONLY", only, sizeof(only)) > 0) {
    const std::string wanted = only;
    points.erase(std::remove_if(points.begin(), points.end(),
                                [&](const Point& point) {
                                  const std::string name =
                                      point.function.substr(0, point.function.find('.'));
                                  return ("," + wanted + ",").find("," + name + ",") ==
                                         std::string::npos;
                                }),
                 points.end());
  }
  REQUIRE(!points.empty());
  // Visible and hidden runs take turns, so that both kinds of failure end are held
  // to their rule all through the run.
  for (size_t i = 0; i < points.size(); ++i) {
    points[i].hidden = i % 2 == 1;
  }

  std::vector<Outcome> outcomes(points.size());
  RunPoints(points, scratch, &outcomes);
  const DWORD took = ::GetTickCount() - began;

  std::map<std::string, int> per_function;
  std::vector<std::string> faults;
  int not_reached = 0;
  std::printf("%-10s %-30s %6s %-10s %5s %-7s %-11s %s\n", "payload", "function", "call", "site",
              "calls", "switch", "exit", "outcome");
  for (size_t i = 0; i < points.size(); ++i) {
    const Point& point = points[i];
    const Outcome& outcome = outcomes[i];
    ++per_function[point.function];
    std::string verdict;
    if (outcome.fired.empty() && outcome.started && !outcome.timed_out) {
      // The call was not made in this run (another thread's calls came first, or
      // fewer of them): the run is a normal one, and is held to that.
      ++not_reached;
      verdict = outcome.exit_code == 0 ? "not reached; a normal run" : "";
      if (verdict.empty()) {
        verdict = "FAULT: not reached, yet ended with " + Hex(outcome.exit_code);
      }
    } else {
      const std::string broken = Judge(point, outcome, references[point.form]);
      if (broken.empty()) {
        verdict = outcome.exit_code == 0 ? "ok: ignored, run as without it"
                                         : "ok: failed by the rules";
      } else {
        verdict = "FAULT: " + broken;
      }
      if (!outcome.fired.empty() && Fields(outcome.fired).size() == 3 &&
          Fields(outcome.fired)[2] != point.site && point.function != "malloc") {
        verdict += " (reached at site " + Fields(outcome.fired)[2] + ")";
      }
    }
    if (verdict.rfind("FAULT", 0) == 0) {
      faults.push_back(point.form + " " + point.function + ":" + std::to_string(point.call) +
                       " " + verdict);
    }
    std::printf("%-10s %-30s %6ld %-10s %5ld %-7s %-11s %s\n", point.form.c_str(),
                point.function.c_str(), point.call, point.site.c_str(), point.site_calls,
                point.hidden ? "-hidden" : "", Hex(outcome.exit_code).c_str(), verdict.c_str());
  }
  std::printf("\n%zu points in %lu s (%u at a time), %d not reached, %zu faults; points per "
              "function:\n",
              points.size(), static_cast<unsigned long>(took / 1000), ParallelRuns(), not_reached,
              faults.size());
  for (const auto& [function, count] : per_function) {
    std::printf("  %-30s %d\n", function.c_str(), count);
  }
  std::fflush(stdout);
  for (const std::string& fault : faults) {
    FAIL_CHECK(fault);
  }
  CHECK(faults.empty());
}
