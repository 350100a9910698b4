// A usage ping's text from its facts, and two pings of one process sent at once to
// the statistics server of the test's network namespace.
#include <windows.h>

#include <string>
#include <vector>

#include "net/network_setup.h"
#include "ping/ping_url.h"
#include "ping/usage_ping.h"
#include "tests/support/observed_winhttp.h"
#include "tests/support/stats_server.h"
#include "tests/support/test_support.h"

namespace {

PingFacts BaseFacts() {
  PingFacts facts;
  facts.event = PingEvent::End;
  facts.region = L"DE";
  facts.brand = L"QRST";
  facts.user_id = L"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  facts.result = static_cast<HRESULT>(0x80070002);
  facts.os = 7;
  return facts;
}

// What BaseFacts gives, written out, with the parts a case changes.
struct Query {
  std::wstring app = L"End";
  std::wstring old_v = L"_cur";
  std::wstring gl = L"de";
  std::wstring after_ec;  // between the result and the OS
  std::wstring tail;      // after the OS
  std::wstring path = L"/install";

  std::wstring Text() const {
    return path + L"?qz_app=TarvikUpdater" + app + L"&v=2.4.1739.5352&old_v=" + old_v +
           L"&hl=&gl=" + gl + L"&brand=QRST&userid=0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0" +
           L"&ec=2147942402" + after_ec + L"&os=7" + tail;
  }
};

// Every client the process makes from the first call on is observed. The calls
// outlive the test cases because the process's network context keeps its client;
// the first call must come before the process's first ping.
ObservedCalls& ProcessCalls() {
  static ObservedCalls calls;
  static ScopedObservedClient observed(&calls);
  return calls;
}

}  // namespace

TEST_CASE("the brand is the run of word characters after the first brand=") {
  struct Case {
    const wchar_t* text;
    const wchar_t* brand;
  };
  const Case cases[] = {
      {L"-install -extra x=1&brand=QRST_9-x&y=2", L"QRST_9"},
      {L"-install -extra x=1", L""},
      {L"brand=ONE&brand=TWO", L"ONE"},
      {L"brand=", L""},
      {L"brand=AbC09", L"AbC09"},
      {L"Brand=UPPER", L""},                 // the key is case-sensitive
      {L"xbrand=INNER", L"INNER"},           // found anywhere in the text
      {L"brand=\u00c9t\u00e9", L""},         // letters outside ASCII end it
      {L"brand=LONG_LONG_LONG_LONG_LONG_LONG", L"LONG_LONG_LONG_LONG_LONG_LONG"},
  };
  for (const Case& c : cases) {
    INFO(Narrow(c.text));
    CHECK(FindBrand(c.text) == c.brand);
  }
}

TEST_CASE("the path and query carry every fact in the server's order") {
  struct Case {
    const char* name;
    void (*adjust)(PingFacts*);
    std::wstring expected;
  };
  const auto query = [](void (*change)(Query*)) {
    Query q;
    change(&q);
    return q.Text();
  };
  const Case cases[] = {
      {"an end ping", [](PingFacts*) {}, query([](Query*) {})},
      {"the start ping's name and zero result",
       [](PingFacts* f) {
         f->event = PingEvent::Start;
         f->result = S_OK;
       },
       L"/install?qz_app=TarvikUpdaterStart&v=2.4.1739.5352&old_v=_cur&hl=&gl=de&brand=QRST"
       L"&userid=0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0&ec=0&os=7"},
      {"plain and unknown events share the plain name",
       [](PingFacts* f) { f->event = static_cast<PingEvent>(9); },
       query([](Query* q) { q->app = L""; })},
      {"the service event", [](PingFacts* f) { f->event = PingEvent::ServiceErr; },
       query([](Query* q) { q->app = L"ServiceErr"; })},
      {"old_version wins over version",
       [](PingFacts* f) {
         f->old_version = L"2.3.1";
         f->version = L"2.4.0.1";
       },
       query([](Query* q) { q->old_v = L"2.3.1"; })},
      {"version alone is marked current", [](PingFacts* f) { f->version = L"2.4.0.1"; },
       query([](Query* q) { q->old_v = L"2.4.0.1_cur"; })},
      {"au right after the result", [](PingFacts* f) { f->au = true; },
       query([](Query* q) { q->after_ec = L"&au=1"; })},
      {"error text with the free space and the administrator flag",
       [](PingFacts* f) {
         f->error_info = L"a b&c=d";
         f->free_disk_bytes = 51234999999ULL;
         f->is_admin = true;
       },
       query([](Query* q) { q->tail = L"&einfo=a b&c=d&fd=51234&ia=1"; })},
      {"free space is sent as the low 32 bits of the megabytes",
       [](PingFacts* f) {
         f->error_info = L"x";
         f->free_disk_bytes = (1ULL << 32) * 1000000ULL + 5000000ULL;
       },
       query([](Query* q) { q->tail = L"&einfo=x&fd=5&ia=0"; })},
      {"region CN adds the machine id last",
       [](PingFacts* f) {
         f->region = L"CN";
         f->error_info = L"x";
         f->machine_id = L"abc0";
       },
       query([](Query* q) {
         q->gl = L"cn";
         q->tail = L"&einfo=x&fd=0&ia=0&mi=abc0";
       })},
      {"region TW adds nothing",
       [](PingFacts* f) {
         f->region = L"TW";
         f->machine_id = L"abc0";
       },
       query([](Query* q) { q->gl = L"tw"; })},
      {"no region", [](PingFacts* f) { f->region.clear(); },
       query([](Query* q) { q->gl = L""; })},
      {"home_path",
       [](PingFacts* f) {
         f->has_home_path = true;
         f->home_path = L"beta";
       },
       query([](Query* q) { q->path = L"/beta/install"; })},
      {"home_path ending in a slash",
       [](PingFacts* f) {
         f->has_home_path = true;
         f->home_path = L"beta/";
       },
       query([](Query* q) { q->path = L"/beta/install"; })},
      {"an empty home_path", [](PingFacts* f) { f->has_home_path = true; },
       query([](Query*) {})},
      {"a home_path value counts only when it exists",
       [](PingFacts* f) { f->home_path = L"ignored"; }, query([](Query*) {})},
  };
  for (const Case& c : cases) {
    INFO(c.name);
    PingFacts facts = BaseFacts();
    c.adjust(&facts);
    CHECK(ComposePingPathAndQuery(facts) == c.expected);
  }
}

TEST_CASE("a path and query longer than 2,048 characters are cut to 2,048") {
  for (const size_t length : {2047u, 2048u, 2049u, 5000u}) {
    INFO(length);
    PingFacts facts = BaseFacts();
    const std::wstring full = Query().Text() + L"&einfo=";
    // The text then the free space and the administrator flag: "&fd=0&ia=0".
    facts.error_info = std::wstring(length - full.size() - 10, L'e');
    const std::wstring composed = ComposePingPathAndQuery(facts);
    CHECK(composed.size() == (length < 2048 ? length : 2048));
    CHECK(composed.compare(0, full.size(), full) == 0);
  }
}

TEST_CASE("only what would break the request line is escaped") {
  struct Case {
    std::wstring text;
    size_t limit;
    std::wstring expected;
  };
  const Case cases[] = {
      {L"a&b c=%41~\"<>#\u00e9", 100, L"a&b c=%41~\"<>#\u00e9"},  // all left to the server
      {L"a\r\nb", 100, L"a%250D%250Ab"},
      {std::wstring(L"n\0t\x1f", 4), 100, L"n%2500t%251F"},
      {L"x\x7f", 100, L"x\x7f"},
      {L"%0a%0D%1F%20%7e", 100, L"%250a%250D%251F%20%7e"},  // escapes that decode to one
      {L"%0", 100, L"%0"},                                      // not an escape
      {L"%%0A", 100, L"%%250A"},
      {L"abc\r", 4, L"abc"},  // never cut inside an escape made here
      {L"abc\r", 8, L"abc%250D"},
      {L"abcdef", 4, L"abcd"},
  };
  for (const Case& c : cases) {
    INFO(Narrow(c.text));
    CHECK(ProtectRequestLine(c.text, c.limit) == c.expected);
  }
}

TEST_CASE("the URL puts scheme, host and port before the path") {
  struct Case {
    const wchar_t* path;
    INTERNET_PORT port;
    const wchar_t* url;
  };
  const Case cases[] = {
      {L"/install?x=1", 80, L"http://stats.example:80/install?x=1"},
      {L"install?x=1", 80, L"http://stats.example:80/install?x=1"},
      {L"/a", 443, L"https://stats.example:443/a"},
      {L"", 8080, L"http://stats.example:8080/"},
      {L"/a", 65535, L"http://stats.example:65535/a"},
  };
  for (const Case& c : cases) {
    INFO(Narrow(c.path));
    CHECK(BuildPingUrl(c.path, L"stats.example", c.port) == c.url);
  }
}

TEST_CASE("two pings sent at once set up the network once and send one user id") {
  ObservedCalls& calls = ProcessCalls();
  StatsServer server;
  server.Clear();
  // The server answers neither ping until both are in, so they truly overlap.
  server.SetMode("pair");
  HRESULT results[2] = {E_FAIL, E_FAIL};
  std::vector<std::function<void()>> pings = {
      [&] { results[0] = SendUsagePing(L"", S_OK, false, L"", PingEvent::Start); },
      [&] { results[1] = SendUsagePing(L"brand=QRST", 5, false, L"", PingEvent::Plain); },
  };
  RunTogether(&pings);
  server.SetMode("answer");
  CHECK(results[0] == S_OK);
  CHECK(results[1] == S_OK);
  CHECK(server.MostHeld() == 2);
  CHECK(calls.opens == 1);
  const std::vector<std::string> requests = server.Requests();
  REQUIRE(requests.size() == 2);
  const auto user_id = [](const std::string& line) {
    const size_t at = line.find("&userid=");
    return line.substr(at + 8, line.find('&', at + 1) - at - 8);
  };
  CHECK(user_id(requests[0]).size() == 36);
  CHECK(user_id(requests[0]) == user_id(requests[1]));

  // A later ping of the same process keeps both.
  server.Clear();
  CHECK(SendUsagePing(L"", 0, true, L"", PingEvent::End) == S_OK);
  CHECK(calls.opens == 1);
  REQUIRE(server.Requests().size() == 1);
  CHECK(user_id(server.Requests()[0]) == user_id(requests[0]));
}

TEST_CASE("control characters in a value reach WinHTTP only as escapes") {
  // Wine's WinHTTP escapes control characters of a request's path itself, so the
  // wire alone cannot show the installer's own care: what the installer hands to
  // WinHTTP is read here, after the transport has decoded the URL's escapes.
  ObservedCalls& calls = ProcessCalls();
  StatsServer server;
  server.Clear();
  calls.object_names.clear();
  // CR LF would end the request line; a tab and an escape that decodes to a line
  // feed are as unwelcome; "%41" is an escape the transport decodes, as always.
  const std::wstring text = std::wstring(L"a\r\nb\tc%0Ad%41e\0z", 16);
  CHECK(SendUsagePing(L"", 0, false, text, PingEvent::Plain) == S_OK);
  REQUIRE(calls.object_names.size() == 1);
  const std::wstring& handed = calls.object_names[0];
  for (const wchar_t c : handed) {
    CHECK(c >= 0x20);
  }
  const size_t einfo = handed.find(L"&einfo=");
  REQUIRE(einfo != std::wstring::npos);
  CHECK(handed.substr(einfo, handed.find(L"&fd=") - einfo) == L"&einfo=a%0D%0Ab%09c%0AdAe%00z");
  const std::vector<std::string> requests = server.Requests();
  REQUIRE(requests.size() == 1);
  CHECK(requests[0].find("&einfo=a%0D%0Ab%09c%0AdAe%00z&fd=") != std::string::npos);
}
