#include "net/network_setup.h"

#include <shlobj.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/files.h"
#include "net/net_errors.h"
#include "net/request_driver.h"
#include "net/simple_request.h"
#include "net/winhttp.h"
#include "tests/support/fake_identity_platform.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_support.h"

// The set-up against the real sources of proxy settings: the developer override in
// the machine's registry, Firefox's files in the user's application-data folder and
// the start menu's default browser, the browser settings and WinHTTP's machine
// default as Wine's WinHTTP reports them. The program runs through tools/in-netns,
// on a private copy of the prefix, so what it writes there stays its own. Which
// detectors were registered shows in what detection reports, source by source.
//
// LocalSystem and a logged-on user's token cannot be had under Wine: where the
// set-up's account matters, the identity seam's fake machine stands in.

namespace {

using velmo::NetworkContext;
using velmo::ProxyConfiguration;

constexpr wchar_t kDeveloperKey[] = L"Software\\Tarvik\\UpdateDev";
constexpr wchar_t kStartMenuKey[] = L"SOFTWARE\\Clients\\StartMenuInternet";

void SetRegistryString(HKEY root, const wchar_t* subkey, const wchar_t* name,
                       const std::wstring& value) {
  HKEY key = nullptr;
  REQUIRE(::RegCreateKeyExW(root, subkey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) ==
          ERROR_SUCCESS);
  const LONG written =
      ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(key);
  REQUIRE(written == ERROR_SUCCESS);
}

void SetRegistryDword(HKEY root, const wchar_t* subkey, const wchar_t* name, DWORD value) {
  HKEY key = nullptr;
  REQUIRE(::RegCreateKeyExW(root, subkey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) ==
          ERROR_SUCCESS);
  const LONG written =
      ::RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                       sizeof(value));
  ::RegCloseKey(key);
  REQUIRE(written == ERROR_SUCCESS);
}

std::wstring AppDataFolder() {
  wchar_t path[MAX_PATH] = {};
  REQUIRE(SUCCEEDED(::SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, path)));
  return path;
}

// WinHTTP's machine-wide default, set through the real call.
void SetWinHttpDefault(DWORD access_type, const std::wstring& proxy) {
  velmo::WinHttp client;
  REQUIRE(SUCCEEDED(client.Initialize()));
  std::wstring proxy_text = proxy;
  velmo::ProxyInfo info;
  info.access_type = access_type;
  info.proxy = proxy.empty() ? nullptr : &proxy_text[0];
  REQUIRE(SUCCEEDED(client.SetDefaultProxyConfiguration(&info)));
}

// The proxy settings of the machine and its user for one test, all undone at the
// end. Nothing is set until asked for.
class ProxySources {
 public:
  ProxySources() = default;
  ~ProxySources() {
    DeleteRegTree(HKEY_LOCAL_MACHINE, kDeveloperKey);
    DeleteRegTree(HKEY_CURRENT_USER, kStartMenuKey);
    if (!firefox_folder_.empty()) {
      DeleteTree(firefox_folder_);
    }
    if (winhttp_default_set_) {
      SetWinHttpDefault(WINHTTP_ACCESS_TYPE_NO_PROXY, L"");
    }
  }
  ProxySources(const ProxySources&) = delete;
  ProxySources& operator=(const ProxySources&) = delete;

  void SetDeveloperOverride(const std::wstring& host, DWORD port) {
    SetRegistryString(HKEY_LOCAL_MACHINE, kDeveloperKey, L"ProxyHost", host);
    SetRegistryDword(HKEY_LOCAL_MACHINE, kDeveloperKey, L"ProxyPort", port);
  }

  void SetDefaultBrowser(const std::wstring& name) {
    SetRegistryString(HKEY_CURRENT_USER, kStartMenuKey, nullptr, name);
  }

  // A default profile whose preferences hold these lines.
  void SetFirefoxPrefs(const std::string& prefs_lines) {
    firefox_folder_ = AppDataFolder() + L"\\Mozilla\\Firefox";
    const std::wstring profile = firefox_folder_ + L"\\Profiles\\t.default";
    static_cast<void>(::SHCreateDirectoryExW(nullptr, profile.c_str(), nullptr));
    REQUIRE(PathExists(profile));
    WriteFileBytes(firefox_folder_ + L"\\profiles.ini",
                   "[General]\r\nStartWithLastProfile=1\r\n\r\n"
                   "[Profile0]\r\nName=default\r\nIsRelative=1\r\n"
                   "Path=Profiles/t.default\r\nDefault=1\r\n");
    WriteFileBytes(profile + L"\\prefs.js", prefs_lines);
  }

  void SetWinHttpNamedDefault(const std::wstring& proxy) {
    SetWinHttpDefault(WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy);
    winhttp_default_set_ = true;
  }

 private:
  std::wstring firefox_folder_;
  bool winhttp_default_set_ = false;
};

std::vector<std::wstring> DetectedSources(NetworkContext* context) {
  REQUIRE(context->DetectConfigurations() == S_OK);
  std::vector<std::wstring> sources;
  for (const ProxyConfiguration& config : context->GetConfigurations()) {
    sources.push_back(config.source);
  }
  return sources;
}

// A machine where the process is an ordinary user's: the same answers the real
// system gives here, through the fake so that its calls can be seen.
FakePlatform UserMachine() {
  FakePlatform machine;
  machine.local_system = false;
  return machine;
}

bool IsOpenHandle(HANDLE handle) {
  DWORD flags = 0;
  return ::GetHandleInformation(handle, &flags) != FALSE;
}

bool ThreadIsImpersonating() {
  ScopedHandle token;
  return ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, token.put()) != FALSE;
}

// The real client, counting the sessions it opens. Open lingers a little, which
// widens the window in which a second, unguarded set-up would find the context
// still uninitialized.
std::atomic<int> g_sessions_opened{0};
class CountingClient final : public velmo::WinHttp {
 public:
  HRESULT Open(const wchar_t* user_agent, DWORD access_type, const wchar_t* proxy,
               const wchar_t* proxy_bypass, HINTERNET* session) noexcept override {
    ++g_sessions_opened;
    ::Sleep(200);
    return WinHttp::Open(user_agent, access_type, proxy, proxy_bypass, session);
  }
};
velmo::HttpClient* CreateCountingClient() {
  return new CountingClient();
}

class ScopedClientCreator {
 public:
  explicit ScopedClientCreator(velmo::HttpClientCreator creator)
      : previous_(velmo::RegisterHttpClientCreator(0, creator)) {}
  ~ScopedClientCreator() { velmo::RegisterHttpClientCreator(0, previous_); }
  ScopedClientCreator(const ScopedClientCreator&) = delete;
  ScopedClientCreator& operator=(const ScopedClientCreator&) = delete;

 private:
  velmo::HttpClientCreator previous_;
};

HMODULE LoadNothing(const wchar_t* /*file_name*/) {
  return nullptr;
}

// What the default-browser reader saw when the set-up called it.
std::atomic<int> g_browser_reads{0};
std::atomic<bool> g_read_while_impersonating{false};

HRESULT ReadFirefoxAsDefault(velmo::BrowserType* type) noexcept {
  ++g_browser_reads;
  g_read_while_impersonating = ThreadIsImpersonating();
  *type = velmo::kBrowserFirefox;
  return S_OK;
}

// Out of memory cannot be had on demand: while this names the calling thread,
// every allocation that may fail without throwing fails there, as it would on a
// machine out of memory.
std::atomic<DWORD> g_nothrow_new_fails_on_thread{0};

}  // namespace

void* operator new(std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
  if (g_nothrow_new_fails_on_thread != 0 &&
      g_nothrow_new_fails_on_thread == ::GetCurrentThreadId()) {
    return nullptr;
  }
  return std::malloc(size != 0 ? size : 1);
}

void operator delete(void* block, const std::nothrow_t& /*tag*/) noexcept {
  std::free(block);
}

namespace {

}  // namespace

TEST_CASE("the detectors are registered once, in their fixed order") {
  ProxySources sources;
  sources.SetDeveloperOverride(L"devproxy", 8080);
  sources.SetFirefoxPrefs("user_pref(\"network.proxy.type\", 1);\n"
                          "user_pref(\"network.proxy.http\", \"ffproxy\");\n"
                          "user_pref(\"network.proxy.http_port\", 3128);\n");
  sources.SetWinHttpNamedDefault(L"machineproxy:80");

  struct Case {
    const char* name;
    const wchar_t* browser;  // null: no value anywhere
    std::vector<std::wstring> sources;
  };
  // The browser settings report automatic detection here.
  const Case cases[] = {
      {"another browser", L"OPERA.EXE", {L"Tarvik", L"IE", L"winhttp"}},
      {"no browser recorded", nullptr, {L"Tarvik", L"IE", L"winhttp"}},
      {"Firefox, in any case", L"firefox.exe", {L"Tarvik", L"FireFox", L"IE", L"winhttp"}},
  };
  for (const Case& c : cases) {
    INFO(c.name);
    DeleteRegTree(HKEY_CURRENT_USER, kStartMenuKey);
    if (c.browser != nullptr) {
      sources.SetDefaultBrowser(c.browser);
    }
    FakePlatform machine = UserMachine();
    NetworkContext context;
    CHECK(velmo::SetUpNetwork(&context, machine) == S_OK);
    CHECK(context.initialized());
    CHECK(context.impersonation_token() == nullptr);
    CHECK(machine.duplicated.empty());  // no one else's token is looked for
    CHECK(DetectedSources(&context) == c.sources);

    // Later calls find the context set up and add nothing, even when the
    // default browser has changed since.
    sources.SetDefaultBrowser(L"FIREFOX.EXE");
    CHECK(velmo::SetUpNetwork(&context, machine) == S_FALSE);
    CHECK(DetectedSources(&context) == c.sources);
  }
}

TEST_CASE("what each registered detector reports reaches the context") {
  ProxySources sources;
  sources.SetDeveloperOverride(L"devproxy", 8080);
  sources.SetDefaultBrowser(L"FIREFOX.EXE");
  sources.SetFirefoxPrefs("user_pref(\"network.proxy.type\", 1);\r\n"
                          "user_pref(\"network.proxy.http\", \"ffproxy\");\r\n"
                          "user_pref(\"network.proxy.http_port\", 3128);\r\n");
  sources.SetWinHttpNamedDefault(L"machineproxy:80");
  FakePlatform machine = UserMachine();
  NetworkContext context;
  REQUIRE(velmo::SetUpNetwork(&context, machine) == S_OK);
  REQUIRE(context.DetectConfigurations() == S_OK);
  const std::vector<ProxyConfiguration> configs = context.GetConfigurations();
  REQUIRE(configs.size() == 4);
  CHECK(configs[0].proxy == L"devproxy:8080");
  CHECK(configs[1].proxy == L"http=ffproxy:3128");
  // A profile that never saved browser settings asks for automatic detection.
  CHECK(configs[2].auto_detect);
  CHECK(configs[2].auto_config_url.empty());
  CHECK(configs[2].proxy.empty());
  CHECK(configs[3].proxy == L"machineproxy:80");
}

TEST_CASE("the process-wide set-up happens once") {
  const HRESULT first = velmo::SetUpNetwork();
  CHECK(first == S_OK);
  CHECK(velmo::NetworkContext::Instance()->initialized());
  CHECK(velmo::NetworkContext::Instance()->session_handle() != nullptr);
  CHECK(velmo::SetUpNetwork() == S_FALSE);

  // A server that takes a ping and never answers must not hold the run for ever:
  // the shared session waits as long as Windows' WinHTTP does by default, where
  // Wine's own default is to wait without end.
  velmo::WinHttp client;
  REQUIRE(client.Initialize() == S_OK);
  DWORD timeout = 0;
  DWORD size = sizeof(timeout);
  REQUIRE(client.QueryOption(velmo::NetworkContext::Instance()->session_handle(),
                             WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &timeout, &size) == S_OK);
  CHECK(timeout == 90000);
}

TEST_CASE("two threads that set up at once set up one session and one list") {
  ProxySources sources;
  sources.SetDeveloperOverride(L"devproxy", 8080);
  sources.SetWinHttpNamedDefault(L"machineproxy:80");
  ScopedClientCreator counting(CreateCountingClient);
  g_sessions_opened = 0;
  FakePlatform machine = UserMachine();
  NetworkContext context;
  HRESULT results[2] = {E_FAIL, E_FAIL};
  std::vector<std::function<void()>> calls{
      [&] { results[0] = velmo::SetUpNetwork(&context, machine); },
      [&] { results[1] = velmo::SetUpNetwork(&context, machine); }};
  RunTogether(&calls);
  const bool one_set_up = (results[0] == S_OK && results[1] == S_FALSE) ||
                          (results[0] == S_FALSE && results[1] == S_OK);
  CHECK(one_set_up);
  CHECK(g_sessions_opened == 1);
  CHECK(DetectedSources(&context) == std::vector<std::wstring>{L"Tarvik", L"IE", L"winhttp"});
}

TEST_CASE("a failed set-up registers nothing, closes the token and is tried again") {
  ProxySources sources;
  sources.SetDeveloperOverride(L"devproxy", 8080);
  // A service on a machine where user A is at the console: the set-up takes
  // user A's token (a real token of this process stands in for it).
  FakePlatform machine = ServiceOnConsoleMachine();
  machine.own_tokens = true;
  NetworkContext context;

  velmo::UnloadWinHttp();
  const velmo::WinHttpModuleLoader previous = velmo::SetWinHttpModuleLoader(LoadNothing);
  const HRESULT failed = velmo::SetUpNetwork(&context, machine);
  velmo::SetWinHttpModuleLoader(previous);
  CHECK(failed == velmo::NET_E_NOT_INITIALIZED);
  CHECK_FALSE(context.initialized());
  REQUIRE(machine.handed_out.size() == 1);
  CHECK_FALSE(IsOpenHandle(machine.handed_out[0]));
  CHECK(DetectedSources(&context).empty());

  // With WinHTTP back, the next call sets up from the start: a fresh token,
  // kept by the context this time, and the detectors.
  CHECK(velmo::SetUpNetwork(&context, machine) == S_OK);
  CHECK(context.initialized());
  REQUIRE(machine.handed_out.size() == 2);
  CHECK(context.impersonation_token() == machine.handed_out[1]);
  CHECK(IsOpenHandle(context.impersonation_token()));
  // The impersonation covered the set-up only.
  CHECK_FALSE(ThreadIsImpersonating());
  // The browser settings are the user's, and the fake says the caller is still
  // the service: the IE detector declines.
  CHECK(DetectedSources(&context) == std::vector<std::wstring>{L"Tarvik"});
}

TEST_CASE("a set-up that cannot tell the process's account fails and registers nothing") {
  FakePlatform machine = UserMachine();
  machine.local_system_result = kAccessDenied;
  NetworkContext context;
  CHECK(velmo::SetUpNetwork(&context, machine) == kAccessDenied);
  CHECK_FALSE(context.initialized());
  CHECK(DetectedSources(&context).empty());
}

TEST_CASE("a service with nobody logged on sets up without a token") {
  ProxySources sources;
  sources.SetWinHttpNamedDefault(L"machineproxy:80");
  FakePlatform machine = ServiceOnConsoleMachine();
  machine.processes.pop_back();  // the console user's shell: nobody is logged on
  NetworkContext context;
  CHECK(velmo::SetUpNetwork(&context, machine) == S_OK);
  CHECK(context.initialized());
  CHECK(context.impersonation_token() == nullptr);
  // The IE detector declines for LocalSystem; the machine default still counts.
  CHECK(DetectedSources(&context) == std::vector<std::wstring>{L"winhttp"});
}

TEST_CASE("the default browser is read as the logged-on user, or as the process if that fails") {
  // A service on a machine where user A is at the console. Another user's hive
  // cannot be had under Wine, so the reader stands in for the registry: what it
  // records is whether the thread impersonated while it read.
  struct Case {
    const char* name;
    bool real_token;  // false: a handle that cannot be impersonated
    bool impersonating;
  };
  const Case cases[] = {
      {"the user's token", true, true},
      {"a token that cannot be impersonated", false, false},
  };
  for (const Case& c : cases) {
    INFO(c.name);
    ProxySources sources;
    sources.SetDeveloperOverride(L"devproxy", 8080);
    sources.SetFirefoxPrefs("user_pref(\"network.proxy.type\", 1);\n"
                            "user_pref(\"network.proxy.http\", \"ffproxy\");\n"
                            "user_pref(\"network.proxy.http_port\", 3128);\n");
    sources.SetWinHttpNamedDefault(L"machineproxy:80");
    FakePlatform machine = ServiceOnConsoleMachine();
    machine.own_tokens = c.real_token;
    NetworkContext context;
    g_browser_reads = 0;
    g_read_while_impersonating = !c.impersonating;
    // Either way the set-up goes on and registers every detector.
    CHECK(velmo::SetUpNetwork(&context, machine, ReadFirefoxAsDefault) == S_OK);
    CHECK(g_browser_reads == 1);
    CHECK(g_read_while_impersonating == c.impersonating);
    CHECK_FALSE(ThreadIsImpersonating());
    REQUIRE(machine.handed_out.size() == 1);
    CHECK(context.impersonation_token() == machine.handed_out[0]);
    // The detectors answer as the user from here on, so each shows what it is.
    machine.local_system = false;
    machine.process_sid = kUserA;
    CHECK(DetectedSources(&context) ==
          std::vector<std::wstring>{L"Tarvik", L"FireFox", L"IE", L"winhttp"});
  }
}

TEST_CASE("a set-up that runs out of memory registers nothing and is tried again") {
  ProxySources sources;
  sources.SetDeveloperOverride(L"devproxy", 8080);
  sources.SetWinHttpNamedDefault(L"machineproxy:80");
  FakePlatform machine = UserMachine();
  NetworkContext context;
  g_nothrow_new_fails_on_thread = ::GetCurrentThreadId();
  const HRESULT starved = velmo::SetUpNetwork(&context, machine, ReadFirefoxAsDefault);
  g_nothrow_new_fails_on_thread = 0;
  CHECK(starved == E_OUTOFMEMORY);
  CHECK_FALSE(context.initialized());
  CHECK(DetectedSources(&context).empty());

  CHECK(velmo::SetUpNetwork(&context, machine) == S_OK);
  CHECK(DetectedSources(&context) == std::vector<std::wstring>{L"Tarvik", L"IE", L"winhttp"});
}

// ---------------------------------------------------------------------------
// End to end over the real stack.

namespace {

// What the real client was asked, in order, one line per step of a try.
std::vector<std::wstring>* g_steps = nullptr;

class StepRecordingClient final : public velmo::WinHttp {
 public:
  HRESULT GetProxyForUrl(HINTERNET session, const wchar_t* url,
                         const velmo::AutoProxyOptions* options,
                         velmo::ProxyInfo* info) noexcept override {
    g_steps->push_back(L"lookup flags=" + std::to_wstring(options->flags) + L" script=" +
                       (options->auto_config_url != nullptr ? options->auto_config_url : L""));
    return WinHttp::GetProxyForUrl(session, url, options, info);
  }
  HRESULT SetOption(HINTERNET handle, DWORD option, void* buffer,
                    DWORD length) noexcept override {
    if (option == WINHTTP_OPTION_PROXY) {
      const auto* record = static_cast<const WINHTTP_PROXY_INFO*>(buffer);
      g_steps->push_back(L"proxy " + std::wstring(record->lpszProxy ? record->lpszProxy : L""));
    }
    return WinHttp::SetOption(handle, option, buffer, length);
  }
  HRESULT SendRequest(HINTERNET request, const wchar_t* headers, DWORD headers_length,
                      const void* optional, DWORD optional_length,
                      DWORD total_length) noexcept override {
    g_steps->push_back(L"send");
    return WinHttp::SendRequest(request, headers, headers_length, optional, optional_length,
                                total_length);
  }
};
velmo::HttpClient* CreateStepRecordingClient() {
  return new StepRecordingClient();
}

}  // namespace

TEST_CASE("a Get after the set-up tries every source's configuration in order, each once") {
  const std::wstring proxy = ForwardProxyAddress();
  REQUIRE_FALSE(proxy.empty());
  const std::wstring script = LoopbackUrl(L"/pac/PROXY_" + proxy);
  ProxySources sources;
  const size_t colon = proxy.find(L':');
  sources.SetDeveloperOverride(proxy.substr(0, colon), std::stoul(proxy.substr(colon + 1)));
  sources.SetDefaultBrowser(L"FIREFOX.EXE");
  sources.SetFirefoxPrefs("user_pref(\"network.proxy.autoconfig_url\", \"" + Narrow(script) +
                          "\");\nuser_pref(\"network.proxy.type\", 2);\n");
  // The same proxy as the override: a duplicate, tried once.
  sources.SetWinHttpNamedDefault(proxy);

  std::vector<std::wstring> steps;
  g_steps = &steps;
  ScopedClientCreator recording(CreateStepRecordingClient);
  FakePlatform machine = UserMachine();
  NetworkContext context;
  REQUIRE(velmo::SetUpNetwork(&context, machine) == S_OK);

  velmo::RequestDriver driver(context.session_handle(), context.impersonation_token(), &context);
  driver.AddHttpRequest(std::make_unique<velmo::SimpleRequest>());
  std::vector<BYTE> body;
  // Every configuration but the last gets a server error, so each is tried.
  const HRESULT hr = driver.Get(LoopbackUrl(L"/sequence/setup/500,500,200"), &body);
  g_steps = nullptr;
  CHECK(hr == S_OK);
  CHECK(std::string(body.begin(), body.end()) == "try 3 status 200");
  // The override's named proxy, Firefox's script, then the browser settings,
  // which ask for automatic detection (a profile that never saved any). Two
  // duplicates are dropped: the machine default repeats the override, and the
  // automatic discovery the driver adds repeats the browser's. Wine routes a
  // request only by its session's proxy, and its lookups give up when discovery
  // finds nothing, so every try reaches the server directly here: what shows the
  // route is the record each try set and the lookups it made, which are what
  // Windows routes by.
  const std::vector<std::wstring> expected{
      L"proxy " + proxy, L"send",                   // Tarvik
      L"lookup flags=3 script=" + script, L"send",  // FireFox: discovery, then the script
      L"lookup flags=1 script=", L"send",           // IE: discovery
  };
  std::wstring seen;
  for (const std::wstring& step : steps) {
    seen += step + L"\n";
  }
  INFO(Narrow(seen));
  CHECK(steps == expected);
}
