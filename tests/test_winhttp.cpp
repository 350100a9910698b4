#include <windows.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "net/winhttp.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_support.h"

using velmo::HttpClient;
using velmo::WinHttp;

namespace {

constexpr HRESULT kHeaderNotFound = static_cast<HRESULT>(0x80072F76);      // 12150
constexpr HRESULT kOperationCancelled = static_cast<HRESULT>(0x80072EF1);  // 12017

const char* const kEntryNames[] = {"WinHttpAddRequestHeaders",
                                   "WinHttpCheckPlatform",
                                   "WinHttpCloseHandle",
                                   "WinHttpConnect",
                                   "WinHttpCrackUrl",
                                   "WinHttpCreateUrl",
                                   "WinHttpDetectAutoProxyConfigUrl",
                                   "WinHttpGetIEProxyConfigForCurrentUser",
                                   "WinHttpGetDefaultProxyConfiguration",
                                   "WinHttpGetProxyForUrl",
                                   "WinHttpOpen",
                                   "WinHttpOpenRequest",
                                   "WinHttpQueryAuthSchemes",
                                   "WinHttpQueryDataAvailable",
                                   "WinHttpQueryHeaders",
                                   "WinHttpQueryOption",
                                   "WinHttpReadData",
                                   "WinHttpReceiveResponse",
                                   "WinHttpSendRequest",
                                   "WinHttpSetDefaultProxyConfiguration",
                                   "WinHttpSetCredentials",
                                   "WinHttpSetOption",
                                   "WinHttpSetStatusCallback",
                                   "WinHttpSetTimeouts",
                                   "WinHttpWriteData"};

bool TableAllZero() {
  for (const void* word : velmo::GetWinHttpTableSnapshot()) {
    if (word != nullptr)
      return false;
  }
  return true;
}

bool TableComplete() {
  for (const void* word : velmo::GetWinHttpTableSnapshot()) {
    if (word == nullptr)
      return false;
  }
  return true;
}

// Records what the binding asks for; the loads themselves are real (Wine's
// winhttp.dll from the system directory) unless a case refuses a name.
std::vector<std::wstring> g_loaded_names;
std::wstring g_refused_library;  // empty: refuse none; "*": refuse all
std::vector<std::string> g_looked_up;
std::string g_missing_entry;
std::map<std::string, FARPROC> g_stand_ins;  // entry points put in place of the real ones

HMODULE RecordingLoader(const wchar_t* file_name) {
  g_loaded_names.push_back(file_name);
  if (g_refused_library == L"*" || g_refused_library == file_name) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // A machine with only the older name is imitated by loading the real library
  // under either name: Wine ships no winhttp5.dll.
  wchar_t path[MAX_PATH] = {};
  GetSystemDirectoryW(path, MAX_PATH);
  return LoadLibraryW((std::wstring(path) + L"\\winhttp.dll").c_str());
}

FARPROC RecordingLookup(HMODULE module, const char* name) {
  g_looked_up.push_back(name);
  if (g_missing_entry == name) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  const auto stand_in = g_stand_ins.find(name);
  if (stand_in != g_stand_ins.end()) {
    return stand_in->second;
  }
  return GetProcAddress(module, name);
}

// Puts the real loader back and leaves the library unloaded, so that each test
// starts from a process that has not bound WinHTTP yet.
class BindingFixture {
 public:
  BindingFixture() {
    velmo::UnloadWinHttp();
    g_loaded_names.clear();
    g_refused_library.clear();
    g_looked_up.clear();
    g_missing_entry.clear();
    g_stand_ins.clear();
    velmo::SetWinHttpModuleLoader(&RecordingLoader);
    velmo::SetWinHttpEntryLookup(&RecordingLookup);
  }
  ~BindingFixture() {
    g_stand_ins.clear();
    velmo::SetWinHttpModuleLoader(nullptr);
    velmo::SetWinHttpEntryLookup(nullptr);
    velmo::UnloadWinHttp();
  }
  BindingFixture(const BindingFixture&) = delete;
  BindingFixture& operator=(const BindingFixture&) = delete;
};

}  // namespace

TEST_CASE_FIXTURE(BindingFixture, "Initialize binds the library once for every object") {
  WinHttp first;
  WinHttp second;
  REQUIRE(first.Initialize() == S_OK);
  REQUIRE(second.Initialize() == S_OK);
  CHECK(first.Initialize() == S_OK);
  CHECK(g_loaded_names == std::vector<std::wstring>{L"winhttp.dll"});
  CHECK(velmo::IsWinHttpLoaded());
  CHECK(TableComplete());
  // Every entry point is looked up once, by name, in the fixed order.
  REQUIRE(g_looked_up.size() == std::size(kEntryNames));
  for (size_t i = 0; i < g_looked_up.size(); ++i) {
    CHECK(g_looked_up[i] == kEntryNames[i]);
  }
}

TEST_CASE_FIXTURE(BindingFixture, "the older library name is the fallback") {
  struct Case {
    const wchar_t* refused;
    HRESULT expected;
  };
  const Case cases[] = {
      {L"winhttp.dll", S_OK},
      {L"*", static_cast<HRESULT>(0x8007007E)},  // ERROR_MOD_NOT_FOUND, converted
  };
  for (const Case& c : cases) {
    CAPTURE(Narrow(c.refused));
    velmo::UnloadWinHttp();
    g_loaded_names.clear();
    g_refused_library = c.refused;
    WinHttp client;
    CHECK(client.Initialize() == c.expected);
    CHECK(g_loaded_names == std::vector<std::wstring>{L"winhttp.dll", L"winhttp5.dll"});
    CHECK(velmo::IsWinHttpLoaded() == (c.expected == S_OK));
    CHECK((c.expected == S_OK ? TableComplete() : TableAllZero()));
  }
}

TEST_CASE_FIXTURE(BindingFixture, "a missing entry point leaves no partial table") {
  for (const char* missing : {"WinHttpAddRequestHeaders", "WinHttpOpen", "WinHttpWriteData"}) {
    CAPTURE(missing);
    velmo::UnloadWinHttp();
    g_missing_entry = missing;
    g_looked_up.clear();
    WinHttp client;
    CHECK(FAILED(client.Initialize()));
    CHECK(TableAllZero());
    CHECK_FALSE(velmo::IsWinHttpLoaded());
    // The look-ups stopped at the missing name and the library was freed again.
    CHECK(g_looked_up.back() == missing);
    CHECK(GetModuleHandleW(L"winhttp.dll") == nullptr);
    // The failure is not remembered: the same object tries again.
    g_missing_entry.clear();
    CHECK(client.Initialize() == S_OK);
    CHECK(TableComplete());
  }
}

namespace {

// What a failed call must not leave behind: the proxy detectors free the strings
// of a proxy record and the transport closes handles, so a value left over from
// before the call would be freed or closed as if WinHTTP had made it.
constexpr UINT_PTR kStale = 0xBAADF00D;
const HINTERNET kStaleHandle = reinterpret_cast<HINTERNET>(kStale);
wchar_t* const kStaleText = reinterpret_cast<wchar_t*>(kStale);
constexpr DWORD kStaleNumber = static_cast<DWORD>(kStale);

// Stand-ins for the calls that Wine's WinHTTP never fails: it opens a session
// for any arguments and reads the proxy settings with defaults for whatever is
// missing or malformed. Each writes into its output, as a failing implementation
// may, before it fails.
HINTERNET WINAPI FailingOpen(LPCWSTR, DWORD, LPCWSTR, LPCWSTR, DWORD) {
  SetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}
BOOL WINAPI FailingIEProxyConfig(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config) {
  config->fAutoDetect = TRUE;
  config->lpszAutoConfigUrl = kStaleText;
  config->lpszProxy = kStaleText;
  config->lpszProxyBypass = kStaleText;
  SetLastError(ERROR_FILE_NOT_FOUND);
  return FALSE;
}
BOOL WINAPI FailingDefaultProxyConfig(WINHTTP_PROXY_INFO* info) {
  info->dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  info->lpszProxy = kStaleText;
  info->lpszProxyBypass = kStaleText;
  SetLastError(ERROR_FILE_NOT_FOUND);
  return FALSE;
}

template <typename Function>
FARPROC AsEntry(Function* function) {
  return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(function));
}

UINT_PTR Word(const void* pointer) {
  return reinterpret_cast<UINT_PTR>(pointer);
}

}  // namespace

TEST_CASE_FIXTURE(BindingFixture, "a failed call leaves its outputs null or zero") {
  g_stand_ins = {{"WinHttpOpen", AsEntry(&FailingOpen)},
                 {"WinHttpGetIEProxyConfigForCurrentUser", AsEntry(&FailingIEProxyConfig)},
                 {"WinHttpGetDefaultProxyConfiguration", AsEntry(&FailingDefaultProxyConfig)}};
  WinHttp client;
  REQUIRE(client.Initialize() == S_OK);
  // The real calls fail on a handle of the wrong kind: a connection where a
  // session belongs, a session where a connection or a request belongs. The
  // session is opened with the real entry point, the others come from it.
  using OpenFunction = decltype(&::WinHttpOpen);
  const auto real_open = reinterpret_cast<OpenFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"winhttp.dll"), "WinHttpOpen")));
  REQUIRE((real_open != nullptr));
  const HINTERNET session = real_open(L"test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  REQUIRE(session != nullptr);
  HINTERNET connection = nullptr;
  REQUIRE(client.Connect(session, L"127.0.0.1", 80, &connection) == S_OK);

  struct Case {
    const char* name;
    // Fills the outputs with stale values, makes the call and reports the outputs.
    std::function<HRESULT(std::vector<UINT_PTR>*)> call;
    std::vector<UINT_PTR> outputs;  // after the failure
  };
  const Case cases[] = {
      {"Connect",
       [&](std::vector<UINT_PTR>* out) {
         HINTERNET handle = kStaleHandle;
         const HRESULT result = client.Connect(connection, L"127.0.0.1", 80, &handle);
         *out = {Word(handle)};
         return result;
       },
       {0}},
      {"Open (stand-in)",
       [&](std::vector<UINT_PTR>* out) {
         HINTERNET handle = kStaleHandle;
         const HRESULT result = client.Open(L"test", 1, nullptr, nullptr, &handle);
         *out = {Word(handle)};
         return result;
       },
       {0}},
      {"OpenRequest",
       [&](std::vector<UINT_PTR>* out) {
         HINTERNET handle = kStaleHandle;
         const HRESULT result =
             client.OpenRequest(session, L"GET", L"/", nullptr, nullptr, nullptr, 0, &handle);
         *out = {Word(handle)};
         return result;
       },
       {0}},
      {"GetProxyForUrl",
       [&](std::vector<UINT_PTR>* out) {
         velmo::ProxyInfo info{kStaleNumber, kStaleText, kStaleText};
         velmo::AutoProxyOptions options;
         options.flags = 1;
         options.auto_detect_flags = 3;
         const HRESULT result =
             client.GetProxyForUrl(connection, L"http://127.0.0.1/", &options, &info);
         *out = {info.access_type, Word(info.proxy), Word(info.proxy_bypass)};
         return result;
       },
       {0, 0, 0}},
      {"QueryAuthSchemes",
       [&](std::vector<UINT_PTR>* out) {
         DWORD supported = kStaleNumber;
         DWORD first = kStaleNumber;
         DWORD target = kStaleNumber;
         const HRESULT result = client.QueryAuthSchemes(session, &supported, &first, &target);
         *out = {supported, first, target};
         return result;
       },
       {0, 0, 0}},
      {"WriteData",
       [&](std::vector<UINT_PTR>* out) {
         DWORD written = kStaleNumber;
         const HRESULT result = client.WriteData(session, "x", 1, &written);
         *out = {written};
         return result;
       },
       {0}},
      {"QueryDataAvailable",
       [&](std::vector<UINT_PTR>* out) {
         DWORD bytes = kStaleNumber;
         const HRESULT result = client.QueryDataAvailable(session, &bytes);
         *out = {bytes};
         return result;
       },
       {0}},
      {"ReadData leaves its count alone",
       [&](std::vector<UINT_PTR>* out) {
         char buffer[8] = {};
         DWORD read = kStaleNumber;
         const HRESULT result = client.ReadData(session, buffer, sizeof(buffer), &read);
         *out = {read};
         return result;
       },
       {kStale}},
      {"GetIEProxyConfiguration (stand-in)",
       [&](std::vector<UINT_PTR>* out) {
         velmo::CurrentUserIEProxyConfig config{true, kStaleText, kStaleText, kStaleText};
         const HRESULT result = client.GetIEProxyConfiguration(&config);
         *out = {config.auto_detect ? 1u : 0u, Word(config.auto_config_url), Word(config.proxy),
                 Word(config.proxy_bypass)};
         return result;
       },
       {0, 0, 0, 0}},
      {"GetDefaultProxyConfiguration (stand-in)",
       [&](std::vector<UINT_PTR>* out) {
         velmo::ProxyInfo info{kStaleNumber, kStaleText, kStaleText};
         const HRESULT result = client.GetDefaultProxyConfiguration(&info);
         *out = {info.access_type, Word(info.proxy), Word(info.proxy_bypass)};
         return result;
       },
       {0, 0, 0}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    std::vector<UINT_PTR> outputs;
    CHECK(FAILED(c.call(&outputs)));
    CHECK(outputs == c.outputs);
  }
  CHECK(client.Close(connection) == S_OK);
  CHECK(client.Close(session) == S_OK);
}

namespace {

// The product is built without run-time type information, so a fake tells
// itself apart by remembering the object it made last.
HttpClient* g_last_fake = nullptr;
HttpClient* CreateFake() {
  return g_last_fake = new WinHttp();
}
HttpClient* CreateOtherFake() {
  return g_last_fake = new WinHttp();
}
bool IsFake(const HttpClient* client) {
  return client != nullptr && client == g_last_fake;
}

}  // namespace

TEST_CASE("CreateHttpClient uses key 0, else key 1") {
  g_last_fake = nullptr;
  SUBCASE("key 0 makes a new WinHttp each time") {
    HttpClient* a = velmo::CreateHttpClient();
    HttpClient* b = velmo::CreateHttpClient();
    REQUIRE(a != nullptr);
    REQUIRE(b != nullptr);
    CHECK(a != b);
    CHECK_FALSE(IsFake(a));
    CHECK(a->Initialize() == S_OK);
    delete a;
    delete b;
  }
  SUBCASE("a creator registered under key 0 replaces WinHttp") {
    const velmo::HttpClientCreator real = velmo::RegisterHttpClientCreator(0, &CreateFake);
    CHECK((real != nullptr));
    HttpClient* client = velmo::CreateHttpClient();
    CHECK(IsFake(client));
    delete client;
    CHECK((velmo::RegisterHttpClientCreator(0, real) == &CreateFake));
  }
  SUBCASE("key 1 is used only when key 0 is absent") {
    CHECK((velmo::RegisterHttpClientCreator(1, &CreateOtherFake) == nullptr));
    HttpClient* with_zero = velmo::CreateHttpClient();
    CHECK_FALSE(IsFake(with_zero));
    delete with_zero;

    const velmo::HttpClientCreator real = velmo::RegisterHttpClientCreator(0, nullptr);
    HttpClient* without_zero = velmo::CreateHttpClient();
    CHECK(IsFake(without_zero));
    delete without_zero;

    CHECK((velmo::RegisterHttpClientCreator(1, nullptr) == &CreateOtherFake));
    CHECK(velmo::CreateHttpClient() == nullptr);
    static_cast<void>(velmo::RegisterHttpClientCreator(0, real));
  }
}

TEST_CASE("CrackUrl splits a URL into the parts asked for") {
  WinHttp client;
  REQUIRE(client.Initialize() == S_OK);
  struct Case {
    const wchar_t* url;
    const wchar_t* scheme;
    const wchar_t* host;
    int port;
    const wchar_t* path;
    const wchar_t* extra;
  };
  const Case cases[] = {
      {L"http://ping.example.test:8080/a/b.txt?x=1&y=2#f", L"http", L"ping.example.test", 8080,
       L"/a/b.txt", L"?x=1&y=2#f"},
      {L"https://127.0.0.1/", L"https", L"127.0.0.1", 443, L"/", L""},
      {L"http://h.test", L"http", L"h.test", 80, L"", L""},
  };
  for (const Case& c : cases) {
    CAPTURE(Narrow(c.url));
    std::wstring scheme = L"old", host = L"old", path = L"old", extra = L"old";
    int port = -1;
    REQUIRE(client.CrackUrl(c.url, 0, &scheme, &host, &port, &path, &extra) == S_OK);
    CHECK(scheme == c.scheme);
    CHECK(host == c.host);
    CHECK(port == c.port);
    CHECK(path == c.path);
    CHECK(extra == c.extra);
  }
  // Parts not asked for are not needed.
  std::wstring host;
  CHECK(client.CrackUrl(L"http://only.host.test:81/p", 0, nullptr, &host, nullptr, nullptr,
                        nullptr) == S_OK);
  CHECK(host == L"only.host.test");
  // A path and query of 2,048 characters, the longest a ping sends, fits; one
  // more does not.
  for (const size_t length : {2048u, 2049u}) {
    CAPTURE(length);
    const std::wstring long_path = L"/" + std::wstring(length - 1, L'p');
    std::wstring cracked;
    const HRESULT cracked_result = client.CrackUrl((L"http://h.test:80" + long_path).c_str(), 0,
                                                   nullptr, nullptr, nullptr, &cracked, nullptr);
    if (length == 2048) {
      CHECK(cracked_result == S_OK);
      CHECK(cracked == long_path);
    } else {
      CHECK(cracked_result == static_cast<HRESULT>(0x8007007A));  // insufficient buffer
    }
  }
  // A text that is no URL fails with the converted platform error.
  std::wstring scheme = L"old";
  CHECK(client.CrackUrl(L"no url at all", 0, &scheme, nullptr, nullptr, nullptr, nullptr) ==
        static_cast<HRESULT>(0x80072EE6));  // 12006, unrecognized scheme
}

TEST_CASE("CreateUrl builds what CrackUrl takes apart") {
  WinHttp client;
  REQUIRE(client.Initialize() == S_OK);
  std::wstring url = L"old";
  REQUIRE(client.CreateUrl(L"http", L"stats.example.test", 8080, L"/install", L"?e=1&v=2", 0,
                           &url) == S_OK);
  CHECK(url == L"http://stats.example.test:8080/install?e=1&v=2");
  std::wstring scheme, host, path, extra;
  int port = 0;
  REQUIRE(client.CrackUrl(url.c_str(), 0, &scheme, &host, &port, &path, &extra) == S_OK);
  CHECK(scheme == L"http");
  CHECK(host == L"stats.example.test");
  CHECK(port == 8080);
  CHECK(path == L"/install");
  CHECK(extra == L"?e=1&v=2");
}

TEST_CASE("DetectAutoProxyConfigUrl that finds nothing fails with an empty string") {
  // Under tools/in-netns there is no network beyond loopback to find a script on.
  WinHttp client;
  REQUIRE(client.Initialize() == S_OK);
  std::wstring url = L"old";
  CHECK(FAILED(client.DetectAutoProxyConfigUrl(
      WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A, &url)));
  CHECK(url.empty());
}

namespace {

void CALLBACK FirstCallback(HINTERNET, DWORD_PTR, DWORD, LPVOID, DWORD) {}
void CALLBACK SecondCallback(HINTERNET, DWORD_PTR, DWORD, LPVOID, DWORD) {}

}  // namespace

TEST_CASE("SetStatusCallback returns the callback it replaced") {
  WinHttp client;
  REQUIRE(client.Initialize() == S_OK);
  HINTERNET session = nullptr;
  REQUIRE(client.Open(L"test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, &session) == S_OK);
  const WINHTTP_STATUS_CALLBACK before =
      client.SetStatusCallback(session, &FirstCallback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS);
  CHECK((before == nullptr));
  const WINHTTP_STATUS_CALLBACK replaced =
      client.SetStatusCallback(session, &SecondCallback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS);
  CHECK((replaced == &FirstCallback));
  CHECK(client.Close(session) == S_OK);
}

namespace {

std::string Pattern(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i)
    bytes[i] = static_cast<char>((i * 7 + 3) % 251);
  return bytes;
}

// One GET to the loopback test server (tests/http_server.py, started by
// tools/in-netns), with every handle closed at the end.
class Exchange {
 public:
  explicit Exchange(const wchar_t* path) {
    REQUIRE(client.Initialize() == S_OK);
    REQUIRE(client.Open(L"test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, &session) == S_OK);
    REQUIRE(client.Connect(session, L"127.0.0.1", static_cast<INTERNET_PORT>(LoopbackServerPort()),
                           &connection) == S_OK);
    REQUIRE(client.OpenRequest(connection, L"GET", path, nullptr, nullptr, nullptr, 0, &request) ==
            S_OK);
    REQUIRE(client.SendRequest(request, nullptr, 0, nullptr, 0, 0) == S_OK);
    REQUIRE(client.ReceiveResponse(request) == S_OK);
  }
  ~Exchange() {
    if (request != nullptr)
      client.Close(request);
    if (connection != nullptr)
      client.Close(connection);
    if (session != nullptr)
      client.Close(session);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  std::string ReadAll() {
    std::string body;
    for (;;) {
      DWORD available = 0xDEAD;
      REQUIRE(client.QueryDataAvailable(request, &available) == S_OK);
      if (available == 0)
        return body;
      std::string chunk(available, '\0');
      DWORD read = 0;
      REQUIRE(client.ReadData(request, chunk.data(), available, &read) == S_OK);
      body.append(chunk, 0, read);
    }
  }

  WinHttp client;
  HINTERNET session = nullptr;
  HINTERNET connection = nullptr;
  HINTERNET request = nullptr;
};

bool HaveServer() {
  if (LoopbackServerPort() != 0)
    return true;
  // Without tools/in-netns there is no server to talk to; the test says so
  // instead of passing quietly.
  WARN_MESSAGE(false, "TARVIK_HTTP_PORT is not set: run under tools/in-netns");
  return false;
}

}  // namespace

TEST_CASE("a GET against the loopback server: status, headers and body") {
  if (!HaveServer())
    return;
  struct Case {
    const wchar_t* path;
    DWORD status;
    std::string body;
  };
  const Case cases[] = {
      {L"/bytes/70000", 200, Pattern(70000)},
      {L"/status/404", 404, "status 404"},
      {L"/204", 204, ""},
  };
  for (const Case& c : cases) {
    CAPTURE(Narrow(c.path));
    Exchange exchange(c.path);
    DWORD status = 0;
    CHECK(exchange.client.QueryHeadersNumber(exchange.request, WINHTTP_QUERY_STATUS_CODE,
                                             &status) == S_OK);
    CHECK(status == c.status);
    CHECK(exchange.ReadAll() == c.body);
  }
}

TEST_CASE("QueryHeadersString and QueryHeadersNumber read present and absent headers") {
  if (!HaveServer())
    return;
  Exchange exchange(L"/header/X-Tarvik-Test/hello");
  HttpClient& client = exchange.client;

  std::wstring value = L"unchanged";
  CHECK(client.QueryHeadersString(exchange.request, WINHTTP_QUERY_CUSTOM, L"X-Tarvik-Test",
                                  &value) == S_OK);
  CHECK(value == L"hello");

  value = L"unchanged";
  CHECK(client.QueryHeadersString(exchange.request, WINHTTP_QUERY_CUSTOM, L"X-Absent", &value) ==
        kHeaderNotFound);
  CHECK(value == L"unchanged");

  std::wstring raw;
  CHECK(client.QueryHeadersString(exchange.request, WINHTTP_QUERY_RAW_HEADERS_CRLF,
                                  WINHTTP_HEADER_NAME_BY_INDEX, &raw) == S_OK);
  CHECK(raw.rfind(L"HTTP/1.1 200", 0) == 0);
  CHECK(raw.find(L"X-Tarvik-Test: hello\r\n") != std::wstring::npos);

  DWORD length = 0;
  CHECK(client.QueryHeadersNumber(exchange.request, WINHTTP_QUERY_CONTENT_LENGTH, &length) == S_OK);
  CHECK(length == 2);
  DWORD age = 12345;
  CHECK(client.QueryHeadersNumber(exchange.request, WINHTTP_QUERY_AGE, &age) == kHeaderNotFound);
  CHECK(age == 12345);
}

namespace {

struct CloseLater {
  WinHttp* client;
  HINTERNET request;
};

DWORD WINAPI CloseAfterAWhile(void* parameter) {
  auto* job = static_cast<CloseLater*>(parameter);
  // The server holds back the body for seconds; this only has to come after
  // the main thread has entered ReadData.
  Sleep(500);
  static_cast<void>(job->client->Close(job->request));
  return 0;
}

}  // namespace

// Wine's winhttp holds a reference to the request for the whole ReadData, so the
// close from the other thread takes effect only after the read has completed
// (it returns all 2048 bytes). The case therefore is skipped by default and is
// meant for a Windows machine: run with --no-skip.
TEST_CASE("closing the request from another thread aborts a blocked ReadData" * doctest::skip()) {
  if (!HaveServer())
    return;
  Exchange exchange(L"/slow/2048/5000");
  CloseLater job{&exchange.client, exchange.request};
  ScopedHandle thread(CreateThread(nullptr, 0, &CloseAfterAWhile, &job, 0, nullptr));
  REQUIRE(thread.is_valid());
  std::string buffer(4096, '\0');
  DWORD read = 0xDEAD;
  const HRESULT result = exchange.client.ReadData(exchange.request, buffer.data(), 4096, &read);
  CHECK(result == kOperationCancelled);
  CHECK(read == 0xDEAD);
  WaitForSingleObject(thread.get(), INFINITE);
  exchange.request = nullptr;  // closed by the other thread
}
