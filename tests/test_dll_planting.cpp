// A user runs the installer from a Downloads folder, where a web page may have
// dropped DLLs named like system ones. A copy of the installer runs from a scratch
// "Downloads" folder with a stand-in (testprogs/planted_dll.cpp) beside it under each
// name below; a stand-in that any process loads records its path and the loading
// process's image and refuses the load. None may be loaded, and the run must end as
// it would without them.
//
// Wine prefers its own DLLs, wherever they are. Its DLL overrides, set to
// "native,builtin" for the planted names, make it prefer a DLL found on the search
// path, as Windows does. They are set in the registry (HKCU\Software\Wine
// \DllOverrides, which WINEDLLOVERRIDES also sets), because Wine reads the
// variable from the Unix environment a process starts with, which the installer
// inherits from the Wine process of this test, not from the Windows environment
// this program could give it. Under that setting Wine takes a file on the path
// before its own copies in the system directory (those are its own, not "native"),
// so a stand-in is found wherever the installer's folder is on the search path,
// not only where it comes first: stricter than Windows, where the system directory
// would win when it comes earlier.
#include <cstdio>
#include <cwchar>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/installer_run.h"
#include "tests/support/test_support.h"

namespace {

// The names a run asks for by name after its start-up: the libraries it loads,
// and those that the system libraries it uses load later.
const wchar_t* const kPlantedNames[] = {
    // WinHTTP, bound by the installer by full path, and its imports, which the
    // loader looks for by name in WinHTTP's folder first.
    L"winhttp", L"jsproxy", L"oleaut32", L"ws2_32",
    // What WinHTTP loads later by name: it delay-loads iphlpapi and crypt32 on
    // its first request (the loader then looks for their imports dnsapi, nsi and
    // bcrypt by name too), and Windows' may load the DHCP client's library for
    // proxy auto-detection, which Wine's never does: for dhcpcsvc this test
    // cannot fail under Wine, whatever the installer does.
    L"iphlpapi", L"dnsapi", L"nsi", L"crypt32", L"bcrypt", L"dhcpcsvc",
    // The other libraries the installer binds by full path (shlwapi is left out,
    // below); the logged-on user's search, which needs them, does not run in every
    // run.
    L"wtsapi32", L"psapi",
    // A visible window's: the common controls (the manifest's version 6 comes from
    // the side-by-side store), the theme library and the desktop window manager's.
    // Wine's user32 loads the first two by full path and never asks for dwmapi:
    // for these three this test cannot fail under Wine, whatever the installer
    // does. Windows' libraries may ask for them by name, so the installer loads
    // uxtheme and dwmapi from the system first.
    L"comctl32", L"uxtheme", L"dwmapi",
};

// Left out: what Wine's own libraries load at start-up, before the installer's
// entry routine. Windows takes these from the system (the known DLLs and the
// static imports of system DLLs resolve there), while Wine under an override would
// load a stand-in beside the program for them before any code of the installer
// runs. They are the image's imports (kernel32, user32, gdi32, advapi32, shell32,
// ole32, msvcrt) and what Wine's copies of those import, shlwapi among them, which
// the installer also binds by full path.
const wchar_t* const kLeftOutNames[] = {
    L"ntdll",   L"kernel32", L"kernelbase", L"user32", L"win32u", L"gdi32",
    L"advapi32", L"sechost", L"shell32",   L"shlwapi", L"shcore", L"ole32",
    L"combase", L"rpcrt4",  L"msvcrt",    L"ucrtbase", L"imm32", L"version",
    L"zlib1",
};

std::wstring JoinNames(const wchar_t* const* names, size_t count) {
  std::wstring text;
  for (size_t i = 0; i < count; ++i) {
    text += (i == 0 ? L"" : L" ") + std::wstring(names[i]) + L".dll";
  }
  return text;
}

// Printed once: the names are what this test shows.
void PrintNames() {
  static bool printed = false;
  if (printed) {
    return;
  }
  printed = true;
  std::printf("planted beside the installer: %s\n",
              Narrow(JoinNames(kPlantedNames, std::size(kPlantedNames))).c_str());
  std::printf("left out (loaded by Wine's start-up, from the system on Windows): %s\n",
              Narrow(JoinNames(kLeftOutNames, std::size(kLeftOutNames))).c_str());
  std::fflush(stdout);
}

// Sets Wine's DLL overrides under HKCU\subkey for the names, each to order
// ("native,builtin", or "" for a library that must not load), and puts back what
// was there before. The test runs on a private copy of the prefix
// (tools/in-netns); the values are still taken back, for the test's later cases.
class ScopedDllOverrides {
 public:
  ScopedDllOverrides(const std::wstring& subkey, const std::vector<std::wstring>& names,
                     const wchar_t* order) {
    REQUIRE(::RegCreateKeyExW(HKEY_CURRENT_USER, subkey.c_str(), 0, nullptr, 0,
                              KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key_,
                              nullptr) == ERROR_SUCCESS);
    for (const std::wstring& name : names) {
      wchar_t previous[256] = {};
      DWORD size = sizeof(previous) - sizeof(wchar_t);
      DWORD type = 0;
      const bool existed = ::RegQueryValueExW(key_, name.c_str(), nullptr, &type,
                                              reinterpret_cast<BYTE*>(previous),
                                              &size) == ERROR_SUCCESS &&
                           type == REG_SZ;
      saved_.push_back({name, existed, previous});
      const DWORD bytes = static_cast<DWORD>((std::wcslen(order) + 1) * sizeof(wchar_t));
      REQUIRE(::RegSetValueExW(key_, name.c_str(), 0, REG_SZ,
                               reinterpret_cast<const BYTE*>(order), bytes) == ERROR_SUCCESS);
    }
  }
  ~ScopedDllOverrides() {
    for (const Saved& saved : saved_) {
      if (saved.existed) {
        ::RegSetValueExW(key_, saved.name.c_str(), 0, REG_SZ,
                         reinterpret_cast<const BYTE*>(saved.value.c_str()),
                         static_cast<DWORD>((saved.value.size() + 1) * sizeof(wchar_t)));
      } else {
        ::RegDeleteValueW(key_, saved.name.c_str());
      }
    }
    ::RegCloseKey(key_);
  }
  ScopedDllOverrides(const ScopedDllOverrides&) = delete;
  ScopedDllOverrides& operator=(const ScopedDllOverrides&) = delete;

 private:
  struct Saved {
    std::wstring name;
    bool existed;
    std::wstring value;
  };
  HKEY key_ = nullptr;
  std::vector<Saved> saved_;
};

// For every program: whichever process looks for one of these names on a search
// path that holds the installer's folder is caught.
const wchar_t kEveryProgramsOverrides[] = L"Software\\Wine\\DllOverrides";
// For the installer's copy alone.
const wchar_t kInstallerFileName[] = L"TarvikSetup.exe";
const std::wstring kInstallersOverrides =
    std::wstring(L"Software\\Wine\\AppDefaults\\") + kInstallerFileName + L"\\DllOverrides";

// A crash must end the run at once, as a failure of this test, rather than wait for
// someone to close Wine's crash dialog. Wine reads the setting when its debugger
// starts; the test runs on a private copy of the prefix (tools/in-netns).
class NoCrashDialog {
 public:
  NoCrashDialog() {
    REQUIRE(::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\WineDbg", 0, nullptr, 0,
                              KEY_SET_VALUE, nullptr, &key_, nullptr) == ERROR_SUCCESS);
    const DWORD zero = 0;
    REQUIRE(::RegSetValueExW(key_, L"ShowCrashDialog", 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&zero), sizeof(zero)) == ERROR_SUCCESS);
  }
  ~NoCrashDialog() {
    ::RegDeleteValueW(key_, L"ShowCrashDialog");
    ::RegCloseKey(key_);
  }
  NoCrashDialog(const NoCrashDialog&) = delete;
  NoCrashDialog& operator=(const NoCrashDialog&) = delete;

 private:
  HKEY key_ = nullptr;
};

// A run ends within seconds; one that has not ended after this long hangs.
constexpr DWORD kRunLimitMs = 90000;

// The installer copied into a folder of its own, as a download.
std::wstring DownloadInstaller(const ScratchFolder& downloads) {
  const std::wstring image = downloads.File(kInstallerFileName);
  REQUIRE(::CopyFileW(BinPath(ImageUnderTest(L"TarvikBootstrap.exe")).c_str(), image.c_str(),
                      FALSE));
  return image;
}

// The lines the stand-ins wrote: "<stand-in>\t<loading process>".
std::vector<std::wstring> RecordedLoads(const std::wstring& log) {
  std::vector<std::wstring> lines;
  if (!PathExists(log)) {
    return lines;
  }
  const std::string bytes = ReadFileBytes(log);
  const std::wstring text(reinterpret_cast<const wchar_t*>(bytes.data()),
                          bytes.size() / sizeof(wchar_t));
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(L"\r\n", start);
    if (end == std::wstring::npos) {
      end = text.size();
    }
    if (end > start) {
      lines.push_back(text.substr(start, end - start));
    }
    start = end + 2;
  }
  return lines;
}

struct PlantedRunCase {
  const char* name;
  std::wstring arguments;
  std::vector<std::pair<std::wstring, std::wstring>> environment;
  DWORD exit_code;
  size_t boxes;
};

}  // namespace

TEST_CASE("no DLL planted beside the installer is loaded during a run") {
  PrintNames();
  NoCrashDialog no_crash_dialog;
  // Hidden and visible runs, and a visible run that fails, which brings the error
  // box's libraries too.
  const PlantedRunCase cases[] = {
      {"hidden run", L"-hidden", {}, 0, 0},
      {"visible run", L"", {}, 0, 0},
      {"visible run with the error box",
       L"",
       {{L"TARVIK_FAKE_EXIT_TRAMPOLINE", L"0x80070005"}},
       0x80070005,
       1},
  };
  for (const PlantedRunCase& run_case : cases) {
    const std::string case_name = run_case.name;
    CAPTURE(case_name);
    ScratchFolder downloads;
    InstallerOptions options;
    options.image = DownloadInstaller(downloads);
    options.arguments = run_case.arguments;
    options.timeout_ms = kRunLimitMs;
    std::vector<std::wstring> names;
    for (const wchar_t* name : kPlantedNames) {
      REQUIRE(::CopyFileW(BinPath(L"planted_dll.dll").c_str(),
                          downloads.File(std::wstring(name) + L".dll").c_str(), FALSE));
      names.push_back(name);
    }
    const std::wstring log = downloads.File(L"loads.log");
    options.environment = run_case.environment;
    options.environment.emplace_back(L"TARVIK_PLANT_LOG", log);
    const ScopedDllOverrides overrides(kEveryProgramsOverrides, names, L"native,builtin");

    const InstallerRun run = RunInstaller(options);

    const std::vector<std::wstring> loads = RecordedLoads(log);
    for (const std::wstring& load : loads) {
      FAIL_CHECK("loaded beside the installer: " << Narrow(load));
    }
    CHECK_FALSE(run.timed_out);
    CHECK(run.exit_code == run_case.exit_code);
    CHECK(run.boxes.size() == run_case.boxes);
    CHECK(run.starts.size() == 2);
  }
}

TEST_CASE("a stand-in that is loaded records the load and refuses it") {
  // What the test above relies on to see a wrong load, whoever makes it.
  PrintNames();
  ScratchFolder scratch;
  // A name of no library of Wine's own, which Wine would take instead.
  const std::wstring stand_in = scratch.File(L"tvstandin.dll");
  REQUIRE(::CopyFileW(BinPath(L"planted_dll.dll").c_str(), stand_in.c_str(), FALSE));
  const std::wstring log = scratch.File(L"loads.log");
  ScopedEnvironment environment;
  environment.Set(L"TARVIK_PLANT_LOG", log);
  const HMODULE module = ::LoadLibraryExW(stand_in.c_str(), nullptr, 0);
  const DWORD error = ::GetLastError();
  CHECK(module == nullptr);
  CHECK(error == ERROR_DLL_INIT_FAILED);
  wchar_t image[MAX_PATH] = {};
  REQUIRE(::GetModuleFileNameW(nullptr, image, MAX_PATH) != 0);
  const std::vector<std::wstring> loads = RecordedLoads(log);
  REQUIRE(loads.size() == 1);
  CHECK(loads[0] == stand_in + L"\t" + image);
}

TEST_CASE("a system DLL that cannot be loaded ends the run with 126 before anything else") {
  // Wine refuses a library whose override is empty (here for the installer's copy
  // only), as Windows refuses one that is missing, damaged or whose initialisation
  // fails. The run then ends with ERROR_MOD_NOT_FOUND, within seconds rather than
  // in a crash or a hang: no program started, no work folder. A visible run shows
  // the error box unless a library of the window's is the one refused (the box
  // would then bring it by name).
  NoCrashDialog no_crash_dialog;
  struct RefusedCase {
    const wchar_t* library;
    std::wstring arguments;
    size_t boxes;
  };
  const RefusedCase cases[] = {
      {L"iphlpapi", L"-hidden", 0},
      {L"crypt32", L"", 1},
      {L"uxtheme", L"", 0},
      {L"dwmapi", L"", 0},
  };
  for (const RefusedCase& refused : cases) {
    const std::string library = Narrow(refused.library);
    CAPTURE(library);
    ScratchFolder downloads;
    InstallerOptions options;
    options.image = DownloadInstaller(downloads);
    options.arguments = refused.arguments;
    options.timeout_ms = kRunLimitMs;
    const ScopedDllOverrides overrides(kInstallersOverrides, {refused.library}, L"");
    const InstallerRun run = RunInstaller(options);
    CHECK_FALSE(run.timed_out);
    CHECK(run.exit_code == ERROR_MOD_NOT_FOUND);
    REQUIRE(run.boxes.size() == refused.boxes);
    for (const SeenBox& box : run.boxes) {
      CHECK(box.caption == L"Tarvik Updater");
      CHECK(box.text.find(L"(error code = 0x7e)") != std::wstring::npos);
    }
    CHECK(run.starts.empty());
    CHECK(run.temp_entries.empty());
  }
}
