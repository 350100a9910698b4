// The longest tag the release tool stamps, run through the real installer with the
// longest work folder a run can reach: every command line that carries the tag fits.
// One character more is what the tool refuses: the setup program runs, and then the
// trampoline's command line does not fit.
#include <algorithm>
#include <cwchar>
#include <string>

#include "tests/support/installer_run.h"

namespace {

// Worked out by hand, as the tool's tests do: the tightest command line is the
// trampoline step's, -trampoline -t "<work folder>" -extra <tag> -minimum_ui, at most
// 2,082 characters; 37 of them are its own, so with a work folder of 222 characters
// 1,823 are left for the tag.
constexpr size_t kArgumentsLimit = 2082;
constexpr size_t kTagLimit = 1823;
// The longest work folder a run builds its command lines with: the setup program's
// path, the folder and "\2.4.1739.5352\TarvikUpdaterSetup.exe", must stay within 259
// characters, or the run stops before it starts any program.
constexpr size_t kLongestWorkFolder = 222;

// A signed copy of an installer that carries just the two programs (their paths fit
// under the longest work folder, as a payload's must on Windows), stamped by the
// release tool; see tests/installer_tests.cmake.
const wchar_t kAtLimitImage[] = L"tag-limits\\at-limit.exe";

// What the setup program receives of the tag stamped into that image,
// "{ESC}%2541%%41%4a%C3%A9%g0" followed by 1,812 "t": each escape is one character,
// unescaped once; a "%" without two hexadecimal digits stays.
std::wstring AtLimitTag() {
  return L"%41%AJ\x00C3\x00A9%g0" + std::wstring(1812, L't');
}

size_t HexDigits(DWORD value) {
  size_t digits = 1;
  while ((value >>= 4) != 0) {
    ++digits;
  }
  return digits;
}

// Makes a folder, and its parents, whose path is exactly `length` characters.
std::wstring FolderOfLength(const std::wstring& base, size_t length) {
  std::wstring path = base;
  REQUIRE(path.size() + 2 <= length);
  while (path.size() < length) {
    const size_t left = length - path.size();
    size_t element = std::min<size_t>(left - 1, 100);
    if (left - 1 - element == 1) {
      --element;  // leaves room for one more backslash and a character
    }
    path += L"\\" + std::wstring(element, L'p');
    REQUIRE(::CreateDirectoryW(path.c_str(), nullptr));
  }
  return path;
}

// Runs the image with %TEMP% chosen so that the work folder, %TEMP% and "tvn" and the
// tick count in hexadecimal, is `work_folder` characters long.
InstallerRun RunWithWorkFolderOf(size_t work_folder, const std::wstring& arguments) {
  for (int attempt = 1;; ++attempt) {
    ScratchFolder scratch;
    const size_t digits = HexDigits(::GetTickCount());
    InstallerOptions options;
    options.image = BinPath(kAtLimitImage);
    options.arguments = arguments;
    // %TEMP% is this folder and the backslash RunInstaller adds.
    const size_t temp_length = work_folder - digits - std::wcslen(L"tvn") - 1;
    options.temp = FolderOfLength(scratch.path(), temp_length);
    InstallerRun run = RunInstaller(options);
    // The tick count gains a digit only every few hours, days or weeks; a run that
    // straddled that moment had another folder length and is made again.
    if (HexDigits(::GetTickCount()) == digits || attempt == 3) {
      return run;
    }
  }
}

}  // namespace

TEST_CASE("a tag of the release tool's limit fits every command line of the longest run") {
  const InstallerRun run = RunWithWorkFolderOf(kLongestWorkFolder, L"-minimum_ui");
  CHECK(run.exit_code == 0);
  CHECK(run.boxes.empty());
  REQUIRE(run.starts.size() == 2);
  const std::wstring work_folder = run.starts[0].folder;
  CHECK(work_folder.size() == kLongestWorkFolder);
  CHECK(run.starts[0].program == L"TarvikUpdaterSetup.exe");
  CHECK(run.starts[0].arguments == L"-install -extra " + AtLimitTag());
  CHECK(run.starts[1].program == L"TarvikUpdater.exe");
  const std::wstring trampoline =
      L"-trampoline -t \"" + work_folder + L"\" -extra " + AtLimitTag() + L" -minimum_ui";
  CHECK(run.starts[1].arguments == trampoline);
  // Not a character to spare: this is the case the limit is made for.
  CHECK(AtLimitTag().size() == kTagLimit);
  CHECK(trampoline.size() == kArgumentsLimit);
}

TEST_CASE("one character more fails the run after the setup program has run") {
  // The tool refuses to stamp this tag, so it comes from the switch, which the run
  // treats the same way.
  const std::wstring tag(kTagLimit + 1, L'u');
  const InstallerRun run = RunWithWorkFolderOf(kLongestWorkFolder, L"-minimum_ui -tag=" + tag);
  CHECK(run.exit_code == ERROR_INVALID_DATA);
  REQUIRE(run.starts.size() == 1);
  CHECK(run.starts[0].folder.size() == kLongestWorkFolder);
  CHECK(run.starts[0].arguments == L"-install -extra " + tag);
  REQUIRE(run.boxes.size() == 1);
  CHECK(run.boxes[0].text.find(L"(error code = 0xd)") != std::wstring::npos);
  CHECK(run.temp_entries.empty());
}

TEST_CASE("a work folder longer than 222 characters starts no program, whatever the tag") {
  // Why the limit is worked out for 222 characters rather than the 259 a work folder
  // may have: the setup program's path would pass 259 and the run stops with 161.
  // (Windows already refuses to unpack that file, a path of 260 characters, and the
  // run stops earlier with the extraction's error; Wine writes it, and its shell then
  // cannot delete it, so what is left in %TEMP% is not looked at here.)
  const InstallerRun run = RunWithWorkFolderOf(kLongestWorkFolder + 1, L"-hidden");
  CHECK(run.exit_code == ERROR_BAD_PATHNAME);
  CHECK(run.starts.empty());
}
