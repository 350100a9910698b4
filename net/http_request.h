#pragma once

#include <windows.h>
#include <winhttp.h>

#include <string>
#include <vector>

#include "net/proxy_configuration.h"

namespace velmo {

// Receives progress of a transfer; owned by whoever sets it.
class ProgressCallback {
 public:
  virtual ~ProgressCallback() = default;
  virtual void OnProgress(int bytes_so_far, int total_bytes, int status,
                          const wchar_t* status_text) noexcept = 0;
};

// One HTTP(S) exchange as the request driver sees it. The driver sets every input
// before each Send; Pause, Resume, Stop and Cancel may come from other threads.
class HttpRequestInterface {
 public:
  virtual ~HttpRequestInterface() = default;

  virtual HRESULT Close() noexcept = 0;
  // S_OK, S_FALSE (stopped) or an error. The status is not judged here.
  [[nodiscard]] virtual HRESULT Send() noexcept = 0;
  virtual HRESULT Pause() noexcept = 0;
  virtual HRESULT Resume() noexcept = 0;
  virtual HRESULT Stop() noexcept = 0;
  virtual HRESULT Cancel() noexcept = 0;
  [[nodiscard]] virtual std::vector<BYTE> GetResponse() const noexcept = 0;
  [[nodiscard]] virtual int GetHttpStatusCode() const noexcept = 0;
  [[nodiscard]] virtual HRESULT QueryHeadersString(DWORD info_level, const wchar_t* name,
                                                   std::wstring* value) const noexcept = 0;
  [[nodiscard]] virtual std::wstring GetResponseHeaders() const noexcept = 0;
  [[nodiscard]] virtual std::wstring ToString() const noexcept = 0;
  virtual void set_session_handle(HINTERNET session_handle) noexcept = 0;
  virtual void set_url(const std::wstring& url) noexcept = 0;
  virtual void set_request_buffer(const void* buffer, DWORD length) noexcept = 0;
  virtual void set_proxy_configuration(const ProxyConfiguration& configuration) noexcept = 0;
  virtual void set_filename(const std::wstring& filename) noexcept = 0;
  virtual void set_reserved_flag(bool flag) noexcept = 0;
  virtual void set_callback(ProgressCallback* callback) noexcept = 0;
  virtual void set_additional_headers(const std::wstring& headers) noexcept = 0;
  [[nodiscard]] virtual std::wstring user_agent() const noexcept = 0;
  virtual void set_user_agent(const std::wstring& user_agent) noexcept = 0;
};

}  // namespace velmo
