// The run sequence in this process, with the outside world replaced where Wine
// cannot produce it: a child that outlives its time-out and an elevation prompt the
// user declines cannot be made to happen for real here, and a message box would
// wait for a user. Everything else (the work folder, the tag read from this test's
// own image, the string tables linked into it) is real.
#include <cwchar>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bootstrap/installer_tag.h"
#include "bootstrap/run_sequence.h"
#include "common/system_functions.h"
#include "tests/support/installer_run.h"
#include "tests/support/stats_server.h"

namespace {

struct ChildRun {
  std::wstring program;
  std::wstring arguments;
  std::wstring folder;
  DWORD timeout = 0;
  bool wants_exit_code = false;
};

struct ScriptedChild {
  ScriptedChild(DWORD run, DWORD exit, std::function<void()> during = nullptr)
      : run_result(run), exit_code(exit), while_running(std::move(during)) {}

  DWORD run_result;  // what RunAndWait returns
  DWORD exit_code;
  std::function<void()> while_running;  // what happens while the child "runs"
};

class FakeEnvironment final : public RunEnvironment {
 public:
  std::deque<ScriptedChild> script;
  HRESULT extraction_result = S_OK;
  std::vector<ChildRun> runs;
  std::vector<std::pair<std::wstring, std::wstring>> boxes;  // text, caption
  std::vector<UINT> box_types;
  std::wstring work_folder;

  DWORD RunAndWait(const wchar_t* program, const wchar_t* arguments, const wchar_t* working_folder,
                   DWORD timeout_ms, DWORD* exit_code) noexcept override {
    runs.push_back({program, arguments, working_folder, timeout_ms, exit_code != nullptr});
    if (script.empty()) {
      return ERROR_FILE_NOT_FOUND;
    }
    const ScriptedChild child = script.front();
    script.pop_front();
    if (child.while_running) {
      child.while_running();
    }
    if (exit_code != nullptr && child.run_result == 0) {
      *exit_code = child.exit_code;
    }
    return child.run_result;
  }

  HRESULT ExtractPayload(const wchar_t* folder, const wchar_t* /*module_path*/) noexcept override {
    work_folder = folder;
    // Something in the folder, so that removing it has something to remove.
    const std::wstring marker = work_folder + L"\\extracted.txt";
    HANDLE file = ::CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ::CloseHandle(file);
    return extraction_result;
  }

  int ShowMessageBox(const wchar_t* text, const wchar_t* caption, UINT type) noexcept override {
    boxes.emplace_back(text, caption);
    box_types.push_back(type);
    return IDOK;
  }
};

// Points %TEMP% of this process at a scratch folder for one run.
class ScopedTemp {
 public:
  explicit ScopedTemp(const std::wstring& folder) {
    environment_.Set(L"TMP", folder + L"\\");
    environment_.Set(L"TEMP", folder + L"\\");
  }

 private:
  ScopedEnvironment environment_;
};

struct RunOutcome {
  DWORD result = 0;
  FakeEnvironment environment;
  bool work_folder_left = false;
};

void Run(const std::wstring& command_line, RunOutcome* outcome) {
  ScratchFolder temp;
  ScopedTemp scoped_temp(temp.path());
  outcome->result = static_cast<DWORD>(
      RunBootstrap(::GetModuleHandleW(nullptr), command_line.c_str(), outcome->environment));
  outcome->work_folder_left =
      !outcome->environment.work_folder.empty() && PathExists(outcome->environment.work_folder);
  // Give each run its own tick count, so that two runs never want the same folder.
  ::Sleep(20);
}

const std::wstring kDeclined = L"-2143158244";

// The value of a query parameter of a request line, or "<absent>".
std::string Param(const std::string& line, const std::string& name) {
  size_t at = line.find("&" + name + "=");
  if (at == std::string::npos) {
    at = line.find("?" + name + "=");
    if (at == std::string::npos) {
      return "<absent>";
    }
  }
  const size_t start = line.find('=', at) + 1;
  return line.substr(start, line.find_first_of("& ", start) - start);
}

// Each ping of a run as "app ec brand", in arrival order.
std::vector<std::string> PingSummaries(StatsServer& server) {
  std::vector<std::string> summaries;
  for (const std::string& line : server.Requests()) {
    summaries.push_back(Param(line, "qz_app") + " " + Param(line, "ec") + " " +
                        Param(line, "brand"));
  }
  return summaries;
}

// Until the statistics server has the run's start ping (a child of a real run
// starts well after it; a scripted one may come first).
void AwaitStartPing(StatsServer& server) {
  for (int attempt = 0; attempt < 600; ++attempt) {
    for (const std::string& line : server.Requests()) {
      if (line.find("qz_app=TarvikUpdaterStart&") != std::string::npos) {
        return;
      }
    }
    ::Sleep(100);
  }
  FAIL("the start ping never arrived");
}

bool HasSuffix(const std::wstring& text, const std::wstring& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

TEST_CASE("a successful run starts setup, then the trampoline, and keeps the work folder") {
  RunOutcome outcome;
  outcome.environment.script = {{0, 0}, {0, 0}};
  Run(L"-minimum_ui", &outcome);
  CHECK(outcome.result == 0);
  CHECK(outcome.work_folder_left);
  CHECK(outcome.environment.boxes.empty());
  REQUIRE(outcome.environment.runs.size() == 2);
  const ChildRun& setup = outcome.environment.runs[0];
  const ChildRun& trampoline = outcome.environment.runs[1];
  const std::wstring& folder = outcome.environment.work_folder;
  CHECK(setup.program == folder + L"\\2.4.1739.5352\\TarvikUpdaterSetup.exe");
  CHECK(setup.arguments == L"-install");
  CHECK(setup.folder == folder);
  CHECK(setup.timeout == 2400000);
  CHECK(trampoline.program == folder + L"\\TarvikUpdater.exe");
  CHECK(trampoline.arguments == L"-trampoline -t \"" + folder + L"\" -minimum_ui");
  CHECK(trampoline.timeout == 60000);
  CHECK(trampoline.folder == folder);
  // The folder is "tvn" and the tick count in lower-case hexadecimal, in %TEMP%.
  const std::wstring name = folder.substr(folder.find_last_of(L'\\') + 1);
  CHECK(name.compare(0, 3, L"tvn") == 0);
  CHECK(name.size() > 3);
  CHECK(name.find_first_not_of(L"0123456789abcdef", 3) == std::wstring::npos);
}

TEST_CASE("argument strings and time-outs") {
  struct Case {
    const wchar_t* command_line;
    const wchar_t* setup_arguments;
    DWORD setup_timeout;
    const wchar_t* trampoline_tail;  // after -trampoline -t "<folder>"; null: no trampoline
    DWORD trampoline_timeout;
  };
  const Case cases[] = {
      {L"", L"-install", 2400000, L"", 60000},
      {L"-hidden", L"-install -hidden", 2400000, L" -hidden", 3600000},
      {L"-hidden -minimum_ui", L"-install -hidden", 2400000, L" -hidden", 3600000},
      {L"-minimum_ui", L"-install", 2400000, L" -minimum_ui", 60000},
      {L"-tag=brand=ABCD", L"-install -extra brand=ABCD", 2400000, L" -extra brand=ABCD", 60000},
      {L"-hidden -tag=\"a b\"", L"-install -hidden -extra \"a b\"", 2400000,
       L" -extra \"a b\" -hidden", 3600000},
      {L"-tag={ESC}a%20b", L"-install -extra a b", 2400000, L" -extra a b", 60000},
      {L"-tag={ESC}", L"-install", 2400000, L"", 60000},
      {L"-tag={esc}a%20b", L"-install -extra {esc}a%20b", 2400000, L" -extra {esc}a%20b", 60000},
      {L"-au", L"-install -silent  ", 1200000, nullptr, 0},
      {L"-au -tag=x -hidden", L"-install -silent  ", 1200000, nullptr, 0},
  };
  for (const Case& c : cases) {
    INFO(Narrow(c.command_line));
    RunOutcome outcome;
    outcome.environment.script = {{0, 0}, {0, 0}};
    Run(c.command_line, &outcome);
    CHECK(outcome.result == 0);
    REQUIRE(!outcome.environment.runs.empty());
    CHECK(outcome.environment.runs[0].arguments == c.setup_arguments);
    CHECK(outcome.environment.runs[0].timeout == c.setup_timeout);
    if (c.trampoline_tail == nullptr) {
      CHECK(outcome.environment.runs.size() == 1);
      continue;
    }
    REQUIRE(outcome.environment.runs.size() == 2);
    CHECK(outcome.environment.runs[1].arguments ==
          L"-trampoline -t \"" + outcome.environment.work_folder + L"\"" + c.trampoline_tail);
    CHECK(outcome.environment.runs[1].timeout == c.trampoline_timeout);
  }
}

TEST_CASE("outcome table") {
  struct Case {
    const char* name;
    const wchar_t* command_line;
    std::vector<ScriptedChild> script;
    HRESULT extraction;
    DWORD result;
    bool box;
    bool folder_left;
    size_t runs;
  };
  const DWORD quiet = 0x80420041;
  const Case cases[] = {
      {"setup declined elevation, updater call completed",
       L"",
       {{1223, 0}, {0, 0}},
       S_OK,
       1223,
       false,
       false,
       2},
      {"setup declined elevation, updater call failed",
       L"",
       {{1223, 0}, {2, 0}},
       S_OK,
       1223,
       true,
       false,
       2},
      {"setup timed out", L"", {{1460, 0}}, S_OK, 1460, true, false, 1},
      {"setup could not start", L"", {{2, 0}}, S_OK, 2, true, false, 1},
      {"setup exit code negative", L"", {{0, 0x80070643}}, S_OK, 0x80070643, false, false, 1},
      {"setup exit code positive goes on", L"", {{0, 5}, {0, 0}}, S_OK, 0, false, true, 2},
      {"trampoline timed out", L"", {{0, 0}, {1460, 0}}, S_OK, 1460, false, false, 2},
      {"trampoline could not start", L"", {{0, 0}, {5, 0}}, S_OK, 5, true, false, 2},
      {"trampoline quiet exit", L"", {{0, 0}, {0, quiet}}, S_OK, 0, false, false, 2},
      {"trampoline exit code negative",
       L"",
       {{0, 0}, {0, 0x80004005}},
       S_OK,
       0x80004005,
       true,
       false,
       2},
      {"hidden failing run shows no box", L"-hidden", {{2, 0}}, S_OK, 2, false, false, 1},
      {"au failing run shows no box", L"-au", {{2, 0}}, S_OK, 2, false, false, 1},
      {"au success skips the trampoline", L"-au", {{0, 0}}, S_OK, 0, false, true, 1},
      {"extraction failed", L"", {}, static_cast<HRESULT>(0x80070070), 0x70, true, false, 0},
  };
  for (const Case& c : cases) {
    INFO(c.name);
    RunOutcome outcome;
    outcome.environment.script.assign(c.script.begin(), c.script.end());
    outcome.environment.extraction_result = c.extraction;
    Run(c.command_line, &outcome);
    CHECK(outcome.result == c.result);
    CHECK(outcome.environment.boxes.size() == (c.box ? 1u : 0u));
    CHECK(outcome.work_folder_left == c.folder_left);
    CHECK(outcome.environment.runs.size() == c.runs);
    if (c.box && !outcome.environment.boxes.empty()) {
      wchar_t code[16] = {};
      ::wsprintfW(code, L"0x%x", c.result);
      const auto& [text, caption] = outcome.environment.boxes[0];
      CHECK(caption == L"Tarvik Updater");
      CHECK(text.find(code) != std::wstring::npos);
      CHECK(outcome.environment.box_types[0] == MB_OK);
    }
  }
}

TEST_CASE("a declined elevation hands the updater the tag and the declined error") {
  struct Case {
    const wchar_t* command_line;
    std::wstring arguments;
  };
  const Case cases[] = {
      {L"", L"-call -error " + kDeclined},
      {L"-tag=brand=QR", L"-call -extra brand=QR -error " + kDeclined},
      // The setup program got no tag, but the updater still gets it, as it was given.
      {L"-au -tag={ESC}a%20b", L"-call -extra {ESC}a%20b -error " + kDeclined},
  };
  for (const Case& c : cases) {
    INFO(Narrow(c.command_line));
    RunOutcome outcome;
    outcome.environment.script = {{1223, 0}, {0, 0}};
    Run(c.command_line, &outcome);
    CHECK(outcome.result == 1223);
    REQUIRE(outcome.environment.runs.size() == 2);
    const ChildRun& call = outcome.environment.runs[1];
    CHECK(HasSuffix(call.program, L"\\TarvikUpdater.exe"));
    CHECK(call.arguments == c.arguments);
    CHECK(call.timeout == INFINITE);
    CHECK_FALSE(call.wants_exit_code);
  }
}

TEST_CASE("the elevation-declined string takes a tag of up to 2,051 characters, whole") {
  // Fake: Wine shows no elevation prompt that a user could decline. The string is
  // the tag and 32 characters, and it may fill the 2,084-character buffer but for
  // its terminator. Every tag here fits the setup string (16 characters and the
  // tag); from 2,052 characters on, the updater is not started with a cut-off tag.
  struct Case {
    size_t tag_length;
    DWORD result;
    bool updater_started;
  };
  const Case cases[] = {{2050, 1223, true}, {2051, 1223, true}, {2052, 13, false}};
  for (const Case& c : cases) {
    CAPTURE(c.tag_length);
    const std::wstring tag(c.tag_length, L'x');
    RunOutcome outcome;
    outcome.environment.script = {{1223, 0}, {0, 0}};
    Run(L"-tag=" + tag, &outcome);
    CHECK(outcome.result == c.result);
    CHECK_FALSE(outcome.work_folder_left);
    REQUIRE(outcome.environment.runs.size() == (c.updater_started ? 2u : 1u));
    CHECK(outcome.environment.runs[0].arguments == L"-install -extra " + tag);
    if (c.updater_started) {
      const std::wstring expected = L"-call -extra " + tag + L" -error " + kDeclined;
      CHECK(expected.size() == c.tag_length + 32);
      CHECK(outcome.environment.runs[1].arguments == expected);
      // The updater's run completed, so the run shows no box of its own.
      CHECK(outcome.environment.boxes.empty());
    } else {
      REQUIRE(outcome.environment.boxes.size() == 1);
      CHECK(outcome.environment.boxes[0].first.find(L"0xd)") != std::wstring::npos);
    }
  }
}

TEST_CASE("argument strings that do not fit fail the run with 13 before anything runs") {
  RunOutcome outcome;
  outcome.environment.script = {{0, 0}, {0, 0}};
  Run(L"-tag=" + std::wstring(2070, L'x'), &outcome);
  CHECK(outcome.result == 13);
  CHECK(outcome.environment.runs.empty());
  CHECK_FALSE(outcome.work_folder_left);
}

TEST_CASE("unrecognised words end the run before any folder or child") {
  struct Case {
    const wchar_t* command_line;
    bool box;
  };
  const Case cases[] = {{L"-x", true},
                        {L"-hidden -x", false},
                        {L"-x -hidden", true},
                        {L"-HIDDEN", true},
                        {L"-au -x", false}};
  for (const Case& c : cases) {
    INFO(Narrow(c.command_line));
    RunOutcome outcome;
    Run(c.command_line, &outcome);
    CHECK(outcome.result == 87);
    CHECK(outcome.environment.work_folder.empty());
    CHECK(outcome.environment.runs.empty());
    REQUIRE(outcome.environment.boxes.size() == (c.box ? 1u : 0u));
    if (c.box) {
      CHECK(outcome.environment.boxes[0].first.find(L"0x57") != std::wstring::npos);
    }
  }
}

TEST_CASE("paths that grow past their limits fail with 161") {
  // A temporary folder so long that the work folder name does not fit: nothing is
  // created. One a little shorter: the work folder fits but the setup program's path
  // does not, and the folder just created is removed again.
  ScratchFolder root;
  const std::wstring too_long = root.path() + L"\\" + std::wstring(255 - root.path().size(), L'a');
  std::wstring nearly = root.path() + L"\\" + std::wstring(225 - root.path().size(), L'b');
  REQUIRE(::CreateDirectoryW(nearly.c_str(), nullptr));
  struct Case {
    std::wstring temp;
    bool folder_made;
  };
  for (const Case& c : {Case{too_long, false}, Case{nearly, true}}) {
    FakeEnvironment environment;
    environment.script = {{0, 0}, {0, 0}};
    DWORD result = 0;
    {
      ScopedTemp scoped_temp(c.temp);
      result = static_cast<DWORD>(RunBootstrap(::GetModuleHandleW(nullptr), L"", environment));
    }
    ::Sleep(20);
    CHECK(result == 161);
    CHECK(environment.runs.empty());
    CHECK(environment.work_folder.empty() != c.folder_made);
    if (c.folder_made) {
      CHECK_FALSE(PathExists(environment.work_folder));
    }
  }
}

TEST_CASE("an existing work folder fails the run and is left as it was") {
  // Every name the run could pick in a window of time ahead is taken already; the
  // run starts once that window has begun. How long it takes to take the names, and
  // how long the run takes to pick its own, depend on how busy the machine is: a
  // window missed either way is taken anew, with a longer lead and a longer window,
  // rather than failing the case.
  DWORD lead = 3000;
  DWORD span = 2000;
  bool landed = false;
  for (int attempt = 0; attempt < 6 && !landed; ++attempt) {
    CAPTURE(attempt);
    ScratchFolder temp;
    const DWORD started = ::GetTickCount();
    const DWORD first = started + lead;
    for (DWORD tick = first; tick != first + span; ++tick) {
      wchar_t name[32] = {};
      ::wsprintfW(name, L"\\tvn%x", tick);
      REQUIRE(::CreateDirectoryW((temp.path() + name).c_str(), nullptr));
    }
    const DWORD making = ::GetTickCount() - started;
    if (static_cast<LONG>(::GetTickCount() - first) >= 0) {
      // The names were not all made before the window began.
      lead = making * 2;
      continue;
    }
    while (static_cast<LONG>(::GetTickCount() - first) < 0) {
      ::Sleep(10);
    }
    FakeEnvironment environment;
    environment.script = {{0, 0}, {0, 0}};
    DWORD result = 0;
    {
      ScopedTemp scoped_temp(temp.path());
      result = static_cast<DWORD>(RunBootstrap(::GetModuleHandleW(nullptr), L"", environment));
    }
    if (!environment.work_folder.empty()) {
      // The run took longer to pick its name than the window lasted: it made a
      // folder past the window, which says nothing of an existing one.
      const size_t at = environment.work_folder.rfind(L"\\tvn");
      REQUIRE(at != std::wstring::npos);
      const DWORD tick = std::wcstoul(environment.work_folder.c_str() + at + 4, nullptr, 16);
      REQUIRE(tick - first >= span);
      span *= 2;
      lead *= 2;
      continue;
    }
    landed = true;
    CHECK(result == 0x800700B7);
    CHECK(environment.runs.empty());
    REQUIRE(environment.boxes.size() == 1);
    CHECK(environment.boxes[0].first.find(L"0x800700b7") != std::wstring::npos);
    CHECK(ListFolder(temp.path()).size() == span);
  }
  REQUIRE(landed);
}

namespace {

// Where the probe case below writes what it saw; set only for the copy of this
// program that the case after it starts.
constexpr wchar_t kVersionGateReport[] = L"TARVIK_VERSION_GATE_REPORT";

std::string VersionGateReport(DWORD result, const FakeEnvironment& environment) {
  char code[16] = {};
  ::wsprintfA(code, "0x%08lx", result);
  std::string report = std::string("result=") + code + "\n";
  report += "runs=" + std::to_string(environment.runs.size()) + "\n";
  report += "work_folder=" + Narrow(environment.work_folder) + "\n";
  for (size_t i = 0; i < environment.boxes.size(); ++i) {
    report += "box=" + std::to_string(environment.box_types[i]) + "|" +
              Narrow(environment.boxes[i].second) + "|" + Narrow(environment.boxes[i].first) + "\n";
  }
  return report;
}

}  // namespace

TEST_CASE("probe: a run refused by the version gate" * doctest::skip()) {
  // Not a test of its own: the case after it runs this in a copy of this program
  // that Wine tells it runs on an unsupported Windows, and judges the report.
  wchar_t report_path[MAX_PATH] = {};
  REQUIRE(::GetEnvironmentVariableW(kVersionGateReport, report_path, MAX_PATH) != 0);
  FakeEnvironment environment;
  environment.script = {{0, 0}, {0, 0}};
  const int result = RunBootstrap(::GetModuleHandleW(nullptr), L"-hidden", environment);
  WriteFileBytes(report_path, VersionGateReport(static_cast<DWORD>(result), environment));
}

TEST_CASE("an unsupported Windows gets its own box with the error icon, even when hidden") {
  // A process's Windows version is fixed when it starts and this one runs on a
  // supported one, so a copy of this program that Wine tells it runs on Server
  // 2003 or on 8 runs the probe case above. Unique names keep parallel runs from
  // sharing the setting.
  const std::string expected =
      "result=0x80420062\nruns=0\nwork_folder=\nbox=" + std::to_string(MB_ICONERROR) +
      "|Tarvik Updater|Quenza is not supported on this version of Windows.\n";
  for (const wchar_t* version : {L"win2003", L"win8"}) {
    CAPTURE(Narrow(version));
    ScratchFolder folder;
    const std::wstring name =
        L"run_sequence_" + std::to_wstring(::GetCurrentProcessId()) + L"_" + version + L".exe";
    const std::wstring copy = folder.File(name);
    REQUIRE(::CopyFileW(BinPath(L"test_run_sequence.exe").c_str(), copy.c_str(), TRUE));
    const ScopedWineAppVersion app_version(name, version);
    const std::wstring report = folder.File(L"report.txt");
    ScopedEnvironment environment;
    environment.Set(kVersionGateReport, report);
    const ProcessOutcome outcome =
        RunProgram(Quote(copy) + L" --no-skip \"-tc=probe: a run refused by the version gate\"");
    REQUIRE_FALSE(outcome.timed_out);
    CHECK(outcome.exit_code == 0u);
    REQUIRE(PathExists(report));
    CHECK(ReadFileBytes(report) == expected);
  }
}

// A "{ESC}" tag that cannot be unescaped must fail the run: passed on as it is, the
// still-escaped text would reach the setup program as if it were the real tag.
// Windows cannot be made to lack shlwapi's unescaping function, so the binding is
// withheld (WithheldShlwapi), which makes Shlwapi() answer exactly as a failed
// binding does.

TEST_CASE("UnescapeTag without its system function fails and leaves the tag") {
  constexpr HRESULT kModuleNotFound = static_cast<HRESULT>(0x8007007Eu);
  std::wstring tag = L"{ESC}a%20b";
  {
    const WithheldShlwapi withheld;
    REQUIRE(Shlwapi() == nullptr);
    CHECK(UnescapeTag(&tag) == kModuleNotFound);
    CHECK(tag == L"{ESC}a%20b");
    // A tag without the prefix needs no unescaping, so nothing is missing.
    std::wstring plain = L"brand=a%20b";
    CHECK(UnescapeTag(&plain) == S_OK);
    CHECK(plain == L"brand=a%20b");
  }
  // The switch gives the real binding back.
  REQUIRE(Shlwapi() != nullptr);
  CHECK(UnescapeTag(&tag) == S_OK);
  CHECK(tag == L"a b");
}

TEST_CASE("a run whose {ESC} tag cannot be unescaped fails before any program starts") {
  struct Case {
    const wchar_t* command_line;
    DWORD result;
    const wchar_t* setup_arguments;  // null: no program may be started
    bool box;
  };
  const Case cases[] = {
      // Like a payload record that cannot be written for want of shlwapi: 126, the
      // work folder removed, the error box by the flags.
      {L"-tag={ESC}a%20b", 126, nullptr, true},
      {L"-hidden -tag={ESC}a%20b", 126, nullptr, false},
      {L"-tag={ESC}", 126, nullptr, true},
      // Only the unescaping needs the function: other tags, and runs with -au, which
      // never unescape, go on as usual.
      {L"-tag=brand=a%20b", 0, L"-install -extra brand=a%20b", false},
      {L"-au -tag={ESC}a%20b", 0, L"-install -silent  ", false},
  };
  for (const Case& c : cases) {
    INFO(Narrow(c.command_line));
    RunOutcome outcome;
    outcome.environment.script = {{0, 0}, {0, 0}};
    {
      const WithheldShlwapi withheld;
      Run(c.command_line, &outcome);
    }
    CHECK(outcome.result == c.result);
    REQUIRE_FALSE(outcome.environment.work_folder.empty());
    if (c.setup_arguments == nullptr) {
      CHECK(outcome.environment.runs.empty());
      CHECK_FALSE(outcome.work_folder_left);
    } else {
      REQUIRE_FALSE(outcome.environment.runs.empty());
      CHECK(outcome.environment.runs[0].arguments == c.setup_arguments);
      CHECK(outcome.work_folder_left);
    }
    if (c.box) {
      REQUIRE(outcome.environment.boxes.size() == 1);
      CHECK(outcome.environment.boxes[0].first.find(L"0x7e") != std::wstring::npos);
    } else {
      CHECK(outcome.environment.boxes.empty());
    }
  }

  // The same run with the function there unescapes the tag for the setup program.
  RunOutcome bound;
  bound.environment.script = {{0, 0}, {0, 0}};
  Run(L"-tag={ESC}a%20b", &bound);
  CHECK(bound.result == 0);
  REQUIRE_FALSE(bound.environment.runs.empty());
  CHECK(bound.environment.runs[0].arguments == L"-install -extra a b");
}

TEST_CASE("the pings of a run carry its result and the brand of what it last ran with") {
  // The statistics server of the test's namespace receives the pings of these
  // in-process runs as it would an installer's.
  StatsServer server;
  const DWORD quiet = 0x80420041;
  struct Case {
    const char* name;
    const wchar_t* command_line;
    std::vector<ScriptedChild> script;
    HRESULT extraction;
    DWORD result;
    std::vector<std::string> pings;  // "app ec brand" in arrival order
  };
  const Case cases[] = {
      // Fake: Wine shows no elevation prompt a user could decline.
      {"a declined elevation",
       L"-hidden -tag=brand=QR",
       {{1223, 0}, {0, 0}},
       S_OK,
       1223,
       {"TarvikUpdaterStart 0 ", "TarvikUpdater 1223 QR", "TarvikUpdaterEnd 1223 QR"}},
      // A failed run whose result is 0 still sends its plain ping.
      {"the trampoline's quiet end",
       L"-hidden -tag=brand=QR",
       {{0, 0}, {0, quiet}},
       S_OK,
       0,
       {"TarvikUpdaterStart 0 ", "TarvikUpdater 0 QR", "TarvikUpdaterEnd 0 QR"}},
      // Before the setup program's arguments exist, the brand comes from the
      // installer's own command line.
      {"an unrecognised word",
       L"-tag=brand=RAW -x",
       {},
       S_OK,
       87,
       {"TarvikUpdater 87 RAW", "TarvikUpdaterEnd 87 RAW"}},
      {"an extraction that fails",
       L"-hidden -tag=brand=RAW",
       {},
       static_cast<HRESULT>(0x80070070),
       0x70,
       {"TarvikUpdaterStart 0 ", "TarvikUpdater 112 RAW", "TarvikUpdaterEnd 112 RAW"}},
  };
  for (const Case& c : cases) {
    INFO(c.name);
    server.Clear();
    RunOutcome outcome;
    outcome.environment.script.assign(c.script.begin(), c.script.end());
    outcome.environment.extraction_result = c.extraction;
    Run(c.command_line, &outcome);
    CHECK(outcome.result == c.result);
    std::vector<std::string> pings = PingSummaries(server);
    // The start ping's thread and the plain ping may reach the server in either order.
    if (pings.size() == 3 && pings[1].compare(0, 19, "TarvikUpdaterStart ") == 0) {
      std::swap(pings[0], pings[1]);
    }
    CHECK(pings == c.pings);
  }
}

TEST_CASE("the end ping waits until the start ping has been answered") {
  // The server holds the start ping until three seconds after the trampoline has
  // ended: an end ping sent without waiting for the start ping's thread would
  // arrive while it is still held.
  StatsServer server;
  server.Clear();
  server.SetMode("hold-start");
  RunOutcome outcome;
  outcome.environment.script = {{0, 0, [&server] { AwaitStartPing(server); }},
                                {0, 0, [&server] { server.ReleaseAfter(3); }}};
  Run(L"-hidden", &outcome);
  const int held = server.MostHeld();
  const std::vector<std::string> early = server.ArrivedWhileHeld();
  server.SetMode("answer");
  CHECK(outcome.result == 0);
  CHECK(held == 1);
  CHECK(early.empty());
  CHECK(PingSummaries(server) ==
        std::vector<std::string>{"TarvikUpdaterStart 0 ", "TarvikUpdaterEnd 0 "});
}

namespace {

// Where the probe case below writes what its run did; set only for the copies of
// this program that the case after it makes.
constexpr wchar_t kPackedRunReport[] = L"TARVIK_PACKED_RUN_REPORT";

void PutLittleEndian(std::string* bytes, size_t offset, size_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) {
    (*bytes)[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

// A settings record as the packer writes it.
std::string SettingsRecord(const std::string& host, const std::string& version) {
  std::string record(12, '\0');
  record.replace(0, 4, "tSET");
  PutLittleEndian(&record, 4, 1, 4);
  PutLittleEndian(&record, 8, host.size(), 2);
  PutLittleEndian(&record, 10, version.size(), 2);
  return record + host + version;
}

// A copy of this program that carries the record as its settings resource, as a
// packed image carries it: RCDATA 1000, language-neutral.
std::wstring PackedCopy(const ScratchFolder& folder, const std::string& record) {
  const std::wstring copy = folder.File(L"packed_run_sequence.exe");
  REQUIRE(::CopyFileW(BinPath(L"test_run_sequence.exe").c_str(), copy.c_str(), TRUE));
  HANDLE update = ::BeginUpdateResourceW(copy.c_str(), FALSE);
  REQUIRE(update != nullptr);
  std::string bytes = record;
  REQUIRE(::UpdateResourceW(update, RT_RCDATA, MAKEINTRESOURCEW(1000),
                            MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL), &bytes[0],
                            static_cast<DWORD>(bytes.size())));
  REQUIRE(::EndUpdateResourceW(update, FALSE));
  return copy;
}

}  // namespace

TEST_CASE("probe: a run of a copy packed with settings" * doctest::skip()) {
  // Not a test of its own: the case after it runs this in copies of this program
  // that carry settings, and judges the report.
  wchar_t report_path[MAX_PATH] = {};
  REQUIRE(::GetEnvironmentVariableW(kPackedRunReport, report_path, MAX_PATH) != 0);
  RunOutcome outcome;
  outcome.environment.script = {{0, 0}, {0, 0}};
  Run(L"-hidden", &outcome);
  char code[16] = {};
  ::wsprintfA(code, "0x%08lx", outcome.result);
  std::string report = std::string("result=") + code + "\n";
  const std::wstring& folder = outcome.environment.work_folder;
  for (const ChildRun& run : outcome.environment.runs) {
    std::wstring program = run.program;
    if (!folder.empty() && program.compare(0, folder.size(), folder) == 0) {
      program = L"<work>" + program.substr(folder.size());
    }
    report += "run=" + Narrow(program) + "\n";
  }
  report += folder.empty() ? "no work folder\n" : "work folder made\n";
  WriteFileBytes(report_path, report);
}

TEST_CASE("an image's settings name the setup program's folder and go into every ping") {
  // The settings resource is read from the running image's own module, so each case
  // runs the probe above in a copy of this program packed with a record of its own.
  // Its pings reach the statistics server of this namespace: 127.0.0.1 needs no
  // name, and the default host resolves there.
  StatsServer server;
  struct Case {
    const char* name;
    std::string record;
    std::string report;
    std::vector<std::string> pings;  // "app ec v" in arrival order
    std::string host;
    std::string agent;
  };
  const Case cases[] = {
      {"packed with a host and a version of its own",
       SettingsRecord("127.0.0.1", "3.0.12.7"),
       "result=0x00000000\nrun=<work>\\3.0.12.7\\TarvikUpdaterSetup.exe\n"
       "run=<work>\\TarvikUpdater.exe\nwork folder made\n",
       {"TarvikUpdaterStart 0 3.0.12.7", "TarvikUpdaterEnd 0 3.0.12.7"},
       "127.0.0.1",
       "Tarvik Updater/3.0.12.7;winhttp"},
      // A version with a leading zero would name a folder the payload does not have.
      // The run stops right after the switches, without a start ping, and reports
      // under the defaults.
      {"packed with a damaged record",
       SettingsRecord("127.0.0.1", "3.0.12.07"),
       "result=0x0000000d\nno work folder\n",
       {"TarvikUpdater 13 2.4.1739.5352", "TarvikUpdaterEnd 13 2.4.1739.5352"},
       "stats.quenza.test",
       "Tarvik Updater/2.4.1739.5352;winhttp"},
  };
  for (const Case& c : cases) {
    INFO(std::string(c.name));
    server.Clear();
    ScratchFolder folder;
    const std::wstring copy = PackedCopy(folder, c.record);
    const std::wstring report = folder.File(L"report.txt");
    ScopedEnvironment environment;
    environment.Set(kPackedRunReport, report);
    const ProcessOutcome outcome =
        RunProgram(Quote(copy) + L" --no-skip \"-tc=probe: a run of a copy packed with settings\"");
    REQUIRE_FALSE(outcome.timed_out);
    CHECK(outcome.exit_code == 0u);
    REQUIRE(PathExists(report));
    CHECK(ReadFileBytes(report) == c.report);
    // Joined into one text each, so that a failure shows what arrived.
    std::string pings;
    std::string hosts;
    std::string agents;
    std::string expected_pings;
    std::string expected_hosts;
    std::string expected_agents;
    for (const std::string& line : server.Requests()) {
      pings += Param(line, "qz_app") + " " + Param(line, "ec") + " " + Param(line, "v") + "\n";
    }
    for (const std::string& host : server.Hosts()) {
      hosts += host + "\n";
    }
    for (const std::string& agent : server.UserAgents()) {
      agents += agent + "\n";
    }
    for (const std::string& ping : c.pings) {
      expected_pings += ping + "\n";
      expected_hosts += c.host + "\n";
      expected_agents += c.agent + "\n";
    }
    CHECK(pings == expected_pings);
    CHECK(hosts == expected_hosts);
    CHECK(agents == expected_agents);
  }
}
