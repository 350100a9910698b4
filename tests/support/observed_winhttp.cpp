#include "tests/support/observed_winhttp.h"

#include <winhttp.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/scoped_handle.h"
#include "doctest.h"
#include "net/winhttp.h"
#include "common/locks.h"

namespace {

ObservedCalls* g_calls = nullptr;

// A real call that a close of its request handle may cut short.
struct RealCall {
  HINTERNET request = nullptr;
  std::function<HRESULT(velmo::WinHttp*)> call;
  HRESULT result = E_FAIL;
  // Both guarded by g_blocked_lock.
  bool finished = false;
  bool close_when_finished = false;
};

LLock g_blocked_lock;
std::shared_ptr<RealCall> g_blocked_call;  // the one under way, if any
HANDLE g_blocked_closed = nullptr;         // signalled when its handle is closed

// Owns one reference to the call: the caller may have given up on it.
DWORD WINAPI RunRealCall(void* parameter) {
  const std::unique_ptr<std::shared_ptr<RealCall>> owner(
      static_cast<std::shared_ptr<RealCall>*>(parameter));
  RealCall& call = **owner;
  // A client object of its own: the one that started the call may be gone
  // before the call ends.
  velmo::WinHttp client;
  HRESULT result = client.Initialize();
  if (SUCCEEDED(result)) {
    result = call.call(&client);
  }
  bool close = false;
  {
    ScopedLock hold(&g_blocked_lock);
    call.result = result;
    call.finished = true;
    close = call.close_when_finished;
  }
  if (close) {
    static_cast<void>(client.Close(call.request));
  }
  return 0;
}

// Runs a real call on a thread and waits for it or for the close of its request
// handle, which ends the wait as Windows ends the blocked call itself.
HRESULT RunAbortable(HINTERNET request, std::function<HRESULT(velmo::WinHttp*)> function) {
  const auto call = std::make_shared<RealCall>();
  call->request = request;
  call->call = std::move(function);
  ScopedHandle closed(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  {
    ScopedLock hold(&g_blocked_lock);
    g_blocked_call = call;
    g_blocked_closed = closed.get();
  }
  if (g_calls->blocked_event != nullptr) {
    ::SetEvent(g_calls->blocked_event);
  }
  auto* thread_share = new std::shared_ptr<RealCall>(call);
  ScopedHandle thread(::CreateThread(nullptr, 0, RunRealCall, thread_share, 0, nullptr));
  if (!thread.is_valid()) {
    delete thread_share;
  }
  const HANDLE waits[] = {thread.get(), closed.get()};
  const DWORD woken =
      thread.is_valid() ? ::WaitForMultipleObjects(2, waits, FALSE, INFINITE) : WAIT_FAILED;
  bool finished = false;
  {
    ScopedLock hold(&g_blocked_lock);
    g_blocked_call.reset();
    g_blocked_closed = nullptr;
    finished = call->finished;
  }
  if (woken == WAIT_FAILED) {
    return E_FAIL;
  }
  if (finished) {
    // Past its last step already: only a close of the handle may be left to it.
    ::WaitForSingleObject(thread.get(), INFINITE);
    return call->result;
  }
  g_calls->abandoned_calls.push_back(thread.release());
  return static_cast<HRESULT>(0x80072EF1);  // 12017, operation cancelled
}

class ObservedWinHttp : public velmo::WinHttp {
 public:
  HRESULT Open(const wchar_t* user_agent, DWORD access_type, const wchar_t* proxy,
               const wchar_t* bypass, HINTERNET* session) noexcept override {
    ::InterlockedIncrement(&g_calls->opens);
    return WinHttp::Open(user_agent, access_type, proxy, bypass, session);
  }
  HRESULT OpenRequest(HINTERNET connection, const wchar_t* verb, const wchar_t* object_name,
                      const wchar_t* version, const wchar_t* referrer,
                      const wchar_t** accept_types, DWORD flags,
                      HINTERNET* request) noexcept override {
    {
      ScopedLock hold(&g_blocked_lock);
      g_calls->object_names.push_back(object_name != nullptr ? object_name : L"");
    }
    return WinHttp::OpenRequest(connection, verb, object_name, version, referrer, accept_types,
                                flags, request);
  }
  HRESULT Close(HINTERNET handle) noexcept override {
    bool deferred = false;
    {
      ScopedLock hold(&g_blocked_lock);
      if (g_blocked_call != nullptr && g_blocked_call->request == handle &&
          !g_blocked_call->finished) {
        // Closed for real once the call has ended: Wine could otherwise give
        // the handle's value to a new handle while the call still uses it.
        g_blocked_call->close_when_finished = true;
        ::SetEvent(g_blocked_closed);
        deferred = true;
      }
    }
    const HRESULT result = deferred ? S_OK : WinHttp::Close(handle);
    if (g_calls->close_event != nullptr) {
      ::SetEvent(g_calls->close_event);
    }
    return result;
  }
  HRESULT ReadData(HINTERNET request, void* buffer, DWORD to_read, DWORD* read) noexcept override {
    const HRESULT result = WinHttp::ReadData(request, buffer, to_read, read);
    if (FAILED(result)) {
      return result;
    }
    g_calls->bytes_read += static_cast<int>(*read);
    if (*read > 0 && g_calls->on_data) {
      g_calls->on_data();
    }
    return result;
  }
  HRESULT ReceiveResponse(HINTERNET request) noexcept override {
    if (!g_calls->close_aborts_blocked_calls) {
      return WinHttp::ReceiveResponse(request);
    }
    return RunAbortable(
        request, [request](velmo::WinHttp* client) { return client->ReceiveResponse(request); });
  }
  HRESULT SendRequest(HINTERNET request, const wchar_t* headers, DWORD headers_length,
                      const void* optional, DWORD optional_length,
                      DWORD total_length) noexcept override {
    ++g_calls->sends;
    if (g_calls->send_event != nullptr) {
      ::SetEvent(g_calls->send_event);
    }
    if (!g_calls->close_aborts_blocked_calls) {
      return WinHttp::SendRequest(request, headers, headers_length, optional, optional_length,
                                  total_length);
    }
    // Copies: the real call may outlive the caller's buffers.
    const std::wstring header_text = headers == nullptr ? std::wstring()
                                     : headers_length == static_cast<DWORD>(-1)
                                         ? std::wstring(headers)
                                         : std::wstring(headers, headers_length);
    const std::string body = optional == nullptr
                                 ? std::string()
                                 : std::string(static_cast<const char*>(optional), optional_length);
    const bool has_headers = headers != nullptr;
    const bool has_body = optional != nullptr;
    return RunAbortable(request, [=](velmo::WinHttp* client) {
      return client->SendRequest(request, has_headers ? header_text.c_str() : nullptr,
                                 has_headers ? static_cast<DWORD>(header_text.size()) : 0,
                                 has_body ? body.data() : nullptr, optional_length, total_length);
    });
  }
  HRESULT SetCredentials(HINTERNET request, DWORD targets, DWORD scheme, const wchar_t* user,
                         const wchar_t* password) noexcept override {
    g_calls->credential_schemes.push_back(scheme);
    return WinHttp::SetCredentials(request, targets, scheme, user, password);
  }
  HRESULT SetOption(HINTERNET handle, DWORD option, void* buffer, DWORD length) noexcept override {
    if (option == WINHTTP_OPTION_PROXY) {
      g_calls->proxy_records.push_back(ProxyRecordText(buffer));
    }
    return WinHttp::SetOption(handle, option, buffer, length);
  }
};

velmo::HttpClient* CreateObservedClient() {
  return new ObservedWinHttp();
}

}  // namespace

std::wstring ProxyRecordText(const void* record) {
  const auto* info = static_cast<const WINHTTP_PROXY_INFO*>(record);
  const std::wstring proxy = info->lpszProxy ? info->lpszProxy : L"(null)";
  const std::wstring bypass = info->lpszProxyBypass ? info->lpszProxyBypass : L"(null)";
  return std::to_wstring(info->dwAccessType) + L"|" + proxy + L"|" + bypass;
}

ScopedObservedClient::ScopedObservedClient(ObservedCalls* calls)
    : previous_(velmo::RegisterHttpClientCreator(0, CreateObservedClient)) {
  g_calls = calls;
}

ScopedObservedClient::~ScopedObservedClient() {
  // A real call cut short ends when its server lets go; nothing of the test may
  // still run when the next one starts.
  for (HANDLE thread : g_calls->abandoned_calls) {
    CHECK_MESSAGE(::WaitForSingleObject(thread, 120000) == WAIT_OBJECT_0,
                  "a real ReceiveResponse cut short by a close did not end");
    ::CloseHandle(thread);
  }
  g_calls->abandoned_calls.clear();
  static_cast<void>(velmo::RegisterHttpClientCreator(0, previous_));
  g_calls = nullptr;
}
