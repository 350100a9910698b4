/*
 * Tests the proxy-configuration helpers and the NetworkContext that collects proxy records from
 * its detectors and opens an HTTP session. The first part checks the key hashing, duplicate
 * removal, access kind and text form of ProxyConfiguration records. The middle part drives
 * DetectConfigurations and GetConfigurations with scripted detectors, one after another and from
 * several threads at once. The last part replaces the HTTP client creators with a fake whose
 * results come from the shared g_script. ScopedFakeClient resets that script and must be alive for
 * the whole of each Initialize test.
 */
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/logged_on_user.h"
#include "net/http_client.h"
#include "net/net_errors.h"
#include "net/network_context.h"
#include "net/proxy_configuration.h"
#include "tests/support/test_support.h"
#include "tests/support/unimplemented_http_client.h"

using velmo::GetAccessKind;
using velmo::HashProxyString;
using velmo::NetworkContext;
using velmo::ProxyAccessKind;
using velmo::ProxyConfiguration;
using velmo::ProxyConfigurationKey;
using velmo::ProxyDetectorInterface;
using velmo::RemoveDuplicateConfigurations;

namespace {

// Arguments go in the order source, auto_detect, auto_config_url, proxy, proxy_bypass, which the
// case tables below rely on.
ProxyConfiguration Config(const wchar_t* source, bool auto_detect, const wchar_t* script,
                          const wchar_t* proxy, const wchar_t* bypass) {
  ProxyConfiguration config;
  config.source = source;
  config.auto_detect = auto_detect;
  config.auto_config_url = script;
  config.proxy = proxy;
  config.proxy_bypass = bypass;
  return config;
}

// The sources joined with commas, so that a failed check shows the whole list.
std::wstring Sources(const std::vector<ProxyConfiguration>& configs) {
  std::wstring sources;
  for (const ProxyConfiguration& config : configs) {
    sources += (sources.empty() ? L"" : L",") + config.source;
  }
  return sources;
}

// Reports a fixed record, or fails after scribbling over the record, so that a
// caller which kept a failed detector's record would show it.
class FixedDetector : public ProxyDetectorInterface {
 public:
  FixedDetector(std::wstring source, HRESULT result)
      : source_(std::move(source)), result_(result) {}
  HRESULT Detect(ProxyConfiguration* config) noexcept override {
    ++calls_;
    config->source = source_;
    // The call count in the proxy text shows which run of DetectConfigurations produced a kept
    // record, for example "proxy-of-first:1" on the first run.
    config->proxy = L"proxy-of-" + source_ + L":" + std::to_wstring(calls_);
    return result_;
  }
  void set_result(HRESULT result) { result_ = result; }

 private:
  std::wstring source_;
  HRESULT result_;
  int calls_ = 0;
};

// Fails unless the record it gets is a fresh one.
class FreshRecordDetector : public ProxyDetectorInterface {
 public:
  HRESULT Detect(ProxyConfiguration* config) noexcept override {
    // A record counts as fresh only when every field holds its default; any text or a set
    // auto_detect left by an earlier detector makes this detector fail.
    const bool fresh = config->source.empty() && !config->auto_detect &&
                       config->auto_config_url.empty() && config->proxy.empty() &&
                       config->proxy_bypass.empty();
    config->source = L"fresh";
    return fresh ? S_OK : E_FAIL;
  }
};

}  // namespace

TEST_CASE("FNV-1 hash and duplicate key have the fixed values") {
  // An empty text feeds nothing into the hash, so the result must be the starting value alone.
  CHECK(HashProxyString(L"") == 0x811C9DC5u);
  CHECK(HashProxyString(L"abc") == 0x439C2F4Bu);
  // A unit above 0xFF must enter whole, not as its low byte.
  CHECK(HashProxyString(std::wstring(1, L'\x0161')) != HashProxyString(std::wstring(1, L'\x61')));
  // The two keys differ only by one, although their sources differ too, so source is left out of
  // the key and auto_detect flips only its lowest bit.
  CHECK(ProxyConfigurationKey(Config(L"auto", true, L"", L"", L"")) == 0x5FB1232Bu);
  CHECK(ProxyConfigurationKey(Config(L"IE", false, L"", L"", L"")) == 0x5FB1232Au);
}

TEST_CASE("RemoveDuplicateConfigurations keeps the first of each key, in order") {
  struct Case {
    std::string name;
    std::vector<ProxyConfiguration> input;
    std::wstring kept_sources;
  };
  // Each case lists the sources expected to survive, joined with commas, so a wrong result shows
  // the whole kept list.
  const std::vector<Case> cases = {
      {"empty stays empty", {}, L""},
      {"differ only in source: first kept",
       {Config(L"IE", false, L"", L"p:80", L"<local>"),
        Config(L"winhttp", false, L"", L"p:80", L"<local>")},
       L"IE"},
      {"differ in auto_detect: both kept",
       {Config(L"IE", true, L"", L"", L""), Config(L"winhttp", false, L"", L"", L"")},
       L"IE,winhttp"},
      // The fields' hashes are XORed, so the key cannot tell which field holds a
      // text: moving it to another field collides and counts as a duplicate.
      {"same text in another field collides",
       {Config(L"a", false, L"", L"p:80", L""), Config(L"b", false, L"", L"", L"p:80"),
        Config(L"c", false, L"p:80", L"", L"")},
       L"a"},
      {"order kept, later duplicates dropped",
       {Config(L"1", false, L"", L"x:1", L""), Config(L"2", true, L"", L"", L""),
        Config(L"3", false, L"", L"x:1", L""), Config(L"4", false, L"http://w/p.pac", L"", L""),
        Config(L"5", true, L"", L"", L""), Config(L"6", false, L"", L"", L"")},
       L"1,2,4,6"},
  };
  for (const Case& test : cases) {
    CAPTURE(test.name);
    std::vector<ProxyConfiguration> configs = test.input;
    RemoveDuplicateConfigurations(&configs);
    CHECK(Sources(configs) == test.kept_sources);
  }
}

TEST_CASE("RemoveDuplicateConfigurations keeps every field of the kept records") {
  // The first two records share a key, so b is dropped and c moves to index 1; its fields are then
  // checked one by one.
  std::vector<ProxyConfiguration> configs = {Config(L"a", false, L"", L"p:1", L"b1"),
                                             Config(L"b", false, L"", L"p:1", L"b1"),
                                             Config(L"c", true, L"http://s/x.pac", L"q", L"r")};
  RemoveDuplicateConfigurations(&configs);
  REQUIRE(configs.size() == 2);
  CHECK(configs[1].source == L"c");
  CHECK(configs[1].auto_detect);
  CHECK(configs[1].auto_config_url == L"http://s/x.pac");
  CHECK(configs[1].proxy == L"q");
  CHECK(configs[1].proxy_bypass == L"r");
}

TEST_CASE("access kind and text form") {
  struct Case {
    ProxyConfiguration config;
    ProxyAccessKind kind;
    std::wstring text;
  };
  // Either auto_detect or a script makes the kind automatic even when a named proxy is also set. A
  // proxy alone makes it a named proxy, and a bypass alone still gives a direct connection.
  const std::vector<Case> cases = {
      {Config(L"auto", true, L"", L"", L""), ProxyAccessKind::kAutomatic,
       L"source=auto, wpad=1, script="},
      {Config(L"IE", true, L"", L"p:8080", L"<local>"), ProxyAccessKind::kAutomatic,
       L"source=IE, wpad=1, script="},
      {Config(L"IE", false, L"http://w/p.pac", L"p:8080", L""), ProxyAccessKind::kAutomatic,
       L"source=IE, wpad=0, script=http://w/p.pac"},
      {Config(L"winhttp", false, L"", L"p:8080", L"<local>;*.corp"), ProxyAccessKind::kNamedProxy,
       L"source=winhttp, named proxy=p:8080, bypass=<local>;*.corp"},
      {Config(L"FireFox", false, L"", L"", L"<local>"), ProxyAccessKind::kDirect,
       L"source=FireFox, direct connection"},
  };
  for (const Case& test : cases) {
    const std::string text = Narrow(test.text);
    CAPTURE(text);
    CHECK(GetAccessKind(test.config) == test.kind);
    CHECK(velmo::ToString(test.config) == test.text);
  }
  // The numeric values are pinned because callers use the kind as a DWORD access type. The value
  // of kDirect matches the access type that Initialize passes to Open further down.
  CHECK(static_cast<DWORD>(ProxyAccessKind::kDirect) == 1);
  CHECK(static_cast<DWORD>(ProxyAccessKind::kAutomatic) == 2);
  CHECK(static_cast<DWORD>(ProxyAccessKind::kNamedProxy) == 3);
}

TEST_CASE("a new context is empty") {
  NetworkContext context;
  CHECK_FALSE(context.initialized());
  CHECK(context.session_handle() == nullptr);
  CHECK(context.impersonation_token() == nullptr);
  CHECK(context.GetConfigurations().empty());
  // With no detectors, detection still succeeds and leaves the list empty.
  CHECK(context.DetectConfigurations() == S_OK);
  CHECK(context.GetConfigurations().empty());
}

TEST_CASE("DetectConfigurations runs every detector afresh and keeps the successful ones") {
  NetworkContext context;
  // S_FALSE is a success code, so the positive detector is expected to be kept alongside the S_OK
  // ones.
  auto first = std::make_unique<FixedDetector>(L"first", S_OK);
  auto failing = std::make_unique<FixedDetector>(L"failing", E_FAIL);
  auto positive = std::make_unique<FixedDetector>(L"positive", S_FALSE);
  FixedDetector* failing_detector = failing.get();
  FixedDetector* first_detector = first.get();
  context.AddDetector(std::move(first));
  context.AddDetector(std::move(failing));
  // The fresh-record detector comes right after the failing one. If the context reused the record
  // that the failed detector scribbled on, this detector would fail and "fresh" would be missing
  // from the list.
  context.AddDetector(std::make_unique<FreshRecordDetector>());
  context.AddDetector(std::move(positive));

  CHECK(context.DetectConfigurations() == S_OK);
  std::vector<ProxyConfiguration> configs = context.GetConfigurations();
  // failing is dropped because it returned E_FAIL, so three of the four records remain, in the
  // order the detectors were added.
  CHECK(Sources(configs) == L"first,fresh,positive");
  REQUIRE(!configs.empty());
  CHECK(configs[0].proxy == L"proxy-of-first:1");

  // A re-run asks again and replaces the list, it does not add to it.
  failing_detector->set_result(S_OK);
  // On the second run first fails and failing succeeds with its second call. The result must then
  // read "failing,fresh,positive" and not grow to six records.
  first_detector->set_result(HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  CHECK(context.DetectConfigurations() == S_OK);
  configs = context.GetConfigurations();
  CHECK(Sources(configs) == L"failing,fresh,positive");
  REQUIRE(!configs.empty());
  CHECK(configs[0].proxy == L"proxy-of-failing:2");

  // Every detector failing still succeeds, with nothing to offer.
  NetworkContext all_failing;
  all_failing.AddDetector(std::make_unique<FixedDetector>(L"x", E_ACCESSDENIED));
  // A detector failure is not passed up: the overall result stays S_OK and the list is empty.
  CHECK(all_failing.DetectConfigurations() == S_OK);
  CHECK(all_failing.GetConfigurations().empty());
}

TEST_CASE("GetConfigurations hands out a copy") {
  NetworkContext context;
  context.AddDetector(std::make_unique<FixedDetector>(L"only", S_OK));
  REQUIRE(context.DetectConfigurations() == S_OK);
  std::vector<ProxyConfiguration> copy = context.GetConfigurations();
  REQUIRE(copy.size() == 1);
  // Changing and clearing the returned vector must leave the context's own list untouched.
  copy[0].source = L"changed";
  copy.clear();
  CHECK(Sources(context.GetConfigurations()) == L"only");
}

TEST_CASE("detectors added and detected from two threads at once are all kept, in order") {
  constexpr int kPerThread = 200;
  NetworkContext context;
  // Each snapshot taken while the other thread adds must hold, for each thread,
  // a prefix of its detectors in order: a torn list or a lost append breaks that.
  std::atomic<int> bad_snapshots{0};
  // Sources are a thread letter followed by that thread's index. For example, "A0,B0,A1,B1" is
  // whole, while a list starting with "A1" or holding "B0,B2" is not.
  auto snapshot_is_whole = [](const std::vector<ProxyConfiguration>& configs) {
    int next[2] = {0, 0};
    for (const ProxyConfiguration& config : configs) {
      const int thread = config.source[0] == L'A' ? 0 : 1;
      if (config.source.substr(1) != std::to_wstring(next[thread])) {
        return false;
      }
      ++next[thread];
    }
    return true;
  };
  auto adder = [&](wchar_t name) {
    // The lambda holds its own copy of name. Capturing name by reference would leave it pointing
    // at adder's finished parameter.
    return [&context, &bad_snapshots, snapshot_is_whole, name] {
      for (int i = 0; i < kPerThread; ++i) {
        context.AddDetector(
            std::make_unique<FixedDetector>(std::wstring(1, name) + std::to_wstring(i), S_OK));
        // Each thread runs detection after every add. Any snapshot it then reads must already hold
        // all of that thread's own detectors up to i.
        static_cast<void>(context.DetectConfigurations());
        if (!snapshot_is_whole(context.GetConfigurations())) {
          ++bad_snapshots;
        }
      }
    };
  };
  std::vector<std::function<void()>> calls = {adder(L'A'), adder(L'B')};
  RunTogether(&calls);

  CHECK(bad_snapshots == 0);
  REQUIRE(context.DetectConfigurations() == S_OK);
  const std::vector<ProxyConfiguration> configs = context.GetConfigurations();
  // After both threads finish, one more detection must return one record for each of the 400
  // detectors.
  CHECK(configs.size() == 2 * kPerThread);
  CHECK(snapshot_is_whole(configs));
}

namespace {

// Counts the callers inside Detect at the same time.
class OverlapDetector : public ProxyDetectorInterface {
 public:
  OverlapDetector(std::atomic<int>* inside, std::atomic<int>* most)
      : inside_(inside), most_(most) {}
  HRESULT Detect(ProxyConfiguration* config) noexcept override {
    // inside counts the callers in Detect right now. The loop raises most to that count unless
    // another thread has already stored a higher one.
    const int now = ++*inside_;
    int seen = *most_;
    // compare_exchange_weak reloads seen when it fails, so the loop stops once most is at least
    // now.
    while (now > seen && !most_->compare_exchange_weak(seen, now)) {
    }
    ::Sleep(1);  // widens the window in which a second caller would get in
    --*inside_;
    config->source = L"overlap";
    return S_OK;
  }

 private:
  std::atomic<int>* inside_;
  std::atomic<int>* most_;
};

}  // namespace

TEST_CASE("two threads that detect at once take turns") {
  NetworkContext context;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  for (int i = 0; i < 5; ++i) {
    context.AddDetector(std::make_unique<OverlapDetector>(&inside, &most));
  }
  auto detect = [&context] {
    for (int i = 0; i < 20; ++i) {
      static_cast<void>(context.DetectConfigurations());
    }
  };
  std::vector<std::function<void()>> calls(4, detect);
  RunTogether(&calls);
  // Four threads run detection twenty times each over five detectors. A peak of exactly one caller
  // shows that no two Detect calls ever overlapped.
  CHECK(most == 1);
  // Each run replaces the list, so five detectors leave five records however the runs interleave.
  CHECK(context.GetConfigurations().size() == 5);
}

TEST_CASE("Instance gives one context to threads that arrive at once") {
  // Each thread writes only its own slot, so the threads need no lock while storing their results.
  std::vector<NetworkContext*> seen(8, nullptr);
  std::vector<std::function<void()>> calls(seen.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    calls[i] = [&seen, i] { seen[i] = NetworkContext::Instance(); };
  }
  RunTogether(&calls);
  REQUIRE(seen[0] != nullptr);
  for (NetworkContext* context : seen) {
    CHECK(context == seen[0]);
  }
  // A later call from the main thread must return the same context the eight racing threads got.
  CHECK(NetworkContext::Instance() == seen[0]);
}

namespace {

// WinHTTP under Wine always loads and opens a session, so a client that fails to
// come up or to open one can only be a stand-in. Only Initialize and Open are used
// by the context; everything else answers E_NOTIMPL.
struct FakeClientScript {
  HRESULT initialize_result = S_OK;
  HRESULT open_result = S_OK;
  HINTERNET session = nullptr;
  // What the context passed to Open.
  int open_calls = 0;
  // These pointers start at 1 rather than null. A null found after Initialize then proves that the
  // context passed null, not that Open was never reached.
  const wchar_t* user_agent = reinterpret_cast<const wchar_t*>(1);
  DWORD access_type = 0;
  const wchar_t* proxy = reinterpret_cast<const wchar_t*>(1);
  const wchar_t* proxy_bypass = reinterpret_cast<const wchar_t*>(1);
  // Raised in the constructor and lowered in the destructor, so it counts the fake clients that
  // have not yet been deleted.
  int live_clients = 0;
};
FakeClientScript g_script;

class FakeHttpClient : public UnimplementedHttpClient {
 public:
  FakeHttpClient() { ++g_script.live_clients; }
  ~FakeHttpClient() override { --g_script.live_clients; }
  HRESULT Initialize() noexcept override { return g_script.initialize_result; }
  HRESULT Open(const wchar_t* user_agent, DWORD access_type, const wchar_t* proxy,
               const wchar_t* proxy_bypass, HINTERNET* session) noexcept override {
    ++g_script.open_calls;
    g_script.user_agent = user_agent;
    g_script.access_type = access_type;
    g_script.proxy = proxy;
    g_script.proxy_bypass = proxy_bypass;
    if (FAILED(g_script.open_result)) {
      return g_script.open_result;
    }
    *session = g_script.session;
    return S_OK;
  }
};

velmo::HttpClient* CreateFakeHttpClient() {
  return new FakeHttpClient();
}

// Puts the fake in place of both stack keys, so that it is what CreateHttpClient
// makes whichever key it prefers; the earlier creators come back at the end.
class ScopedFakeClient {
 public:
  explicit ScopedFakeClient(velmo::HttpClientCreator creator = CreateFakeHttpClient) {
    // Each construction resets the script, so every case and every test starts from the defaults
    // above.
    g_script = FakeClientScript();
    previous_[0] = velmo::RegisterHttpClientCreator(0, creator);
    previous_[1] = velmo::RegisterHttpClientCreator(1, creator);
  }
  ~ScopedFakeClient() {
    static_cast<void>(velmo::RegisterHttpClientCreator(0, previous_[0]));
    static_cast<void>(velmo::RegisterHttpClientCreator(1, previous_[1]));
  }
  ScopedFakeClient(const ScopedFakeClient&) = delete;
  ScopedFakeClient& operator=(const ScopedFakeClient&) = delete;

 private:
  velmo::HttpClientCreator previous_[2] = {nullptr, nullptr};
};

HANDLE FakeToken() {
  // Fixed non-null values that are only compared, never used as real handles.
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x4321));
}
HINTERNET FakeSession() {
  return reinterpret_cast<HINTERNET>(static_cast<uintptr_t>(0x1234));
}

}  // namespace

TEST_CASE("Initialize opens a direct session without a user agent and keeps the token") {
  ScopedFakeClient fake;
  g_script.session = FakeSession();
  NetworkContext context;
  REQUIRE(context.Initialize(FakeToken()) == S_OK);
  CHECK(context.initialized());
  CHECK(context.session_handle() == FakeSession());
  CHECK(context.impersonation_token() == FakeToken());
  CHECK(g_script.open_calls == 1);
  CHECK(g_script.user_agent == nullptr);
  // 1 is the direct-connection access type, matching ProxyAccessKind::kDirect.
  CHECK(g_script.access_type == 1);
  CHECK(g_script.proxy == nullptr);
  CHECK(g_script.proxy_bypass == nullptr);
  std::wstring sid;
  // The context is expected to record the SID of the user running the process, whatever token it
  // was given.
  REQUIRE(GetProcessUserSid(&sid) == S_OK);
  CHECK(context.user_sid() == sid);
}

TEST_CASE("Initialize failures leave the context uninitialized") {
  struct Case {
    std::string name;
    HRESULT initialize_result;
    HRESULT open_result;
    HRESULT expected;
  };
  // A failing client Initialize is reported as NET_E_NOT_INITIALIZED whatever its code, while a
  // failing Open passes its own code up unchanged.
  const std::vector<Case> cases = {
      {"client cannot come up", HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), S_OK,
       velmo::NET_E_NOT_INITIALIZED},
      {"client fails with E_FAIL", E_FAIL, S_OK, velmo::NET_E_NOT_INITIALIZED},
      {"session cannot be opened", S_OK, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER),
       HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER)},
  };
  for (const Case& test : cases) {
    CAPTURE(test.name);
    ScopedFakeClient fake;
    g_script.initialize_result = test.initialize_result;
    g_script.open_result = test.open_result;
    g_script.session = FakeSession();
    NetworkContext context;
    CHECK(context.Initialize(FakeToken()) == test.expected);
    CHECK_FALSE(context.initialized());
    CHECK(context.session_handle() == nullptr);
    // The token is kept only on success; on either failure the context stores neither a session
    // nor the token.
    CHECK(context.impersonation_token() == nullptr);
  }
  CHECK(static_cast<DWORD>(velmo::NET_E_NOT_INITIALIZED) == 0x80040890u);
}

TEST_CASE("Initialize without any client creator fails with E_UNEXPECTED") {
  // Registering a null creator under both keys leaves CreateHttpClient nothing to call, which the
  // context reports as E_UNEXPECTED.
  ScopedFakeClient none(nullptr);
  NetworkContext context;
  CHECK(context.Initialize(FakeToken()) == E_UNEXPECTED);
  CHECK_FALSE(context.initialized());
  CHECK(context.impersonation_token() == nullptr);
}

TEST_CASE("a second Initialize replaces the client and deletes the earlier one") {
  ScopedFakeClient fake;
  NetworkContext context;
  g_script.initialize_result = E_FAIL;
  CHECK(context.Initialize(nullptr) == velmo::NET_E_NOT_INITIALIZED);
  // After the failed Initialize one client is still alive, so the context keeps the client even
  // though its Initialize failed.
  CHECK(g_script.live_clients == 1);
  g_script.initialize_result = S_OK;
  g_script.session = FakeSession();
  CHECK(context.Initialize(nullptr) == S_OK);
  // The count is still one after the second Initialize, so the earlier client was deleted when the
  // new one took its place.
  CHECK(g_script.live_clients == 1);
  CHECK(context.initialized());
  CHECK(context.impersonation_token() == nullptr);
}
