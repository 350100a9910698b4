#include "net/simple_request.h"

#include <cwchar>
#include <new>
#include <utility>

#include "common/hresult.h"
#include "common/installer_settings.h"
#include "common/number_text.h"
#include "net/net_errors.h"

namespace velmo {
namespace {

constexpr DWORD kCrackUrlDecode = 0x10000000;       // ICU_DECODE
constexpr DWORD kOpenFlagReload = 0x00000100;       // always reload, bypass caches
constexpr DWORD kOpenFlagSecure = 0x00800000;       // TLS
constexpr DWORD kOptionDisableFeature = 63;         // WINHTTP_OPTION_DISABLE_FEATURE
constexpr DWORD kDisableRedirects = 2;              // WINHTTP_DISABLE_REDIRECTS
constexpr DWORD kOptionProxy = 38;                  // WINHTTP_OPTION_PROXY
constexpr DWORD kAddOrReplaceHeaders = 0xA0000000;  // ADD | REPLACE
constexpr DWORD kAccessTypeNamedProxy = 3;
constexpr DWORD kAutoProxyDetect = 1;
constexpr DWORD kAutoProxyConfigUrl = 2;
constexpr DWORD kAutoDetectDhcpAndDns = 3;
constexpr DWORD kAuthTargetProxy = 1;
constexpr DWORD kAuthBasic = 1;
constexpr DWORD kAuthNtlm = 2;
constexpr DWORD kAuthDigest = 8;
constexpr DWORD kAuthNegotiate = 0x10;
constexpr DWORD kQueryContentLength = 5;
constexpr DWORD kQueryStatusCode = 19;
constexpr DWORD kQueryRawHeadersCrlf = 22;
constexpr DWORD kAllNotifications = 0xFFFFFFFF;

constexpr HRESULT kOperationCancelled =
    HResultFromWin32(12017);                                   // ERROR_WINHTTP_OPERATION_CANCELLED
constexpr HRESULT kResendRequest = HResultFromWin32(12032);    // ERROR_WINHTTP_RESEND_REQUEST
constexpr HRESULT kConnectionError = HResultFromWin32(12030);  // ERROR_WINHTTP_CONNECTION_ERROR

// A peer that asks for a resend on every answer must not hold a request for
// ever; a few resends cover the legitimate cases (a renegotiated connection, a
// redirect to a server that wants the body again), after that it is an error.
constexpr int kMaxResendsPerAttempt = 3;

// Strings that an automatic proxy lookup hands out belong to the caller.
class ScopedProxyInfo {
 public:
  ScopedProxyInfo() noexcept = default;
  ~ScopedProxyInfo() {
    if (info.proxy != nullptr) {
      ::GlobalFree(info.proxy);
    }
    if (info.proxy_bypass != nullptr) {
      ::GlobalFree(info.proxy_bypass);
    }
  }
  ScopedProxyInfo(const ScopedProxyInfo&) = delete;
  ScopedProxyInfo& operator=(const ScopedProxyInfo&) = delete;

  ProxyInfo info;
};

// Gives a destination file back the state it had before the attempt, unless the
// attempt completed: a resumable partial file keeps its earlier data for a later
// range request, anything else (a new file, or any file once cancelled) goes.
class PartialFileRollback {
 public:
  PartialFileRollback(const std::wstring& filename, HANDLE file, LONG resume_offset,
                      const std::atomic<bool>& is_canceled) noexcept
      : filename_(filename), file_(file), resume_offset_(resume_offset), is_canceled_(is_canceled) {
  }
  ~PartialFileRollback() {
    if (!armed_ || filename_.empty()) {
      return;
    }
    if (!is_canceled_.load() && resume_offset_ > 0) {
      if (::SetFilePointer(file_, resume_offset_, nullptr, FILE_BEGIN) !=
              INVALID_SET_FILE_POINTER &&
          ::SetEndOfFile(file_)) {
        return;
      }
    }
    // The file was opened with share-delete access, so it goes when its handle
    // closes right after this.
    static_cast<void>(::DeleteFileW(filename_.c_str()));
  }
  PartialFileRollback(const PartialFileRollback&) = delete;
  PartialFileRollback& operator=(const PartialFileRollback&) = delete;

  void Disarm() noexcept { armed_ = false; }

 private:
  const std::wstring& filename_;
  HANDLE file_;
  LONG resume_offset_;
  const std::atomic<bool>& is_canceled_;
  bool armed_ = true;
};

[[nodiscard]] const wchar_t* StatusName(DWORD status) noexcept {
  switch (status) {
    case 0x1:
      return L"resolving";
    case 0x2:
      return L"resolved";
    case 0x4:
      return L"connecting";
    case 0x8:
      return L"connected";
    case 0x10:
      return L"sending";
    case 0x20:
      return L"sent";
    case 0x40:
      return L"receiving";
    case 0x80:
      return L"received";
    case 0x100:
      return L"closing";
    case 0x200:
      return L"closed";
    case 0x4000:
      return L"redirect";
    default:
      return nullptr;
  }
}

[[nodiscard]] bool StatusCarriesText(DWORD status) noexcept {
  return status == 0x1 || status == 0x2 || status == 0x4 || status == 0x8 || status == 0x4000;
}

// Composes a trace line for every notification; the product keeps no log, so
// the line is dropped. It must never influence the transfer.
void CALLBACK StatusCallbackTrace(HINTERNET handle, DWORD_PTR /*context*/, DWORD status,
                                  LPVOID information, DWORD /*information_length*/) {
  std::wstring trace = L"[HttpClient::StatusCallback][0x" +
                       HexText(static_cast<uint32_t>(reinterpret_cast<UINT_PTR>(handle)), 8) + L"]";
  const wchar_t* name = StatusName(status);
  if (name != nullptr) {
    trace += L"[";
    trace += name;
    trace += L"]";
  } else {
    trace += L"[0x" + HexText(status, 8) + L"]";
  }
  if (StatusCarriesText(status) && information != nullptr) {
    trace += L"[";
    trace += static_cast<const wchar_t*>(information);
    trace += L"]";
  }
  static_cast<void>(trace);
}

}  // namespace

SimpleRequest::SimpleRequest() noexcept
    : run_event_(::CreateEventW(nullptr, TRUE, TRUE, nullptr)), http_client_(CreateHttpClient()) {
  user_agent_ = std::wstring(L"Tarvik Updater/") + ProductVersion() + L";winhttp";
}

SimpleRequest::~SimpleRequest() {
  static_cast<void>(Close());
  callback_ = nullptr;
}

void SimpleRequest::CloseHandlesLocked() noexcept {
  if (!attempt_ || http_client_ == nullptr) {
    return;
  }
  // Emptied before they are closed, so that a SendOnce on another thread that
  // looks again finds null rather than a handle value WinHTTP may hand out anew.
  const HINTERNET request = attempt_->request_handle.exchange(nullptr);
  if (request != nullptr) {
    static_cast<void>(http_client_->Close(request));
  }
  const HINTERNET connection = attempt_->connection_handle.exchange(nullptr);
  if (connection != nullptr) {
    static_cast<void>(http_client_->Close(connection));
  }
}

bool SimpleRequest::KeepHandle(AttemptState* attempt, std::atomic<HINTERNET> AttemptState::*slot,
                               HINTERNET handle) noexcept {
  ScopedLock hold(&lock_);
  if (is_canceled_.load() || attempt_.get() != attempt) {
    static_cast<void>(http_client_->Close(handle));
    return false;
  }
  (attempt->*slot).store(handle);
  return true;
}

bool SimpleRequest::IsCurrent(const AttemptState* attempt) const noexcept {
  ScopedLock hold(&lock_);
  return attempt_.get() == attempt;
}

HRESULT SimpleRequest::Close() noexcept {
  ScopedLock hold(&lock_);
  CloseHandlesLocked();
  // A Send running on another thread keeps its own reference to the attempt;
  // with its handles closed, it ends like a cancelled one.
  attempt_.reset();
  return S_OK;
}

HRESULT SimpleRequest::Send() noexcept {
  if (session_handle_ == nullptr) {
    return NET_E_NOT_INITIALIZED;
  }
  HRESULT result = S_OK;
  CountedRef<AttemptState> attempt;
  for (;;) {
    attempt = CountedRef<AttemptState>(new (std::nothrow) AttemptState());
    if (!attempt) {
      return E_OUTOFMEMORY;
    }
    {
      ScopedLock hold(&lock_);
      CloseHandlesLocked();
      attempt_ = attempt;
    }
    static_cast<void>(::WaitForSingleObject(run_event_.get(), INFINITE));
    if (::InterlockedCompareExchange(&stop_requested_, 0, 1) == 1) {
      return S_FALSE;
    }
    result = SendOnce(attempt.get());
    if (result != S_FALSE) {
      break;
    }
  }
  // A transfer whose handles a Close took away fails like a cancelled one.
  if (result == kOperationCancelled || is_canceled_.load() ||
      (FAILED(result) && !IsCurrent(attempt.get()))) {
    return NET_E_CANCELLED;
  }
  return result;
}

HRESULT SimpleRequest::SendOnce(AttemptState* attempt) noexcept {
  LONG resume_offset = 0;
  ScopedFileHandle file;
  if (!filename_.empty()) {
    file.reset(::CreateFileW(filename_.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.is_valid()) {
      return HResultFromLastError();
    }
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
      const DWORD end = ::SetFilePointer(file.get(), 0, nullptr, FILE_END);
      if (end == INVALID_SET_FILE_POINTER && ::GetLastError() != NO_ERROR) {
        return HResultFromLastError();
      }
      resume_offset = static_cast<LONG>(end);
    }
  }
  // Declared after the file owner so that it runs while the handle is still open.
  PartialFileRollback rollback(filename_, file.get(), resume_offset, is_canceled_);

  if (is_canceled_.load()) {
    return NET_E_CANCELLED;
  }
  if (http_client_ == nullptr) {
    return NET_E_NOT_INITIALIZED;
  }
  HRESULT result = http_client_->Initialize();
  if (FAILED(result)) {
    return result;
  }
  result = http_client_->CrackUrl(url_.c_str(), kCrackUrlDecode, &attempt->scheme, &attempt->server,
                                  &attempt->port, &attempt->url_path, nullptr);
  if (FAILED(result)) {
    return result;
  }
  HINTERNET connection = nullptr;
  result = http_client_->Connect(session_handle_, attempt->server.c_str(),
                                 static_cast<INTERNET_PORT>(attempt->port), &connection);
  if (FAILED(result)) {
    return result;
  }
  if (!KeepHandle(attempt, &AttemptState::connection_handle, connection)) {
    return NET_E_CANCELLED;
  }

  DWORD open_flags = kOpenFlagReload;
  if (attempt->scheme == L"https") {
    open_flags |= kOpenFlagSecure;
  }
  const bool is_post = request_buffer_ != nullptr;
  HINTERNET request = nullptr;
  result = http_client_->OpenRequest(attempt->connection_handle.load(), is_post ? L"POST" : L"GET",
                                     attempt->url_path.c_str(), nullptr, nullptr, nullptr,
                                     open_flags, &request);
  if (FAILED(result)) {
    return result;
  }
  if (!KeepHandle(attempt, &AttemptState::request_handle, request)) {
    return NET_E_CANCELLED;
  }
  if (is_post) {
    // A redirected POST would be resent as a GET or with the body to a server
    // the caller never chose.
    DWORD disable = kDisableRedirects;
    static_cast<void>(http_client_->SetOption(attempt->request_handle.load(), kOptionDisableFeature,
                                              &disable, sizeof(disable)));
  }

  // Appended to the field itself: a later attempt of the same Send repeats the
  // lines, and the replace mode lets the last line of each name win.
  if (resume_offset > 0) {
    additional_headers_ +=
        L"Range: bytes=" + SignedDecimalText(static_cast<int32_t>(resume_offset)) + L"-\r\n";
  }
  additional_headers_ += L"User-Agent: " + user_agent_ + L"\r\n";
  result =
      http_client_->AddRequestHeaders(attempt->request_handle.load(), additional_headers_.c_str(),
                                      static_cast<DWORD>(-1), kAddOrReplaceHeaders);
  if (FAILED(result)) {
    return result;
  }

  result = ApplyProxy(attempt);
  if (FAILED(result)) {
    return result;
  }

  static_cast<void>(http_client_->SetStatusCallback(attempt->request_handle.load(),
                                                    StatusCallbackTrace, kAllNotifications));

  if (is_canceled_.load()) {
    return NET_E_CANCELLED;
  }

  result = SendAndAuthenticate(attempt);
  if (FAILED(result)) {
    return result;
  }

  const int status = attempt->http_status_code;
  if (status == 204 || status == 304) {
    return S_OK;  // no body; the rollback removes what was made for one
  }
  DWORD content_length = 0;
  if (SUCCEEDED(http_client_->QueryHeadersNumber(attempt->request_handle.load(),
                                                 kQueryContentLength, &content_length))) {
    attempt->content_length = static_cast<int>(content_length);
  }
  const bool body_ok = status == 200 || status == 206;
  if (resume_offset > 0 && status != 206) {
    return NET_E_RESUME_REFUSED;
  }

  bool paused = false;
  std::vector<BYTE> buffer;
  for (;;) {
    DWORD available = 0;
    if (FAILED(http_client_->QueryDataAvailable(attempt->request_handle.load(), &available))) {
      available = 0;
    }
    buffer.resize(static_cast<size_t>(available) + 1);
    DWORD read = 0;
    result = http_client_->ReadData(attempt->request_handle.load(), buffer.data(),
                                    static_cast<DWORD>(buffer.size()), &read);
    if (FAILED(result)) {
      return result;
    }
    attempt->current_bytes += static_cast<int>(read);
    if (callback_ != nullptr && attempt->content_length != 0 && body_ok) {
      callback_->OnProgress(attempt->current_bytes + resume_offset,
                            attempt->content_length + resume_offset, 1, nullptr);
    }
    buffer.resize(read);
    if (!buffer.empty()) {
      if (file.is_valid()) {
        DWORD written = 0;
        if (!::WriteFile(file.get(), buffer.data(), read, &written, nullptr) || written != read) {
          return HResultFromLastError();
        }
      } else {
        attempt->response.insert(attempt->response.end(), buffer.begin(), buffer.end());
      }
    }
    if (!may_run_.load()) {
      paused = true;
      break;
    }
    if (buffer.empty()) {
      break;
    }
  }
  // A connection that breaks off mid-body can end the reads as if the body were
  // complete (Wine's WinHTTP reports it so, even after a reset); a body shorter
  // than the length the server announced is a failed transfer, not a download.
  if (!paused && attempt->content_length > 0 && attempt->current_bytes < attempt->content_length) {
    return kConnectionError;
  }
  rollback.Disarm();
  return paused ? S_FALSE : S_OK;
}

HRESULT SimpleRequest::ApplyProxy(AttemptState* attempt) noexcept {
  ScopedProxyInfo looked_up;
  WINHTTP_PROXY_INFO record = {};
  switch (GetAccessKind(proxy_configuration_)) {
    case ProxyAccessKind::kAutomatic: {
      AutoProxyOptions options;
      options.flags = kAutoProxyDetect;
      options.auto_detect_flags = kAutoDetectDhcpAndDns;
      options.auto_logon_if_challenged = true;
      if (!proxy_configuration_.auto_config_url.empty()) {
        options.auto_config_url = proxy_configuration_.auto_config_url.c_str();
        options.flags = kAutoProxyDetect | kAutoProxyConfigUrl;
      }
      if (SUCCEEDED(http_client_->GetProxyForUrl(session_handle_, url_.c_str(), &options,
                                                 &looked_up.info))) {
        attempt->apply_proxy = looked_up.info.access_type == kAccessTypeNamedProxy;
        record.dwAccessType = looked_up.info.access_type;
        record.lpszProxy = looked_up.info.proxy;
        record.lpszProxyBypass = looked_up.info.proxy_bypass;
      }
      break;
    }
    case ProxyAccessKind::kNamedProxy:
      record.dwAccessType = kAccessTypeNamedProxy;
      record.lpszProxy = proxy_configuration_.proxy.data();
      record.lpszProxyBypass = proxy_configuration_.proxy_bypass.data();
      attempt->apply_proxy = true;
      break;
    case ProxyAccessKind::kDirect:
      break;  // the session's own setting applies
  }
  if (!attempt->apply_proxy) {
    return S_OK;
  }
  return http_client_->SetOption(attempt->request_handle.load(), kOptionProxy, &record,
                                 sizeof(record));
}

HRESULT SimpleRequest::SendAndAuthenticate(AttemptState* attempt) noexcept {
  int previous_status = 0;
  int resends = 0;
  for (;;) {
    if (attempt->auth_scheme != 0) {
      static_cast<void>(http_client_->SetCredentials(
          attempt->request_handle.load(), kAuthTargetProxy, attempt->auth_scheme, L"", L""));
    }
    HRESULT result =
        http_client_->SendRequest(attempt->request_handle.load(), nullptr, 0, request_buffer_,
                                  request_buffer_length_, request_buffer_length_);
    if (FAILED(result)) {
      return result;
    }
    result = http_client_->ReceiveResponse(attempt->request_handle.load());
    if (result == kResendRequest && resends < kMaxResendsPerAttempt) {
      ++resends;
      continue;
    }
    if (FAILED(result)) {
      return result;
    }
    DWORD status = 0;
    result =
        http_client_->QueryHeadersNumber(attempt->request_handle.load(), kQueryStatusCode, &status);
    if (FAILED(result)) {
      return result;
    }
    attempt->http_status_code = static_cast<int>(status);
    if (status < 100 || status > 505) {
      return E_FAIL;
    }
    bool done = true;
    if (status == 407 && previous_status != 407) {
      DWORD supported = 0;
      DWORD first = 0;
      DWORD target = 0;
      result = http_client_->QueryAuthSchemes(attempt->request_handle.load(), &supported, &first,
                                              &target);
      if (FAILED(result)) {
        return result;
      }
      if ((supported & kAuthNegotiate) != 0) {
        attempt->auth_scheme = kAuthNegotiate;
      } else if ((supported & kAuthNtlm) != 0) {
        attempt->auth_scheme = kAuthNtlm;
      } else if ((supported & kAuthDigest) != 0) {
        attempt->auth_scheme = kAuthDigest;
      } else {
        attempt->auth_scheme = supported & kAuthBasic;
      }
      done = false;
    }
    previous_status = static_cast<int>(status);
    if (done) {
      return S_OK;
    }
  }
}

HRESULT SimpleRequest::Pause() noexcept {
  ScopedLock hold(&lock_);
  if (!::ResetEvent(run_event_.get())) {
    return HResultFromLastError();
  }
  may_run_.store(false);
  return S_OK;
}

HRESULT SimpleRequest::Resume() noexcept {
  ScopedLock hold(&lock_);
  // The flag first: the event wakes Send at once, and the attempt it starts
  // must not read the pause that is being lifted.
  may_run_.store(true);
  if (!::SetEvent(run_event_.get())) {
    const HRESULT result = HResultFromLastError();
    may_run_.store(false);
    return result;
  }
  return S_OK;
}

HRESULT SimpleRequest::Stop() noexcept {
  const HRESULT paused = Pause();
  if (FAILED(paused)) {
    return paused;
  }
  ScopedLock hold(&lock_);
  static_cast<void>(::InterlockedExchange(&stop_requested_, 1));
  static_cast<void>(Resume());
  return S_OK;
}

HRESULT SimpleRequest::Cancel() noexcept {
  {
    ScopedLock hold(&lock_);
    is_canceled_.store(true);
    // Closing the handles aborts a WinHTTP call blocked on them.
    CloseHandlesLocked();
  }
  return Resume();
}

std::vector<BYTE> SimpleRequest::GetResponse() const noexcept {
  ScopedLock hold(&lock_);
  return attempt_ ? attempt_->response : std::vector<BYTE>();
}

int SimpleRequest::GetHttpStatusCode() const noexcept {
  ScopedLock hold(&lock_);
  return attempt_ ? attempt_->http_status_code : 0;
}

HRESULT SimpleRequest::QueryHeadersString(DWORD info_level, const wchar_t* name,
                                          std::wstring* value) const noexcept {
  ScopedLock hold(&lock_);
  const HINTERNET request = attempt_ ? attempt_->request_handle.load() : nullptr;
  if (http_client_ == nullptr || request == nullptr) {
    return E_UNEXPECTED;
  }
  return http_client_->QueryHeadersString(request, info_level, name, value);
}

std::wstring SimpleRequest::GetResponseHeaders() const noexcept {
  std::wstring headers;
  if (FAILED(QueryHeadersString(kQueryRawHeadersCrlf, nullptr, &headers))) {
    return std::wstring();
  }
  return headers;
}

std::wstring SimpleRequest::ToString() const noexcept {
  return L"WinHTTP";
}

void SimpleRequest::set_session_handle(HINTERNET session_handle) noexcept {
  session_handle_ = session_handle;
}

void SimpleRequest::set_url(const std::wstring& url) noexcept {
  url_ = url;
}

void SimpleRequest::set_request_buffer(const void* buffer, DWORD length) noexcept {
  request_buffer_ = buffer;
  request_buffer_length_ = length;
}

void SimpleRequest::set_proxy_configuration(const ProxyConfiguration& configuration) noexcept {
  proxy_configuration_ = configuration;
}

void SimpleRequest::set_filename(const std::wstring& filename) noexcept {
  filename_ = filename;
}

void SimpleRequest::set_reserved_flag(bool flag) noexcept {
  reserved_flag_ = flag;
}

void SimpleRequest::set_callback(ProgressCallback* callback) noexcept {
  callback_ = callback;
}

void SimpleRequest::set_additional_headers(const std::wstring& headers) noexcept {
  additional_headers_ = headers;
}

std::wstring SimpleRequest::user_agent() const noexcept {
  return user_agent_;
}

void SimpleRequest::set_user_agent(const std::wstring& user_agent) noexcept {
  user_agent_ = user_agent;
}

}  // namespace velmo
