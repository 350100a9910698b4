// The real installer image, run as a process under Wine: it extracts its payload,
// starts the stand-in setup and updater programs, and ends with its exit code.
#include <algorithm>
#include <cstdint>
#include <string>

#include "tests/support/installer_run.h"

namespace {

bool StartsWithText(const std::wstring& text, const std::wstring& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The work folders the run left in %TEMP%.
size_t WorkFoldersLeft(const InstallerRun& run) {
  return static_cast<size_t>(
      std::count_if(run.temp_entries.begin(), run.temp_entries.end(),
                    [](const std::wstring& name) { return StartsWithText(name, L"tvn"); }));
}

// The box text as the user reads it: line breaks may come as CR LF or LF alone.
std::wstring WithoutCarriageReturns(std::wstring text) {
  text.erase(std::remove(text.begin(), text.end(), L'\r'), text.end());
  return text;
}

const std::wstring kSetup = L"TarvikUpdaterSetup.exe";
const std::wstring kUpdater = L"TarvikUpdater.exe";

}  // namespace

TEST_CASE("the setup program and the trampoline receive exactly the run's argument strings") {
  struct Case {
    const wchar_t* arguments;
    const wchar_t* setup;
    const wchar_t* trampoline_tail;  // null: no trampoline run
  };
  const Case cases[] = {
      {L"", L"-install", L""},
      {L"-hidden -minimum_ui", L"-install -hidden", L" -hidden"},
      {L"-minimum_ui  -tag=\"brand=AB CD\"", L"-install -extra \"brand=AB CD\"",
       L" -extra \"brand=AB CD\" -minimum_ui"},
      {L"-TAG={ESC}x%3D1%26brand%3DQRST", L"-install -extra x=1&brand=QRST",
       L" -extra x=1&brand=QRST"},
      {L"-au -tag=abc", L"-install -silent  ", nullptr},
  };
  for (const Case& c : cases) {
    INFO(Narrow(c.arguments));
    InstallerOptions options;
    options.arguments = c.arguments;
    const InstallerRun run = RunInstaller(options);
    CHECK(run.exit_code == 0);
    CHECK(run.boxes.empty());
    REQUIRE(run.starts.size() == (c.trampoline_tail != nullptr ? 2u : 1u));
    CHECK(run.starts[0].program == kSetup);
    CHECK(run.starts[0].arguments == c.setup);
    // The setup program runs in the work folder, not in its own version folder.
    const std::wstring work_folder = run.starts[0].folder;
    CHECK(work_folder.find(L"\\tvn") != std::wstring::npos);
    if (c.trampoline_tail != nullptr) {
      CHECK(run.starts[1].program == kUpdater);
      CHECK(run.starts[1].folder == work_folder);
      CHECK(run.starts[1].arguments ==
            L"-trampoline -t \"" + work_folder + L"\"" + c.trampoline_tail);
    }
    // A successful run leaves its work folder for the programs it started.
    CHECK(WorkFoldersLeft(run) == 1);
  }
}

TEST_CASE("outcomes of the stand-in programs become the exit code") {
  struct Case {
    const char* name;
    const wchar_t* arguments;
    std::vector<std::pair<std::wstring, std::wstring>> environment;
    DWORD exit_code;
    size_t boxes;
    size_t folders_left;
    size_t starts;
  };
  const Case cases[] = {
      {"negative setup exit code: no box",
       L"",
       {{L"TARVIK_FAKE_EXIT_INSTALL", L"0x80070643"}},
       0x80070643,
       0,
       0,
       1},
      {"trampoline quiet exit: 0, no box, folder removed",
       L"",
       {{L"TARVIK_FAKE_EXIT_TRAMPOLINE", L"0x80420041"}},
       0,
       0,
       0,
       2},
      {"trampoline failure: the error box",
       L"",
       {{L"TARVIK_FAKE_EXIT_TRAMPOLINE", L"0x80004005"}},
       0x80004005,
       1,
       0,
       2},
      {"trampoline failure, hidden: no box",
       L"-hidden",
       {{L"TARVIK_FAKE_EXIT_TRAMPOLINE", L"0x80004005"}},
       0x80004005,
       0,
       0,
       2},
      {"positive setup exit code goes on", L"", {{L"TARVIK_FAKE_EXIT_INSTALL", L"3"}}, 0, 0, 1, 2},
  };
  for (const Case& c : cases) {
    INFO(std::string(c.name));
    InstallerOptions options;
    options.arguments = c.arguments;
    options.environment = c.environment;
    const InstallerRun run = RunInstaller(options);
    CHECK(run.exit_code == c.exit_code);
    CHECK(run.boxes.size() == c.boxes);
    CHECK(WorkFoldersLeft(run) == c.folders_left);
    CHECK(run.starts.size() == c.starts);
  }
}

TEST_CASE("an unrecognised word ends the run with 87 before anything is unpacked") {
  struct Case {
    const wchar_t* arguments;
    size_t boxes;
  };
  for (const Case& c : {Case{L"-x -hidden", 1}, Case{L"-hidden -x", 0}}) {
    INFO(Narrow(c.arguments));
    InstallerOptions options;
    options.arguments = c.arguments;
    const InstallerRun run = RunInstaller(options);
    CHECK(run.exit_code == 87);
    CHECK(run.starts.empty());
    CHECK(run.temp_entries.empty());
    REQUIRE(run.boxes.size() == c.boxes);
    if (c.boxes == 1) {
      CHECK(run.boxes[0].caption == L"Tarvik Updater");
      CHECK(WithoutCarriageReturns(run.boxes[0].text) ==
            L"The installation can't continue (error code = 0x57).\n"
            L" You can go back to the web site and try again.");
    }
  }
}

TEST_CASE("the version gate lets XP, Vista and 7 through and refuses the rest") {
  // Wine reports a chosen Windows version to a program by its file name, so each
  // case runs its own copy of the installer.
  struct Case {
    const wchar_t* version;
    bool supported;
  };
  const Case cases[] = {{L"winxp", true},    {L"vista", true}, {L"win7", true},
                        {L"win2003", false}, {L"win8", false}, {L"win10", false}};
  ScratchFolder images;
  for (const Case& c : cases) {
    INFO(Narrow(c.version));
    const std::wstring name = std::wstring(L"tvgate-") + c.version + L".exe";
    const std::wstring image = images.File(name);
    REQUIRE(::CopyFileW(BinPath(ImageUnderTest(L"TarvikBootstrap.exe")).c_str(), image.c_str(),
                        FALSE));
    ScopedWineAppVersion version(name, c.version);
    InstallerOptions options;
    options.image = image;
    options.arguments = L"-hidden";
    const InstallerRun run = RunInstaller(options);
    if (c.supported) {
      CHECK(run.exit_code == 0);
      CHECK(run.boxes.empty());
      CHECK(run.starts.size() == 2);
    } else {
      // Refused even with -hidden, with its own box rather than the error box.
      CHECK(run.exit_code == 0x80420062);
      CHECK(run.starts.empty());
      CHECK(run.temp_entries.empty());
      REQUIRE(run.boxes.size() == 1);
      CHECK(run.boxes[0].caption == L"Tarvik Updater");
      CHECK(run.boxes[0].text == L"Quenza is not supported on this version of Windows.");
    }
  }
}

TEST_CASE("a failing visible run shows the error box and goes on after it is closed") {
  InstallerOptions options;
  options.environment = {{L"TARVIK_FAKE_EXIT_TRAMPOLINE", L"0x80070005"}};
  const InstallerRun run = RunInstaller(options);
  CHECK(run.exit_code == 0x80070005);
  REQUIRE(run.boxes.size() == 1);
  CHECK(run.boxes[0].caption == L"Tarvik Updater");
  CHECK(WithoutCarriageReturns(run.boxes[0].text) ==
        L"The installation can't continue (error code = 0x80070005).\n"
        L" You can go back to the web site and try again.");
  // The box was closed by the test and the run then removed its folder and ended.
  CHECK(WorkFoldersLeft(run) == 0);
}

TEST_CASE("an extraction that fails part-way removes the work folder") {
  // The image's records hold a file "a" and then "a\b", which cannot be written.
  InstallerOptions options;
  options.image = ImageUnderTest(L"conflict_installer.exe");
  options.arguments = L"-hidden";
  const InstallerRun run = RunInstaller(options);
  CHECK(run.exit_code == ERROR_PATH_NOT_FOUND);
  CHECK(run.starts.empty());
  CHECK(run.temp_entries.empty());
}

namespace {

// An RCDATA resource of a built image, as it is stored there.
std::string ResourceOf(const std::wstring& image, WORD id) {
  const ScopedLibrary module(::LoadLibraryExW(image.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
  REQUIRE(module);
  const HRSRC info = ::FindResourceW(module.get(), MAKEINTRESOURCEW(id), RT_RCDATA);
  REQUIRE(info != nullptr);
  const auto* bytes = static_cast<const char*>(::LockResource(::LoadResource(module.get(), info)));
  REQUIRE(bytes != nullptr);
  return std::string(bytes, ::SizeofResource(module.get(), info));
}

// A copy of image at path with RCDATA id replaced by bytes.
void CopyWithResource(const std::wstring& image, const std::wstring& path, WORD id,
                      std::string bytes) {
  REQUIRE(::CopyFileW(image.c_str(), path.c_str(), FALSE));
  HANDLE update = ::BeginUpdateResourceW(path.c_str(), FALSE);
  REQUIRE(update != nullptr);
  REQUIRE(::UpdateResourceW(update, RT_RCDATA, MAKEINTRESOURCEW(id),
                            MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL), &bytes[0],
                            static_cast<DWORD>(bytes.size())));
  REQUIRE(::EndUpdateResourceW(update, FALSE));
}

}  // namespace

TEST_CASE("a damaged payload ends the run with 13, starts nothing and leaves no work folder") {
  // The packer's demo images with one bit flipped, as a download may arrive: in a
  // stored record's content (the updater, RCDATA 1003, half-way through), in a stored
  // record's path ("HTML\" becoming "HTML|", which no file name may hold), and in the
  // compressed stream half-way. Whatever the damage does to the extraction, nothing
  // of it may be run or left.
  const std::wstring stored = BinPath(L"TarvikBootstrap.exe");
  const std::wstring compressed = BinPath(L"TarvikBootstrap_compressed.exe");
  const std::string updater = ResourceOf(stored, 1003);
  REQUIRE(updater.find("TarvikUpdater.exe") == 26);
  const std::string html_record = ResourceOf(stored, 1004);
  const size_t separator = html_record.find("HTML\\") + 4;
  REQUIRE(separator > 24);
  const std::string stream = ResourceOf(compressed, 1001);
  REQUIRE(stream.compare(0, 4, "tPAK") == 0);
  struct Case {
    const char* what;
    const std::wstring* image;
    WORD id;
    std::string resource;
    size_t at;
    uint8_t mask;
  };
  const Case cases[] = {
      {"stored, a file's content", &stored, 1003, updater, updater.size() / 2, 0x10},
      {"stored, a path's separator", &stored, 1004, html_record, separator, '\\' ^ '|'},
      {"compressed, half-way through the stream", &compressed, 1001, stream,
       32 + (stream.size() - 32) / 2, 0x10},
  };
  for (const Case& c : cases) {
    const std::string what = c.what;
    CAPTURE(what);
    ScratchFolder scratch;
    const std::wstring image = scratch.File(L"damaged.exe");
    std::string damaged = c.resource;
    damaged[c.at] = static_cast<char>(damaged[c.at] ^ c.mask);
    CopyWithResource(*c.image, image, c.id, damaged);

    InstallerOptions options;
    options.image = image;
    options.arguments = L"-hidden";
    const InstallerRun run = RunInstaller(options);
    CHECK(run.exit_code == ERROR_INVALID_DATA);
    CHECK(run.starts.empty());
    CHECK(run.temp_entries.empty());
  }
}

TEST_CASE("a temporary folder that fills up during extraction") {
  // %TEMP% on a small file system of its own, made by the test run's set-up.
  wchar_t build[MAX_PATH] = {};
  REQUIRE(::GetEnvironmentVariableW(L"TARVIK_SMALL_TEMP", build, MAX_PATH) != 0);
  const std::wstring small_temp = build;
  REQUIRE(PathExists(small_temp));
  InstallerOptions options;
  options.temp = small_temp;
  options.arguments = L"-hidden";
  const InstallerRun run = RunInstaller(options);
  CHECK(run.exit_code == ERROR_DISK_FULL);
  CHECK(run.starts.empty());
  CHECK(ListFolder(small_temp).empty());
}

TEST_CASE("a signed installer reads the tag stamped after its signature") {
  // Copies of the real installer, signed and then tagged by the release tools.
  struct Case {
    const wchar_t* image;
    const wchar_t* arguments;
    const wchar_t* setup;
  };
  const Case cases[] = {
      {L"signed-notag.exe", L"", L"-install"},
      {L"signed-tag.exe", L"", L"-install -extra brand=QRST&x=1"},
      {L"signed-tag.exe", L"-hidden", L"-install -hidden -extra brand=QRST&x=1"},
      {L"signed-esc.exe", L"", L"-install -extra a b"},
      {L"signed-tag.exe", L"-tag=", L"-install -extra brand=QRST&x=1"},  // empty: from the file
      {L"signed-tag.exe", L"-tag=other", L"-install -extra other"},      // the switch wins
      {L"signed-tag.exe", L"-au", L"-install -silent  "},                // no tag at all
  };
  for (const Case& c : cases) {
    INFO(Narrow(c.image) << " " << Narrow(c.arguments));
    InstallerOptions options;
    options.image = BinDir() + L"\\tagged-installers\\" + c.image;
    options.arguments = c.arguments;
    const InstallerRun run = RunInstaller(options);
    CHECK(run.exit_code == 0);
    REQUIRE_FALSE(run.starts.empty());
    CHECK(run.starts[0].arguments == c.setup);
  }
}

TEST_CASE("the error box speaks the user's language") {
  // Wine takes a program's user interface language from the locale of the process
  // tree it starts in, so ctest runs this case once more under a German locale and
  // names the language to expect in TARVIK_BOX_LANGUAGE.
  struct Case {
    const wchar_t* language;
    const wchar_t* text;
  };
  const Case cases[] = {
      {L"en", L"The installation can't continue (error code = 0x80070005).\n"
              L" You can go back to the web site and try again."},
      {L"de", L"Die Installation kann nicht fortgesetzt werden (Fehlercode = 0x80070005).\n"
              L" Sie k\x00F6nnen zur Website zur\x00FC"
              L"ckkehren und es erneut versuchen."},
  };
  wchar_t language[16] = L"en";
  ::GetEnvironmentVariableW(L"TARVIK_BOX_LANGUAGE", language, 16);
  const Case* expected = nullptr;
  for (const Case& c : cases) {
    if (std::wstring(c.language) == language) {
      expected = &c;
    }
  }
  REQUIRE(expected != nullptr);
  InstallerOptions options;
  options.environment = {{L"TARVIK_FAKE_EXIT_TRAMPOLINE", L"0x80070005"}};
  const InstallerRun run = RunInstaller(options);
  CHECK(run.exit_code == 0x80070005);
  REQUIRE(run.boxes.size() == 1);
  CHECK(run.boxes[0].caption == L"Tarvik Updater");
  CHECK(WithoutCarriageReturns(run.boxes[0].text) == expected->text);
}
