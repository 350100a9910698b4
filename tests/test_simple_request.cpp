#include <windows.h>

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "net/net_errors.h"
#include "net/simple_request.h"
#include "net/winhttp.h"
#include "tests/support/loopback_server.h"
#include "tests/support/observed_winhttp.h"
#include "tests/support/test_support.h"
#include "tests/support/unimplemented_http_client.h"

using velmo::HttpClient;
using velmo::SimpleRequest;

// Freed memory is overwritten before the heap gets it back, in the whole
// program: a use after free in the code under test then reads garbage at once
// (and fails or crashes) instead of the values the memory still held.
void* operator new(size_t size) {
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  return memory;
}

void operator delete(void* memory) noexcept {
  if (memory != nullptr) {
    std::memset(memory, 0xDD, _msize(memory));
    std::free(memory);
  }
}

void operator delete(void* memory, size_t) noexcept {
  operator delete(memory);
}

namespace {

constexpr HRESULT kResendRequest = static_cast<HRESULT>(0x80072F00);  // 12032

// The loopback server's deterministic body: byte i is (i * 7 + 3) % 251.
std::string Pattern(int n, int start = 0) {
  std::string bytes;
  for (int i = start; i < n; ++i) {
    bytes.push_back(static_cast<char>((i * 7 + 3) % 251));
  }
  return bytes;
}

std::string ToString(const std::vector<BYTE>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

struct Outcome {
  HRESULT result = E_FAIL;
  int status = 0;
  std::string body;
};

Outcome Fetch(const LoopbackSession& session, const std::wstring& path,
              const std::wstring& file = L"", const std::string* post_body = nullptr) {
  SimpleRequest request;
  request.set_session_handle(session.handle());
  request.set_url(LoopbackUrl(path));
  request.set_filename(file);
  if (post_body != nullptr) {
    request.set_request_buffer(post_body->data(), static_cast<DWORD>(post_body->size()));
  }
  Outcome outcome;
  outcome.result = request.Send();
  outcome.status = request.GetHttpStatusCode();
  outcome.body = ToString(request.GetResponse());
  return outcome;
}

}  // namespace

TEST_CASE("a request reports the documented results before anything was sent") {
  SimpleRequest request;
  std::wstring value = L"untouched";
  CHECK(request.QueryHeadersString(22, nullptr, &value) == E_UNEXPECTED);
  CHECK(value == L"untouched");
  CHECK(request.GetHttpStatusCode() == 0);
  CHECK(request.GetResponse().empty());
  CHECK(request.GetResponseHeaders().empty());
  CHECK(request.ToString() == L"WinHTTP");
  CHECK(request.user_agent() == L"Tarvik Updater/2.4.1739.5352;winhttp");

  request.set_url(L"http://127.0.0.1:1/");
  CHECK(request.Send() == velmo::NET_E_NOT_INITIALIZED);
}

TEST_CASE("a stop raised before Send makes that Send return S_FALSE without a request") {
  LoopbackSession session;
  ScratchFolder folder;
  SimpleRequest request;
  request.set_session_handle(session.handle());
  request.set_url(LoopbackUrl(L"/bytes/10"));
  request.set_filename(folder.File(L"out.bin"));
  REQUIRE(request.Stop() == S_OK);
  CHECK(request.Send() == S_FALSE);
  CHECK(request.GetHttpStatusCode() == 0);
  CHECK_FALSE(PathExists(folder.File(L"out.bin")));
  // The flag is consumed: the next Send runs.
  CHECK(request.Send() == S_OK);
  CHECK(ReadFileBytes(folder.File(L"out.bin")) == Pattern(10));
}

TEST_CASE("a GET into memory keeps the exact body and every status from the server") {
  LoopbackSession session;
  struct Case {
    const wchar_t* path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {L"/bytes/70000", 200, Pattern(70000)},
      {L"/bytes/0", 200, ""},
      {L"/status/404", 404, "status 404"},
      {L"/status/500", 500, "status 500"},
      {L"/204", 204, ""},
      {L"/304", 304, ""},
  };
  for (const Case& c : cases) {
    CAPTURE(Narrow(c.path));
    const Outcome outcome = Fetch(session, c.path);
    CHECK(outcome.result == S_OK);
    CHECK(outcome.status == c.status);
    CHECK(outcome.body == c.body);
  }
}

TEST_CASE("a status above 505 from the server fails the request") {
  LoopbackSession session;
  for (const wchar_t* path : {L"/status/506", L"/status/599"}) {
    CAPTURE(Narrow(path));
    const Outcome outcome = Fetch(session, path);
    CHECK(outcome.result == E_FAIL);
    CHECK(outcome.body.empty());
  }
}

TEST_CASE("the response headers stay readable after Send") {
  LoopbackSession session;
  SimpleRequest request;
  request.set_session_handle(session.handle());
  request.set_url(LoopbackUrl(L"/header/X-Probe/42"));
  REQUIRE(request.Send() == S_OK);
  std::wstring value;
  CHECK(request.QueryHeadersString(WINHTTP_QUERY_CUSTOM, L"X-Probe", &value) == S_OK);
  CHECK(value == L"42");
  CHECK(request.GetResponseHeaders().find(L"X-Probe: 42\r\n") != std::wstring::npos);
  REQUIRE(request.Close() == S_OK);
  CHECK(request.QueryHeadersString(WINHTTP_QUERY_CUSTOM, L"X-Probe", &value) == E_UNEXPECTED);
}

TEST_CASE("the server sees the user agent, extra headers and a POST body") {
  LoopbackSession session;
  SUBCASE("GET") {
    SimpleRequest request;
    request.set_session_handle(session.handle());
    request.set_url(LoopbackUrl(L"/echo?x=1"));
    request.set_additional_headers(L"X-Extra: yes\r\n");
    REQUIRE(request.Send() == S_OK);
    const std::string echo = ToString(request.GetResponse());
    CHECK(echo.find("GET /echo?x=1 HTTP/1.1\r\n") == 0);
    CHECK(echo.find("User-Agent: Tarvik Updater/2.4.1739.5352;winhttp\r\n") != std::string::npos);
    CHECK(echo.find("X-Extra: yes\r\n") != std::string::npos);
    CHECK(echo.find("Range:") == std::string::npos);
  }
  SUBCASE("POST") {
    const std::string body = "payload=1&more=2";
    const Outcome outcome = Fetch(session, L"/echo", L"", &body);
    CHECK(outcome.result == S_OK);
    CHECK(outcome.body.find("POST /echo HTTP/1.1\r\n") == 0);
    CHECK(outcome.body.find("Content-Length: 16\r\n") != std::string::npos);
  }
}

TEST_CASE("a download to a file writes the body and leaves memory empty") {
  LoopbackSession session;
  ScratchFolder folder;
  const std::wstring file = folder.File(L"out.bin");
  const Outcome outcome = Fetch(session, L"/bytes/100000", file);
  CHECK(outcome.result == S_OK);
  CHECK(outcome.status == 200);
  CHECK(outcome.body.empty());
  CHECK(ReadFileBytes(file) == Pattern(100000));
}

TEST_CASE("a file that holds data is resumed with a range request") {
  LoopbackSession session;
  ScratchFolder folder;
  const std::wstring file = folder.File(L"part.bin");
  WriteFileBytes(file, Pattern(1000));

  SUBCASE("a 206 answer appends the rest") {
    const Outcome outcome = Fetch(session, L"/range/3000", file);
    CHECK(outcome.result == S_OK);
    CHECK(outcome.status == 206);
    CHECK(ReadFileBytes(file) == Pattern(3000));
  }
  SUBCASE("a 200 answer is refused and the file keeps its earlier bytes") {
    const Outcome outcome = Fetch(session, L"/norange/3000", file);
    CHECK(outcome.result == velmo::NET_E_RESUME_REFUSED);
    CHECK(outcome.status == 200);
    CHECK(ReadFileBytes(file) == Pattern(1000));
  }
  SUBCASE("204 and 304 answers truncate back and succeed") {
    for (const wchar_t* path : {L"/204", L"/304"}) {
      CAPTURE(Narrow(path));
      CHECK(Fetch(session, path, file).result == S_OK);
      CHECK(ReadFileBytes(file) == Pattern(1000));
    }
  }
  SUBCASE("a dropped connection truncates back") {
    CHECK(FAILED(Fetch(session, L"/drop", file).result));
    CHECK(ReadFileBytes(file) == Pattern(1000));
  }
}

TEST_CASE("a new file that gets no body is removed") {
  LoopbackSession session;
  ScratchFolder folder;
  for (const wchar_t* path : {L"/204", L"/304", L"/drop"}) {
    CAPTURE(Narrow(path));
    const std::wstring file = folder.File(L"new.bin");
    const Outcome outcome = Fetch(session, path, file);
    CHECK((std::wstring(path) == L"/drop" ? FAILED(outcome.result) : outcome.result == S_OK));
    CHECK_FALSE(PathExists(file));
  }
}

TEST_CASE("a destination that cannot be opened fails before anything is sent") {
  LoopbackSession session;
  ScratchFolder folder;
  const Outcome outcome = Fetch(session, L"/bytes/10", folder.File(L"missing\\out.bin"));
  CHECK(FAILED(outcome.result));
  CHECK(outcome.status == 0);
}

namespace {

struct CancelContext {
  SimpleRequest* request;
  DWORD delay_ms;
};

DWORD WINAPI CancelLater(void* parameter) {
  auto* context = static_cast<CancelContext*>(parameter);
  Sleep(context->delay_ms);
  return static_cast<DWORD>(context->request->Cancel());
}

}  // namespace

TEST_CASE("Cancel from another thread ends a slow download and deletes its file") {
  LoopbackSession session;
  ScratchFolder folder;
  const std::wstring file = folder.File(L"slow.bin");
  SimpleRequest request;
  request.set_session_handle(session.handle());
  // 200 chunks 50 ms apart: ten seconds, far longer than the cancel delay.
  request.set_url(LoopbackUrl(L"/slow/204800/50"));
  request.set_filename(file);
  CancelContext context{&request, 500};
  ScopedHandle thread(CreateThread(nullptr, 0, CancelLater, &context, 0, nullptr));
  REQUIRE(thread.is_valid());
  CHECK(request.Send() == velmo::NET_E_CANCELLED);
  REQUIRE(WaitForSingleObject(thread.get(), 30000) == WAIT_OBJECT_0);
  DWORD cancel_result = 1;
  REQUIRE(GetExitCodeThread(thread.get(), &cancel_result));
  CHECK(cancel_result == S_OK);
  CHECK_FALSE(PathExists(file));
  // Cancel is final for the object.
  CHECK(request.Send() == velmo::NET_E_CANCELLED);
}

TEST_CASE("a cancelled request deletes a file even when it held earlier data") {
  LoopbackSession session;
  ScratchFolder folder;
  const std::wstring file = folder.File(L"part.bin");
  WriteFileBytes(file, Pattern(1000));
  SimpleRequest request;
  request.set_session_handle(session.handle());
  request.set_url(LoopbackUrl(L"/range/3000"));
  request.set_filename(file);
  REQUIRE(request.Cancel() == S_OK);
  CHECK(request.Send() == velmo::NET_E_CANCELLED);
  CHECK_FALSE(PathExists(file));
}

TEST_CASE("a body that breaks off after its first bytes gives the file back its old length") {
  // The server announces the whole answer, sends its first 600 bytes and then
  // closes the connection, so bytes have been written past the file's old end
  // when the transfer fails. Wine's WinHTTP ends the reads there as if the body
  // were complete (after a reset as well); the request itself must see that 600
  // bytes are not the announced length.
  struct Case {
    const char* name;
    bool file_held_data;  // the first 1,000 bytes of the body, before the request
    int status;
  };
  const Case cases[] = {
      {"a resumed file is cut back to its 1,000 bytes", true, 206},
      {"a new file is deleted", false, 200},
  };
  for (const Case& c : cases) {
    INFO(c.name);
    // A session per case: Wine may keep the broken connection for the next request.
    LoopbackSession session;
    ScratchFolder folder;
    const std::wstring file = folder.File(L"cut.bin");
    if (c.file_held_data) {
      WriteFileBytes(file, Pattern(1000));
    }
    ObservedCalls observed;
    ScopedObservedClient observing(&observed);
    SimpleRequest request;
    request.set_session_handle(session.handle());
    request.set_url(LoopbackUrl(L"/cut/3000/600"));
    request.set_filename(file);
    const HRESULT result = request.Send();
    CHECK(FAILED(result));
    CHECK(result != velmo::NET_E_CANCELLED);
    CHECK(request.GetHttpStatusCode() == c.status);
    CHECK(observed.bytes_read == 600);  // read, so written to the file, before the failure
    if (c.file_held_data) {
      CHECK(ReadFileBytes(file) == Pattern(1000));
    } else {
      CHECK_FALSE(PathExists(file));
    }
  }
}

TEST_CASE("a body that breaks off in memory fails the request") {
  LoopbackSession session;
  ObservedCalls observed;
  ScopedObservedClient observing(&observed);
  SimpleRequest request;
  request.set_session_handle(session.handle());
  request.set_url(LoopbackUrl(L"/cut/3000/600"));
  CHECK(FAILED(request.Send()));
  CHECK(observed.bytes_read == 600);
  CHECK(request.GetHttpStatusCode() == 200);
}

namespace {

struct SendJob {
  SimpleRequest* request;
  HRESULT result;
};

DWORD WINAPI RunSend(void* parameter) {
  auto* job = static_cast<SendJob*>(parameter);
  job->result = job->request->Send();
  return 0;
}

// Send on a thread of its own. Finish waits generously: a Send that does not end
// within the wait counts as hung; it is then cancelled and resumed and, when a
// release path is given, the server's hold released, so that the test can
// still clean up.
class BackgroundSend {
 public:
  explicit BackgroundSend(SimpleRequest* request) : job_{request, E_FAIL} {
    thread_.reset(CreateThread(nullptr, 0, RunSend, &job_, 0, nullptr));
    REQUIRE(thread_.is_valid());
  }
  ~BackgroundSend() {
    if (thread_.is_valid()) {
      static_cast<void>(Finish());
    }
  }
  BackgroundSend(const BackgroundSend&) = delete;
  BackgroundSend& operator=(const BackgroundSend&) = delete;

  HRESULT Finish(const LoopbackSession* session = nullptr, const wchar_t* release_path = nullptr) {
    const bool ended = WaitForSingleObject(thread_.get(), 90000) == WAIT_OBJECT_0;
    CHECK_MESSAGE(ended, "Send did not end");
    if (!ended) {
      static_cast<void>(job_.request->Cancel());
      static_cast<void>(job_.request->Resume());
      if (session != nullptr && release_path != nullptr) {
        static_cast<void>(Fetch(*session, release_path));
      }
      WaitForSingleObject(thread_.get(), INFINITE);
    }
    thread_.reset();
    return job_.result;
  }

 private:
  SendJob job_;
  ScopedHandle thread_;
};

}  // namespace

TEST_CASE("a cancel ends a request that waits for an answer that never comes") {
  // The server reads the request and then holds the connection without a word
  // until the test releases it; the receive time-out is raised far beyond the
  // test's waits. So only the cancel can end the wait, and a cancel that does
  // not reach the blocked call shows as the wait for Send running out. Windows'
  // WinHTTP ends a call blocked on a handle that another thread closes; Wine's
  // does not (it keeps waiting for the server; its SendRequest already waits for
  // the answer), so the observed client ends the blocked call on the close as
  // Windows would, while the real call waits on until the server is released.
  LoopbackSession session;
  velmo::WinHttp client;
  REQUIRE(client.Initialize() == S_OK);
  REQUIRE(client.SetTimeouts(session.handle(), 0, 60000, 60000, 600000) == S_OK);
  ObservedCalls observed;
  ScopedHandle blocked(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  REQUIRE(blocked.is_valid());
  observed.blocked_event = blocked.get();
  observed.close_aborts_blocked_calls = true;
  ScopedObservedClient observing(&observed);
  SimpleRequest request;
  request.set_session_handle(session.handle());
  request.set_url(LoopbackUrl(L"/hold/cancel/300000"));
  BackgroundSend send(&request);
  REQUIRE(WaitForSingleObject(blocked.get(), 60000) == WAIT_OBJECT_0);
  CHECK(request.Cancel() == S_OK);
  CHECK(send.Finish(&session, L"/release/cancel") == velmo::NET_E_CANCELLED);
  CHECK(observed.sends == 1);
  CHECK(observed.abandoned_calls.size() == 1);
  // Lets the real call end before the observed client waits for it.
  CHECK(Fetch(session, L"/release/cancel").result == S_OK);
}

namespace {

// A transfer over the real stack that pauses itself right after its first
// bytes: the read loop notices the pause at the end of that chunk, and Send
// closes the paused attempt and waits. Start returns at that point.
struct PausedTransfer {
  PausedTransfer(const LoopbackSession& session, const std::wstring& path,
                 const std::wstring& file) {
    REQUIRE(closed.is_valid());
    observed.close_event = closed.get();
    observed.on_data = [this] {
      if (!paused) {
        paused = true;
        CHECK(request.Pause() == S_OK);
      }
    };
    request.set_session_handle(session.handle());
    request.set_url(LoopbackUrl(path));
    request.set_filename(file);
  }

  void Start() {
    send = std::make_unique<BackgroundSend>(&request);
    REQUIRE(WaitForSingleObject(closed.get(), 60000) == WAIT_OBJECT_0);
    REQUIRE(paused);
  }

  ObservedCalls observed;
  ScopedObservedClient observing{&observed};
  SimpleRequest request;
  ScopedHandle closed{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  bool paused = false;
  std::unique_ptr<BackgroundSend> send;
};

}  // namespace

TEST_CASE("a paused transfer: stopped, cancelled or resumed") {
  // 8 KB in chunks of 1 KB, 20 ms apart.
  const std::wstring path = L"/slow/8192/20";
  LoopbackSession session;
  ScratchFolder folder;
  const std::wstring file = folder.File(L"paused.bin");

  SUBCASE("Stop keeps the partial file, and a later Send continues it with a range request") {
    PausedTransfer transfer(session, path, file);
    transfer.Start();
    CHECK(transfer.request.Stop() == S_OK);
    CHECK(transfer.send->Finish() == S_FALSE);
    CHECK(transfer.observed.sends == 1);
    const int kept = transfer.observed.bytes_read;
    REQUIRE(kept > 0);
    REQUIRE(kept < 8192);
    CHECK(ReadFileBytes(file) == Pattern(kept));

    CHECK(transfer.request.Send() == S_OK);
    CHECK(transfer.request.GetHttpStatusCode() == 206);
    CHECK(transfer.observed.sends == 2);
    CHECK(ReadFileBytes(file) == Pattern(8192));
  }
  SUBCASE("Cancel ends the waiting Send without a new request and deletes the file") {
    PausedTransfer transfer(session, path, file);
    transfer.Start();
    REQUIRE(PathExists(file));
    CHECK(transfer.request.Cancel() == S_OK);
    CHECK(transfer.send->Finish() == velmo::NET_E_CANCELLED);
    CHECK(transfer.observed.sends == 1);
    CHECK_FALSE(PathExists(file));
  }
  SUBCASE("Resume restarts a download into memory from the beginning") {
    PausedTransfer transfer(session, path, L"");
    transfer.Start();
    CHECK(transfer.observed.bytes_read > 0);
    CHECK(transfer.request.Resume() == S_OK);
    CHECK(transfer.send->Finish() == S_OK);
    CHECK(transfer.observed.sends == 2);
    CHECK(transfer.request.GetHttpStatusCode() == 200);
    // The body of the new attempt alone: not the first bytes twice, not cut.
    CHECK(ToString(transfer.request.GetResponse()) == Pattern(8192));
  }
}

TEST_CASE("Close from another thread during a slow download ends that Send safely") {
  // The reading thread holds still right after a chunk arrived, until the other
  // thread has closed the request; then the transfer goes on with what Close
  // left behind. Freed memory is overwritten in this program (see the top of the
  // file), so an attempt freed under the transfer would crash it here.
  LoopbackSession session;
  ObservedCalls observed;
  ScopedObservedClient observing(&observed);
  SimpleRequest request;
  ScopedHandle arrived(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ScopedHandle closed(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  REQUIRE(arrived.is_valid());
  REQUIRE(closed.is_valid());
  bool handed_over = false;
  observed.on_data = [&] {
    if (!handed_over) {
      handed_over = true;
      SetEvent(arrived.get());
      CHECK(WaitForSingleObject(closed.get(), 60000) == WAIT_OBJECT_0);
    }
  };
  request.set_session_handle(session.handle());
  // 200 chunks 50 ms apart: ten seconds, far longer than the test needs.
  request.set_url(LoopbackUrl(L"/slow/204800/50"));
  BackgroundSend send(&request);
  REQUIRE(WaitForSingleObject(arrived.get(), 60000) == WAIT_OBJECT_0);
  CHECK(request.Close() == S_OK);
  SetEvent(closed.get());
  CHECK(send.Finish() == velmo::NET_E_CANCELLED);
  CHECK(request.GetHttpStatusCode() == 0);
  CHECK(request.GetResponse().empty());

  // Close is not final: the next Send makes a new attempt.
  request.set_url(LoopbackUrl(L"/bytes/5000"));
  CHECK(request.Send() == S_OK);
  CHECK(request.GetHttpStatusCode() == 200);
  CHECK(ToString(request.GetResponse()) == Pattern(5000));
}

TEST_CASE("escapes in a query reach the server as decoding and WinHTTP's escaping leave them") {
  // The request cracks its URL with escape sequences decoded, and WinHTTP then
  // escapes what may not stand in a request line, but not "%". The pings insert
  // their values unencoded, so this is the form their queries arrive in. The
  // server sends back the request line exactly as it came in.
  // Wine sends a character outside ASCII as escaped UTF-8 and a fragment with
  // its "#" escaped as part of the query; Windows' WinHTTP may convert such a
  // character through another code page, and may leave the fragment out.
  struct Case {
    const wchar_t* query;
    const char* sent;
  };
  const Case cases[] = {
      {L"a=%41%7e", "a=A~"},          // escapes are decoded
      {L"e=%2541", "e=%41"},          // once: the server decodes what is left again
      {L"c=%25&d=%26", "c=%&d=&"},    // a decoded "%" goes out bare, a decoded "&" splits
      {L"i=%zz&j=%4", "i=%zz&j=%4"},  // no escape sequences: left as they are
      {L"b=x y", "b=x%20y"},          // WinHTTP escapes a space
      {L"f=\"<>[]^`{|}", "f=%22%3C%3E%5B%5D%5E%60%7B%7C%7D"},
      {L"g=\u00e9", "g=%C3%A9"},
      {L"h=1#frag", "h=1%23frag"},
  };
  LoopbackSession session;
  for (const Case& c : cases) {
    CAPTURE(Narrow(c.query));
    SimpleRequest request;
    request.set_session_handle(session.handle());
    request.set_url(LoopbackUrl(L"/echo?" + std::wstring(c.query)));
    REQUIRE(request.Send() == S_OK);
    const std::string echo = ToString(request.GetResponse());
    CHECK(echo.substr(0, echo.find("\r\n")) == "GET /echo?" + std::string(c.sent) + " HTTP/1.1");
  }
}

TEST_CASE("the request's own User-Agent line replaces one in the extra headers") {
  LoopbackSession session;
  SimpleRequest request;
  request.set_session_handle(session.handle());
  request.set_url(LoopbackUrl(L"/echo"));
  request.set_additional_headers(L"User-Agent: caller\r\nX-Extra: 1\r\n");
  REQUIRE(request.Send() == S_OK);
  const std::string echo = ToString(request.GetResponse());
  size_t agents = 0;
  for (size_t at = echo.find("User-Agent:"); at != std::string::npos;
       at = echo.find("User-Agent:", at + 1)) {
    ++agents;
  }
  CHECK(agents == 1);
  CHECK(echo.find("\r\nUser-Agent: Tarvik Updater/2.4.1739.5352;winhttp\r\n") != std::string::npos);
  CHECK(echo.find("\r\nX-Extra: 1\r\n") != std::string::npos);
}

// ---------------------------------------------------------------------------
// Cases the loopback server cannot produce through Wine's WinHTTP: statuses
// outside 100..505, proxy authentication rounds, a peer that keeps asking for a
// resend, the flags of an https request, the redirect option of a POST (the
// server has no redirecting path) and the proxy record on the request handle
// (Wine accepts that option but ignores it, so a real proxy never sees the
// request). A scripted client stands in for WinHTTP.

namespace {

struct Script {
  std::vector<DWORD> statuses;  // one per ReceiveResponse that succeeds
  DWORD auth_schemes = 0;
  int resend_answers = 0;  // ReceiveResponse calls answered with 12032 first

  int sends = 0;
  int receives = 0;
  std::vector<DWORD> credentials;
  DWORD open_flags = 0;
  std::wstring verb;
  std::vector<std::pair<DWORD, DWORD>> dword_options;
  std::vector<std::wstring> proxy_records;  // "access|proxy|bypass" per option 38

  HRESULT lookup_result = E_NOTIMPL;  // GetProxyForUrl
  DWORD lookup_access_type = 0;
  int lookups = 0;
  velmo::AutoProxyOptions lookup_options;
  std::wstring lookup_config_url;
  std::wstring lookup_url;

  // Bodies per attempt (by OpenRequest), served four bytes per read.
  std::vector<std::string> bodies;
  int opens = 0;
  size_t served = 0;
  std::vector<std::wstring> headers;  // per AddRequestHeaders
  SimpleRequest* pause_on_first_read = nullptr;
  HANDLE closed_event = nullptr;  // signalled by Close
};

wchar_t* GlobalCopy(const wchar_t* text) {
  const size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
  auto* copy = static_cast<wchar_t*>(GlobalAlloc(GMEM_FIXED, bytes));
  memcpy(copy, text, bytes);
  return copy;
}

Script* g_script = nullptr;

HINTERNET FakeHandle(UINT_PTR value) {
  return reinterpret_cast<HINTERNET>(value);
}

class ScriptedClient : public UnimplementedHttpClient {
 private:
  static std::string Body() {
    const size_t index = static_cast<size_t>(g_script->opens - 1);
    return index < g_script->bodies.size() ? g_script->bodies[index] : std::string();
  }

 public:
  HRESULT Initialize() noexcept override { return S_OK; }
  HRESULT AddRequestHeaders(HINTERNET, const wchar_t* headers, DWORD, DWORD) noexcept override {
    g_script->headers.push_back(headers);
    return S_OK;
  }
  HRESULT CheckPlatform() noexcept override { return S_OK; }
  HRESULT Close(HINTERNET) noexcept override {
    if (g_script->closed_event != nullptr) {
      SetEvent(g_script->closed_event);
    }
    return S_OK;
  }
  HRESULT Connect(HINTERNET, const wchar_t*, INTERNET_PORT,
                  HINTERNET* connection) noexcept override {
    *connection = FakeHandle(0x10);
    return S_OK;
  }
  HRESULT CrackUrl(const wchar_t* url, DWORD, std::wstring* scheme, std::wstring* host, int* port,
                   std::wstring* path, std::wstring*) noexcept override {
    const std::wstring text = url;
    *scheme = text.substr(0, text.find(L"://"));
    *host = L"fake";
    *port = 80;
    *path = L"/";
    return S_OK;
  }
  HRESULT GetProxyForUrl(HINTERNET, const wchar_t* url, const velmo::AutoProxyOptions* options,
                         velmo::ProxyInfo* info) noexcept override {
    ++g_script->lookups;
    g_script->lookup_url = url;
    g_script->lookup_options = *options;
    g_script->lookup_config_url = options->auto_config_url ? options->auto_config_url : L"";
    if (FAILED(g_script->lookup_result)) {
      return g_script->lookup_result;
    }
    info->access_type = g_script->lookup_access_type;
    info->proxy = GlobalCopy(L"script-proxy:3128");
    info->proxy_bypass = GlobalCopy(L"<local>");
    return S_OK;
  }
  HRESULT OpenRequest(HINTERNET, const wchar_t* verb, const wchar_t*, const wchar_t*,
                      const wchar_t*, const wchar_t**, DWORD flags,
                      HINTERNET* request) noexcept override {
    g_script->verb = verb;
    g_script->open_flags = flags;
    ++g_script->opens;
    g_script->served = 0;
    *request = FakeHandle(0x20);
    return S_OK;
  }
  HRESULT QueryAuthSchemes(HINTERNET, DWORD* supported, DWORD* first,
                           DWORD* target) noexcept override {
    *supported = g_script->auth_schemes;
    *first = 0;
    *target = 1;
    return S_OK;
  }
  HRESULT QueryDataAvailable(HINTERNET, DWORD* bytes) noexcept override {
    *bytes = static_cast<DWORD>(std::min<size_t>(4, Body().size() - g_script->served));
    return S_OK;
  }
  HRESULT QueryHeaders(HINTERNET, DWORD info_level, const wchar_t*, void* buffer,
                       DWORD* buffer_length, DWORD*) noexcept override {
    if ((info_level & 0xFFFF) != 19 || *buffer_length < sizeof(DWORD)) {
      return static_cast<HRESULT>(0x80072F76);  // header not found
    }
    const size_t index = static_cast<size_t>(g_script->receives - g_script->resend_answers - 1);
    if (index >= g_script->statuses.size()) {
      // More answers asked for than the case scripted: a failure of the case, not
      // an exception through a noexcept call that would end the whole program.
      FAIL_CHECK("answer " << index + 1 << " asked for, " << g_script->statuses.size()
                           << " scripted");
      return E_FAIL;
    }
    *static_cast<DWORD*>(buffer) = g_script->statuses[index];
    return S_OK;
  }
  HRESULT ReadData(HINTERNET, void* buffer, DWORD to_read, DWORD* read) noexcept override {
    const std::string body = Body();
    const size_t count = std::min<size_t>({4, to_read, body.size() - g_script->served});
    memcpy(buffer, body.data() + g_script->served, count);
    g_script->served += count;
    *read = static_cast<DWORD>(count);
    if (g_script->opens == 1 && g_script->pause_on_first_read != nullptr) {
      CHECK(g_script->pause_on_first_read->Pause() == S_OK);
      g_script->pause_on_first_read = nullptr;
    }
    return S_OK;
  }
  HRESULT ReceiveResponse(HINTERNET) noexcept override {
    ++g_script->receives;
    return g_script->receives <= g_script->resend_answers ? kResendRequest : S_OK;
  }
  HRESULT SendRequest(HINTERNET, const wchar_t*, DWORD, const void*, DWORD,
                      DWORD) noexcept override {
    ++g_script->sends;
    return S_OK;
  }
  HRESULT SetCredentials(HINTERNET, DWORD targets, DWORD scheme, const wchar_t* user,
                         const wchar_t* password) noexcept override {
    CHECK(targets == 1);
    CHECK(std::wstring(user).empty());
    CHECK(std::wstring(password).empty());
    g_script->credentials.push_back(scheme);
    return S_OK;
  }
  HRESULT SetOption(HINTERNET, DWORD option, void* buffer, DWORD length) noexcept override {
    if (length == sizeof(DWORD)) {
      g_script->dword_options.emplace_back(option, *static_cast<DWORD*>(buffer));
    }
    if (option == 38) {
      CHECK(length == 12);
      g_script->proxy_records.push_back(ProxyRecordText(buffer));
    }
    return S_OK;
  }
  HRESULT SetTimeouts(HINTERNET, int, int, int, int) noexcept override { return S_OK; }
};

HttpClient* CreateScriptedClient() {
  return new ScriptedClient();
}

// Puts the scripted client in place of WinHTTP for one test.
class ScopedScriptedClient {
 public:
  explicit ScopedScriptedClient(Script* script)
      : previous_(velmo::RegisterHttpClientCreator(0, CreateScriptedClient)) {
    g_script = script;
  }
  ~ScopedScriptedClient() {
    static_cast<void>(velmo::RegisterHttpClientCreator(0, previous_));
    g_script = nullptr;
  }

 private:
  velmo::HttpClientCreator previous_;
};

HRESULT RunScripted(Script* script, const std::wstring& url = L"http://fake/",
                    const std::string* body = nullptr,
                    const velmo::ProxyConfiguration& proxy = velmo::ProxyConfiguration()) {
  ScopedScriptedClient scripted(script);
  SimpleRequest request;
  request.set_session_handle(FakeHandle(0x1));
  request.set_url(url);
  if (body != nullptr) {
    request.set_request_buffer(body->data(), static_cast<DWORD>(body->size()));
  }
  request.set_proxy_configuration(proxy);
  const HRESULT result = request.Send();
  if (SUCCEEDED(result)) {
    CHECK(request.GetHttpStatusCode() == static_cast<int>(script->statuses.back()));
  }
  return result;
}

}  // namespace

TEST_CASE("a status outside 100..505 fails the request") {
  const struct {
    DWORD status;
    HRESULT result;
  } cases[] = {{99, E_FAIL}, {100, S_OK}, {505, S_OK}, {506, E_FAIL}};
  for (const auto& c : cases) {
    CAPTURE(c.status);
    Script script;
    script.statuses = {c.status};
    CHECK(RunScripted(&script) == c.result);
  }
}

TEST_CASE("a first 407 is answered with the strongest offered scheme, a second ends it") {
  const struct {
    DWORD offered;
    DWORD chosen;
  } cases[] = {
      {0x10 | 0x2 | 0x8 | 0x1, 0x10},
      {0x2 | 0x8 | 0x1, 0x2},
      {0x8 | 0x1, 0x8},
      {0x1, 0x1},
  };
  for (const auto& c : cases) {
    CAPTURE(c.offered);
    Script script;
    script.statuses = {407, 407};
    script.auth_schemes = c.offered;
    CHECK(RunScripted(&script) == S_OK);
    CHECK(script.sends == 2);
    CHECK(script.credentials == std::vector<DWORD>{c.chosen});
  }
  SUBCASE("credentials that work end with the server's answer") {
    Script script;
    script.statuses = {407, 200};
    script.auth_schemes = 0x2;
    CHECK(RunScripted(&script) == S_OK);
    CHECK(script.credentials == std::vector<DWORD>{0x2});
  }
  SUBCASE("no known scheme sends again without credentials") {
    Script script;
    script.statuses = {407, 407};
    script.auth_schemes = 0x20;
    CHECK(RunScripted(&script) == S_OK);
    CHECK(script.sends == 2);
    CHECK(script.credentials.empty());
  }
}

TEST_CASE("a peer that keeps asking for a resend gets a bounded number of them") {
  SUBCASE("a few resends are honoured") {
    Script script;
    script.resend_answers = 3;
    script.statuses = {200};
    CHECK(RunScripted(&script) == S_OK);
    CHECK(script.sends == 4);
  }
  SUBCASE("one more ends the request with the resend error") {
    Script script;
    script.resend_answers = 4;
    script.statuses = {200};
    CHECK(RunScripted(&script) == kResendRequest);
    CHECK(script.sends == 4);
  }
}

TEST_CASE("only an exact https scheme opens a secure request") {
  const struct {
    const wchar_t* url;
    DWORD flags;
  } cases[] = {{L"https://fake/", 0x00800100}, {L"http://fake/", 0x100}, {L"HTTPS://fake/", 0x100}};
  for (const auto& c : cases) {
    CAPTURE(Narrow(c.url));
    Script script;
    script.statuses = {200};
    CHECK(RunScripted(&script, c.url) == S_OK);
    CHECK(script.open_flags == c.flags);
  }
}

TEST_CASE("a POST disables redirects and a GET leaves them on") {
  const std::pair<DWORD, DWORD> disable_redirects{63, 2};
  Script get;
  get.statuses = {200};
  CHECK(RunScripted(&get) == S_OK);
  CHECK(get.verb == L"GET");
  CHECK(get.dword_options.empty());

  Script post;
  post.statuses = {200};
  const std::string body = "x";
  CHECK(RunScripted(&post, L"http://fake/", &body) == S_OK);
  CHECK(post.verb == L"POST");
  CHECK(post.dword_options == std::vector<std::pair<DWORD, DWORD>>{disable_redirects});
}

TEST_CASE("the proxy configuration decides the proxy record on the request handle") {
  const std::wstring url = L"http://fake/path";
  SUBCASE("direct sets none and looks nothing up") {
    Script script;
    script.statuses = {200};
    CHECK(RunScripted(&script, url) == S_OK);
    CHECK(script.lookups == 0);
    CHECK(script.proxy_records.empty());
  }
  SUBCASE("a named proxy is set as given") {
    velmo::ProxyConfiguration config;
    config.proxy = L"proxy.test:8080";
    config.proxy_bypass = L"<local>";
    Script script;
    script.statuses = {200};
    CHECK(RunScripted(&script, url, nullptr, config) == S_OK);
    CHECK(script.lookups == 0);
    CHECK(script.proxy_records == std::vector<std::wstring>{L"3|proxy.test:8080|<local>"});
  }
  SUBCASE("automatic settings win over a named proxy and use the lookup's answer") {
    const struct {
      bool auto_detect;
      const wchar_t* script_url;
      DWORD flags;
      DWORD access_type;
      HRESULT lookup_result;
      bool applied;
    } cases[] = {
        {true, L"", 1, 3, S_OK, true},
        {false, L"http://wpad.test/p.pac", 3, 3, S_OK, true},
        {true, L"http://wpad.test/p.pac", 3, 1, S_OK, false},
        {true, L"", 1, 3, static_cast<HRESULT>(0x80072F94), false},
    };
    for (const auto& c : cases) {
      CAPTURE(c.flags);
      CAPTURE(c.access_type);
      velmo::ProxyConfiguration config;
      config.auto_detect = c.auto_detect;
      config.auto_config_url = c.script_url;
      config.proxy = L"ignored:1";
      Script script;
      script.statuses = {200};
      script.lookup_access_type = c.access_type;
      script.lookup_result = c.lookup_result;
      CHECK(RunScripted(&script, url, nullptr, config) == S_OK);
      CHECK(script.lookups == 1);
      CHECK(script.lookup_url == url);
      CHECK(script.lookup_options.flags == c.flags);
      CHECK(script.lookup_options.auto_detect_flags == 3);
      CHECK(script.lookup_options.auto_logon_if_challenged);
      CHECK(script.lookup_config_url == std::wstring(c.script_url));
      if (c.applied) {
        CHECK(script.proxy_records == std::vector<std::wstring>{L"3|script-proxy:3128|<local>"});
      } else {
        CHECK(script.proxy_records.empty());
      }
    }
  }
}

namespace {

struct ResumeContext {
  SimpleRequest* request;
  HANDLE closed_event;
};

// Resumes once Send has closed the paused attempt, so the pause is sure to be
// noticed first.
DWORD WINAPI ResumeAfterClose(void* parameter) {
  auto* context = static_cast<ResumeContext*>(parameter);
  if (WaitForSingleObject(context->closed_event, 30000) != WAIT_OBJECT_0) {
    return 1;
  }
  return static_cast<DWORD>(context->request->Resume());
}

}  // namespace

TEST_CASE("a paused file download resumes from the file's length with a range request") {
  // Wine's WinHTTP with the loopback server cannot hold a transfer at a chunk
  // boundary on demand, so the scripted client pauses after its first chunk.
  ScratchFolder folder;
  const std::wstring file = folder.File(L"paused.bin");
  Script script;
  script.statuses = {200, 206};
  script.bodies = {"AAAABBBB", "BBBB"};
  ScopedHandle closed(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  script.closed_event = closed.get();
  ScopedScriptedClient scripted(&script);
  SimpleRequest request;
  request.set_session_handle(FakeHandle(0x1));
  request.set_url(L"http://fake/file");
  request.set_filename(file);
  script.pause_on_first_read = &request;
  ResumeContext context{&request, closed.get()};
  ScopedHandle thread(CreateThread(nullptr, 0, ResumeAfterClose, &context, 0, nullptr));
  REQUIRE(thread.is_valid());

  CHECK(request.Send() == S_OK);
  REQUIRE(WaitForSingleObject(thread.get(), 30000) == WAIT_OBJECT_0);
  CHECK(script.opens == 2);
  CHECK(request.GetHttpStatusCode() == 206);
  CHECK(ReadFileBytes(file) == "AAAABBBB");
  REQUIRE(script.headers.size() == 2);
  CHECK(script.headers[0].find(L"Range:") == std::wstring::npos);
  CHECK(script.headers[1].find(L"Range: bytes=4-\r\n") != std::wstring::npos);
}

TEST_CASE("automatic configurations whose lookup fails on the real stack go direct") {
  // A request always asks the lookup to discover as well, and Wine's lookup gives up
  // as soon as discovery fails (here it always does: loopback only) without reading a
  // script it was given. So each case is a real lookup that fails, and the request
  // must still get through directly. The script itself is read by the real lookup in
  // the next test; the record made from a lookup's answer is checked with the
  // scripted client above.
  struct Case {
    const char* name;
    bool auto_detect;
    const wchar_t* script;  // path on the server, or null
  };
  const Case cases[] = {
      {"auto-detect alone", true, nullptr},
      {"script answering DIRECT", false, L"/pac/DIRECT"},
      {"auto-detect and a script", true, L"/pac/DIRECT"},
      {"script naming a proxy", false, L"/pac/PROXY_127.0.0.1:3128"},
  };
  LoopbackSession session;
  for (const Case& c : cases) {
    INFO(c.name);
    ObservedCalls observed;
    ScopedObservedClient observing(&observed);
    velmo::ProxyConfiguration configuration;
    configuration.source = L"test";
    configuration.auto_detect = c.auto_detect;
    if (c.script != nullptr) {
      configuration.auto_config_url = LoopbackUrl(c.script);
    }
    SimpleRequest request;
    request.set_session_handle(session.handle());
    request.set_url(LoopbackUrl(L"/bytes/100"));
    request.set_proxy_configuration(configuration);
    CHECK(request.Send() == S_OK);
    CHECK(request.GetHttpStatusCode() == 200);
    CHECK(request.GetResponse().size() == 100);
    CHECK(observed.proxy_records.empty());
  }
}

TEST_CASE("the real proxy lookup reads a script served from loopback") {
  std::unique_ptr<HttpClient> client(velmo::CreateHttpClient());
  REQUIRE(client->Initialize() == S_OK);
  HINTERNET session = nullptr;
  REQUIRE(client->Open(nullptr, 1, nullptr, nullptr, &session) == S_OK);
  const std::wstring script = LoopbackUrl(L"/pac/PROXY_127.0.0.1:3128");
  velmo::AutoProxyOptions options;
  options.flags = 2;
  options.auto_config_url = script.c_str();
  options.auto_logon_if_challenged = true;
  velmo::ProxyInfo info;
  const HRESULT looked_up =
      client->GetProxyForUrl(session, LoopbackUrl(L"/bytes/1").c_str(), &options, &info);
  CHECK(looked_up == S_OK);
  CHECK(info.access_type == 3);
  REQUIRE(info.proxy != nullptr);
  CHECK(std::wstring(info.proxy) == L"127.0.0.1:3128");
  ::GlobalFree(info.proxy);
  if (info.proxy_bypass != nullptr) {
    ::GlobalFree(info.proxy_bypass);
  }
  static_cast<void>(client->Close(session));
}

// Wine's WinHTTP routes a request only by its session's proxy, so the sessions below
// are opened with the proxy, which carries the traffic, while the observed client
// checks the record on the request, which is what Windows routes by.
TEST_CASE("a named proxy configuration reaches the server through a real forward proxy") {
  const std::wstring proxy = ForwardProxyAddress();
  REQUIRE_MESSAGE(!proxy.empty(), "run under tools/in-netns with TARVIK_NETNS_PROXY=1");
  LoopbackSession session(proxy);
  velmo::ProxyConfiguration configuration;
  configuration.source = L"test";
  configuration.proxy = proxy;
  configuration.proxy_bypass = L"<local>";
  ObservedCalls observed;
  ScopedObservedClient observing(&observed);
  SimpleRequest request;
  request.set_session_handle(session.handle());
  request.set_url(LoopbackUrl(L"/echo"));
  request.set_proxy_configuration(configuration);
  REQUIRE(request.Send() == S_OK);
  CHECK(request.GetHttpStatusCode() == 200);
  CHECK(observed.proxy_records == std::vector<std::wstring>{L"3|" + proxy + L"|<local>"});
  // The forward proxy names itself in a Via header on what it passes on.
  const std::string echoed = ToString(request.GetResponse());
  CHECK(echoed.find("GET /echo HTTP/1.1\r\n") == 0);
  CHECK(echoed.find("(tinyproxy/") != std::string::npos);
}

TEST_CASE("a proxy that asks for credentials gets one answer in the strongest offered scheme") {
  // The loopback server plays the proxy here: it offers the schemes in the URL and
  // reports the credentials each request carried. Wine's stack parses the offers; the
  // choice among them is the request's.
  LoopbackSession session(LoopbackServerAddress());
  const struct {
    const wchar_t* offered;
    const wchar_t* outcome;
    DWORD chosen;
    int status;
  } cases[] = {
      {L"Basic,NTLM,Negotiate,Digest", L"refuse", 0x10, 407},
      {L"Basic,Digest,NTLM", L"refuse", 0x2, 407},
      {L"Digest,Basic", L"refuse", 0x8, 407},
      {L"Basic", L"refuse", 0x1, 407},
      {L"Basic", L"accept", 0x1, 200},
  };
  for (const auto& c : cases) {
    CAPTURE(std::wstring(c.offered));
    CAPTURE(std::wstring(c.outcome));
    ObservedCalls observed;
    ScopedObservedClient observing(&observed);
    velmo::ProxyConfiguration configuration;
    configuration.source = L"test";
    configuration.proxy = LoopbackServerAddress();
    SimpleRequest request;
    request.set_session_handle(session.handle());
    request.set_url(L"http://origin.test/proxy-auth/" + std::wstring(c.offered) + L"/" + c.outcome);
    request.set_proxy_configuration(configuration);
    // A second 407 ends the exchange: the request succeeds with the proxy's status.
    CHECK(request.Send() == S_OK);
    CHECK(request.GetHttpStatusCode() == c.status);
    CHECK(observed.sends == 2);
    CHECK(observed.credential_schemes == std::vector<DWORD>{c.chosen});
    if (c.chosen == 0x1) {
      // Basic with the empty user name and password of an automatic logon.
      CHECK(ResponseHeaderValue(request.GetResponseHeaders(), L"X-Seen-Proxy-Authorization") ==
            L"Basic Og==");
    }
  }
}
