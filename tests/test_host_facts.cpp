/*
 * Tests the host-fact functions in the ways each one can go wrong. OsCodeFromVersion is checked
 * against a table of version numbers. GetOsCode and IsVistaOrLater are checked against the Windows
 * that Wine plays, and probe programs are run with a Wine version set for each program.
 * GetProgramFilesFreeSpace must hand back the error mode it found, IsUserAdmin must follow an
 * impersonated token, and GetUserRegion must match GetGeoInfoW.
 */
#include "ping/host_facts.h"

#include <shlobj.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/support/windows_under_test.h"

namespace {

constexpr DWORD kNt = VER_PLATFORM_WIN32_NT;
constexpr DWORD kWindows9x = VER_PLATFORM_WIN32_WINDOWS;
constexpr DWORD kWin32s = VER_PLATFORM_WIN32s;

// One row of the classifier table: the GetVersionEx result, whether the query worked, and the code
// that must come out.
struct VersionCase {
  const char* name;
  bool query_succeeded;
  DWORD platform;
  DWORD major;
  DWORD minor;
  OsCode expected;
};

// The probe's exit code: the OS code, plus 0x100 when IsVistaOrLater said yes.
constexpr DWORD kVistaBit = 0x100;

// The expected exit code adds kVistaBit to the OS code; for example, "vista" expects 6 | 0x100 =
// 0x106.
struct WineVersionCase {
  const wchar_t* wine_version;
  DWORD expected_exit_code;
};

}  // namespace

TEST_CASE("OsCodeFromVersion classifies every platform and version") {
  // The rows give three bands. A failed query, a non-NT platform or NT below 5.0 gives 2, whatever
  // numbers were filled in. NT 5.0 to 6.1 gives 3 to 7. Any other NT version gives 1, as 5.3 and
  // 6.2 show.
  const VersionCase cases[] = {
      {"failed query, even with XP numbers", false, kNt, 5, 1, 2},
      {"failed query, nothing filled in", false, 0, 0, 0, 2},
      {"Windows 95", true, kWindows9x, 4, 0, 2},
      {"Windows 98", true, kWindows9x, 4, 10, 2},
      {"Windows Me", true, kWindows9x, 4, 90, 2},
      {"9x platform claiming NT 6.1 numbers", true, kWindows9x, 6, 1, 2},
      {"Win32s", true, kWin32s, 3, 10, 2},
      {"NT 3.51", true, kNt, 3, 51, 2},
      {"NT 4.0", true, kNt, 4, 0, 2},
      {"NT 4.90", true, kNt, 4, 90, 2},
      {"2000", true, kNt, 5, 0, 3},
      {"XP", true, kNt, 5, 1, 4},
      {"Server 2003 and XP x64", true, kNt, 5, 2, 5},
      {"unlisted 5.3", true, kNt, 5, 3, 1},
      {"Vista and Server 2008", true, kNt, 6, 0, 6},
      {"7 and Server 2008 R2", true, kNt, 6, 1, 7},
      {"8", true, kNt, 6, 2, 1},
      {"8.1", true, kNt, 6, 3, 1},
      {"major 7", true, kNt, 7, 0, 1},
      {"10", true, kNt, 10, 0, 1},
  };
  for (const VersionCase& c : cases) {
    INFO(c.name);
    CHECK(OsCodeFromVersion(c.query_succeeded, c.platform, c.major, c.minor) == c.expected);
  }
}

TEST_CASE("GetOsCode and IsVistaOrLater answer for the Windows this process runs on") {
  // The tests run on a Windows that Wine plays: 2000, XP, 2003, Vista or 7 (the
  // default), each with its code written out here.
  struct Known {
    DWORD major;
    DWORD minor;
    OsCode code;
    bool vista_or_later;
  };
  // Each row pairs a version Wine can play with its code and its Vista answer.
  const Known known[] = {
      {5, 0, 3, false}, {5, 1, 4, false}, {5, 2, 5, false}, {6, 0, 6, true}, {6, 1, 7, true},
  };
  OSVERSIONINFOW version = {};
  version.dwOSVersionInfoSize = sizeof(version);
  REQUIRE(::GetVersionExW(&version));
  REQUIRE(version.dwPlatformId == VER_PLATFORM_WIN32_NT);
  CAPTURE(version.dwMajorVersion);
  CAPTURE(version.dwMinorVersion);
  const Known* expected = nullptr;
  // There is no break, so a duplicate row would win by coming last; the rows are unique.
  for (const Known& k : known) {
    if (k.major == version.dwMajorVersion && k.minor == version.dwMinorVersion) {
      expected = &k;
    }
  }
  // A version missing from the table stops the test here, so nothing is compared against a null
  // row.
  REQUIRE(expected != nullptr);
  // The Windows the test command chose for this run (7 unless XP or Vista).
  CHECK(version.dwMajorVersion == ExpectedWindows().major);
  CHECK(version.dwMinorVersion == ExpectedWindows().minor);
  // Twice: the second call may come from the cache and must not differ.
  CHECK(GetOsCode() == expected->code);
  CHECK(GetOsCode() == expected->code);
  CHECK(IsVistaOrLater() == expected->vista_or_later);
}

TEST_CASE("a process sees the OS code of the Windows version it is told it runs on") {
  // Each version gets its own copy of the probe: the version is chosen by file
  // name, and unique names keep parallel runs from sharing a setting.
  const WineVersionCase cases[] = {
      {L"nt40", 2},
      {L"win98", 2},
      {L"win2k", 3},
      {L"winxp", 4},
      {L"win2003", 5},
      {L"vista", 6 | kVistaBit},
      {L"win2008", 6 | kVistaBit},
      {L"win7", 7 | kVistaBit},
      {L"win2008r2", 7 | kVistaBit},
      {L"win8", 1},
      {L"win81", 1},
      {L"win10", 1},
  };
  ScratchFolder folder;
  std::vector<std::unique_ptr<ScopedWineAppVersion>> settings;
  std::vector<ScopedHandle> processes;
  // All started before any is awaited: each start costs seconds under Wine.
  for (const WineVersionCase& c : cases) {
    // The process id and the version name make each copy unique, for example
    // os_code_probe_1234_win7.exe.
    const std::wstring name = L"os_code_probe_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
                              c.wine_version + L".exe";
    const std::wstring copy = folder.File(name);
    // TRUE makes the copy fail if the file already exists, so a name left behind stops the test
    // instead of being reused.
    REQUIRE(::CopyFileW(BinPath(L"os_code_probe.exe").c_str(), copy.c_str(), TRUE));
    // The settings are kept until the test case ends, so each program's version setting stays in
    // force while it runs.
    settings.push_back(std::make_unique<ScopedWineAppVersion>(name, c.wine_version));
    processes.push_back(StartProgram(Quote(copy)));
    REQUIRE(processes.back().is_valid());
  }
  // processes[i] belongs to cases[i] because both were filled in the same order.
  for (size_t i = 0; i < processes.size(); ++i) {
    CAPTURE(Narrow(cases[i].wine_version));
    const ProcessOutcome outcome = WaitForProgram(processes[i].get());
    REQUIRE_FALSE(outcome.timed_out);
    CHECK(outcome.exit_code == cases[i].expected_exit_code);
  }
}

TEST_CASE("GetProgramFilesFreeSpace gives the process its error mode back") {
  // It lets an unready drive fail instead of asking the user, for the call only.
  // Which drive it measures is tested with a drive of its own
  // (test_host_facts_free_space.cpp).
  const auto current_mode = []() {
    // SetErrorMode only reports the old mode by setting a new one, so the lambda sets 0 and then
    // puts the old mode straight back.
    const UINT mode = ::SetErrorMode(0);
    ::SetErrorMode(mode);
    return mode;
  };
  const UINT saved = current_mode();
  // Three modes are tried: no flags, one flag and two flags. This shows the function restores
  // whatever mode it found, not a fixed value.
  for (const UINT mode : {0u, static_cast<UINT>(SEM_NOOPENFILEERRORBOX),
                          static_cast<UINT>(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX)}) {
    CAPTURE(mode);
    ::SetErrorMode(mode);
    ULONGLONG bytes = 0;
    CHECK(GetProgramFilesFreeSpace(&bytes) == S_OK);
    CHECK(bytes > 0);
    CHECK(current_mode() == mode);
  }
  ::SetErrorMode(saved);
  // A null output pointer is refused with E_POINTER.
  CHECK(GetProgramFilesFreeSpace(nullptr) == E_POINTER);
}

TEST_CASE("IsUserAdmin answers for the calling thread's effective token") {
  SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
  ScopedSid administrators;
  // This builds the SID of the BUILTIN\Administrators alias group.
  REQUIRE(::AllocateAndInitializeSid(&nt_authority, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                     DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                     administrators.put()));
  // With a null token, CheckTokenMembership checks the calling thread's effective token, which is
  // the impersonation token when there is one.
  const auto direct = [&administrators]() {
    BOOL member = FALSE;
    REQUIRE(::CheckTokenMembership(nullptr, administrators.get(), &member));
    return member != FALSE;
  };

  SUBCASE("the process's own token") {
    CHECK(IsUserAdmin() == direct());
  }

  SUBCASE("a token whose Administrators group only denies") {
    ScopedHandle process_token;
    REQUIRE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, process_token.put()));
    // The group is passed as a SID to disable, which turns it into a deny-only group in the
    // restricted token.
    SID_AND_ATTRIBUTES disabled = {administrators.get(), 0};
    ScopedHandle restricted;
    REQUIRE(::CreateRestrictedToken(process_token.get(), 0, 1, &disabled, 0, nullptr, 0, nullptr,
                                    restricted.put()));
    // Both answers are taken while impersonating and before RevertToSelf, so they see the
    // restricted token and not the process token.
    REQUIRE(::ImpersonateLoggedOnUser(restricted.get()));
    const bool answer = IsUserAdmin();
    const bool expected = direct();
    REQUIRE(::RevertToSelf());
    // A false expected value shows the restricted token really lacks admin membership, so the
    // equality check below tests something.
    CHECK_FALSE(expected);
    CHECK(answer == expected);
  }
}

TEST_CASE("GetUserRegion gives the two-letter code of the user's nation") {
  wchar_t direct[10] = {};
  // The buffer holds 10 characters but only 9 are offered, which leaves room for the terminator.
  REQUIRE(::GetGeoInfoW(::GetUserGeoID(GEOCLASS_NATION), GEO_ISO2, direct, 9, 0) > 0);

  // The string is filled in advance to show that the function replaces its contents rather than
  // appending.
  std::wstring region = L"previous text";
  REQUIRE(GetUserRegion(&region) == S_OK);
  CHECK(region == direct);
  REQUIRE(region.size() == 2);
  for (const wchar_t letter : region) {
    CHECK(letter >= L'A');
    CHECK(letter <= L'Z');
  }
  CHECK(GetUserRegion(nullptr) == E_POINTER);
}
