/*
 * Drives one GET through nested loops. SendWithRetries repeats whole rounds with a doubling delay,
 * SendOverConfigurations walks the configurations BuildConfigurations made, and
 * SendWithConfiguration walks the request objects, each try going through SendHttpRequest. The
 * members current_configuration_ and current_request_ carry the route being tried down to
 * SendHttpRequest. Each level stops at the first success or cancellation and otherwise reports its
 * first try. trace_ is only ever appended to, so it grows across calls.
 */
#include "net/request_driver.h"

#include <cwchar>
#include <utility>

#include "common/logged_on_user.h"
#include "common/number_text.h"
#include "common/system_functions.h"
#include "net/net_errors.h"
#include "common/locks.h"

namespace velmo {

namespace {

// The converted arithmetic-overflow error (ERROR_ARITHMETIC_OVERFLOW).
constexpr HRESULT kRetryDelayOverflow = static_cast<HRESULT>(0x80070216u);
// Doubling a delay above this would leave the range of a 32-bit signed integer.
constexpr int kMaxRetryDelayMs = 0x3FFFFFFF;
// Compared with a MIB_IFROW's dwType and dwOperStatus in IsAnyInterfaceUp.
constexpr DWORD kSoftwareLoopbackType = 24;
constexpr DWORD kOperStatusConnected = 4;
constexpr DWORD kOperStatusOperational = 5;

// 200, 204, 206 and 304 succeed. Any other code from 100 to 505 becomes the base plus the code;
// 404, for instance, gives NET_E_HTTP_STATUS_BASE + 404, so the code can be recovered by
// subtraction. Anything outside, such as 0, gives NET_E_HTTP_STATUS_UNKNOWN.
[[nodiscard]] HRESULT MapHttpStatus(int status) noexcept {
  switch (status) {
    case 200:
    case 204:
    case 206:
    case 304:
      return S_OK;
    default:
      break;
  }
  if (status >= 100 && status <= 505) {
    return static_cast<HRESULT>(static_cast<DWORD>(NET_E_HTTP_STATUS_BASE) +
                                static_cast<DWORD>(status));
  }
  return NET_E_HTTP_STATUS_UNKNOWN;
}

void AppendResultTrace(std::wstring* trace, HRESULT hr, int status) {
  *trace += L"Send request returned 0x" + HexText(static_cast<uint32_t>(hr), 8) +
            L". Http status code " + SignedDecimalText(status) + L".\r\n";
}

}  // namespace

RequestDriver::RequestDriver(HINTERNET session_handle, HANDLE impersonation_token,
                             NetworkContext* context) noexcept
    : session_handle_(session_handle), impersonation_token_(impersonation_token),
      cancel_event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)), context_(context) {}

RequestDriver::~RequestDriver() = default;

void RequestDriver::AddHttpRequest(std::unique_ptr<HttpRequestInterface> request) noexcept {
  requests_.push_back(std::move(request));
}

void RequestDriver::set_explicit_configuration(const ProxyConfiguration& configuration) {
  explicit_configuration_ = std::make_unique<ProxyConfiguration>(configuration);
}

void RequestDriver::Cancel() noexcept {
  if (cancel_event_) {
    ::SetEvent(cancel_event_.get());
  }
}

bool RequestDriver::IsCancelled() const noexcept {
  return cancel_event_ && IsSignaled(cancel_event_.get());
}

HRESULT RequestDriver::Get(const std::wstring& url, std::vector<BYTE>* response) noexcept {
  // Get sends no request body. The response pointer is kept in a member so SendWithRetries can
  // clear and fill it.
  url_ = url;
  request_buffer_ = nullptr;
  request_buffer_length_ = 0;
  response_ = response;
  return SendWithRetries();
}

HRESULT RequestDriver::SendWithRetries() noexcept {
  // Proxy detection and the requests must see the logged-on user's settings and
  // credentials, so the whole call runs as that user.
  const ScopedImpersonation impersonation(impersonation_token_);

  // Cleared first so that a cancelled or failed call never shows the previous call's results.
  if (response_) {
    response_->clear();
  }
  response_headers_.clear();
  http_status_code_ = 0;
  current_request_ = nullptr;
  current_configuration_ = nullptr;
  int status = 0;
  std::wstring headers;
  std::vector<BYTE> body;
  HRESULT hr = S_OK;

  trace_ += L"Url=" + url_ + L"\r\n";

  // With retry_delay_ms_ 5000 and max_retries_ 2 there are three attempts, waiting 5000 ms before
  // the second and 10000 ms before the third.
  int delay_ms = retry_delay_ms_;
  const int attempts = max_retries_ + 1;
  for (int i = 0; i < attempts; ++i) {
    if (IsCancelled()) {
      return NET_E_CANCELLED;
    }
    if (i > 0) {
      // Waiting on the cancel event rather than sleeping lets Cancel cut the
      // wait short.
      if (cancel_event_) {
        ::WaitForSingleObject(cancel_event_.get(), static_cast<DWORD>(delay_ms < 0 ? 0 : delay_ms));
      } else {
        ::Sleep(static_cast<DWORD>(delay_ms < 0 ? 0 : delay_ms));
      }
      // Checked after the wait and before doubling. A delay above 0x3FFFFFFF ends the loop with
      // the overflow error and makes no further attempt.
      if (delay_ms > kMaxRetryDelayMs) {
        hr = kRetryDelayOverflow;
        break;
      }
      delay_ms *= 2;
    }
    // Rebuilt on every attempt, so each retry asks the detectors afresh.
    BuildConfigurations();
    hr = SendOverConfigurations(&status, &headers, &body);
    // A 4xx answer is the server's verdict on the request itself; asking again
    // would only get the same answer.
    if (SUCCEEDED(hr) || hr == NET_E_CANCELLED || status / 100 == 4) {
      break;
    }
  }

  // The outputs are those of the try that SendOverConfigurations reported. An early
  // NET_E_CANCELLED return leaves them as cleared above.
  http_status_code_ = status;
  response_headers_ = std::move(headers);
  if (response_) {
    *response_ = std::move(body);
  }
  return hr;
}

void RequestDriver::BuildConfigurations() noexcept {
  configurations_.clear();
  if (explicit_configuration_) {
    configurations_.push_back(*explicit_configuration_);
    return;
  }
  // The detection result is ignored; whatever the context then holds is used.
  static_cast<void>(context_->DetectConfigurations());
  configurations_ = context_->GetConfigurations();
  // Automatic discovery always gets its turn after what the detectors found; it
  // still ends in a direct connection when no proxy is discovered.
  ProxyConfiguration automatic;
  automatic.source = L"auto";
  automatic.auto_detect = true;
  configurations_.push_back(std::move(automatic));
  // Runs after the automatic entry is appended. A detector record with auto_detect set and empty
  // strings has the same key, so it stays and the appended entry is dropped.
  RemoveDuplicateConfigurations(&configurations_);
}

HRESULT RequestDriver::SendOverConfigurations(int* status, std::wstring* headers,
                                              std::vector<BYTE>* body) noexcept {
  if (configurations_.empty()) {
    return S_OK;
  }
  HRESULT first_hr = S_OK;
  int first_status = 0;
  std::wstring first_headers;
  std::vector<BYTE> first_body;
  for (size_t i = 0; i < configurations_.size(); ++i) {
    current_configuration_ = &configurations_[i];
    const HRESULT hr = SendWithConfiguration(status, headers, body);
    // Only the first configuration's outcome is saved. If it fails with 503 and the second fails
    // to connect, 503 is what gets reported.
    if (i == 0) {
      if (SUCCEEDED(hr)) {
        return hr;
      }
      first_hr = hr;
      first_status = *status;
      first_headers = *headers;
      first_body = *body;
    }
    if (SUCCEEDED(hr) || hr == NET_E_CANCELLED) {
      return hr;
    }
    // A missing resource is missing over every route.
    if (*status == 404) {
      // The walk stops, but the saved first try is still the result.
      break;
    }
  }
  *status = first_status;
  *headers = std::move(first_headers);
  *body = std::move(first_body);
  return first_hr;
}

HRESULT RequestDriver::SendWithConfiguration(int* status, std::wstring* headers,
                                             std::vector<BYTE>* body) noexcept {
  trace_ += L"Trying config: " + ToString(*current_configuration_) + L".\r\n";
  if (requests_.empty()) {
    return S_OK;
  }
  HRESULT first_hr = S_OK;
  int first_status = 0;
  std::wstring first_headers;
  std::vector<BYTE> first_body;
  for (size_t i = 0; i < requests_.size(); ++i) {
    current_request_ = requests_[i].get();
    trace_ += L"trying " + current_request_->ToString() + L".\r\n";
    const HRESULT hr = SendHttpRequest(status, headers, body);
    AppendResultTrace(&trace_, hr, *status);
    if (i == 0) {
      if (SUCCEEDED(hr)) {
        return hr;
      }
      first_hr = hr;
      // Taken from the request object, which holds its outcome after Send.
      first_status = current_request_->GetHttpStatusCode();
      first_headers = current_request_->GetResponseHeaders();
      first_body = current_request_->GetResponse();
    }
    // S_FALSE counts as success here, so a stopped request ends the walk at once.
    if (SUCCEEDED(hr) || hr == NET_E_CANCELLED) {
      return hr;
    }
    if (*status == 404) {
      break;
    }
  }
  *status = first_status;
  *headers = std::move(first_headers);
  *body = std::move(first_body);
  return first_hr;
}

HRESULT RequestDriver::SendHttpRequest(int* status, std::wstring* headers,
                                       std::vector<BYTE>* body) noexcept {
  HttpRequestInterface* request = current_request_;
  request->set_session_handle(session_handle_);
  request->set_request_buffer(request_buffer_, request_buffer_length_);
  request->set_url(url_);
  request->set_filename(filename_);
  request->set_reserved_flag(reserved_flag_);
  request->set_callback(callback_);
  request->set_additional_headers(additional_headers_);
  request->set_proxy_configuration(*current_configuration_);

  if (IsCancelled()) {
    return NET_E_CANCELLED;
  }
  const HRESULT hr = request->Send();
  // Both return before the outputs are copied, so *status, *headers and *body keep whatever they
  // held.
  if (hr == NET_E_CANCELLED || hr == S_FALSE) {
    return hr;
  }
  *status = request->GetHttpStatusCode();
  *headers = request->GetResponseHeaders();
  *body = request->GetResponse();
  // Only transport failures reach this point. A completed request with a status such as 500 goes
  // through MapHttpStatus instead.
  if (FAILED(hr)) {
    // Told apart so that callers can say "offline" instead of a transport error.
    if (!IsMachineConnected()) {
      return NET_E_NOT_CONNECTED;
    }
    return hr;
  }
  return MapHttpStatus(*status);
}

bool IsAnyInterfaceUp(const MIB_IFTABLE& table) noexcept {
  for (DWORD i = 0; i < table.dwNumEntries; ++i) {
    const MIB_IFROW& row = table.table[i];
    // Skipped, so a machine with only loopback counts as offline.
    if (row.dwType == kSoftwareLoopbackType) {
      continue;
    }
    const DWORD oper_status = static_cast<DWORD>(row.dwOperStatus);
    if (oper_status == kOperStatusConnected || oper_status == kOperStatusOperational) {
      return true;
    }
  }
  return false;
}

bool IsMachineConnected() noexcept {
  const IphlpapiFunctions* iphlpapi = Iphlpapi();
  if (!iphlpapi) {
    return true;
  }
  ULONG size = 0;
  // The first call with no buffer only asks for the size. Any other answer, success included,
  // counts as "cannot say".
  if (iphlpapi->GetIfTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER) {
    return true;
  }
  // DWORD elements keep the table's alignment.
  std::vector<DWORD> buffer(size / sizeof(DWORD) + 1);
  auto* table = reinterpret_cast<MIB_IFTABLE*>(buffer.data());
  if (iphlpapi->GetIfTable(table, &size, FALSE) != NO_ERROR) {
    return true;
  }
  return IsAnyInterfaceUp(*table);
}

}  // namespace velmo
