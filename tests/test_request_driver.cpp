#include "net/request_driver.h"

#include <sddl.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/net_errors.h"
#include "net/simple_request.h"
#include "tests/support/loopback_server.h"
#include "tests/support/observed_winhttp.h"
#include "tests/support/test_support.h"

// The driver's decisions hang on what request objects and proxy detectors
// report. Fake request objects script what a real server on loopback cannot
// produce on demand (failed Sends, a stopped request, several request objects, a
// token to check); fake detectors stand in for the proxy discovery of the machine.
// The main rules are shown again at the end with a real request over WinHTTP
// against the loopback server. The network facts are real: the program runs in a
// network namespace of its own (tools/in-netns) and asks the system which
// interfaces are up.

namespace {

using velmo::HttpRequestInterface;
using velmo::NetworkContext;
using velmo::ProxyConfiguration;
using velmo::RequestDriver;

constexpr HRESULT kProxyError = static_cast<HRESULT>(0x80072EFDu);  // cannot connect

struct Outcome {
  HRESULT hr = S_OK;
  int status = 0;
  std::string body;
  std::wstring headers;
};

// One Send as the driver saw it.
struct SendRecord {
  std::wstring request;
  ProxyConfiguration configuration;
  std::wstring url;
};

class FakeRequest : public HttpRequestInterface {
 public:
  // Every Send takes the next outcome; the last one repeats.
  FakeRequest(std::wstring name, std::vector<Outcome> outcomes, std::vector<SendRecord>* log)
      : name_(std::move(name)), outcomes_(std::move(outcomes)), log_(log) {}

  std::function<void()> on_send;  // runs inside Send, before it returns

  HRESULT Close() noexcept override { return S_OK; }
  HRESULT Send() noexcept override {
    log_->push_back({name_, configuration_, url_});
    current_ = outcomes_[next_ < outcomes_.size() ? next_ : outcomes_.size() - 1];
    ++next_;
    if (on_send) {
      on_send();
    }
    return current_.hr;
  }
  HRESULT Pause() noexcept override { return S_OK; }
  HRESULT Resume() noexcept override { return S_OK; }
  HRESULT Stop() noexcept override { return S_OK; }
  HRESULT Cancel() noexcept override { return S_OK; }
  std::vector<BYTE> GetResponse() const noexcept override {
    return std::vector<BYTE>(current_.body.begin(), current_.body.end());
  }
  int GetHttpStatusCode() const noexcept override { return current_.status; }
  HRESULT QueryHeadersString(DWORD, const wchar_t*, std::wstring*) const noexcept override {
    return E_NOTIMPL;
  }
  std::wstring GetResponseHeaders() const noexcept override { return current_.headers; }
  std::wstring ToString() const noexcept override { return name_; }
  void set_session_handle(HINTERNET) noexcept override {}
  void set_url(const std::wstring& url) noexcept override { url_ = url; }
  void set_request_buffer(const void*, DWORD) noexcept override {}
  void set_proxy_configuration(const ProxyConfiguration& configuration) noexcept override {
    configuration_ = configuration;
  }
  void set_filename(const std::wstring&) noexcept override {}
  void set_reserved_flag(bool) noexcept override {}
  void set_callback(velmo::ProgressCallback*) noexcept override {}
  void set_additional_headers(const std::wstring&) noexcept override {}
  std::wstring user_agent() const noexcept override { return {}; }
  void set_user_agent(const std::wstring&) noexcept override {}

 private:
  std::wstring name_;
  std::vector<Outcome> outcomes_;
  std::vector<SendRecord>* log_;
  size_t next_ = 0;
  Outcome current_;
  std::wstring url_;
  ProxyConfiguration configuration_;
};

class FakeDetector : public velmo::ProxyDetectorInterface {
 public:
  explicit FakeDetector(ProxyConfiguration configuration)
      : configuration_(std::move(configuration)) {}
  HRESULT Detect(ProxyConfiguration* config) noexcept override {
    *config = configuration_;
    return S_OK;
  }

 private:
  ProxyConfiguration configuration_;
};

ProxyConfiguration Direct(const wchar_t* source) {
  ProxyConfiguration config;
  config.source = source;
  return config;
}

ProxyConfiguration Named(const wchar_t* source, const wchar_t* proxy) {
  ProxyConfiguration config;
  config.source = source;
  config.proxy = proxy;
  return config;
}

std::vector<std::wstring> Sources(const std::vector<SendRecord>& log) {
  std::vector<std::wstring> sources;
  for (const SendRecord& record : log) {
    sources.push_back(record.configuration.source);
  }
  return sources;
}

std::string Text(const std::vector<BYTE>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A driver over a context of its own, with the given detectors and one request.
struct DriverFixture {
  explicit DriverFixture(std::vector<ProxyConfiguration> detected) {
    for (ProxyConfiguration& config : detected) {
      context.AddDetector(std::make_unique<FakeDetector>(std::move(config)));
    }
  }
  FakeRequest* AddRequest(const wchar_t* name, std::vector<Outcome> outcomes) {
    auto request = std::make_unique<FakeRequest>(name, std::move(outcomes), &log);
    FakeRequest* raw = request.get();
    driver.AddHttpRequest(std::move(request));
    return raw;
  }

  NetworkContext context;
  RequestDriver driver{nullptr, nullptr, &context};
  std::vector<SendRecord> log;
  std::vector<BYTE> body{'o', 'l', 'd'};
};

}  // namespace

// The runner may add a non-loopback interface that is up (a veth pair) and then
// says so through TARVIK_NETNS_VETH=1; by default only loopback is up.
static bool NamespaceHasInterfaceUp() {
  wchar_t value[8] = {};
  const DWORD length = ::GetEnvironmentVariableW(L"TARVIK_NETNS_VETH", value, 8);
  return length == 1 && value[0] == L'1';
}

TEST_CASE("the machine counts as connected only with a non-loopback interface up") {
  CHECK(velmo::IsMachineConnected() == NamespaceHasInterfaceUp());
}

TEST_CASE("a failed Send is blamed on the network only when no interface is up") {
  DriverFixture f({});
  f.AddRequest(L"r", {{kProxyError, 0, "", L""}});
  const HRESULT expected = NamespaceHasInterfaceUp() ? kProxyError : velmo::NET_E_NOT_CONNECTED;
  CHECK(f.driver.Get(L"http://127.0.0.1/x", &f.body) == expected);
  CHECK(f.log.size() == 1);
}

TEST_CASE("identical detector records are tried once, then automatic discovery") {
  DriverFixture f({Direct(L"IE"), Direct(L"winhttp")});
  f.AddRequest(L"r", {{S_OK, 503, "", L""}});
  CHECK(f.driver.Get(L"http://127.0.0.1/x", &f.body) == static_cast<HRESULT>(0x800421F7u));
  CHECK(Sources(f.log) == std::vector<std::wstring>{L"IE", L"auto"});
  CHECK(f.log[1].configuration.auto_detect);
  CHECK(f.log[0].url == L"http://127.0.0.1/x");
}

TEST_CASE("a later configuration that succeeds makes the Get succeed with its body") {
  DriverFixture f({Named(L"IE", L"badproxy:8080")});
  f.AddRequest(L"r", {{kProxyError, 0, "proxy page", L""}, {S_OK, 200, "good", L"H: 2\r\n"}});
  CHECK(f.driver.Get(L"http://127.0.0.1/x", &f.body) == S_OK);
  CHECK(Text(f.body) == "good");
  CHECK(f.driver.http_status_code() == 200);
  CHECK(f.driver.response_headers() == L"H: 2\r\n");
  CHECK(Sources(f.log) == std::vector<std::wstring>{L"IE", L"auto"});
}

// Failed Sends may all become NET_E_NOT_CONNECTED in the namespace, so the tries
// are told apart by their status errors.
TEST_CASE("when every configuration fails, the first one's outcome is reported") {
  DriverFixture f({Named(L"IE", L"p1:1"), Named(L"firefox", L"p2:2")});
  f.AddRequest(L"r", {{S_OK, 502, "first", L"H: 1\r\n"},
                      {S_OK, 503, "second", L"H: 2\r\n"},
                      {S_OK, 500, "third", L"H: 3\r\n"}});
  CHECK(f.driver.Get(L"http://127.0.0.1/x", &f.body) == static_cast<HRESULT>(0x800421F6u));
  CHECK(f.log.size() == 3);
  CHECK(f.driver.http_status_code() == 502);
  CHECK(f.driver.response_headers() == L"H: 1\r\n");
  CHECK(Text(f.body) == "first");
}

TEST_CASE("a 404 ends the walk at once; a 500 does not") {
  DriverFixture f({Named(L"IE", L"p1:1")});
  SUBCASE("404") {
    f.AddRequest(L"r", {{S_OK, 404, "missing", L""}, {S_OK, 200, "", L""}});
    CHECK(f.driver.Get(L"http://127.0.0.1/x", &f.body) == static_cast<HRESULT>(0x80042194u));
    CHECK(f.driver.http_status_code() == 404);
    CHECK(Text(f.body) == "missing");
    CHECK(f.log.size() == 1);
  }
  SUBCASE("500") {
    f.AddRequest(L"r", {{S_OK, 500, "", L""}, {S_OK, 200, "ok", L""}});
    CHECK(f.driver.Get(L"http://127.0.0.1/x", &f.body) == S_OK);
    CHECK(Text(f.body) == "ok");
    CHECK(f.log.size() == 2);
  }
}

TEST_CASE("HTTP statuses map to results") {
  struct Case {
    int status;
    HRESULT expected;
  };
  const Case cases[] = {
      {200, S_OK},
      {204, S_OK},
      {206, S_OK},
      {304, S_OK},
      {100, static_cast<HRESULT>(0x80042064u)},
      {201, static_cast<HRESULT>(0x800420C9u)},
      {404, static_cast<HRESULT>(0x80042194u)},
      {500, static_cast<HRESULT>(0x800421F4u)},
      {505, static_cast<HRESULT>(0x800421F9u)},
      {99, velmo::NET_E_HTTP_STATUS_UNKNOWN},
      {506, velmo::NET_E_HTTP_STATUS_UNKNOWN},
  };
  for (const Case& c : cases) {
    CAPTURE(c.status);
    // Explicit, so that exactly one try is made whatever the status.
    DriverFixture f({});
    f.driver.set_explicit_configuration(Direct(L"only"));
    f.AddRequest(L"r", {{S_OK, c.status, "", L""}});
    CHECK(f.driver.Get(L"http://127.0.0.1/x", &f.body) == c.expected);
    CHECK(f.driver.http_status_code() == c.status);
  }
}

TEST_CASE("a cancelled driver sends nothing and leaves the results cleared") {
  DriverFixture f({});
  f.AddRequest(L"r", {{S_OK, 200, "body", L"H: 1\r\n"}});
  REQUIRE(f.driver.Get(L"http://127.0.0.1/x", &f.body) == S_OK);
  REQUIRE(f.driver.http_status_code() == 200);
  f.driver.Cancel();
  CHECK(f.driver.Get(L"http://127.0.0.1/x", &f.body) == velmo::NET_E_CANCELLED);
  CHECK(f.body.empty());
  CHECK(f.driver.http_status_code() == 0);
  CHECK(f.driver.response_headers().empty());
  CHECK(f.log.size() == 1);
}

TEST_CASE("a stopped request's S_FALSE is returned as is, without trying further") {
  DriverFixture f({Named(L"IE", L"p1:1")});
  f.AddRequest(L"r", {{S_FALSE, 0, "", L""}});
  f.driver.set_max_retries(3);
  f.driver.set_retry_delay_ms(1);
  CHECK(f.driver.Get(L"http://127.0.0.1/x", &f.body) == S_FALSE);
  CHECK(f.log.size() == 1);
}

TEST_CASE("by default one attempt is made, however it ends") {
  DriverFixture f({});
  f.AddRequest(L"r", {{S_OK, 503, "", L""}});
  CHECK(f.driver.Get(L"http://127.0.0.1/x", &f.body) == static_cast<HRESULT>(0x800421F7u));
  // One configuration ("auto") and one request: one Send for the whole Get.
  CHECK(f.log.size() == 1);
}

TEST_CASE("retries: further attempts until success, none after a 4xx") {
  struct Case {
    std::vector<Outcome> outcomes;
    int max_retries;
    HRESULT expected;
    size_t sends;
  };
  const Case cases[] = {
      {{{S_OK, 503, "", L""}}, 2, static_cast<HRESULT>(0x800421F7u), 3},
      {{{S_OK, 503, "", L""}, {S_OK, 503, "", L""}, {S_OK, 200, "", L""}}, 5, S_OK, 3},
      {{{S_OK, 403, "", L""}}, 3, static_cast<HRESULT>(0x80042193u), 1},
      {{{S_OK, 200, "", L""}}, 3, S_OK, 1},
      {{{S_OK, 503, "", L""}}, -1, S_OK, 0},
  };
  for (const Case& c : cases) {
    CAPTURE(c.max_retries);
    CAPTURE(c.sends);
    DriverFixture f({});
    f.AddRequest(L"r", c.outcomes);
    f.driver.set_max_retries(c.max_retries);
    f.driver.set_retry_delay_ms(1);
    CHECK(f.driver.Get(L"http://127.0.0.1/x", &f.body) == c.expected);
    CHECK(f.log.size() == c.sends);
  }
}

// The delays below would last hours or days, so the test can only end when the
// cancel cuts the wait short. The canceller waits a little after the first Send
// so that the driver is already waiting when the cancel comes.
TEST_CASE("a cancel during the retry wait ends it early") {
  struct Case {
    int delay_ms;
    HRESULT expected;  // past 0x3FFFFFFF the delay cannot double: overflow
  };
  const Case cases[] = {
      {0x01000000, velmo::NET_E_CANCELLED},
      {0x40000000, static_cast<HRESULT>(0x80070216u)},
  };
  for (const Case& c : cases) {
    CAPTURE(c.delay_ms);
    DriverFixture f({});
    FakeRequest* request = f.AddRequest(L"r", {{S_OK, 503, "", L""}});
    f.driver.set_max_retries(1);
    f.driver.set_retry_delay_ms(c.delay_ms);
    ScopedHandle sent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    REQUIRE(sent);
    request->on_send = [&sent] { ::SetEvent(sent.get()); };
    HRESULT hr = E_FAIL;
    std::vector<std::function<void()>> calls{
        [&] { hr = f.driver.Get(L"http://127.0.0.1/x", &f.body); },
        [&] {
          ::WaitForSingleObject(sent.get(), INFINITE);
          ::Sleep(200);
          f.driver.Cancel();
        }};
    RunTogether(&calls);
    CHECK(hr == c.expected);
    CHECK(f.log.size() == 1);
  }
}

TEST_CASE("an explicit configuration is the only one tried") {
  DriverFixture f({Direct(L"IE"), Named(L"winhttp", L"p:1")});
  f.AddRequest(L"r", {{S_OK, 503, "", L""}});
  f.driver.set_explicit_configuration(Named(L"explicit", L"e:8080"));
  static_cast<void>(f.driver.Get(L"http://127.0.0.1/x", &f.body));
  REQUIRE(f.log.size() == 1);
  CHECK(f.log[0].configuration.source == L"explicit");
  CHECK(f.log[0].configuration.proxy == L"e:8080");
}

TEST_CASE("several request objects per configuration are tried in order") {
  DriverFixture f({Named(L"IE", L"p:1")});
  f.AddRequest(L"a", {{S_OK, 503, "a", L""}});
  f.AddRequest(L"b", {{S_OK, 502, "b", L""}, {S_OK, 200, "b ok", L""}});
  CHECK(f.driver.Get(L"http://127.0.0.1/x", &f.body) == S_OK);
  CHECK(Text(f.body) == "b ok");
  REQUIRE(f.log.size() == 4);
  const std::vector<std::wstring> order{f.log[0].request + L"/" + f.log[0].configuration.source,
                                        f.log[1].request + L"/" + f.log[1].configuration.source,
                                        f.log[2].request + L"/" + f.log[2].configuration.source,
                                        f.log[3].request + L"/" + f.log[3].configuration.source};
  CHECK(order == std::vector<std::wstring>{L"a/IE", L"b/IE", L"a/auto", L"b/auto"});
}

TEST_CASE("a 404 from the first request object stops the others within a configuration") {
  DriverFixture f({});
  f.AddRequest(L"a", {{S_OK, 404, "", L""}});
  f.AddRequest(L"b", {{S_OK, 200, "", L""}});
  CHECK(f.driver.Get(L"http://127.0.0.1/x", &f.body) == static_cast<HRESULT>(0x80042194u));
  CHECK(f.log.size() == 1);
}

TEST_CASE("a null token leaves the thread's identity alone") {
  DriverFixture f({});
  FakeRequest* probe = f.AddRequest(L"probe", {{S_OK, 200, "", L""}});
  bool impersonating = true;
  probe->on_send = [&impersonating] {
    HANDLE token = nullptr;
    impersonating = ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token) != FALSE;
    if (token) {
      ::CloseHandle(token);
    }
  };
  CHECK(f.driver.Get(L"http://127.0.0.1/x", nullptr) == S_OK);
  CHECK_FALSE(impersonating);
}

namespace {

// A real token to hand to the driver: an impersonation copy of the process's own.
ScopedHandle ImpersonationToken() {
  ScopedHandle process_token;
  REQUIRE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE, process_token.put()));
  ScopedHandle token;
  REQUIRE(::DuplicateTokenEx(process_token.get(), TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                             TokenImpersonation, token.put()));
  return token;
}

// The SID string of a token's user; empty when it cannot be read. (It also runs
// inside a detector, where nothing may throw.)
std::wstring TokenUserSid(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  wchar_t* text = nullptr;
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size) ||
      !::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return std::wstring();
  }
  const std::wstring sid = text;
  ::LocalFree(text);
  return sid;
}

// Notes who the thread acts as when the driver asks it for its configuration.
class IdentityRecordingDetector : public velmo::ProxyDetectorInterface {
 public:
  struct Seen {
    int detections = 0;
    bool impersonating = false;
    std::wstring user;  // of the thread's token while impersonating
  };
  explicit IdentityRecordingDetector(Seen* seen) : seen_(seen) {}
  HRESULT Detect(ProxyConfiguration* config) noexcept override {
    ++seen_->detections;
    ScopedHandle token;
    seen_->impersonating =
        ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, token.put()) != FALSE;
    if (seen_->impersonating) {
      seen_->user = TokenUserSid(token.get());
    }
    *config = Direct(L"recorder");
    return S_OK;
  }

 private:
  Seen* seen_;
};

}  // namespace

TEST_CASE("the proxy detectors run as the driver's token") {
  const ScopedHandle token = ImpersonationToken();
  IdentityRecordingDetector::Seen seen;
  NetworkContext context;
  context.AddDetector(std::make_unique<IdentityRecordingDetector>(&seen));
  std::vector<SendRecord> log;
  RequestDriver driver(nullptr, token.get(), &context);
  driver.AddHttpRequest(
      std::make_unique<FakeRequest>(L"r", std::vector<Outcome>{{S_OK, 200, "", L""}}, &log));
  CHECK(driver.Get(L"http://127.0.0.1/x", nullptr) == S_OK);
  CHECK(seen.detections == 1);
  CHECK(seen.impersonating);
  REQUIRE_FALSE(TokenUserSid(token.get()).empty());
  CHECK(seen.user == TokenUserSid(token.get()));
  CHECK(Sources(log) == std::vector<std::wstring>{L"recorder"});
}

TEST_CASE("a token is impersonated for the whole Get and reverted afterwards") {
  const ScopedHandle token = ImpersonationToken();
  NetworkContext context;
  std::vector<SendRecord> log;
  auto probe =
      std::make_unique<FakeRequest>(L"probe", std::vector<Outcome>{{S_OK, 200, "", L""}}, &log);
  bool impersonating = false;
  probe->on_send = [&impersonating] {
    HANDLE thread_token = nullptr;
    impersonating =
        ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &thread_token) != FALSE;
    if (thread_token) {
      ::CloseHandle(thread_token);
    }
  };
  RequestDriver driver(nullptr, token.get(), &context);
  driver.AddHttpRequest(std::move(probe));
  CHECK(driver.Get(L"http://127.0.0.1/x", nullptr) == S_OK);
  CHECK(impersonating);
  HANDLE after = nullptr;
  CHECK_FALSE(::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &after));
  if (after) {
    ::CloseHandle(after);
  }
}

TEST_CASE("the trace records every try") {
  DriverFixture f({Named(L"IE", L"p:1")});
  f.AddRequest(L"req", {{S_OK, 503, "", L""}, {S_OK, 200, "", L""}});
  REQUIRE(f.driver.Get(L"http://127.0.0.1/x", &f.body) == S_OK);
  CHECK(f.driver.trace() == L"Url=http://127.0.0.1/x\r\n"
                            L"Trying config: source=IE, named proxy=p:1, bypass=.\r\n"
                            L"trying req.\r\n"
                            L"Send request returned 0x800421f7. Http status code 503.\r\n"
                            L"Trying config: source=auto, wpad=1, script=.\r\n"
                            L"trying req.\r\n"
                            L"Send request returned 0x00000000. Http status code 200.\r\n");
}

TEST_CASE("IsAnyInterfaceUp looks only at non-loopback interfaces that are up") {
  struct Row {
    DWORD type;
    DWORD oper_status;
  };
  struct Case {
    std::vector<Row> rows;
    bool expected;
  };
  const Case cases[] = {
      {{}, false},
      {{{24, 5}, {24, 4}}, false},
      {{{24, 5}, {6, 5}}, true},
      {{{6, 4}}, true},
      {{{71, 0}, {6, 1}, {6, 2}, {6, 3}}, false},
      {{{6, 2}, {71, 4}}, true},
  };
  for (const Case& c : cases) {
    CAPTURE(c.rows.size());
    CAPTURE(c.expected);
    std::vector<DWORD> buffer(
        (offsetof(MIB_IFTABLE, table) + (c.rows.size() + 1) * sizeof(MIB_IFROW)) / sizeof(DWORD) +
        1);
    auto* table = reinterpret_cast<MIB_IFTABLE*>(buffer.data());
    table->dwNumEntries = static_cast<DWORD>(c.rows.size());
    for (size_t i = 0; i < c.rows.size(); ++i) {
      table->table[i].dwType = c.rows[i].type;
      table->table[i].dwOperStatus =
          static_cast<decltype(table->table[i].dwOperStatus)>(c.rows[i].oper_status);
    }
    CHECK(velmo::IsAnyInterfaceUp(*table) == c.expected);
  }
}

// The same rules over the real stack: a SimpleRequest over Wine's WinHTTP against
// the loopback server, whose /sequence answers each try in turn, so that the tries
// are told apart by what the server counted. The named proxies are the server
// itself, which answers a proxy's request line too; Wine routes by the session
// alone (see observed_winhttp.h), so the routes are read from the observed client.
namespace {

struct RealDriverFixture {
  explicit RealDriverFixture(std::vector<ProxyConfiguration> detected) {
    for (ProxyConfiguration& config : detected) {
      context.AddDetector(std::make_unique<FakeDetector>(std::move(config)));
    }
    driver.AddHttpRequest(std::make_unique<velmo::SimpleRequest>());
  }

  LoopbackSession session;
  ObservedCalls calls;
  ScopedObservedClient observing{&calls};  // before the request makes its client
  NetworkContext context;
  RequestDriver driver{session.handle(), nullptr, &context};
  std::vector<BYTE> body;
};

std::wstring NamedRecord(const std::wstring& proxy) {
  return L"3|" + proxy + L"|";
}

}  // namespace

TEST_CASE("over the real stack: configurations in order, first failure, 404 and 500") {
  const std::wstring proxy_a = LoopbackServerAddress();
  const std::wstring proxy_b = L"localhost:" + std::to_wstring(LoopbackServerPort());
  struct Case {
    const char* name;
    std::vector<ProxyConfiguration> detected;
    const wchar_t* codes;  // what the server answers try by try
    HRESULT expected;
    int sends;
    const char* body;  // of the reported try
    std::vector<std::wstring> records;
  };
  const Case cases[] = {
      {"the third configuration gets through",
       {Named(L"IE", proxy_a.c_str()), Named(L"firefox", proxy_b.c_str())},
       L"502,503,200",
       S_OK,
       3,
       "try 3 status 200",
       {NamedRecord(proxy_a), NamedRecord(proxy_b)}},
      {"all fail: the first try is reported",
       {Named(L"IE", proxy_a.c_str()), Named(L"firefox", proxy_b.c_str())},
       L"502,503,500",
       static_cast<HRESULT>(0x800421F6u),
       3,
       "try 1 status 502",
       {NamedRecord(proxy_a), NamedRecord(proxy_b)}},
      {"identical records are tried once",
       {Direct(L"IE"), Direct(L"winhttp")},
       L"503",
       static_cast<HRESULT>(0x800421F7u),
       2,
       "try 1 status 503",
       {}},
      {"a 404 ends the walk",
       {Named(L"IE", proxy_a.c_str())},
       L"404,200",
       static_cast<HRESULT>(0x80042194u),
       1,
       "try 1 status 404",
       {NamedRecord(proxy_a)}},
      {"a 500 moves on",
       {Named(L"IE", proxy_a.c_str())},
       L"500,200",
       S_OK,
       2,
       "try 2 status 200",
       {NamedRecord(proxy_a)}},
  };
  int key = 0;
  for (const Case& c : cases) {
    INFO(c.name);
    RealDriverFixture f(c.detected);
    const std::wstring url =
        LoopbackUrl(L"/sequence/driver" + std::to_wstring(++key) + L"/" + c.codes);
    CHECK(f.driver.Get(url, &f.body) == c.expected);
    CHECK(f.calls.sends == c.sends);
    CHECK(Text(f.body) == c.body);
    const std::string reported_try = std::string(c.body).substr(4, 1);
    CHECK(ResponseHeaderValue(f.driver.response_headers(), L"X-Try") ==
          std::wstring(reported_try.begin(), reported_try.end()));
    // The automatic configuration last: its lookup fails here and sets no record.
    CHECK(f.calls.proxy_records == c.records);
  }
}

TEST_CASE("over the real stack: a cancel during a failing transfer tries nothing more") {
  // The 503's body comes in 64 chunks of 1 KB, 50 ms apart: the cancel arrives
  // while the first try is still reading it, and the next configuration would get
  // the same answer again.
  RealDriverFixture f({Named(L"IE", LoopbackServerAddress().c_str())});
  ScopedHandle sent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  REQUIRE(sent);
  f.calls.send_event = sent.get();
  HRESULT hr = E_FAIL;
  std::vector<std::function<void()>> calls{
      [&] { hr = f.driver.Get(LoopbackUrl(L"/slow/65536/50/503"), &f.body); },
      [&] {
        if (::WaitForSingleObject(sent.get(), 60000) == WAIT_OBJECT_0) {
          f.driver.Cancel();
        }
      }};
  RunTogether(&calls);
  CHECK(hr == velmo::NET_E_CANCELLED);
  CHECK(f.calls.sends == 1);
}
