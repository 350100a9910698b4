#include <vector>

#include "bootstrap/command_line.h"
#include "tests/support/test_support.h"

namespace {

std::vector<std::wstring> Split(const std::wstring& text) {
  std::vector<std::wstring> words;
  SplitCommandLine(text, &words);
  return words;
}

}  // namespace

TEST_CASE("SplitCommandLine") {
  struct Case {
    const wchar_t* text;
    std::vector<std::wstring> words;
  };
  const Case cases[] = {
      {L"", {}},
      {L"-hidden", {L"-hidden"}},
      {L"-hidden  -au", {L"-hidden", L"-au"}},  // no empty word between spaces
      {L"  -au  ", {L"-au"}},
      {L"-hidden\t-au", {L"-hidden\t-au"}},              // a tab does not separate
      {L"-tag=\"a b\" -au", {L"-tag=\"a b\"", L"-au"}},  // quotes keep the space, and stay
      {L"\"a b", {L"\"a b"}},                            // unclosed quote runs to the end
      {L"a\\ b c", {L"a\\ b", L"c"}},                    // backslash keeps the space
      {L"a\\\"b c\" d", {L"a\\\"b", L"c\" d"}},          // an escaped quote does not toggle
      {L"end\\", {L"end\\"}},                            // a final backslash stays
      {L"x \\", {L"x", L"\\"}},
  };
  for (const Case& c : cases) {
    INFO(Narrow(c.text));
    CHECK(Split(c.text) == c.words);
  }
}

TEST_CASE("SplitCommandLine appends to what the list holds") {
  std::vector<std::wstring> words = {L"kept"};
  SplitCommandLine(L"a b", &words);
  CHECK(words == std::vector<std::wstring>{L"kept", L"a", L"b"});
}

TEST_CASE("StartsWith") {
  struct Case {
    const wchar_t* text;
    const wchar_t* prefix;
    bool fold;
    bool expected;
  };
  const Case cases[] = {
      {L"-tag=abc", L"-tag=", false, true},
      {L"-TAG=abc", L"-tag=", false, false},
      {L"-TAG=abc", L"-tag=", true, true},
      {L"-Tag=", L"-tag=", true, true},  // an equal string counts
      {L"-ta", L"-tag=", true, false},   // the text ends first
      {L"", L"", false, true},
      {L"abc", L"", true, true},
      {L"\x00C4x", L"\x00E4", true, true},  // non-ASCII letters fold through the system
      {L"\x00C4x", L"\x00E4", false, false},
      {L"[x", L"{", true, false},  // no folding beyond A-Z below 128
  };
  for (const Case& c : cases) {
    INFO(Narrow(c.text) << " / " << Narrow(c.prefix) << " fold=" << c.fold);
    CHECK(StartsWith(c.text, c.prefix, c.fold) == c.expected);
  }
}

TEST_CASE("RecognizeSwitches") {
  struct Case {
    const wchar_t* command_line;
    bool recognized;
    bool hidden;
    bool minimum_ui;
    bool au;
    const wchar_t* tag;
  };
  const Case cases[] = {
      {L"", true, false, false, false, L""},
      {L"-hidden", true, true, false, false, L""},
      {L"-HIDDEN", false, false, false, false, L""},
      {L"-TAG=abc", true, false, false, false, L"abc"},
      {L"-hidden -x", false, true, false, false, L""},   // flags before the bad word stay
      {L"-x -hidden", false, false, false, false, L""},  // recognition stopped before -hidden
      {L"-minimum_ui -au", true, false, true, true, L""},
      {L"-tag=\"brand=AB CD\"", true, false, false, false, L"\"brand=AB CD\""},
      {L"-tag=a -tag=b", true, false, false, false, L"b"},  // a later tag replaces
      {L"-tag=", true, false, false, false, L""},
      {L"-hiddenx", false, false, false, false, L""},
      {L"-au=1", false, false, false, false, L""},
  };
  for (const Case& c : cases) {
    INFO(Narrow(c.command_line));
    std::vector<std::wstring> words;
    SplitCommandLine(c.command_line, &words);
    RunSwitches switches;
    CHECK(RecognizeSwitches(words, &switches) == c.recognized);
    CHECK(switches.hidden == c.hidden);
    CHECK(switches.minimum_ui == c.minimum_ui);
    CHECK(switches.au == c.au);
    CHECK(switches.tag == c.tag);
  }
}

TEST_CASE("SkipProgramName leaves the tail the C run-time's start-up code hands a GUI entry") {
  // The reference is a real program built with that start-up code, started with
  // each command line (its path given apart, so that any text can stand first).
  struct Case {
    const wchar_t* command_line;
    const wchar_t* tail;
  };
  const Case cases[] = {
      {L"probe -hidden", L"-hidden"},
      {L"\"C:\\some folder\\probe.exe\" -hidden -tag=x", L"-hidden -tag=x"},
      {L"\"C:\\some folder\\probe.exe\"-hidden", L""},  // the name runs on after the quote
      {L"a\"b c\"d -au", L"-au"},                       // quotes inside the name
      {L"\"probe -au", L""},                            // an unclosed quote takes the rest
      {L"probe", L""},
      {L"probe    -au  -hidden  ", L"-au  -hidden  "},  // blanks inside and after stay
      {L"probe\t-au", L"-au"},                          // a tab ends the name
      {L"probe\x01\x02-au", L"-au"},                    // so does any control character
      {L" -au", L"-au"},                                // a blank first: no name at all
      {L"pr\x00F6gram\x4E2D -au", L"-au"},
      {L"probe \"\"", L"\"\""},
  };
  ScratchFolder folder;
  const std::wstring out = folder.File(L"tail.bin");
  REQUIRE(::SetEnvironmentVariableW(L"TARVIK_PROBE_OUT", out.c_str()));
  const std::wstring probe = BinPath(L"command_tail_probe.exe");
  for (const Case& c : cases) {
    INFO(Narrow(c.command_line));
    std::wstring line = c.command_line;
    CHECK(std::wstring(SkipProgramName(&line[0])) == std::wstring(c.tail));

    ::DeleteFileW(out.c_str());
    const ScopedHandle process = StartProgram(line, nullptr, probe.c_str());
    REQUIRE(process);
    REQUIRE(WaitForProgram(process.get()).exit_code == 0);
    const std::string bytes = ReadFileBytes(out);
    const std::wstring reference(reinterpret_cast<const wchar_t*>(bytes.data()),
                                 bytes.size() / sizeof(wchar_t));
    CHECK(reference == std::wstring(c.tail));
  }
  ::SetEnvironmentVariableW(L"TARVIK_PROBE_OUT", nullptr);
}
