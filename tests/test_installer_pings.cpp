// The usage pings of real installer runs, as the statistics server in the test's
// network namespace receives them: the installer image under Wine, the stand-in
// setup and updater programs, and the request lines exactly as they arrived.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <map>

#include "ping/report_ids.h"
#include "tests/support/installer_run.h"
#include "tests/support/stats_server.h"
#include "tests/support/windows_under_test.h"

namespace {

constexpr char kVersion[] = "2.4.1739.5352";
// The "os=" value of the Windows the run plays (7 unless the test command chose XP or
// Vista).
const std::string kOs = ExpectedOsText();
const std::wstring kUpdaterKey = L"Software\\Tarvik\\Tarvik Updater";
const std::wstring kErrorInfoFolder = L"C:\\ProgramData\\Tarvik Updater";
const std::wstring kErrorInfoFile = kErrorInfoFolder + L"\\error_info";

// A drive of the test's own (TARVIK_NETNS_DRIVE_D), for a free space that holds still.
constexpr wchar_t kProgramFilesDrive[] = L"D:\\";
constexpr wchar_t kProgramFilesOnD[] = L"D:\\Program Files";

// Geographical location ids of the platform, by which the user's region is kept.
constexpr int kGermany = 94;
constexpr int kChina = 45;
constexpr int kTaiwan = 237;

std::string Param(const std::string& target, const std::string& name) {
  const std::string key = "&" + name + "=";
  size_t at = target.find(key);
  if (at == std::string::npos) {
    const std::string first = "?" + name + "=";
    at = target.find(first);
    if (at == std::string::npos) {
      return "<absent>";
    }
  }
  const size_t start = target.find('=', at) + 1;
  const size_t end = target.find('&', start);
  return target.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool IsUserIdShape(const std::string& id) {
  if (id.size() != 36) {
    return false;
  }
  for (size_t i = 0; i < id.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// The pings of one run by event name, each the path and query as received.
struct Pings {
  std::vector<std::string> all;  // in arrival order
  std::map<std::string, std::vector<std::string>> by_app;

  size_t Count(const std::string& app) const {
    const auto found = by_app.find(app);
    return found == by_app.end() ? 0 : found->second.size();
  }
  const std::string& One(const std::string& app) const {
    static const std::string none = "<none>";
    const auto found = by_app.find(app);
    REQUIRE(found != by_app.end());
    REQUIRE(found->second.size() == 1);
    return found->second[0];
  }
};

Pings CollectPings(StatsServer& server) {
  Pings pings;
  const std::vector<std::string> lines = server.Requests();
  for (const std::string& line : lines) {
    const std::string target = RequestTarget(line);
    pings.all.push_back(target);
    pings.by_app[Param(target, "qz_app")].push_back(target);
  }
  // Every ping went to the statistics host by its name.
  char host[256] = {};
  REQUIRE(::GetEnvironmentVariableA("TARVIK_STATS_HOST", host, 256) != 0);
  for (const std::string& seen : server.Hosts()) {
    CHECK(seen == host);
  }
  return pings;
}

// The updater's key and the user's region as a test wants them, put back after.
class MachineState {
 public:
  MachineState() {
    DeleteRegTree(HKEY_LOCAL_MACHINE, kUpdaterKey);
    DeleteTree(kErrorInfoFolder);
    SetRegion(kGermany);
  }
  ~MachineState() {
    DeleteRegTree(HKEY_LOCAL_MACHINE, kUpdaterKey);
    DeleteTree(kErrorInfoFolder);
    SetRegion(kGermany);
  }
  MachineState(const MachineState&) = delete;
  MachineState& operator=(const MachineState&) = delete;

  void SetUpdaterValue(const std::wstring& name, const std::wstring& value) {
    SetUpdaterValue(name, REG_SZ, value + L'\0');
  }

  // A value of any type; data holds its bytes.
  void SetUpdaterValue(const std::wstring& name, DWORD type, const std::wstring& data) {
    HKEY key = nullptr;
    REQUIRE(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kUpdaterKey.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &key, nullptr) == ERROR_SUCCESS);
    const LONG set =
        ::RegSetValueExW(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                         static_cast<DWORD>(data.size() * sizeof(wchar_t)));
    ::RegCloseKey(key);
    REQUIRE(set == ERROR_SUCCESS);
  }

  // Where the platform keeps the user's region, as a location id in decimal.
  static void SetRegion(int geo_id) {
    HKEY key = nullptr;
    REQUIRE(::RegCreateKeyExW(HKEY_CURRENT_USER, L"Control Panel\\International\\Geo", 0, nullptr,
                              0, KEY_SET_VALUE, nullptr, &key, nullptr) == ERROR_SUCCESS);
    const std::wstring value = std::to_wstring(geo_id);
    const LONG set =
        ::RegSetValueExW(key, L"Nation", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                         static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
    REQUIRE(set == ERROR_SUCCESS);
    REQUIRE(::GetUserGeoID(GEOCLASS_NATION) == geo_id);
  }
};

// One installer run with the server cleared before it.
struct PingRun {
  InstallerRun run;
  Pings pings;
};

PingRun RunAndCollect(StatsServer& server, const InstallerOptions& options) {
  server.Clear();
  PingRun result;
  result.run = RunInstaller(options);
  REQUIRE_FALSE(result.run.timed_out);
  result.pings = CollectPings(server);
  return result;
}

std::string Expected(const std::string& app, const std::string& tail_after_gl,
                     const std::string& old_v = "_cur", const std::string& path = "/install") {
  return path + "?qz_app=" + app + "&v=" + kVersion + "&old_v=" + old_v +
         "&hl=&gl=" + tail_after_gl;
}

size_t WorkFoldersLeft(const InstallerRun& run) {
  return static_cast<size_t>(
      std::count_if(run.temp_entries.begin(), run.temp_entries.end(),
                    [](const std::wstring& name) { return name.compare(0, 3, L"tvn") == 0; }));
}

void WriteErrorInfoFolder() {
  REQUIRE((::CreateDirectoryW(kErrorInfoFolder.c_str(), nullptr) ||
           ::GetLastError() == ERROR_ALREADY_EXISTS));
}

}  // namespace

TEST_CASE("a successful run sends the start ping and the end ping") {
  StatsServer server;
  MachineState machine;
  InstallerOptions options;
  options.arguments = L"-tag=\"brand=QRST&x=1\"";
  const PingRun result = RunAndCollect(server, options);
  CHECK(result.run.exit_code == 0);
  REQUIRE(result.pings.all.size() == 2);
  // No error text, so no plain ping; the end ping comes after the start ping.
  CHECK(Param(result.pings.all[0], "qz_app") == "TarvikUpdaterStart");
  CHECK(Param(result.pings.all[1], "qz_app") == "TarvikUpdaterEnd");
  const std::string user_id = Param(result.pings.all[0], "userid");
  CHECK(IsUserIdShape(user_id));
  // The start ping has no command text; the end ping finds the brand in the setup
  // program's arguments.
  CHECK(result.pings.One("TarvikUpdaterStart") ==
        Expected("TarvikUpdaterStart", "de&brand=&userid=" + user_id + "&ec=0&os=" + kOs));
  CHECK(result.pings.One("TarvikUpdaterEnd") ==
        Expected("TarvikUpdaterEnd", "de&brand=QRST&userid=" + user_id + "&ec=0&os=" + kOs));
}

TEST_CASE("failed runs send the plain ping and the end ping with the result") {
  struct Case {
    const char* name;
    const wchar_t* arguments;
    std::vector<std::pair<std::wstring, std::wstring>> environment;
    DWORD exit_code;
    const char* ec;
    const char* brand;
  };
  const Case cases[] = {
      {"setup program fails",
       L"-tag=brand=AB_9-z",
       {{L"TARVIK_FAKE_EXIT_INSTALL", L"0x80070643"}},
       0x80070643,
       "2147944003",
       "AB_9"},
      {"trampoline fails, hidden",
       L"-hidden",
       {{L"TARVIK_FAKE_EXIT_TRAMPOLINE", L"0x80004005"}},
       0x80004005,
       "2147500037",
       ""},
  };
  StatsServer server;
  MachineState machine;
  for (const Case& c : cases) {
    INFO(c.name);
    InstallerOptions options;
    options.arguments = c.arguments;
    options.environment = c.environment;
    const PingRun result = RunAndCollect(server, options);
    CHECK(result.run.exit_code == c.exit_code);
    REQUIRE(result.pings.all.size() == 3);
    CHECK(Param(result.pings.all[2], "qz_app") == "TarvikUpdaterEnd");
    const std::string user_id = Param(result.pings.One("TarvikUpdaterStart"), "userid");
    CHECK(IsUserIdShape(user_id));
    const std::string tail =
        std::string("de&brand=") + c.brand + "&userid=" + user_id + "&ec=" + c.ec + "&os=" + kOs;
    CHECK(result.pings.One("TarvikUpdater") == Expected("TarvikUpdater", tail));
    CHECK(result.pings.One("TarvikUpdaterEnd") == Expected("TarvikUpdaterEnd", tail));
  }
}

TEST_CASE("runs that stop before the switches are read send no start ping") {
  StatsServer server;
  MachineState machine;
  ScratchFolder images;
  const std::wstring image = images.File(L"tvpings-win8.exe");
  REQUIRE(::CopyFileW(BinPath(L"TarvikBootstrap.exe").c_str(), image.c_str(), FALSE));
  ScopedWineAppVersion version(L"tvpings-win8.exe", L"win8");
  struct Case {
    const char* name;
    std::wstring image;
    const wchar_t* arguments;
    DWORD exit_code;
    const char* ec;
    const char* os;
  };
  const Case cases[] = {
      // The version gate's own refusal is reported with the OS it refused.
      {"unsupported Windows", image, L"-hidden", 0x80420062, "2151809122", "1"},
      {"unknown switch", L"TarvikBootstrap.exe", L"-hidden -x", 87, "87", "7"},
  };
  for (const Case& c : cases) {
    INFO(c.name);
    InstallerOptions options;
    options.image = c.image;
    options.arguments = c.arguments;
    const PingRun result = RunAndCollect(server, options);
    CHECK(result.run.exit_code == c.exit_code);
    CHECK(result.run.starts.empty());
    REQUIRE(result.pings.all.size() == 2);
    CHECK(result.pings.Count("TarvikUpdaterStart") == 0);
    const std::string user_id = Param(result.pings.all[0], "userid");
    CHECK(IsUserIdShape(user_id));
    const std::string tail =
        "de&brand=&userid=" + user_id + "&ec=" + c.ec + "&os=" + std::string(c.os);
    CHECK(result.pings.all[0] == Expected("TarvikUpdater", tail));
    CHECK(result.pings.all[1] == Expected("TarvikUpdaterEnd", tail));
  }
}

TEST_CASE("with -au every ping carries au=1 right after the result") {
  StatsServer server;
  MachineState machine;
  struct Case {
    const char* name;
    std::vector<std::pair<std::wstring, std::wstring>> environment;
    size_t pings;
    const char* ec;
  };
  const Case cases[] = {
      {"success", {}, 2, "0"},
      {"setup program fails", {{L"TARVIK_FAKE_EXIT_INSTALL", L"0x80070643"}}, 3, "2147944003"},
  };
  for (const Case& c : cases) {
    INFO(c.name);
    InstallerOptions options;
    options.arguments = L"-au";
    options.environment = c.environment;
    const PingRun result = RunAndCollect(server, options);
    REQUIRE(result.pings.all.size() == c.pings);
    for (const std::string& ping : result.pings.all) {
      INFO(ping);
      const std::string ec = Param(ping, "qz_app") == "TarvikUpdaterStart" ? "0" : c.ec;
      CHECK(ping.find("&ec=" + ec + "&au=1&os=" + kOs) != std::string::npos);
      CHECK(ping.size() == ping.find("&os=" + kOs) + 4 + kOs.size());
    }
  }
}

TEST_CASE("error text left by the setup program goes into both end pings, once") {
  StatsServer server;
  MachineState machine;
  WriteErrorInfoFolder();
  REQUIRE((::CreateDirectoryW(kProgramFilesOnD, nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS));
  const ScopedProgramFiles program_files(kProgramFilesOnD);
  // '&' and spaces are sent as they are; WinHTTP itself escapes the space.
  InstallerOptions options;
  options.arguments = L"-hidden";
  options.environment = {{L"TARVIK_FAKE_ERROR_INFO", kErrorInfoFile},
                         {L"TARVIK_FAKE_ERROR_TEXT", L"msi 1603&step=copy files"}};
  const PingRun first = RunAndCollect(server, options);
  CHECK(first.run.exit_code == 0);
  // A successful run with error text sends the plain ping as well.
  REQUIRE(first.pings.all.size() == 3);
  CHECK_FALSE(PathExists(kErrorInfoFile));
  const std::string& plain = first.pings.One("TarvikUpdater");
  const std::string& end = first.pings.One("TarvikUpdaterEnd");
  const std::string user_id = Param(plain, "userid");
  const std::string prefix =
      "de&brand=&userid=" + user_id + "&ec=0&os=" + kOs + "&einfo=msi%201603&step=copy%20files&fd=";
  CHECK(plain.compare(0, Expected("TarvikUpdater", prefix).size(),
                      Expected("TarvikUpdater", prefix)) == 0);
  // The free space of the Program Files drive in millions of bytes, then whether
  // the user is an administrator (Wine's user is). The drive is the namespace's
  // own D: (tests/CMakeLists.txt), which nothing else writes to, so the figure the
  // test reads is the one the installer read.
  const std::string fd = Param(plain, "fd");
  CHECK(fd == std::to_string(FreeBytes(kProgramFilesDrive) / 1000000));
  CHECK(fd != "0");
  CHECK(plain.size() == plain.find("&fd=") + 4 + fd.size() + 5);
  CHECK(Param(plain, "ia") == "1");
  CHECK(Param(first.pings.One("TarvikUpdaterStart"), "einfo") == "<absent>");
  // The same text and facts in the end ping.
  CHECK(end.substr(end.find("&ec=")) == plain.substr(plain.find("&ec=")));

  // Consumed: the next run has nothing to report.
  options.environment.clear();
  const PingRun second = RunAndCollect(server, options);
  CHECK(second.pings.all.size() == 2);
  CHECK(second.pings.Count("TarvikUpdater") == 0);
  CHECK(Param(second.pings.One("TarvikUpdaterEnd"), "einfo") == "<absent>");
}

TEST_CASE("a free space that cannot be measured is sent as 0") {
  StatsServer server;
  MachineState machine;
  WriteErrorInfoFolder();
  // A Program Files folder on a drive the machine does not have.
  const ScopedProgramFiles program_files(L"Q:\\Program Files");
  InstallerOptions options;
  options.arguments = L"-hidden";
  options.environment = {{L"TARVIK_FAKE_ERROR_INFO", kErrorInfoFile},
                         {L"TARVIK_FAKE_ERROR_TEXT", L"disk"},
                         {L"TARVIK_FAKE_EXIT_INSTALL", L"0x80070070"}};
  const PingRun result = RunAndCollect(server, options);
  CHECK(result.run.exit_code == 0x80070070);
  REQUIRE(result.pings.all.size() == 3);
  for (const char* app : {"TarvikUpdater", "TarvikUpdaterEnd"}) {
    INFO(app);
    const std::string& ping = result.pings.One(app);
    CHECK(Param(ping, "einfo") == "disk");
    CHECK(Param(ping, "fd") == "0");
    CHECK(Param(ping, "ia") == "1");
  }
}

TEST_CASE("a stored user id that is empty or no text leaves one made id for the whole run") {
  StatsServer server;
  struct Case {
    const char* name;
    DWORD type;
    std::wstring data;
  };
  const Case cases[] = {
      {"empty text", REG_SZ, std::wstring(1, L'\0')},
      {"no bytes at all", REG_BINARY, std::wstring()},
      // Any type is read as text, and a zero number reads as an empty one.
      {"the number 0", REG_DWORD, std::wstring(2, L'\0')},
  };
  for (const Case& c : cases) {
    INFO(c.name);
    MachineState machine;
    machine.SetUpdaterValue(L"userid", c.type, c.data);
    InstallerOptions options;
    options.arguments = L"-hidden";
    options.environment = {{L"TARVIK_FAKE_EXIT_INSTALL", L"0x80070643"}};
    const PingRun result = RunAndCollect(server, options);
    REQUIRE(result.pings.all.size() == 3);
    const std::string user_id = Param(result.pings.all[0], "userid");
    CHECK(IsUserIdShape(user_id));
    for (const std::string& ping : result.pings.all) {
      CHECK(Param(ping, "userid") == user_id);
    }
  }
}

TEST_CASE("a user id written by the setup program is used by the later pings") {
  StatsServer server;
  MachineState machine;
  const std::string written = "11111111-2222-3333-4444-555555555555";
  InstallerOptions options;
  options.arguments = L"-hidden";
  // The setup program writes the value only once the start ping has arrived.
  options.environment = {{L"TARVIK_FAKE_AWAIT_START", L"1"},
                         {L"TARVIK_FAKE_USERID", std::wstring(written.begin(), written.end())},
                         {L"TARVIK_FAKE_EXIT_TRAMPOLINE", L"0x80004005"}};
  const PingRun result = RunAndCollect(server, options);
  REQUIRE(result.pings.all.size() == 3);
  const std::string made = Param(result.pings.One("TarvikUpdaterStart"), "userid");
  CHECK(IsUserIdShape(made));
  CHECK(made != written);
  CHECK(Param(result.pings.One("TarvikUpdater"), "userid") == written);
  CHECK(Param(result.pings.One("TarvikUpdaterEnd"), "userid") == written);
}

TEST_CASE("the updater's registry values shape old_v, the path and the user id") {
  StatsServer server;
  struct Case {
    const char* name;
    std::vector<std::pair<std::wstring, std::wstring>> values;
    const char* path;
    const char* old_v;
  };
  const Case cases[] = {
      {"old_version", {{L"old_version", L"2.3.1"}, {L"version", L"2.4.0.1"}}, "/install", "2.3.1"},
      {"version alone", {{L"version", L"2.4.0.1"}}, "/install", "2.4.0.1_cur"},
      {"empty old_version", {{L"old_version", L""}, {L"version", L"9"}}, "/install", "9_cur"},
      {"home_path", {{L"home_path", L"beta"}}, "/beta/install", "_cur"},
      {"home_path with its slash", {{L"home_path", L"beta/"}}, "/beta/install", "_cur"},
      {"nested home_path", {{L"home_path", L"a/b"}}, "/a/b/install", "_cur"},
      {"empty home_path", {{L"home_path", L""}}, "/install", "_cur"},
  };
  for (const Case& c : cases) {
    INFO(c.name);
    MachineState machine;
    for (const auto& [name, value] : c.values) {
      machine.SetUpdaterValue(name, value);
    }
    machine.SetUpdaterValue(L"userid", L"stored-id");
    InstallerOptions options;
    options.arguments = L"-hidden";
    const PingRun result = RunAndCollect(server, options);
    REQUIRE(result.pings.all.size() == 2);
    CHECK(result.pings.One("TarvikUpdaterStart") ==
          Expected("TarvikUpdaterStart", "de&brand=&userid=stored-id&ec=0&os=" + kOs, c.old_v,
                   c.path));
    CHECK(
        result.pings.One("TarvikUpdaterEnd") ==
        Expected("TarvikUpdaterEnd", "de&brand=&userid=stored-id&ec=0&os=" + kOs, c.old_v, c.path));
  }
}

TEST_CASE("the updater's values come from the 32-bit registry view, the updater's own") {
  // On 64-bit Windows HKLM\Software has a view for 64-bit programs and one for
  // 32-bit programs; the updater and its setup program are 32-bit programs like the
  // installer, so their values live in the 32-bit view. A different value in the
  // 64-bit view must not reach the ping. In a 32-bit prefix both flags name the same
  // key and the later write wins, so there the case only shows the value read;
  // the test command runs it in the 64-bit prefix too, where it tells the views
  // apart.
  StatsServer server;
  MachineState machine;
  const auto set_in_view = [](REGSAM view, const wchar_t* value) {
    HKEY key = nullptr;
    REQUIRE(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kUpdaterKey.c_str(), 0, nullptr, 0,
                              KEY_SET_VALUE | view, nullptr, &key, nullptr) == ERROR_SUCCESS);
    const LONG set =
        ::RegSetValueExW(key, L"old_version", 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                         static_cast<DWORD>((std::wcslen(value) + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
    REQUIRE(set == ERROR_SUCCESS);
  };
  set_in_view(KEY_WOW64_64KEY, L"6.4.0");
  set_in_view(KEY_WOW64_32KEY, L"3.2.0");
  machine.SetUpdaterValue(L"userid", L"stored-id");
  InstallerOptions options;
  options.arguments = L"-hidden";
  const PingRun result = RunAndCollect(server, options);
  REQUIRE(result.pings.all.size() == 2);
  for (const std::string& ping : result.pings.all) {
    CHECK(Param(ping, "old_v") == "3.2.0");
  }
  // MachineState removes the 32-bit view's key; the 64-bit one goes here.
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUpdaterKey.c_str(), 0, KEY_SET_VALUE | KEY_WOW64_64KEY,
                      &key) == ERROR_SUCCESS) {
    ::RegDeleteValueW(key, L"old_version");
    ::RegCloseKey(key);
  }
}

TEST_CASE("the region cn adds the machine id as the last parameter") {
  StatsServer server;
  struct Case {
    int geo_id;
    const char* gl;
    bool machine_id;
  };
  for (const Case& c : {Case{kChina, "cn", true}, Case{kTaiwan, "tw", false}}) {
    INFO(c.gl);
    MachineState machine;
    MachineState::SetRegion(c.geo_id);
    InstallerOptions options;
    options.arguments = L"-hidden";
    const PingRun result = RunAndCollect(server, options);
    REQUIRE(result.pings.all.size() == 2);
    for (const std::string& ping : result.pings.all) {
      INFO(ping);
      CHECK(Param(ping, "gl") == c.gl);
      const size_t mi = ping.find("&mi=");
      if (!c.machine_id) {
        CHECK(mi == std::string::npos);
        continue;
      }
      REQUIRE(mi != std::string::npos);
      CHECK(mi > ping.find("&os=" + kOs));
      // The digest of the machine's SID (27 characters; Wine gives every machine
      // a SID) and the system volume's serial in hexadecimal, which the test
      // reads for itself.
      const std::string id = ping.substr(mi + 4);
      DWORD serial = 0;
      REQUIRE(::GetVolumeInformationW(L"C:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0));
      char hex[16] = {};
      std::snprintf(hex, sizeof(hex), "%x", static_cast<unsigned>(serial));
      REQUIRE(id.size() == 27 + std::string(hex).size());
      CHECK(id.substr(27) == hex);
    }
    if (c.machine_id) {
      CHECK(Param(result.pings.all[0], "mi") == Param(result.pings.all[1], "mi"));
    }
  }
}

TEST_CASE("a path and query over 2,048 characters are cut to 2,048") {
  StatsServer server;
  MachineState machine;
  const std::wstring home(2100, L'h');
  machine.SetUpdaterValue(L"home_path", home);
  InstallerOptions options;
  options.arguments = L"-hidden";
  const PingRun result = RunAndCollect(server, options);
  REQUIRE(result.pings.all.size() == 2);
  for (const std::string& ping : result.pings.all) {
    CHECK(ping == "/" + std::string(2047, 'h'));
  }

  // A long error text cuts the query in the middle of its value.
  WriteErrorInfoFolder();
  options.environment = {{L"TARVIK_FAKE_ERROR_INFO", kErrorInfoFile},
                         {L"TARVIK_FAKE_ERROR_TEXT", std::wstring(3000, L'e')}};
  machine.SetUpdaterValue(L"home_path", L"");
  const PingRun long_text = RunAndCollect(server, options);
  REQUIRE(long_text.pings.all.size() == 3);
  const std::string& plain = long_text.pings.One("TarvikUpdater");
  CHECK(plain.size() == 2048);
  const size_t einfo = plain.find("&einfo=");
  REQUIRE(einfo != std::string::npos);
  CHECK(plain.substr(einfo + 7) == std::string(2048 - einfo - 7, 'e'));
}

TEST_CASE("the start ping and the plain ping in flight together send one user id") {
  StatsServer server;
  MachineState machine;
  // The server holds the first ping until the second arrives: the start ping and
  // the plain ping of a run whose setup program fails at once are then both in
  // flight, and both ask for the process's user id at about the same time.
  server.SetMode("pair");
  InstallerOptions options;
  options.arguments = L"-hidden";
  options.environment = {{L"TARVIK_FAKE_EXIT_INSTALL", L"0x80070643"}};
  const PingRun result = RunAndCollect(server, options);
  server.SetMode("answer");
  CHECK(result.run.exit_code == 0x80070643);
  CHECK(server.MostHeld() == 2);
  REQUIRE(result.pings.all.size() == 3);
  const std::string user_id = Param(result.pings.all[0], "userid");
  CHECK(IsUserIdShape(user_id));
  for (const std::string& ping : result.pings.all) {
    CHECK(Param(ping, "userid") == user_id);
  }
}

TEST_CASE("without a reachable statistics server the run's outcome is the same") {
  StatsServer server;
  MachineState machine;
  // Refused connections, and a server that takes each ping and never answers it.
  // The silent one lets go of each connection after 3 s without a word, so that
  // the test does not sit out the 90 s a real silence costs each try (the
  // benchmark measures that hold).
  for (const char* mode : {"closed", "silent/3"}) {
    INFO(mode);
    server.SetMode(mode);
    InstallerOptions options;
    options.arguments = L"-tag=brand=QRST";
    const PingRun result = RunAndCollect(server, options);
    server.SetMode("answer");
    CHECK(result.run.exit_code == 0);
    CHECK(result.run.boxes.empty());
    REQUIRE(result.run.starts.size() == 2);
    CHECK(result.run.starts[0].arguments == L"-install -extra brand=QRST");
    CHECK(WorkFoldersLeft(result.run) == 1);
    if (std::string(mode) != "closed") {
      // The server heard the pings and never answered them.
      CHECK(result.pings.Count("TarvikUpdaterStart") >= 1);
      CHECK(result.pings.Count("TarvikUpdaterEnd") >= 1);
    } else {
      CHECK(result.pings.all.empty());
    }
  }
}

TEST_CASE("a run whose user id cannot be made counts the failure in the shared table") {
  // Wine's GUID source never fails, so this image links one that always does in
  // its place; everything else is the installer as built.
  StatsServer server;
  MachineState machine;
  DeleteRegTree(HKEY_LOCAL_MACHINE, L"Software\\Tarvik\\Tarvik Updater\\Shared");
  InstallerOptions options;
  options.image = L"failing_guid_installer.exe";
  options.arguments = L"-hidden";
  const PingRun result = RunAndCollect(server, options);
  CHECK(result.run.exit_code == 0);
  REQUIRE(result.pings.all.size() == 2);
  for (const std::string& ping : result.pings.all) {
    CHECK(Param(ping, "userid") == "");
  }
  // Both pings asked for an id and failed; the process wrote the hits at its exit.
  HKEY key = nullptr;
  REQUIRE(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Tarvik\\Tarvik Updater\\Shared", 0,
                          KEY_QUERY_VALUE, &key) == ERROR_SUCCESS);
  ReportIdRecord record = {};
  DWORD size = sizeof(record);
  DWORD type = 0;
  const LONG read = ::RegQueryValueExW(key, L"report_ids", nullptr, &type,
                                       reinterpret_cast<BYTE*>(&record), &size);
  ::RegCloseKey(key);
  REQUIRE(read == ERROR_SUCCESS);
  CHECK(type == REG_BINARY);
  CHECK(size == sizeof(record));
  REQUIRE(record.count == 1);
  CHECK(record.ids[0] == 0x0E41DB6B);
  CHECK(record.hits[0] == 2);
}
