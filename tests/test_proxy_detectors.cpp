/*
 * Checks the three proxy detectors against a record pre-filled with stale values: the developer
 * override read from a machine registry key, the user's browser settings and the machine default
 * as the real WinHTTP reports them, and the failure and string-ownership paths through a scripted
 * HTTP client. Each case writes its input (a registry value, a WinHTTP default or the global
 * script), runs Detect on a fresh stale record, and compares the returned HRESULT and a one-line
 * Describe of the record. RAII guards put back every registry value, WinHTTP default and client
 * creator they change, so no case sees another's input. The scripted client answers from and
 * reports into the single global g_script, which ScriptedClientScope resets for each case.
 */
#include "net/proxy_detectors.h"

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/logged_on_user.h"
#include "net/http_client.h"
#include "net/proxy_configuration.h"
#include "tests/support/test_support.h"
#include "tests/support/unimplemented_http_client.h"

using velmo::DefaultProxyDetector;
using velmo::IEProxyDetector;
using velmo::ProxyConfiguration;
using velmo::ProxyDetectorInterface;
using velmo::TarvikProxyDetector;

namespace {

constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070002);
constexpr HRESULT kMoreData = static_cast<HRESULT>(0x800700EA);
constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005);
constexpr HRESULT kUnexpected = static_cast<HRESULT>(0x8000FFFF);

// One line per record, so that a failed check shows every field at once.
std::wstring Describe(const ProxyConfiguration& config) {
  return L"source=" + config.source + L" auto=" + (config.auto_detect ? L"1" : L"0") + L" script=" +
         config.auto_config_url + L" proxy=" + config.proxy + L" bypass=" + config.proxy_bypass;
}

// What a caller might have left in a record; a detector that writes a fresh
// record must show none of it, and a failing one must leave all of it.
ProxyConfiguration StaleRecord() {
  ProxyConfiguration config;
  config.source = L"stale";
  config.auto_detect = true;
  config.auto_config_url = L"http://stale/x.pac";
  config.proxy = L"stale:1";
  config.proxy_bypass = L"stale-bypass";
  return config;
}

// The description of an untouched stale record; a case that expects the detector to write nothing
// compares against this.
const std::wstring kStale = Describe(StaleRecord());

// Puts a creator in place of both stack keys, so that it is what CreateHttpClient
// makes whichever key it prefers; the earlier creators come back at the end.
class ScopedClientCreator {
 public:
  // Each registration's return value is kept per key and handed back in the destructor, so a
  // nullptr creator (as in the E_UNEXPECTED test) is undone just like any other.
  explicit ScopedClientCreator(velmo::HttpClientCreator creator) {
    previous_[0] = velmo::RegisterHttpClientCreator(0, creator);
    previous_[1] = velmo::RegisterHttpClientCreator(1, creator);
  }
  ~ScopedClientCreator() {
    static_cast<void>(velmo::RegisterHttpClientCreator(0, previous_[0]));
    static_cast<void>(velmo::RegisterHttpClientCreator(1, previous_[1]));
  }
  ScopedClientCreator(const ScopedClientCreator&) = delete;
  ScopedClientCreator& operator=(const ScopedClientCreator&) = delete;

 private:
  // Index 0 and 1 match the two stack keys registered above.
  velmo::HttpClientCreator previous_[2] = {nullptr, nullptr};
};

// --- Raw registry access, independent of the code under test ---

void SetValue(HKEY root, const std::wstring& subkey, const wchar_t* name, DWORD type,
              const void* data, DWORD size) {
  HKEY key = nullptr;
  REQUIRE(::RegCreateKeyExW(root, subkey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr) == ERROR_SUCCESS);
  // The key is closed before REQUIRE so that a failing write, which ends the test, does not leave
  // the handle open.
  const LONG result = ::RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
  ::RegCloseKey(key);
  REQUIRE(result == ERROR_SUCCESS);
}

void DeleteValue(HKEY root, const std::wstring& subkey, const wchar_t* name) {
  HKEY key = nullptr;
  // A key that cannot be opened is skipped and the delete's result is ignored, so removing an
  // absent value is not an error.
  if (::RegOpenKeyExW(root, subkey.c_str(), 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
    ::RegDeleteValueW(key, name);
    ::RegCloseKey(key);
  }
}

// Keeps a value's bytes (or its absence) and puts them back at the end.
class SavedRegistryValue {
 public:
  SavedRegistryValue(HKEY root, std::wstring subkey, std::wstring name)
      : root_(root), subkey_(std::move(subkey)), name_(std::move(name)) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root_, subkey_.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
      return;
    }
    DWORD size = 0;
    // Two reads: the first only asks for the size, the second fills the buffer; if either the key,
    // the value or the second read fails, existed_ stays false and the destructor deletes the
    // value instead.
    if (::RegQueryValueExW(key, name_.c_str(), nullptr, &type_, nullptr, &size) == ERROR_SUCCESS) {
      data_.resize(size);
      existed_ = ::RegQueryValueExW(key, name_.c_str(), nullptr, &type_, data_.data(), &size) ==
                 ERROR_SUCCESS;
      // The second read reports the bytes it actually wrote, which can be fewer than the size
      // first asked for.
      data_.resize(size);
    }
    ::RegCloseKey(key);
  }
  ~SavedRegistryValue() {
    if (!existed_) {
      DeleteValue(root_, subkey_, name_.c_str());
      return;
    }
    HKEY key = nullptr;
    // The key is created rather than opened because a test may have removed it; failures are
    // ignored since a destructor cannot REQUIRE.
    if (::RegCreateKeyExW(root_, subkey_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                          nullptr) == ERROR_SUCCESS) {
      ::RegSetValueExW(key, name_.c_str(), 0, type_, data_.data(),
                       static_cast<DWORD>(data_.size()));
      ::RegCloseKey(key);
    }
  }
  SavedRegistryValue(const SavedRegistryValue&) = delete;
  SavedRegistryValue& operator=(const SavedRegistryValue&) = delete;

 private:
  HKEY root_;
  std::wstring subkey_;
  std::wstring name_;
  bool existed_ = false;
  DWORD type_ = REG_NONE;
  std::vector<BYTE> data_;
};

// --- Memory handed out the way WinHTTP hands out its strings ---

wchar_t* GlobalText(const wchar_t* text) {
  // The terminator is copied too: "p:8080" gives (6 + 1) * 2 = 14 bytes.
  const size_t bytes = (::lstrlenW(text) + 1) * sizeof(wchar_t);
  // With GMEM_FIXED the returned handle is the pointer itself, so GlobalFree and GlobalSize accept
  // the string pointer directly.
  auto* copy = static_cast<wchar_t*>(::GlobalAlloc(GMEM_FIXED, bytes));
  REQUIRE(copy != nullptr);
  ::CopyMemory(copy, text, bytes);
  return copy;
}

// A freed block is no longer a global memory handle: GlobalSize answers 0 (and
// ERROR_INVALID_HANDLE) for it. The check is made right after the call under test,
// before anything could allocate the block anew.
bool IsLiveGlobal(const void* block) {
  return ::GlobalSize(const_cast<void*>(block)) != 0;
}

}  // namespace

// --- The developer override, over real registry values ---

namespace {

constexpr wchar_t kDeveloperSubkey[] = L"Software\\Tarvik\\UpdateDev";

// The override key in this test's private prefix, removed at the end.
class DeveloperKey {
 public:
  // Removing in the constructor as well makes each case start with no key, whatever a crashed
  // earlier run left behind.
  DeveloperKey() { Remove(); }
  ~DeveloperKey() { Remove(); }
  DeveloperKey(const DeveloperKey&) = delete;
  DeveloperKey& operator=(const DeveloperKey&) = delete;

  void Remove() { DeleteRegTree(HKEY_LOCAL_MACHINE, kDeveloperSubkey); }
  void Host(const wchar_t* host) {
    // The size counts the terminator, so an empty host is still written as a two-byte value rather
    // than left missing.
    SetValue(HKEY_LOCAL_MACHINE, kDeveloperSubkey, L"ProxyHost", REG_SZ, host,
             static_cast<DWORD>((::lstrlenW(host) + 1) * sizeof(wchar_t)));
  }
  void Port(DWORD type, const void* data, DWORD size) {
    SetValue(HKEY_LOCAL_MACHINE, kDeveloperSubkey, L"ProxyPort", type, data, size);
  }
  void PortDword(DWORD port) { Port(REG_DWORD, &port, sizeof(port)); }
  // The key itself, with no values.
  void Empty() {
    HKEY key = nullptr;
    REQUIRE(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kDeveloperSubkey, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr) == ERROR_SUCCESS);
    ::RegCloseKey(key);
  }
};

}  // namespace

// One detector serves every case, and each case's DeveloperKey removes the key before and after,
// so any value seen must come from that case's own writes.
TEST_CASE("the developer override reads host and port from the registry") {
  struct Case {
    std::string name;
    std::function<void(DeveloperKey*)> write;
    HRESULT expected;
    std::wstring record;  // the record afterwards; kStale when untouched
  };
  const DWORD all_ones = 0xFFFFFFFF;
  const BYTE binary_port[4] = {0x90, 0x1F, 0x00, 0x00};  // 8080, little-endian
  const ULONGLONG qword_port = 8080;
  const std::vector<Case> cases = {
      {"host and REG_DWORD port",
       [](DeveloperKey* key) {
         key->Host(L"proxy");
         key->PortDword(8080);
       },
       S_OK, L"source=Tarvik auto=0 script= proxy=proxy:8080 bypass="},
      {"empty host gives the port alone",
       [](DeveloperKey* key) {
         key->Host(L"");
         key->PortDword(8080);
       },
       S_OK, L"source=Tarvik auto=0 script= proxy=:8080 bypass="},
      {"all-ones port is written signed",
       [all_ones](DeveloperKey* key) {
         key->Host(L"proxy");
         // 0xFFFFFFFF read as a signed 32-bit number is -1, which is why the expected record ends
         // in ":-1".
         key->PortDword(all_ones);
       },
       S_OK, L"source=Tarvik auto=0 script= proxy=proxy:-1 bypass="},
      {"4-byte REG_BINARY port reads as the number",
       [&binary_port](DeveloperKey* key) {
         key->Host(L"proxy");
         key->Port(REG_BINARY, binary_port, sizeof(binary_port));
       },
       S_OK, L"source=Tarvik auto=0 script= proxy=proxy:8080 bypass="},
      {"missing port", [](DeveloperKey* key) { key->Host(L"proxy"); }, kNotFound, kStale},
      {"missing host", [](DeveloperKey* key) { key->PortDword(8080); }, kNotFound, kStale},
      {"key without values", [](DeveloperKey* key) { key->Empty(); }, kNotFound, kStale},
      {"missing key", [](DeveloperKey*) {}, kNotFound, kStale},
      // Ten bytes with the terminator do not fit the four-byte read.
      {"port stored as text",
       [](DeveloperKey* key) {
         key->Host(L"proxy");
         key->Port(REG_SZ, L"8080", 5 * sizeof(wchar_t));
       },
       kMoreData, kStale},
      {"port stored as REG_QWORD",
       [&qword_port](DeveloperKey* key) {
         // Eight bytes, like the ten of the text port, overflow the four-byte read, so the
         // detector returns kMoreData and leaves the stale record as it was.
         key->Host(L"proxy");
         key->Port(REG_QWORD, &qword_port, sizeof(qword_port));
       },
       kMoreData, kStale},
  };
  // One detector for every case: it must read the key afresh each time.
  TarvikProxyDetector detector(velmo::kDeveloperProxyKeyPath);
  for (const Case& test : cases) {
    CAPTURE(test.name);
    // Built inside the loop so the key is cleared before the case writes and removed again when
    // the iteration ends.
    DeveloperKey key;
    test.write(&key);
    ProxyConfiguration config = StaleRecord();
    CHECK(detector.Detect(&config) == test.expected);
    CHECK(Describe(config) == test.record);
  }
}

// --- The browser settings through Wine's real WinHTTP ---

namespace {

constexpr wchar_t kConnectionsSubkey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr wchar_t kConnectionSettingsValue[] = L"DefaultConnectionSettings";

// Flags word of the stored connection settings.
constexpr DWORD kDirect = 1;
constexpr DWORD kNamedProxy = 2;
constexpr DWORD kScript = 4;
constexpr DWORD kAutoDetect = 8;

void Append32(std::vector<BYTE>* bytes, DWORD value) {
  // Least significant byte first: the version 0x46 is stored as 46 00 00 00.
  for (int shift = 0; shift < 32; shift += 8) {
    bytes->push_back(static_cast<BYTE>(value >> shift));
  }
}

void AppendText(std::vector<BYTE>* bytes, const char* text) {
  // The length counts characters without the terminator, and no terminator is stored: "p1:8080"
  // becomes 07 00 00 00 followed by seven bytes.
  const DWORD length = static_cast<DWORD>(::lstrlenA(text));
  Append32(bytes, length);
  bytes->insert(bytes->end(), text, text + length);
}

// The binary settings record as browsers store it: a version word (Wine reads
// only version 0x46 and treats any other as no settings), a change counter, the
// flags, the length-prefixed 8-bit proxy, bypass and script texts, then fields
// that are not read here (zeros).
std::vector<BYTE> ConnectionSettings(DWORD flags, const char* proxy, const char* bypass,
                                     const char* script) {
  // For the "direct" case the record is 3 * 4 header bytes, 3 * 4 zero length prefixes and 32 zero
  // bytes, 56 bytes in all.
  std::vector<BYTE> bytes;
  Append32(&bytes, 0x46);
  Append32(&bytes, 1);
  Append32(&bytes, flags);
  AppendText(&bytes, proxy);
  AppendText(&bytes, bypass);
  AppendText(&bytes, script);
  bytes.resize(bytes.size() + 32, 0);
  return bytes;
}

}  // namespace

TEST_CASE("the browser detector reports the user's settings as WinHTTP reads them") {
  struct Case {
    std::string name;
    bool stored;  // false: no settings value at all
    DWORD flags;
    const char* proxy;
    const char* bypass;
    const char* script;
    std::wstring record;
  };
  const std::vector<Case> cases = {
      {"direct", true, kDirect, "", "", "", L"source=IE auto=0 script= proxy= bypass="},
      {"named proxy with bypass", true, kDirect | kNamedProxy, "p1:8080", "<local>;*.corp", "",
       L"source=IE auto=0 script= proxy=p1:8080 bypass=<local>;*.corp"},
      // WinHTTP hands out no bypass string at all here: a null becomes empty.
      {"named proxy without bypass", true, kDirect | kNamedProxy, "p1:8080", "", "",
       L"source=IE auto=0 script= proxy=p1:8080 bypass="},
      {"auto-config script", true, kDirect | kScript, "", "", "http://wpad.test/p.pac",
       L"source=IE auto=0 script=http://wpad.test/p.pac proxy= bypass="},
      {"automatic detection only", true, kDirect | kAutoDetect, "", "", "",
       L"source=IE auto=1 script= proxy= bypass="},
      {"everything at once", true, kDirect | kNamedProxy | kScript | kAutoDetect, "p2:3128",
       "<local>", "http://wpad.test/q.pac",
       L"source=IE auto=1 script=http://wpad.test/q.pac proxy=p2:3128 bypass=<local>"},
      // Wine answers a user without stored settings with automatic detection on.
      {"no settings value", false, 0, "", "", "", L"source=IE auto=1 script= proxy= bypass="},
  };
  // Declared before any case writes, so the user's own value, or its absence, comes back after the
  // last case.
  SavedRegistryValue saved(HKEY_CURRENT_USER, kConnectionsSubkey, kConnectionSettingsValue);
  IEProxyDetector detector;
  for (const Case& test : cases) {
    CAPTURE(test.name);
    // Each case either writes its settings or deletes the value, so nothing from the previous case
    // remains for WinHTTP to read.
    if (test.stored) {
      const std::vector<BYTE> bytes =
          ConnectionSettings(test.flags, test.proxy, test.bypass, test.script);
      SetValue(HKEY_CURRENT_USER, kConnectionsSubkey, kConnectionSettingsValue, REG_BINARY,
               bytes.data(), static_cast<DWORD>(bytes.size()));
    } else {
      DeleteValue(HKEY_CURRENT_USER, kConnectionsSubkey, kConnectionSettingsValue);
    }
    ProxyConfiguration config = StaleRecord();
    // Every case succeeds, including the one with no stored value; only the record differs.
    CHECK(detector.Detect(&config) == S_OK);
    CHECK(Describe(config) == test.record);
  }
}

// --- WinHTTP's machine default, through Wine's real WinHTTP ---

namespace {

void SetMachineDefault(DWORD access_type, const wchar_t* proxy, const wchar_t* bypass) {
  // The client is deleted by unique_ptr when the function returns, after the default has been set.
  std::unique_ptr<velmo::HttpClient> client(velmo::CreateHttpClient());
  REQUIRE(client != nullptr);
  REQUIRE(client->Initialize() == S_OK);
  velmo::ProxyInfo info;
  info.access_type = access_type;
  info.proxy = const_cast<wchar_t*>(proxy);
  info.proxy_bypass = const_cast<wchar_t*>(bypass);
  REQUIRE(client->SetDefaultProxyConfiguration(&info) == S_OK);
}

// Keeps the machine default and sets it again at the end.
class SavedMachineDefault {
 public:
  SavedMachineDefault() {
    std::unique_ptr<velmo::HttpClient> client(velmo::CreateHttpClient());
    REQUIRE(client != nullptr);
    REQUIRE(client->Initialize() == S_OK);
    velmo::ProxyInfo info;
    REQUIRE(client->GetDefaultProxyConfiguration(&info) == S_OK);
    access_type_ = info.access_type;
    // A null string and an empty one are kept apart so the destructor can pass null back where
    // WinHTTP handed out none.
    has_proxy_ = info.proxy != nullptr;
    has_bypass_ = info.proxy_bypass != nullptr;
    // The strings are copied into members before the GlobalFree calls below release WinHTTP's
    // blocks.
    proxy_ = has_proxy_ ? info.proxy : L"";
    bypass_ = has_bypass_ ? info.proxy_bypass : L"";
    ::GlobalFree(info.proxy);
    ::GlobalFree(info.proxy_bypass);
  }
  ~SavedMachineDefault() {
    std::unique_ptr<velmo::HttpClient> client(velmo::CreateHttpClient());
    // A destructor cannot REQUIRE, so if no client comes up the default is simply left as the test
    // set it.
    if (client == nullptr || FAILED(client->Initialize())) {
      return;
    }
    velmo::ProxyInfo info;
    info.access_type = access_type_;
    // std::wstring::data gives the non-const pointer ProxyInfo holds; the members outlive the
    // call.
    info.proxy = has_proxy_ ? proxy_.data() : nullptr;
    info.proxy_bypass = has_bypass_ ? bypass_.data() : nullptr;
    static_cast<void>(client->SetDefaultProxyConfiguration(&info));
  }
  SavedMachineDefault(const SavedMachineDefault&) = delete;
  SavedMachineDefault& operator=(const SavedMachineDefault&) = delete;

 private:
  DWORD access_type_ = 0;
  bool has_proxy_ = false;
  bool has_bypass_ = false;
  std::wstring proxy_;
  std::wstring bypass_;
};

}  // namespace

TEST_CASE("the default detector reports a named machine default and fails on any other") {
  struct Case {
    std::string name;
    DWORD access_type;
    const wchar_t* proxy;
    const wchar_t* bypass;
    HRESULT expected;
    std::wstring record;  // kStale when untouched
  };
  const std::vector<Case> cases = {
      {"named proxy with bypass", WINHTTP_ACCESS_TYPE_NAMED_PROXY, L"dp:3128", L"<local>;*.test",
       S_OK, L"source=winhttp auto=0 script= proxy=dp:3128 bypass=<local>;*.test"},
      {"named proxy without bypass", WINHTTP_ACCESS_TYPE_NAMED_PROXY, L"dp:8080", nullptr, S_OK,
       L"source=winhttp auto=0 script= proxy=dp:8080 bypass="},
      {"direct", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, kFail, kStale},
  };
  // Saved before any case changes the default, and set again after the last one.
  SavedMachineDefault saved;
  DefaultProxyDetector detector;
  for (const Case& test : cases) {
    CAPTURE(test.name);
    // Each case sets the machine default afresh through a new client before the detector reads it.
    SetMachineDefault(test.access_type, test.proxy, test.bypass);
    ProxyConfiguration config = StaleRecord();
    CHECK(detector.Detect(&config) == test.expected);
    CHECK(Describe(config) == test.record);
  }
}

// --- Failure paths and string ownership, through clients of the test's own ---
//
// Wine's WinHTTP always loads, and its queries do not fail, so a client that
// cannot come up, a failing query and the exact strings a query hands out can
// only come from a stand-in registered in the creator registry.

namespace {

// The one script every ScriptedClient answers from and reports into; ScriptedClientScope resets it
// for each case, so counts and flags describe that case alone.
struct ClientScript {
  HRESULT initialize_result = S_OK;
  HRESULT query_result = S_OK;
  // What a query writes into the caller's record (also when it fails).
  bool auto_detect = false;
  DWORD access_type = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  // Handed out as they stand; the test allocates them with GlobalText and later checks whether the
  // detector freed them.
  wchar_t* auto_config_url = nullptr;
  wchar_t* proxy = nullptr;
  wchar_t* proxy_bypass = nullptr;
  // What happened.
  int created = 0;
  // Constructions minus destructions; 0 after Detect shows the detector deleted every client it
  // made.
  int live = 0;
  int queries = 0;
  // Set by each query from the record the detector passed in, before the script overwrites it.
  bool record_was_zero = false;
};
ClientScript g_script;

class ScriptedClient : public UnimplementedHttpClient {
 public:
  ScriptedClient() {
    ++g_script.created;
    ++g_script.live;
  }
  ~ScriptedClient() override { --g_script.live; }
  HRESULT Initialize() noexcept override { return g_script.initialize_result; }
  HRESULT GetIEProxyConfiguration(velmo::CurrentUserIEProxyConfig* config) noexcept override {
    ++g_script.queries;
    // Taken before the fields below are written, so it shows whether the detector cleared the
    // record itself.
    g_script.record_was_zero = !config->auto_detect && config->auto_config_url == nullptr &&
                               config->proxy == nullptr && config->proxy_bypass == nullptr;
    config->auto_detect = g_script.auto_detect;
    config->auto_config_url = g_script.auto_config_url;
    config->proxy = g_script.proxy;
    config->proxy_bypass = g_script.proxy_bypass;
    return g_script.query_result;
  }
  HRESULT GetDefaultProxyConfiguration(velmo::ProxyInfo* info) noexcept override {
    ++g_script.queries;
    g_script.record_was_zero =
        info->access_type == 0 && info->proxy == nullptr && info->proxy_bypass == nullptr;
    info->access_type = g_script.access_type;
    info->proxy = g_script.proxy;
    info->proxy_bypass = g_script.proxy_bypass;
    return g_script.query_result;
  }
};

// Has the creator signature the registry expects; the live count in g_script shows whether whoever
// calls it deletes the result.
velmo::HttpClient* CreateScriptedClient() {
  return new ScriptedClient();
}

// The scripted client in the registry and a fresh script, for one case.
class ScriptedClientScope {
 public:
  // The member creator is registered first and the script reset in the body; the destructor
  // restores the previous creators through creator_.
  ScriptedClientScope() : creator_(CreateScriptedClient) { g_script = ClientScript(); }

 private:
  ScopedClientCreator creator_;
};

// A process that is not LocalSystem unless a case says so. Only the identity
// questions are answered; nothing else is asked of it by the detector.
class FakeIdentity final : public IdentityPlatform {
 public:
  // With this failing result GetThreadUserSid leaves the SID untouched, which the cases use to
  // model a thread that is not impersonating.
  HRESULT thread_sid_result = static_cast<HRESULT>(0x800703F0);  // not impersonating
  std::wstring thread_sid;
  std::wstring process_sid = L"S-1-5-21-1-2-3-1000";

  HRESULT GetThreadUserSid(std::wstring* sid) noexcept override {
    if (FAILED(thread_sid_result)) {
      return thread_sid_result;
    }
    *sid = thread_sid;
    return S_OK;
  }
  HRESULT GetProcessUserSid(std::wstring* sid) noexcept override {
    *sid = process_sid;
    return S_OK;
  }

  HRESULT EnumerateProcessIds(std::vector<DWORD>*) noexcept override { return E_NOTIMPL; }
  DWORD CurrentProcessId() noexcept override { return 0; }
  ScopedDebugPrivilege EnableDebugPrivilege() noexcept override { return {}; }
  HRESULT GetProcessOwnerSid(DWORD, std::wstring*) noexcept override { return E_NOTIMPL; }
  bool GetProcessSessionId(DWORD, DWORD*) noexcept override { return false; }
  ModuleListing ListMainModule(DWORD, std::wstring*) noexcept override {
    return ModuleListing::kProcessNotOpened;
  }
  bool IsWow64Process(DWORD) noexcept override { return false; }
  bool IsCurrentProcessWow64() noexcept override { return false; }
  HRESULT GetImageDevicePath(DWORD, std::wstring*) noexcept override { return E_NOTIMPL; }
  HRESULT DevicePathToDrivePath(const wchar_t*, std::wstring*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT QueryCurrentSessionId(DWORD*) noexcept override { return E_NOTIMPL; }
  DWORD ActiveConsoleSessionId() noexcept override { return kNoSession; }
  HRESULT QueryConnectState(DWORD, WTS_CONNECTSTATE_CLASS*) noexcept override { return E_NOTIMPL; }
  HRESULT EnumerateSessions(std::vector<SessionState>*) noexcept override { return E_NOTIMPL; }
  HRESULT IsProcessLocalSystem(bool*) noexcept override { return E_NOTIMPL; }
  HRESULT DuplicateProcessToken(DWORD, ScopedHandle*) noexcept override { return E_NOTIMPL; }
};

// A name for CAPTURE and a factory, so each case gets a fresh detector of that kind.
struct DetectorKind {
  std::string name;
  std::function<std::unique_ptr<ProxyDetectorInterface>()> make;
};

const std::vector<DetectorKind>& ClientDetectors() {
  // Built once on first call; both detectors are default-constructed and so obtain their client
  // through CreateHttpClient.
  static const std::vector<DetectorKind> kinds = {
      {"IE", [] { return std::make_unique<IEProxyDetector>(); }},
      {"winhttp", [] { return std::make_unique<DefaultProxyDetector>(); }},
  };
  return kinds;
}

}  // namespace

TEST_CASE("the browser detector asks nothing while the caller acts as LocalSystem") {
  // Wine cannot run a program as LocalSystem, so the identity is a stand-in; the
  // client behind it is the scripted one, which shows whether it was asked.
  struct Case {
    std::string name;
    HRESULT thread_sid_result;
    const wchar_t* thread_sid;
    const wchar_t* process_sid;
    HRESULT expected;
  };
  // The detector refuses when the identity in effect is S-1-5-18: the thread SID while
  // impersonating, otherwise the process SID, as the four cases trace.
  const HRESULT not_impersonating = static_cast<HRESULT>(0x800703F0);
  const std::vector<Case> cases = {
      {"LocalSystem process, thread not impersonating", not_impersonating, L"", L"S-1-5-18", kFail},
      {"LocalSystem process impersonating the user", S_OK, L"S-1-5-21-1-2-3-1000", L"S-1-5-18",
       S_OK},
      {"user process impersonating LocalSystem", S_OK, L"S-1-5-18", L"S-1-5-21-1-2-3-1000", kFail},
      {"user process", not_impersonating, L"", L"S-1-5-21-1-2-3-1000", S_OK},
  };
  for (const Case& test : cases) {
    CAPTURE(test.name);
    ScriptedClientScope scripted;
    // Allocated before Detect so that a refusing detector, which never creates a client, leaves it
    // for the test to free below.
    g_script.proxy = GlobalText(L"user-proxy:80");
    FakeIdentity identity;
    identity.thread_sid_result = test.thread_sid_result;
    identity.thread_sid = test.thread_sid;
    identity.process_sid = test.process_sid;
    // The detector is given the fake identity rather than the process's own.
    IEProxyDetector detector(identity);
    ProxyConfiguration config = StaleRecord();
    CHECK(detector.Detect(&config) == test.expected);
    if (test.expected == kFail) {
      // No client was created at all, so the refusal came before any WinHTTP query.
      CHECK(g_script.created == 0);
      CHECK(Describe(config) == kStale);
      ::GlobalFree(g_script.proxy);
    } else {
      CHECK(g_script.queries == 1);
      CHECK(Describe(config) == L"source=IE auto=0 script= proxy=user-proxy:80 bypass=");
    }
  }
}

TEST_CASE("without a client the WinHTTP detectors fail with E_UNEXPECTED") {
  // Registering nullptr for both keys makes CreateHttpClient return null, which the next line
  // confirms before any detector runs.
  ScopedClientCreator none(nullptr);
  REQUIRE(velmo::CreateHttpClient() == nullptr);
  for (const DetectorKind& kind : ClientDetectors()) {
    CAPTURE(kind.name);
    ProxyConfiguration config = StaleRecord();
    CHECK(kind.make()->Detect(&config) == kUnexpected);
    CHECK(Describe(config) == kStale);
  }
}

TEST_CASE("a client that cannot come up is deleted and its result returned") {
  const HRESULT cannot_load = HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  for (const DetectorKind& kind : ClientDetectors()) {
    CAPTURE(kind.name);
    ScriptedClientScope scripted;
    // Initialize fails, so the detector must delete the client without querying it, as the counts
    // below check.
    g_script.initialize_result = cannot_load;
    ProxyConfiguration config = StaleRecord();
    CHECK(kind.make()->Detect(&config) == cannot_load);
    CHECK(g_script.created == 1);
    CHECK(g_script.live == 0);
    CHECK(g_script.queries == 0);
    CHECK(Describe(config) == kStale);
  }
}

TEST_CASE("a failed query frees nothing, deletes the client and returns its result") {
  // The failing query leaves pointers in the record anyway: they were not handed
  // over, so the detector must neither free nor copy them.
  const HRESULT query_failed = HRESULT_FROM_WIN32(ERROR_WINHTTP_INTERNAL_ERROR);
  for (const DetectorKind& kind : ClientDetectors()) {
    CAPTURE(kind.name);
    ScriptedClientScope scripted;
    g_script.query_result = query_failed;
    g_script.auto_config_url = GlobalText(L"http://not-handed-out/x.pac");
    g_script.proxy = GlobalText(L"not-handed-out:1");
    g_script.proxy_bypass = GlobalText(L"not-handed-out");
    ProxyConfiguration config = StaleRecord();
    CHECK(kind.make()->Detect(&config) == query_failed);
    // Checked right after Detect, before anything else could allocate the blocks again.
    const bool all_live = IsLiveGlobal(g_script.auto_config_url) && IsLiveGlobal(g_script.proxy) &&
                          IsLiveGlobal(g_script.proxy_bypass);
    CHECK(all_live);
    // The detector cleared the record before the query, even though the query then failed.
    CHECK(g_script.record_was_zero);
    CHECK(g_script.live == 0);
    CHECK(Describe(config) == kStale);
    // Freed only when all three are still live, so a block the detector already freed is not freed
    // twice.
    if (all_live) {
      ::GlobalFree(g_script.auto_config_url);
      ::GlobalFree(g_script.proxy);
      ::GlobalFree(g_script.proxy_bypass);
    }
  }
}

TEST_CASE("the browser detector copies what it is handed and frees every string") {
  struct Case {
    std::string name;
    bool auto_detect;
    const wchar_t* script;  // null: none handed out
    const wchar_t* proxy;
    const wchar_t* bypass;
    std::wstring record;
  };
  const std::vector<Case> cases = {
      {"all three strings", true, L"http://w/p.pac", L"p:8080", L"<local>",
       L"source=IE auto=1 script=http://w/p.pac proxy=p:8080 bypass=<local>"},
      {"proxy only", false, nullptr, L"p:8080", nullptr,
       L"source=IE auto=0 script= proxy=p:8080 bypass="},
      {"nothing: a direct connection", false, nullptr, nullptr, nullptr,
       L"source=IE auto=0 script= proxy= bypass="},
  };
  for (const Case& test : cases) {
    CAPTURE(test.name);
    ScriptedClientScope scripted;
    g_script.auto_detect = test.auto_detect;
    std::vector<const void*> handed_out;
    if (test.script != nullptr) {
      // The assignment sets the script's pointer and records the same block for the liveness check
      // after Detect.
      handed_out.push_back(g_script.auto_config_url = GlobalText(test.script));
    }
    if (test.proxy != nullptr) {
      handed_out.push_back(g_script.proxy = GlobalText(test.proxy));
    }
    if (test.bypass != nullptr) {
      handed_out.push_back(g_script.proxy_bypass = GlobalText(test.bypass));
    }
    ProxyConfiguration config = StaleRecord();
    // A temporary detector, so any cleanup it does on destruction is done before the blocks are
    // checked.
    const HRESULT result = IEProxyDetector().Detect(&config);
    std::vector<bool> live;
    for (const void* block : handed_out) {
      live.push_back(IsLiveGlobal(block));
    }
    CHECK(result == S_OK);
    // Every handed-out block must be freed; with none handed out both vectors are empty and the
    // check holds.
    CHECK(live == std::vector<bool>(handed_out.size(), false));
    CHECK(g_script.record_was_zero);
    CHECK(g_script.created == 1);
    CHECK(g_script.live == 0);
    CHECK(Describe(config) == test.record);
  }
}

TEST_CASE("the default detector frees the strings it is handed, whatever the access type") {
  struct Case {
    std::string name;
    DWORD access_type;
    const wchar_t* proxy;
    const wchar_t* bypass;
    HRESULT expected;
    std::wstring record;
  };
  const std::vector<Case> cases = {
      {"named proxy", WINHTTP_ACCESS_TYPE_NAMED_PROXY, L"p:8080", L"<local>", S_OK,
       L"source=winhttp auto=0 script= proxy=p:8080 bypass=<local>"},
      {"named proxy without bypass", WINHTTP_ACCESS_TYPE_NAMED_PROXY, L"p:8080", nullptr, S_OK,
       L"source=winhttp auto=0 script= proxy=p:8080 bypass="},
      {"no proxy, strings handed out all the same", WINHTTP_ACCESS_TYPE_NO_PROXY, L"p:8080",
       L"<local>", kFail, kStale},
      {"default access type", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, kFail, kStale},
  };
  for (const Case& test : cases) {
    CAPTURE(test.name);
    ScriptedClientScope scripted;
    g_script.access_type = test.access_type;
    std::vector<const void*> handed_out;
    if (test.proxy != nullptr) {
      handed_out.push_back(g_script.proxy = GlobalText(test.proxy));
    }
    if (test.bypass != nullptr) {
      handed_out.push_back(g_script.proxy_bypass = GlobalText(test.bypass));
    }
    ProxyConfiguration config = StaleRecord();
    // As above, the temporary detector is gone before the blocks are checked.
    const HRESULT result = DefaultProxyDetector().Detect(&config);
    std::vector<bool> live;
    for (const void* block : handed_out) {
      live.push_back(IsLiveGlobal(block));
    }
    CHECK(result == test.expected);
    // Freed on the failing access types too, not only when the record is written.
    CHECK(live == std::vector<bool>(handed_out.size(), false));
    CHECK(g_script.record_was_zero);
    CHECK(g_script.created == 1);
    CHECK(g_script.live == 0);
    CHECK(Describe(config) == test.record);
  }
}
