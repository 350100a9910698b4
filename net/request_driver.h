#pragma once

#include <windows.h>
#include <iphlpapi.h>
#include <winhttp.h>

#include <memory>
#include <string>
#include <vector>

#include "common/scoped_handle.h"
#include "net/http_request.h"
#include "net/network_context.h"
#include "net/proxy_configuration.h"

namespace velmo {

// Turns one GET into a series of tries: every proxy configuration the machine
// offers, and within each every request object, until one gets through. When all
// fail, the outcome of the first (most preferred) try is reported, since that is
// the route the machine is meant to use.
class RequestDriver {
 public:
  // Neither the session nor the token is owned; the token may be null (then the
  // driver runs as the thread's own account). The context supplies the proxy
  // detectors; tests pass one of their own.
  RequestDriver(HINTERNET session_handle, HANDLE impersonation_token,
                NetworkContext* context = NetworkContext::Instance()) noexcept;
  ~RequestDriver();
  RequestDriver(const RequestDriver&) = delete;
  RequestDriver& operator=(const RequestDriver&) = delete;

  // Takes ownership; request objects are tried in the order they were added.
  void AddHttpRequest(std::unique_ptr<HttpRequestInterface> request) noexcept;

  // S_OK (status 200, 204, 206 or 304), S_FALSE when a request object was
  // stopped, or an error. The body of the reported try lands in *response (which
  // may be null); status and headers are read with the accessors afterwards.
  [[nodiscard]] HRESULT Get(const std::wstring& url, std::vector<BYTE>* response) noexcept;

  [[nodiscard]] int http_status_code() const noexcept { return http_status_code_; }
  [[nodiscard]] const std::wstring& response_headers() const noexcept { return response_headers_; }
  // Diagnostic text of the tries; composed for a debugger, never emitted.
  [[nodiscard]] const std::wstring& trace() const noexcept { return trace_; }

  // The settings below keep their defaults in the product, which only ever calls
  // Get; the setters exist so that tests can show each setting does what it
  // should when it is set.
  void set_max_retries(int max_retries) noexcept { max_retries_ = max_retries; }
  void set_retry_delay_ms(int retry_delay_ms) noexcept { retry_delay_ms_ = retry_delay_ms; }
  void set_explicit_configuration(const ProxyConfiguration& configuration);
  void set_filename(const std::wstring& filename) { filename_ = filename; }
  void set_additional_headers(const std::wstring& headers) { additional_headers_ = headers; }
  void set_reserved_flag(bool flag) noexcept { reserved_flag_ = flag; }
  void set_callback(ProgressCallback* callback) noexcept { callback_ = callback; }
  // Makes the current and every later Get end with NET_E_CANCELLED as soon as it
  // next looks; a retry wait in progress ends at once. Safe from another thread.
  void Cancel() noexcept;

 private:
  [[nodiscard]] HRESULT SendWithRetries() noexcept;
  void BuildConfigurations() noexcept;
  [[nodiscard]] HRESULT SendOverConfigurations(int* status, std::wstring* headers,
                                               std::vector<BYTE>* body) noexcept;
  [[nodiscard]] HRESULT SendWithConfiguration(int* status, std::wstring* headers,
                                              std::vector<BYTE>* body) noexcept;
  [[nodiscard]] HRESULT SendHttpRequest(int* status, std::wstring* headers,
                                        std::vector<BYTE>* body) noexcept;
  [[nodiscard]] bool IsCancelled() const noexcept;

  std::vector<std::unique_ptr<HttpRequestInterface>> requests_;
  std::vector<ProxyConfiguration> configurations_;
  std::unique_ptr<ProxyConfiguration> explicit_configuration_;
  std::wstring url_;
  const BYTE* request_buffer_ = nullptr;
  DWORD request_buffer_length_ = 0;
  std::wstring filename_;
  std::wstring additional_headers_;
  int max_retries_ = 0;
  bool reserved_flag_ = false;
  int retry_delay_ms_ = 5000;
  int http_status_code_ = 0;
  std::wstring response_headers_;
  std::vector<BYTE>* response_ = nullptr;
  HINTERNET session_handle_;
  HANDLE impersonation_token_;
  ProgressCallback* callback_ = nullptr;
  HttpRequestInterface* current_request_ = nullptr;
  const ProxyConfiguration* current_configuration_ = nullptr;
  ScopedHandle cancel_event_;
  std::wstring trace_;
  NetworkContext* context_;
};

// Whether the table lists an interface, other than a software loopback, that is
// connected or operational. An empty table, or loopback alone, is no connection.
[[nodiscard]] bool IsAnyInterfaceUp(const MIB_IFTABLE& table) noexcept;

// Whether the machine has a working network interface. When the system cannot
// say, the answer is yes: a failure must then be reported as itself, not blamed
// on the machine being offline.
[[nodiscard]] bool IsMachineConnected() noexcept;

}  // namespace velmo
