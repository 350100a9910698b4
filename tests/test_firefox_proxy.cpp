// Firefox's proxy settings: the default-browser test, the default profile, the
// preference file's line reader and parser, and the detector with its cache. All
// of it runs against the real registry and real files in the test prefix's own
// application-data folder (this program runs on a private copy of the prefix).

#include <windows.h>
#include <shlobj.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/logged_on_user.h"
#include "common/scoped_handle.h"
#include "net/default_browser.h"
#include "net/firefox_prefs.h"
#include "net/firefox_profile.h"
#include "net/firefox_proxy_detector.h"
#include "net/prefs_line_reader.h"
#include "net/proxy_configuration.h"
#include "tests/support/fake_identity_platform.h"
#include "tests/support/test_support.h"

using velmo::BrowserType;
using velmo::BuildManualProxyString;
using velmo::FirefoxProxyDetector;
using velmo::GetDefaultBrowserName;
using velmo::GetDefaultBrowserType;
using velmo::GetFirefoxDefaultProfile;
using velmo::kPrefsLineSize;
using velmo::kPrefsReadBufferSize;
using velmo::ParsePrefsFile;
using velmo::PrefsLineReader;
using velmo::ProxyConfiguration;

namespace {

constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002u);
constexpr HRESULT kInvalidArg = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT kUnexpected = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005u);

constexpr wchar_t kStartMenuInternet[] = L"SOFTWARE\\Clients\\StartMenuInternet";
// Where the shell looks up the user's folders, the application-data folder among them.
constexpr wchar_t kUserShellFolders[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

// --- Files ---

std::wstring AppDataFolder() {
  std::wstring path;
  REQUIRE(GetShellFolderPath(CSIDL_APPDATA, &path) == S_OK);
  REQUIRE_FALSE(path.empty());
  return path;
}

void SetLastWriteTime(const std::wstring& path, uint64_t time) {
  ScopedFileHandle file(::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                      nullptr));
  REQUIRE(file.is_valid());
  FILETIME file_time = {};
  file_time.dwLowDateTime = static_cast<DWORD>(time);
  file_time.dwHighDateTime = static_cast<DWORD>(time >> 32);
  REQUIRE(::SetFileTime(file.get(), nullptr, nullptr, &file_time));
}

uint64_t LastWriteTime(const std::wstring& path) {
  FILETIME time = {};
  REQUIRE(GetFileModifiedTime(path.c_str(), &time) == S_OK);
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Two fixed, distinct last-write times in 2015.
constexpr uint64_t kTimeA = 130'700'000'000'000'000ull;
constexpr uint64_t kTimeB = 130'700'000'010'000'000ull;

// Writes new content but gives the file the last-write time it is told, so that
// only the content tells whether a reader looked at the file again.
void WriteWithTime(const std::wstring& path, const std::string& content, uint64_t time) {
  WriteFileBytes(path, content);
  SetLastWriteTime(path, time);
  REQUIRE(LastWriteTime(path) == time);
}

// The Firefox folder in the user's application data, made for one test and
// removed with everything under "Mozilla" at its end.
class FirefoxTree {
 public:
  FirefoxTree() : mozilla_(AppDataFolder() + L"\\Mozilla") {
    DeleteTree(mozilla_);
    REQUIRE(::CreateDirectoryW(mozilla_.c_str(), nullptr));
    REQUIRE(::CreateDirectoryW(firefox().c_str(), nullptr));
  }
  ~FirefoxTree() { DeleteTree(mozilla_); }
  FirefoxTree(const FirefoxTree&) = delete;
  FirefoxTree& operator=(const FirefoxTree&) = delete;

  // Ends in a backslash, as the profile lookup forms it.
  std::wstring firefox() const { return mozilla_ + L"\\Firefox\\"; }

  // Every version of the file gets a last-write time of its own: the system may
  // keep a parsed settings file for as long as its time stays the same, and two
  // writes in quick succession can leave the same time.
  void WriteProfiles(const std::string& ini) const {
    static uint64_t next_time = 130'000'000'000'000'000ull;
    next_time += 10'000'000;
    const std::wstring path = firefox() + L"profiles.ini";
    WriteFileBytes(path, ini);
    SetLastWriteTime(path, next_time);
  }
  // Makes "Firefox\<relative>" ("/" or "\" between the parts) and returns its path.
  std::wstring MakeProfileFolder(const std::string& relative) const {
    std::wstring path = firefox();
    path.pop_back();
    size_t start = 0;
    while (start <= relative.size()) {
      size_t end = relative.find_first_of("/\\", start);
      if (end == std::string::npos) {
        end = relative.size();
      }
      path += L"\\" + std::wstring(relative.begin() + static_cast<std::ptrdiff_t>(start),
                                   relative.begin() + static_cast<std::ptrdiff_t>(end));
      if (!PathExists(path)) {
        REQUIRE(::CreateDirectoryW(path.c_str(), nullptr));
      }
      start = end + 1;
    }
    return path;
  }

 private:
  std::wstring mozilla_;
};

// profiles.ini with one default profile "Firefox\<folder>" named `name`, and its
// prefs.js holding `prefs`. Returns the prefs.js path.
std::wstring MakeDefaultProfile(const FirefoxTree& tree, const std::string& name,
                                const std::string& folder, const std::string& prefs) {
  tree.WriteProfiles("[General]\r\nStartWithLastProfile=1\r\n\r\n[Profile0]\r\nName=" + name +
                     "\r\nIsRelative=1\r\nPath=" + folder + "\r\nDefault=1\r\n");
  const std::wstring path = tree.MakeProfileFolder(folder) + L"\\prefs.js";
  WriteFileBytes(path, prefs);
  return path;
}

// --- Preference lines ---

std::string Pref(const std::string& name, const std::string& value) {
  return "user_pref(\"network.proxy." + name + "\", " + value + ");\n";
}

// Every line the reader gives until it reports the end. Checks that no line
// overruns the kPrefsLineSize-byte buffer and that the end stays the end.
std::vector<std::string> ReadAllLines(const std::wstring& path) {
  PrefsLineReader reader;
  REQUIRE(reader.Open(path.c_str()) == S_OK);
  constexpr size_t kGuard = 64;
  std::vector<char> buffer(kPrefsLineSize + kGuard, '\x5A');
  std::vector<std::string> lines;
  for (;;) {
    const HRESULT hr = reader.ReadLine(buffer.data());
    REQUIRE(std::string(buffer.begin() + kPrefsLineSize, buffer.end()) ==
            std::string(kGuard, '\x5A'));
    if (hr == E_FAIL) {
      break;
    }
    REQUIRE(hr == S_OK);
    lines.emplace_back(buffer.data());
    REQUIRE(lines.size() < 10000);
  }
  CHECK(reader.ReadLine(buffer.data()) == E_FAIL);
  reader.Close();
  return lines;
}

// Lines "line 00000 xxx..." of `width` bytes each (without the line feed) up to at
// least `total` bytes, and the same lines as the reader should give them.
std::string NumberedLines(size_t width, size_t total, std::vector<std::string>* lines) {
  std::string content;
  for (int n = 0; content.size() < total; ++n) {
    char number[16];
    std::snprintf(number, sizeof(number), "line %05d ", n);
    std::string line = number;
    line.resize(width, static_cast<char>('a' + n % 26));
    lines->push_back(line);
    content += line + "\n";
  }
  return content;
}

// --- Registry ---

// Takes over one value of a key (by default its default value) for a test:
// remembers what was there (if anything) and puts it back, or removes what the
// test made, at the end.
class ScopedValue {
 public:
  ScopedValue(HKEY root, const wchar_t* subkey, const wchar_t* name = nullptr)
      : root_(root), subkey_(subkey), name_(name) {
    // The outermost key of the path that does not exist yet goes at the end.
    for (size_t end = 0;; ++end) {
      end = subkey_.find(L'\\', end);
      const std::wstring prefix = subkey_.substr(0, end);
      HKEY probe = nullptr;
      if (::RegOpenKeyExW(root_, prefix.c_str(), 0, KEY_READ, &probe) != ERROR_SUCCESS) {
        first_missing_ = prefix;
        break;
      }
      ::RegCloseKey(probe);
      if (end == std::wstring::npos) {
        break;
      }
    }
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root_, subkey_.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
      DWORD size = 0;
      if (::RegQueryValueExW(key, name_, nullptr, &type_, nullptr, &size) == ERROR_SUCCESS) {
        value_existed_ = true;
        data_.resize(size);
        if (size != 0) {
          REQUIRE(::RegQueryValueExW(key, name_, nullptr, &type_, data_.data(), &size) ==
                  ERROR_SUCCESS);
        }
      }
      ::RegCloseKey(key);
    }
    Remove();
  }
  ~ScopedValue() {
    if (!first_missing_.empty()) {
      DeleteRegTree(root_, first_missing_);
      return;
    }
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root_, subkey_.c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
      return;
    }
    if (value_existed_) {
      ::RegSetValueExW(key, name_, 0, type_, data_.data(), static_cast<DWORD>(data_.size()));
    } else {
      ::RegDeleteValueW(key, name_);
    }
    ::RegCloseKey(key);
  }
  ScopedValue(const ScopedValue&) = delete;
  ScopedValue& operator=(const ScopedValue&) = delete;

  void Set(const std::wstring& text) const {
    HKEY key = nullptr;
    REQUIRE(::RegCreateKeyExW(root_, subkey_.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                              nullptr) == ERROR_SUCCESS);
    const LSTATUS status =
        ::RegSetValueExW(key, name_, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
    REQUIRE(status == ERROR_SUCCESS);
  }
  // Leaves the key (when it exists) without a default value.
  void Remove() const {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root_, subkey_.c_str(), 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
      ::RegDeleteValueW(key, name_);
      ::RegCloseKey(key);
    }
  }
  // The key exists, without a default value.
  void MakeKeyOnly() const {
    HKEY key = nullptr;
    REQUIRE(::RegCreateKeyExW(root_, subkey_.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                              nullptr) == ERROR_SUCCESS);
    ::RegCloseKey(key);
    Remove();
  }

 private:
  HKEY root_;
  std::wstring subkey_;
  const wchar_t* name_;
  std::wstring first_missing_;
  bool value_existed_ = false;
  DWORD type_ = REG_NONE;
  std::vector<BYTE> data_;
};

// --- Expected records ---

struct Expected {
  HRESULT result;
  bool auto_detect;
  std::wstring auto_config_url;
  std::wstring proxy;
};

void CheckRecord(HRESULT hr, const ProxyConfiguration& config, const Expected& expected) {
  CHECK(hr == expected.result);
  CHECK(config.source == L"FireFox");
  if (SUCCEEDED(expected.result)) {
    CHECK(config.auto_detect == expected.auto_detect);
    CHECK(config.auto_config_url == expected.auto_config_url);
    CHECK(config.proxy == expected.proxy);
    CHECK(config.proxy_bypass.empty());
  }
}

// A record full of someone else's values, so that a parser which fails to reset
// it shows.
ProxyConfiguration Stale() {
  ProxyConfiguration config;
  config.source = L"stale";
  config.auto_detect = true;
  config.auto_config_url = L"http://stale/x.pac";
  config.proxy = L"stale:1";
  config.proxy_bypass = L"<stale>";
  return config;
}

}  // namespace

// ---------------------------------------------------------------------------
// The default browser

TEST_CASE("the default browser comes from the user's hive, then the machine's, else IE") {
  struct Case {
    const char* name;
    const wchar_t* user;     // null: no value; L"": an empty value
    const wchar_t* machine;  // the same for HKLM
    bool user_key_only;      // the user's key exists without a default value
    std::wstring expected_name;
    BrowserType expected_type;
  };
  const Case cases[] = {
      {"user says FIREFOX.EXE", L"FIREFOX.EXE", nullptr, false, L"FIREFOX.EXE",
       velmo::kBrowserFirefox},
      {"lower case", L"firefox.exe", nullptr, false, L"firefox.exe", velmo::kBrowserFirefox},
      {"mixed case", L"FireFox.Exe", nullptr, false, L"FireFox.Exe", velmo::kBrowserFirefox},
      {"a name that only begins like it", L"Firefox-1234", nullptr, false, L"Firefox-1234",
       velmo::kBrowserOther},
      {"nothing anywhere", nullptr, nullptr, false, L"IEXPLORE.EXE",
       velmo::kBrowserInternetExplorer},
      {"empty values everywhere", L"", L"", false, L"IEXPLORE.EXE",
       velmo::kBrowserInternetExplorer},
      {"no user value: the machine's", nullptr, L"FIREFOX.EXE", false, L"FIREFOX.EXE",
       velmo::kBrowserFirefox},
      {"user key without a default value: the machine's", nullptr, L"FIREFOX.EXE", true,
       L"FIREFOX.EXE", velmo::kBrowserFirefox},
      {"empty user value: the machine's", L"", L"FIREFOX.EXE", false, L"FIREFOX.EXE",
       velmo::kBrowserFirefox},
      {"the user's value wins over the machine's", L"ELSEWHERE.EXE", L"FIREFOX.EXE", false,
       L"ELSEWHERE.EXE", velmo::kBrowserOther},
      {"the user's IE in lower case", L"iexplore.exe", L"FIREFOX.EXE", false, L"iexplore.exe",
       velmo::kBrowserInternetExplorer},
      {"the machine's other browser", nullptr, L"OTHER.EXE", false, L"OTHER.EXE",
       velmo::kBrowserOther},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    const ScopedValue user(HKEY_CURRENT_USER, kStartMenuInternet);
    const ScopedValue machine(HKEY_LOCAL_MACHINE, kStartMenuInternet);
    if (c.user_key_only) {
      user.MakeKeyOnly();
    }
    if (c.user != nullptr) {
      user.Set(c.user);
    }
    if (c.machine != nullptr) {
      machine.Set(c.machine);
    }
    std::wstring name = L"left over";
    CHECK(GetDefaultBrowserName(&name) == S_OK);
    CHECK(name == c.expected_name);
    BrowserType type = static_cast<BrowserType>(-1);
    CHECK(GetDefaultBrowserType(&type) == S_OK);
    CHECK(type == c.expected_type);
  }
}

// ---------------------------------------------------------------------------
// The default profile

TEST_CASE("the default profile is the first section marked Default, else Profile0") {
  struct Case {
    const char* name;
    std::string ini;
    std::wstring expected_name;
    std::wstring expected_folder;  // a leading "*" stands for the Firefox folder
  };
  const Case cases[] = {
      {"Default=1 in a later section",
       "[General]\r\nStartWithLastProfile=1\r\n\r\n"
       "[Profile0]\r\nName=first\r\nIsRelative=1\r\nPath=Profiles/first.x\r\nDefault=0\r\n\r\n"
       "[Profile1]\r\nName=abc\r\nIsRelative=1\r\nPath=Profiles/abc.default\r\nDefault=1\r\n",
       L"abc", L"*Profiles\\abc.default"},
      {"the first of two defaults",
       "[Profile0]\r\nName=zero\r\nPath=z\r\nIsRelative=1\r\n"
       "[Profile1]\r\nName=one\r\nPath=o\r\nIsRelative=1\r\nDefault=1\r\n"
       "[Profile2]\r\nName=two\r\nPath=t\r\nIsRelative=1\r\nDefault=1\r\n",
       L"one", L"*o"},
      {"any non-zero Default counts",
       "[Profile0]\r\nName=zero\r\nPath=z\r\nIsRelative=1\r\n"
       "[Other]\r\nName=other\r\nPath=o\r\nIsRelative=1\r\nDefault=7\r\n",
       L"other", L"*o"},
      {"no Default anywhere: Profile0, wherever it stands",
       "[General]\r\nStartWithLastProfile=1\r\n"
       "[Profile1]\r\nName=one\r\nPath=o\r\nIsRelative=1\r\n"
       "[Profile0]\r\nName=zero\r\nPath=Profiles/zero.default\r\nIsRelative=1\r\n",
       L"zero", L"*Profiles\\zero.default"},
      {"relative with several separators",
       "[Profile0]\r\nName=deep\r\nIsRelative=1\r\nPath=Profiles/a/b/c.default\r\n", L"deep",
       L"*Profiles\\a\\b\\c.default"},
      {"absolute path",
       "[Profile0]\r\nName=abs\r\nIsRelative=0\r\nPath=C:\\ffprofiles\\abs.default\r\n", L"abs",
       L"C:\\ffprofiles\\abs.default"},
      {"absolute path with forward slashes", "[Profile0]\r\nName=abs\r\nPath=D:/ff/abs.default\r\n",
       L"abs", L"D:\\ff\\abs.default"},
      {"no Path: an empty folder even when relative",
       "[Profile0]\r\nName=nopath\r\nIsRelative=1\r\n", L"nopath", L""},
      {"no Name", "[Profile0]\r\nIsRelative=1\r\nPath=p\r\n", L"", L"*p"},
      {"no Profile0 and no default: nothing", "[Profile1]\r\nName=one\r\nPath=o\r\n", L"", L""},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    const FirefoxTree tree;
    tree.WriteProfiles(c.ini);
    std::wstring name = L"left over";
    std::wstring folder = L"left over";
    CHECK(GetFirefoxDefaultProfile(&name, &folder) == S_OK);
    CHECK(name == c.expected_name);
    std::wstring expected_folder = c.expected_folder;
    if (!expected_folder.empty() && expected_folder[0] == L'*') {
      expected_folder = tree.firefox() + expected_folder.substr(1);
    }
    CHECK(folder == expected_folder);
  }
}

TEST_CASE("without profiles.ini there is no profile") {
  SUBCASE("the Firefox folder exists, the file does not") {
    const FirefoxTree tree;
    std::wstring name = L"left over";
    std::wstring folder = L"left over";
    CHECK(GetFirefoxDefaultProfile(&name, &folder) == kFileNotFound);
    CHECK(name.empty());
    CHECK(folder.empty());
  }
  SUBCASE("no Mozilla folder at all") {
    { const FirefoxTree tree; }
    REQUIRE_FALSE(PathExists(AppDataFolder() + L"\\Mozilla"));
    std::wstring name;
    std::wstring folder;
    CHECK(GetFirefoxDefaultProfile(&name, &folder) == kFileNotFound);
  }
  SUBCASE("through the detector") {
    const FirefoxTree tree;
    FirefoxProxyDetector detector;
    ProxyConfiguration config;
    CHECK(detector.Detect(&config) == kFileNotFound);
  }
}

TEST_CASE("a default profile without a Path looks for prefs.js at the root and fails") {
  const FirefoxTree tree;
  tree.WriteProfiles("[Profile0]\r\nName=nopath\r\nIsRelative=1\r\nDefault=1\r\n");
  REQUIRE_FALSE(PathExists(L"\\prefs.js"));
  FirefoxProxyDetector detector;
  ProxyConfiguration config;
  CHECK(detector.Detect(&config) == kFileNotFound);
}

// ---------------------------------------------------------------------------
// The line reader

TEST_CASE("the line reader cuts lines at LF or CR, keeps 1,023 bytes, skips a leading FF FE") {
  const std::string a1023(1023, 'a');
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"empty file", "", {}},
      {"LF", "one\ntwo\n", {"one", "two"}},
      {"CR", "one\rtwo\r", {"one", "two"}},
      {"CR LF gives an extra empty line", "one\r\ntwo\r\n", {"one", "", "two", ""}},
      {"LF CR gives one as well", "one\n\rtwo", {"one", "", "two"}},
      {"empty lines", "\n\n", {"", ""}},
      {"last line without a terminator", "one\ntwo", {"one", "two"}},
      {"one byte", "x", {"x"}},
      {"FF FE skipped", std::string("\xFF\xFE") + "one\n", {"one"}},
      {"FF FE alone", "\xFF\xFE", {}},
      {"only the first FF FE skipped", "\xFF\xFE\xFF\xFE", {"\xFF\xFE"}},
      {"FF alone is a line", "\xFF", {"\xFF"}},
      {"FF then another byte", std::string("\xFF") + "A\n", {std::string("\xFF") + "A"}},
      {"FE FF is not skipped", std::string("\xFE\xFF") + "A", {std::string("\xFE\xFF") + "A"}},
      {"FF FE after the first byte stays", "x\xFF\xFE", {"x\xFF\xFE"}},
      {"line of 1,022 bytes", std::string(1022, 'a') + "\nnext", {std::string(1022, 'a'), "next"}},
      {"line of exactly 1,023 bytes", a1023 + "\nnext", {a1023, "next"}},
      {"line of 1,024 bytes loses its last", a1023 + "Z\nnext", {a1023, "next"}},
      {"line of 2,000 bytes: the rest is dropped, not a line of its own",
       a1023 + std::string(977, 'Z') + "\nnext",
       {a1023, "next"}},
      {"cut line ended by CR LF", a1023 + "ZZ\r\nnext", {a1023, "", "next"}},
      {"long last line without a terminator", a1023 + "ZZZ", {a1023}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    const ScratchFolder folder;
    const std::wstring path = folder.File(L"prefs.js");
    WriteFileBytes(path, c.content);
    CHECK(ReadAllLines(path) == c.lines);
  }
}

TEST_CASE("the line reader reads files larger than its buffer") {
  REQUIRE(kPrefsReadBufferSize == 65536);
  struct Case {
    const char* name;
    std::string prefix;
    size_t width;
  };
  // Lines of 99 bytes and a line feed: line 655 runs from byte 65,500 to 65,599,
  // across the end of the first buffer. With FF FE in front the boundary moves.
  const Case cases[] = {
      {"plain", "", 99},
      {"after FF FE", "\xFF\xFE", 99},
      // 1,100-byte lines: the one across the boundary is also cut.
      {"long lines", "", 1100},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    std::vector<std::string> lines;
    const std::string content = c.prefix + NumberedLines(c.width, 200000, &lines);
    REQUIRE(content.size() > 3 * kPrefsReadBufferSize);
    for (std::string& line : lines) {
      if (line.size() > kPrefsLineSize - 1) {
        line.resize(kPrefsLineSize - 1);
      }
    }
    const ScratchFolder folder;
    const std::wstring path = folder.File(L"big.js");
    WriteFileBytes(path, content);
    const std::vector<std::string> read = ReadAllLines(path);
    CHECK(read.size() == lines.size());
    CHECK(read == lines);
  }
}

TEST_CASE("the line reader fails to open a missing file and reads nothing when closed") {
  const ScratchFolder folder;
  char line[kPrefsLineSize] = "left over";
  PrefsLineReader reader;
  CHECK(reader.ReadLine(line) == E_FAIL);
  CHECK(reader.Open(folder.File(L"missing.js").c_str()) == kFileNotFound);
  CHECK(reader.ReadLine(line) == E_FAIL);

  // Reopened on another file after a close, it starts afresh.
  const std::wstring first = folder.File(L"first.js");
  const std::wstring second = folder.File(L"second.js");
  WriteFileBytes(first, "first 1\nfirst 2\n");
  WriteFileBytes(second, "second 1\n");
  REQUIRE(reader.Open(first.c_str()) == S_OK);
  REQUIRE(reader.ReadLine(line) == S_OK);
  CHECK(std::string(line) == "first 1");
  reader.Close();
  CHECK(reader.ReadLine(line) == E_FAIL);
  REQUIRE(reader.Open(second.c_str()) == S_OK);
  REQUIRE(reader.ReadLine(line) == S_OK);
  CHECK(std::string(line) == "second 1");
  CHECK(reader.ReadLine(line) == E_FAIL);
}

// ---------------------------------------------------------------------------
// The manual proxy string

TEST_CASE("BuildManualProxyString joins hosts and ports and checks the ports") {
  struct Case {
    const wchar_t* http_host;
    const wchar_t* http_port;
    const wchar_t* ssl_host;
    const wchar_t* ssl_port;
    HRESULT result;
    std::wstring proxy;
  };
  const Case cases[] = {
      {L"h1", L"80", L"h2", L"443", S_OK, L"http=h1:80;https=h2:443"},
      {L"\"proxy\"", L"3128", L"", L"", S_OK, L"http=proxy:3128"},
      {L"h", L"", L"", L"", S_OK, L"http=h"},
      {L"", L"", L"h2", L"443", S_OK, L"https=h2:443"},
      {L"", L"", L"\"s\"", L"", S_OK, L"https=s"},
      {L"h1", L"", L"h2", L"", S_OK, L"http=h1;https=h2"},
      {L"", L"", L"", L"", S_OK, L""},
      // Ports without a host are checked but not used.
      {L"", L"80", L"", L"443", S_OK, L""},
      // Quotes: one enclosing pair of double quotes goes, nothing else.
      {L"'h'", L"", L"", L"", S_OK, L"http='h'"},
      {L"\"\"", L"80", L"", L"", S_OK, L""},
      {L"\"", L"", L"", L"", S_OK, L"http=\""},
      {L"\"h", L"", L"", L"", S_OK, L"http=\"h"},
      {L"h\"", L"", L"", L"", S_OK, L"http=h\""},
      {L"\"\"h\"\"", L"", L"", L"", S_OK, L"http=\"h\""},
      {L"'h\"", L"", L"", L"", S_OK, L"http='h\""},
      // Port range and form; a valid port's text is used as it stands.
      {L"h", L"1", L"", L"", S_OK, L"http=h:1"},
      {L"h", L"65535", L"", L"", S_OK, L"http=h:65535"},
      {L"h", L"08", L"", L"", S_OK, L"http=h:08"},
      {L"h", L"0", L"", L"", kInvalidArg, L""},
      {L"h", L"65536", L"", L"", kInvalidArg, L""},
      {L"h", L"70000", L"", L"", kInvalidArg, L""},
      {L"h", L"-1", L"", L"", kInvalidArg, L""},
      {L"h", L"-80", L"", L"", kInvalidArg, L""},
      {L"h", L"99999999999", L"", L"", kInvalidArg, L""},
      {L"h", L"4294967376", L"", L"", kInvalidArg, L""},  // 2^32 + 80
      {L"h", L"80 ", L"", L"", kInvalidArg, L""},
      {L"h", L"8 0", L"", L"", kInvalidArg, L""},
      {L"h", L"80x", L"", L"", kInvalidArg, L""},
      {L"h", L"0x50", L"", L"", kInvalidArg, L""},
      {L"h", L" ", L"", L"", kInvalidArg, L""},
      {L"h", L"+", L"", L"", kInvalidArg, L""},
      {L"h", L"http", L"", L"", kInvalidArg, L""},
      // What a base-10 conversion consumes whole: leading white space and a sign.
      {L"h", L"+80", L"", L"", S_OK, L"http=h:+80"},
      {L"h", L" 80", L"", L"", S_OK, L"http=h: 80"},
      // A bad port fails the string even when its host is empty.
      {L"", L"0", L"h2", L"443", kInvalidArg, L""},
      {L"h1", L"80", L"", L"70000", kInvalidArg, L""},
      {L"h1", L"80", L"h2", L"x", kInvalidArg, L""},
  };
  for (const Case& c : cases) {
    CAPTURE(Narrow(std::wstring(c.http_host) + L"|" + c.http_port + L"|" + c.ssl_host + L"|" +
                   c.ssl_port));
    std::wstring proxy = L"left over";
    CHECK(BuildManualProxyString(c.http_host, c.http_port, c.ssl_host, c.ssl_port, &proxy) ==
          c.result);
    if (SUCCEEDED(c.result)) {
      CHECK(proxy == c.proxy);
    }
  }
}

// ---------------------------------------------------------------------------
// The preference file

namespace {

struct PrefsCase {
  const char* name;
  std::string content;
  Expected expected;
};

// `line` padded with spaces after its comma so that `value_and_rest` starts at
// byte `at` of the line.
std::string PrefAt(const std::string& name, size_t at, const std::string& value_and_rest) {
  std::string line = "user_pref(\"network.proxy." + name + "\",";
  REQUIRE(line.size() <= at);
  line.resize(at, ' ');
  return line + value_and_rest;
}

std::vector<PrefsCase> PrefsCases() {
  const std::string h1 = Pref("http", "\"h1\"") + Pref("http_port", "80");
  const std::string h2 = Pref("ssl", "\"h2\"") + Pref("ssl_port", "443");
  const std::string pac = Pref("autoconfig_url", "\"http://wpad.test/proxy.pac\"");
  const std::wstring pac_url = L"http://wpad.test/proxy.pac";
  const std::string kTypeFourNoEnd = "user_pref(\"network.proxy.type\", 4);";
  // Other preferences around the proxy ones.
  const std::string others = "# preferences\n\n"
                             "/* a comment */\n"
                             "user_pref(\"browser.some.page\", \"about:blank\");\n"
                             "user_pref(\"network.other.setting\", 1);\n";
  std::string crlf = others + Pref("type", "1") + h1 + h2;
  for (size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) {
    crlf.insert(at, "\r");
  }

  std::string utf16 = "\xFF\xFE";
  for (char c : Pref("type", "1") + h1) {
    utf16 += c;
    utf16 += '\0';
  }

  // A preference line that starts 10 bytes before the end of the first
  // 65,536-byte read.
  std::string big;
  while (big.size() + 200 < kPrefsReadBufferSize) {
    big += "#" + std::string(98, 'p') + "\n";
  }
  big += "#" + std::string(kPrefsReadBufferSize - 10 - big.size() - 2, 'p') + "\n";
  REQUIRE(big.size() == kPrefsReadBufferSize - 10);
  big += Pref("type", "1") + h1;

  return {
      {"type 1 with a quoted host and a port",
       others + Pref("type", "1") + Pref("http", "\"proxy\"") + Pref("http_port", "3128"),
       {S_OK, false, L"", L"http=proxy:3128"}},
      {"type 1 with both pairs",
       Pref("type", "1") + h1 + h2,
       {S_OK, false, L"", L"http=h1:80;https=h2:443"}},
      {"type 1 with only the SSL pair",
       Pref("type", "1") + h2,
       {S_OK, false, L"", L"https=h2:443"}},
      {"type 1 with a host but no port line",
       Pref("type", "1") + Pref("http", "\"host\""),
       {S_OK, false, L"", L"http=host"}},
      {"type 1 with a single-quoted host",
       Pref("type", "1") + Pref("http", "'h'"),
       {S_OK, false, L"", L"http='h'"}},
      {"type 1 with nothing else", Pref("type", "1"), {S_OK, false, L"", L""}},
      {"type 2: the script without quotes, no manual proxy",
       Pref("type", "2") + pac + h1,
       {S_OK, false, pac_url, L""}},
      {"type 2 without a script", Pref("type", "2") + h1, {S_OK, false, L"", L""}},
      {"type 2 with a single-quoted script keeps the quotes",
       Pref("type", "2") + Pref("autoconfig_url", "'http://w/p.pac'"),
       {S_OK, false, L"'http://w/p.pac'", L""}},
      {"type 4: discovery only", Pref("type", "4") + pac + h1, {S_OK, true, L"", L""}},
      {"type 5: discovery and the manual proxy",
       Pref("type", "5") + h1,
       {S_OK, true, L"", L"http=h1:80"}},
      {"type 3: script and manual proxy",
       Pref("type", "3") + pac + h1,
       {S_OK, false, pac_url, L"http=h1:80"}},
      {"type 7: all three",
       Pref("type", "7") + pac + h1 + h2,
       {S_OK, true, pac_url, L"http=h1:80;https=h2:443"}},
      {"type 0: direct, whatever else is set",
       Pref("type", "0") + pac + h1,
       {S_OK, false, L"", L""}},
      {"type 00 is 0 as well", Pref("type", "00") + h1, {S_OK, false, L"", L""}},
      {"no type line: direct", others + pac + h1 + h2, {S_OK, false, L"", L""}},
      {"empty file", "", {S_OK, false, L"", L""}},
      {"type 8: no bit that is used", Pref("type", "8") + pac + h1, {S_OK, false, L"", L""}},
      {"largest signed 32-bit type: every bit",
       Pref("type", "2147483647") + pac + h1,
       {S_OK, true, pac_url, L"http=h1:80"}},
      {"type one past the largest",
       Pref("type", "2147483648") + h1,
       {kUnexpected, false, L"", L""}},
      {"type of eleven nines", Pref("type", "99999999999") + h1, {kUnexpected, false, L"", L""}},
      {"HTTP port 0",
       Pref("type", "1") + Pref("http", "\"h\"") + Pref("http_port", "0"),
       {kInvalidArg, false, L"", L""}},
      {"HTTP port 70000",
       Pref("type", "1") + Pref("http", "\"h\"") + Pref("http_port", "70000"),
       {kInvalidArg, false, L"", L""}},
      {"SSL port 0 without an SSL host",
       Pref("type", "1") + h1 + Pref("ssl_port", "0"),
       {kInvalidArg, false, L"", L""}},
      {"a bad port does not matter without the manual bit",
       Pref("type", "4") + Pref("http", "\"h\"") + Pref("http_port", "70000"),
       {S_OK, true, L"", L""}},
      {"the last of several lines wins",
       Pref("type", "4") + Pref("http", "\"first\"") + Pref("http_port", "1") + Pref("type", "1") +
           Pref("http", "\"second\"") + Pref("http_port", "2"),
       {S_OK, false, L"", L"http=second:2"}},
      {"a later type 0 switches the proxy off",
       Pref("type", "1") + h1 + Pref("type", "0"),
       {S_OK, false, L"", L""}},
      {"CR LF line ends", crlf, {S_OK, false, L"", L"http=h1:80;https=h2:443"}},
      {"CR line ends",
       "user_pref(\"network.proxy.type\", 1);\ruser_pref(\"network.proxy.http\", "
       "\"h\");\r",
       {S_OK, false, L"", L"http=h"}},
      {"UTF-16 file: no line matches", utf16, {S_OK, false, L"", L""}},
      {"blanks around the parts",
       " \t user_pref \t( \"network.proxy.type\"\t ,\t 1);\n"
       "\tuser_pref(\"network.proxy.http\" , \"h\");\n",
       {S_OK, false, L"", L"http=h"}},
      {"case is ignored once the line holds the lower-case name",
       "USER_PREF(\"network.proxy.type\", 1);\nUser_Pref(\"network.proxy.HTTP\", \"Host\");\n",
       {S_OK, false, L"", L"http=Host"}},
      {"a name in upper case is skipped before any pattern",
       "USER_PREF(\"NETWORK.PROXY.TYPE\", 1);\n" + h1,
       {S_OK, false, L"", L""}},
      {"proxy lines that match no pattern",
       Pref("no_proxies_on", "\"localhost, 127.0.0.1\"") + "// " + Pref("type", "1") +
           Pref("type", "\"1\"") + Pref("type", "1 ") + Pref("http_port", "-1") +
           "user_pref(\"network.proxy.http\", h);\n" + "user_pref(\"network.proxy.type\" 1);\n" +
           Pref("socks", "\"socks.test\"") + Pref("socks_port", "1080") +
           Pref("share_proxy_settings", "true") + h1,
       {S_OK, false, L"", L""}},
      {"a commented-out type does not count",
       Pref("type", "1") + h1 + "//" + Pref("type", "4"),
       {S_OK, false, L"", L"http=h1:80"}},
      {"text after the closing parenthesis does not matter",
       "user_pref(\"network.proxy.type\", 1); // set by the admin\n" +
           std::string("user_pref(\"network.proxy.http\", \"h\")  ;;\n"),
       {S_OK, false, L"", L"http=h"}},
      // The 1,023-byte cut decides these.
      {"a 2,000-byte line matches on its first 1,023 bytes",
       Pref("type", "4") + PrefAt("type", 40, "1);") + std::string(1957, ' ') + "\n" + h1,
       {S_OK, false, L"", L"http=h1:80"}},
      {"closing parenthesis as the line's 1,023rd byte: kept, matches",
       Pref("type", "4") + PrefAt("type", 1021, "1);\n") + h1,
       {S_OK, false, L"", L"http=h1:80"}},
      {"closing parenthesis as the line's 1,024th byte: cut off, no match",
       Pref("type", "4") + PrefAt("type", 1022, "1);\n") + h1,
       {S_OK, true, L"", L""}},
      // Were the rest of the line read as a line of its own, it would set type 4.
      {"a preference past the cut in a 2,000-byte line is dropped, not read as a line",
       Pref("type", "1") + h1 + "//" + std::string(1021, 'x') + kTypeFourNoEnd +
           std::string(2000 - 1023 - kTypeFourNoEnd.size(), 'x') + "\n",
       {S_OK, false, L"", L"http=h1:80"}},
      {"a value cut in half by the cut",
       Pref("type", "1") + PrefAt("http", 1000, "\"" + std::string(100, 'h') + "\");\n"),
       {S_OK, false, L"", L""}},
      {"a preference line across the first read's end", big, {S_OK, false, L"", L"http=h1:80"}},
  };
}

}  // namespace

TEST_CASE("ParsePrefsFile and Detect turn prefs.js into a configuration") {
  for (const PrefsCase& c : PrefsCases()) {
    CAPTURE(c.name);
    const FirefoxTree tree;
    const std::wstring path = MakeDefaultProfile(tree, "default", "Profiles/t.default", c.content);

    ProxyConfiguration parsed = Stale();
    CheckRecord(ParsePrefsFile(path.c_str(), &parsed), parsed, c.expected);

    FirefoxProxyDetector detector;
    ProxyConfiguration detected;
    CheckRecord(detector.Detect(&detected), detected, c.expected);
  }
}

TEST_CASE("a missing prefs.js leaves only the source") {
  const ScratchFolder folder;
  ProxyConfiguration config = Stale();
  CHECK(ParsePrefsFile(folder.File(L"prefs.js").c_str(), &config) == kFileNotFound);
  CHECK(config.source == L"FireFox");
  CHECK_FALSE(config.auto_detect);
  CHECK(config.auto_config_url.empty());
  CHECK(config.proxy.empty());
  CHECK(config.proxy_bypass.empty());

  const FirefoxTree tree;
  const std::wstring path = MakeDefaultProfile(tree, "default", "p", "");
  REQUIRE(::DeleteFileW(path.c_str()));
  FirefoxProxyDetector detector;
  CHECK(detector.Detect(&config) == kFileNotFound);
}

// ---------------------------------------------------------------------------
// The detector

TEST_CASE("the detector reads nothing when the caller acts as LocalSystem") {
  // Fake identity: Wine cannot run the program as LocalSystem. The files are real,
  // so the cases where the caller is a user show that they would be read.
  const FirefoxTree tree;
  MakeDefaultProfile(tree, "default", "p", Pref("type", "1") + Pref("http", "\"h\""));
  struct Case {
    const char* name;
    const wchar_t* process_sid;
    HRESULT thread_result;
    const wchar_t* thread_sid;
    HRESULT result;
    std::wstring proxy;
  };
  const Case cases[] = {
      {"LocalSystem process", kSystem, kNoToken, L"", kFail, L"untouched"},
      {"SID in lower case", L"s-1-5-18", kNoToken, L"", kFail, L"untouched"},
      {"LocalSystem impersonating a user", kSystem, S_OK, kUserA, S_OK, L"http=h"},
      {"user process", kUserA, kNoToken, L"", S_OK, L"http=h"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    FakePlatform identity;
    identity.process_sid = c.process_sid;
    identity.thread_sid_result = c.thread_result;
    identity.thread_sid = c.thread_sid;
    FirefoxProxyDetector detector(identity);
    ProxyConfiguration config;
    config.proxy = L"untouched";
    CHECK(detector.Detect(&config) == c.result);
    CHECK(config.proxy == c.proxy);
  }
}

TEST_CASE("the detector does not read prefs.js again while its last-write time stays") {
  const FirefoxTree tree;
  const std::wstring path =
      MakeDefaultProfile(tree, "default", "p", Pref("type", "1") + Pref("http", "\"first\""));
  SetLastWriteTime(path, kTimeA);
  FirefoxProxyDetector detector;
  ProxyConfiguration config;
  REQUIRE(detector.Detect(&config) == S_OK);
  REQUIRE(config.proxy == L"http=first");

  // New content under the same time: a reader that looked again would see it.
  WriteWithTime(path, Pref("type", "1") + Pref("http", "\"second\""), kTimeA);
  config = Stale();
  CHECK(detector.Detect(&config) == S_OK);
  CHECK(config.source == L"FireFox");
  CHECK_FALSE(config.auto_detect);
  CHECK(config.auto_config_url.empty());
  CHECK(config.proxy == L"http=first");
  CHECK(config.proxy_bypass.empty());

  // Another time: read again.
  SetLastWriteTime(path, kTimeB);
  CHECK(detector.Detect(&config) == S_OK);
  CHECK(config.proxy == L"http=second");

  // An earlier time than the cached one is a change as well.
  WriteWithTime(path, Pref("type", "4"), kTimeA);
  CHECK(detector.Detect(&config) == S_OK);
  CHECK(config.auto_detect);
  CHECK(config.proxy.empty());
}

TEST_CASE("a direct configuration is cached like any other") {
  const FirefoxTree tree;
  const std::wstring path = MakeDefaultProfile(tree, "default", "p", Pref("type", "0"));
  SetLastWriteTime(path, kTimeA);
  FirefoxProxyDetector detector;
  ProxyConfiguration config;
  REQUIRE(detector.Detect(&config) == S_OK);
  REQUIRE(config.proxy.empty());
  WriteWithTime(path, Pref("type", "1") + Pref("http", "\"h\""), kTimeA);
  CHECK(detector.Detect(&config) == S_OK);
  CHECK(config.proxy.empty());
}

TEST_CASE("a failed reading keeps the previous cache") {
  const FirefoxTree tree;
  const std::wstring path = MakeDefaultProfile(
      tree, "default", "p", Pref("type", "1") + Pref("http", "\"good\"") + Pref("http_port", "80"));
  SetLastWriteTime(path, kTimeA);
  FirefoxProxyDetector detector;
  ProxyConfiguration config;
  REQUIRE(detector.Detect(&config) == S_OK);
  REQUIRE(config.proxy == L"http=good:80");

  struct Case {
    const char* name;
    std::string bad_content;
    HRESULT failure;
  };
  const Case cases[] = {
      {"bad port", Pref("type", "1") + Pref("http", "\"bad\"") + Pref("http_port", "70000"),
       kInvalidArg},
      {"bad type", Pref("type", "99999999999"), kUnexpected},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    // The damaged file under a new time fails to read...
    WriteWithTime(path, c.bad_content, kTimeB);
    CHECK(detector.Detect(&config) == c.failure);
    CHECK(detector.Detect(&config) == c.failure);
    // ...and with the cached time back on the still damaged file, the old reading
    // is answered: the failure neither replaced nor dropped the cache.
    SetLastWriteTime(path, kTimeA);
    config = Stale();
    CHECK(detector.Detect(&config) == S_OK);
    CHECK(config.source == L"FireFox");
    CHECK(config.proxy == L"http=good:80");
  }
}

TEST_CASE("another profile misses the cache; case does not matter") {
  struct Case {
    const char* name;
    const char* profile_name;
    const char* profile_path;
    bool hit;
  };
  const Case cases[] = {
      {"same profile", "alpha", "pa", true},
      {"name in another case", "ALPHA", "pa", true},
      {"path in another case", "alpha", "PA", true},
      {"another name, same folder", "beta", "pa", false},
      {"same name, another folder", "alpha", "pb", false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    const FirefoxTree tree;
    const std::wstring first = MakeDefaultProfile(tree, "alpha", "pa", Pref("type", "4"));
    SetLastWriteTime(first, kTimeA);
    FirefoxProxyDetector detector;
    ProxyConfiguration config;
    REQUIRE(detector.Detect(&config) == S_OK);
    REQUIRE(config.auto_detect);

    // Both possible files now say something else, under the cached time.
    WriteWithTime(first, Pref("type", "1") + Pref("http", "\"h\""), kTimeA);
    const std::wstring other = MakeDefaultProfile(tree, c.profile_name, c.profile_path,
                                                  Pref("type", "1") + Pref("http", "\"h\""));
    SetLastWriteTime(other, kTimeA);

    config = Stale();
    CHECK(detector.Detect(&config) == S_OK);
    CHECK(config.auto_detect == c.hit);
    CHECK(config.proxy == (c.hit ? L"" : L"http=h"));
  }
}

TEST_CASE("a failed reading is not cached: the repaired file is read at once") {
  // Even though the repaired file has the time of the failed reading.
  const FirefoxTree tree;
  const std::wstring path =
      MakeDefaultProfile(tree, "default", "p", Pref("type", "1") + Pref("http_port", "0"));
  SetLastWriteTime(path, kTimeA);
  FirefoxProxyDetector detector;
  ProxyConfiguration config;
  CHECK(detector.Detect(&config) == kInvalidArg);
  WriteWithTime(path, Pref("type", "1") + Pref("http", "\"h\""), kTimeA);
  CHECK(detector.Detect(&config) == S_OK);
  CHECK(config.proxy == L"http=h");
}

namespace {

// Stands in for a "prefs.js" whose last-write time cannot be read while its
// content can: the browser saving the file (a new one renamed over it) just as
// the time is asked for, when it is briefly not there. Wine can make no such
// file on demand: it applies no file permissions, the time and the content are
// opened with the same access to the data, so any sharing that refuses the one
// refuses the other, and the race cannot be timed. While an UnreadableTime
// lives, the time fails as for a file that is not there; otherwise the real time
// is read.
bool time_unreadable = false;

HRESULT ReadTimeUnlessUnreadable(const wchar_t* path, FILETIME* time) noexcept {
  if (time_unreadable) {
    return kFileNotFound;
  }
  return GetFileModifiedTime(path, time);
}

class UnreadableTime {
 public:
  UnreadableTime() { time_unreadable = true; }
  ~UnreadableTime() { time_unreadable = false; }
  UnreadableTime(const UnreadableTime&) = delete;
  UnreadableTime& operator=(const UnreadableTime&) = delete;
};

}  // namespace

TEST_CASE("a prefs.js whose last-write time cannot be read is read every time, never cached") {
  const FirefoxTree tree;
  const std::wstring path =
      MakeDefaultProfile(tree, "default", "p", Pref("type", "1") + Pref("http", "\"first\""));
  SetLastWriteTime(path, kTimeA);
  FirefoxProxyDetector detector(SystemIdentity(), ReadTimeUnlessUnreadable);
  ProxyConfiguration config;
  REQUIRE(detector.Detect(&config) == S_OK);
  REQUIRE(config.proxy == L"http=first");

  // The file keeps the cached time throughout: only its content tells whether
  // it was read again.
  {
    const UnreadableTime unreadable;
    struct Reading {
      std::string host;
      std::wstring proxy;
    };
    // The second reading shows that the first without a time was not cached.
    const Reading readings[] = {{"second", L"http=second"}, {"third", L"http=third"}};
    for (const Reading& reading : readings) {
      CAPTURE(reading.host);
      WriteWithTime(path, Pref("type", "1") + Pref("http", "\"" + reading.host + "\""), kTimeA);
      config = Stale();
      CHECK(detector.Detect(&config) == S_OK);
      CHECK(config.source == L"FireFox");
      CHECK(config.proxy == reading.proxy);
    }
  }

  // With the time readable again, the reading cached under it is still the
  // answer: the readings without a time did not replace it.
  config = Stale();
  CHECK(detector.Detect(&config) == S_OK);
  CHECK(config.proxy == L"http=first");
}

TEST_CASE("an application-data folder that cannot be looked up fails the detection") {
  const FirefoxTree tree;
  MakeDefaultProfile(tree, "default", "p", Pref("type", "1") + Pref("http", "\"h\""));
  const std::wstring app_data = AppDataFolder();
  FirefoxProxyDetector detector;
  ProxyConfiguration config;
  // Found and cached while the folder can be looked up.
  REQUIRE(detector.Detect(&config) == S_OK);
  REQUIRE(config.proxy == L"http=h");

  // The user's application-data folder registered where there is none (as for
  // a roaming folder on a share that is gone): the shell's lookup fails.
  const ScopedValue registered(HKEY_CURRENT_USER, kUserShellFolders, L"AppData");
  registered.Set(app_data + L"\\gone");
  std::wstring found;
  const HRESULT lookup = GetShellFolderPath(CSIDL_APPDATA, &found);
  REQUIRE(FAILED(lookup));
  // Not the result of a missing "profiles.ini", so that a detector that went on
  // without the folder would show.
  REQUIRE(lookup != kFileNotFound);

  config.proxy = L"untouched";
  CHECK(detector.Detect(&config) == lookup);
  CHECK(config.proxy == L"untouched");
  std::wstring name = L"left over";
  std::wstring folder = L"left over";
  CHECK(GetFirefoxDefaultProfile(&name, &folder) == lookup);
  CHECK(name.empty());
  CHECK(folder.empty());
}
