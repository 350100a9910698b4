// A "{ESC}" tag that cannot be unescaped must fail the run: passed on as it is, the
// still-escaped text would reach the setup program as if it were the real tag.
// Windows cannot be made to lack shlwapi's unescaping function, so the binding is
// withheld through the test-only switch of common/system_functions.h, which makes
// Shlwapi() answer exactly as a failed binding does. The run itself is the real run
// sequence in this process; only the programs it starts and the message box are
// recorded instead of shown (see test_run_sequence.cpp for the same arrangement).
#include <string>
#include <vector>

#include "bootstrap/installer_tag.h"
#include "bootstrap/run_sequence.h"
#include "common/system_functions.h"
#include "tests/support/installer_run.h"

namespace {

constexpr HRESULT kModuleNotFound = static_cast<HRESULT>(0x8007007Eu);

class WithheldShlwapi {
 public:
  WithheldShlwapi() { WithholdShlwapiForTesting(true); }
  ~WithheldShlwapi() { WithholdShlwapiForTesting(false); }
  WithheldShlwapi(const WithheldShlwapi&) = delete;
  WithheldShlwapi& operator=(const WithheldShlwapi&) = delete;
};

// Every child run succeeds at once; what matters is whether any is started.
class RecordingEnvironment final : public RunEnvironment {
 public:
  std::vector<std::wstring> arguments;  // of every program started, in order
  std::vector<std::wstring> boxes;      // text of every message box
  std::wstring work_folder;

  DWORD RunAndWait(const wchar_t*, const wchar_t* program_arguments, const wchar_t*, DWORD,
                   DWORD* exit_code) noexcept override {
    arguments.emplace_back(program_arguments);
    if (exit_code != nullptr) {
      *exit_code = 0;
    }
    return ERROR_SUCCESS;
  }
  HRESULT ExtractPayload(const wchar_t* folder, const wchar_t*) noexcept override {
    work_folder = folder;
    return S_OK;
  }
  int ShowMessageBox(const wchar_t* text, const wchar_t*, UINT) noexcept override {
    boxes.emplace_back(text);
    return IDOK;
  }
};

struct RunOutcome {
  DWORD result = 0;
  RecordingEnvironment environment;
  bool work_folder_left = false;
};

void Run(const std::wstring& command_line, RunOutcome* outcome) {
  ScratchFolder temp;
  ScopedEnvironment scoped_temp;
  scoped_temp.Set(L"TMP", temp.path() + L"\\");
  scoped_temp.Set(L"TEMP", temp.path() + L"\\");
  outcome->result = static_cast<DWORD>(
      RunBootstrap(::GetModuleHandleW(nullptr), command_line.c_str(), outcome->environment));
  outcome->work_folder_left =
      !outcome->environment.work_folder.empty() && PathExists(outcome->environment.work_folder);
  // Each run its own tick count, so that two runs never want the same work folder.
  ::Sleep(20);
}

}  // namespace

TEST_CASE("UnescapeTag without its system function fails and leaves the tag") {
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
    {
      const WithheldShlwapi withheld;
      Run(c.command_line, &outcome);
    }
    CHECK(outcome.result == c.result);
    REQUIRE_FALSE(outcome.environment.work_folder.empty());
    if (c.setup_arguments == nullptr) {
      CHECK(outcome.environment.arguments.empty());
      CHECK_FALSE(outcome.work_folder_left);
    } else {
      REQUIRE_FALSE(outcome.environment.arguments.empty());
      CHECK(outcome.environment.arguments[0] == c.setup_arguments);
      CHECK(outcome.work_folder_left);
    }
    if (c.box) {
      REQUIRE(outcome.environment.boxes.size() == 1);
      CHECK(outcome.environment.boxes[0].find(L"0x7e") != std::wstring::npos);
    } else {
      CHECK(outcome.environment.boxes.empty());
    }
  }

  // The same run with the function there unescapes the tag for the setup program.
  RunOutcome bound;
  Run(L"-tag={ESC}a%20b", &bound);
  CHECK(bound.result == 0);
  REQUIRE_FALSE(bound.environment.arguments.empty());
  CHECK(bound.environment.arguments[0] == L"-install -extra a b");
}
