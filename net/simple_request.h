#pragma once

#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/scoped_handle.h"
#include "net/counted_ref.h"
#include "net/http_client.h"
#include "net/http_request.h"
#include "net/proxy_configuration.h"
#include "common/locks.h"

namespace velmo {

// One HTTP(S) exchange over an HttpClient: GET, or POST when a body is set, into
// memory or into a file. A file that already holds data is resumed with a range
// request, and a failed attempt gives the file back the length it had.
class SimpleRequest final : public HttpRequestInterface {
 public:
  SimpleRequest() noexcept;
  ~SimpleRequest() override;
  SimpleRequest(const SimpleRequest&) = delete;
  SimpleRequest& operator=(const SimpleRequest&) = delete;

  HRESULT Close() noexcept override;
  [[nodiscard]] HRESULT Send() noexcept override;
  HRESULT Pause() noexcept override;
  HRESULT Resume() noexcept override;
  HRESULT Stop() noexcept override;
  HRESULT Cancel() noexcept override;
  [[nodiscard]] std::vector<BYTE> GetResponse() const noexcept override;
  [[nodiscard]] int GetHttpStatusCode() const noexcept override;
  [[nodiscard]] HRESULT QueryHeadersString(DWORD info_level, const wchar_t* name,
                                           std::wstring* value) const noexcept override;
  [[nodiscard]] std::wstring GetResponseHeaders() const noexcept override;
  [[nodiscard]] std::wstring ToString() const noexcept override;
  void set_session_handle(HINTERNET session_handle) noexcept override;
  void set_url(const std::wstring& url) noexcept override;
  void set_request_buffer(const void* buffer, DWORD length) noexcept override;
  void set_proxy_configuration(const ProxyConfiguration& configuration) noexcept override;
  void set_filename(const std::wstring& filename) noexcept override;
  void set_reserved_flag(bool flag) noexcept override;
  void set_callback(ProgressCallback* callback) noexcept override;
  void set_additional_headers(const std::wstring& headers) noexcept override;
  [[nodiscard]] std::wstring user_agent() const noexcept override;
  void set_user_agent(const std::wstring& user_agent) noexcept override;

 private:
  // Everything one attempt learns; made fresh for every attempt so that nothing
  // of an earlier answer can leak into the next one. Shared between the request
  // and the Send that runs it: Close may drop the request's reference from
  // another thread while SendOnce still works on the attempt.
  struct AttemptState {
    std::wstring scheme;
    std::wstring server;
    int port = 0;
    std::wstring url_path;  // keeps the query
    std::vector<BYTE> response;
    int http_status_code = 0;
    DWORD auth_scheme = 0;
    bool apply_proxy = false;
    int content_length = 0;
    int current_bytes = 0;
    // Stored under lock_ and emptied under it by Close and Cancel. SendOnce reads
    // them without the lock before every call, so once they are closed it passes
    // null, not a value that WinHTTP may have given to a new handle since.
    std::atomic<HINTERNET> connection_handle{nullptr};
    std::atomic<HINTERNET> request_handle{nullptr};
    volatile LONG references = 1;  // held by CountedRef
  };

  // One attempt; S_FALSE when a pause was noticed mid-transfer.
  [[nodiscard]] HRESULT SendOnce(AttemptState* attempt) noexcept;
  // Caller holds lock_.
  void CloseHandlesLocked() noexcept;
  // Stores a handle that SendOnce just opened into its attempt, unless the
  // attempt was cancelled or closed meanwhile: then nobody would close the
  // handle, so it is closed here and false returned.
  [[nodiscard]] bool KeepHandle(AttemptState* attempt, std::atomic<HINTERNET> AttemptState::*slot,
                                HINTERNET handle) noexcept;
  // Whether the attempt is still the request's own (Close has not dropped it).
  [[nodiscard]] bool IsCurrent(const AttemptState* attempt) const noexcept;
  [[nodiscard]] HRESULT ApplyProxy(AttemptState* attempt) noexcept;
  [[nodiscard]] HRESULT SendAndAuthenticate(AttemptState* attempt) noexcept;

  // Guards attempt_ and its handles against Close, Cancel and Stop from other
  // threads; mutable so that the const readers can take it.
  mutable LLock lock_;
  std::atomic<bool> is_canceled_{false};
  volatile LONG stop_requested_ = 0;
  ScopedHandle run_event_;
  // Mirrors run_event_ for the read loop, which looks at it after every chunk:
  // testing the event itself is a kernel call each time, and under Wine a round
  // trip to its server that cost 7% of a loopback download. Pause and Resume
  // change both under lock_. Resume raises the flag before it sets the event:
  // a Send woken by the event must not find the old pause in the flag and
  // abandon the attempt it just started.
  std::atomic<bool> may_run_{true};
  HINTERNET session_handle_ = nullptr;
  std::wstring url_;
  std::wstring filename_;
  const void* request_buffer_ = nullptr;
  DWORD request_buffer_length_ = 0;
  std::wstring additional_headers_;
  // "Tarvik Updater/<version>;winhttp", the version of the installer's settings
  // as they are when the request is made.
  std::wstring user_agent_;
  ProxyConfiguration proxy_configuration_;
  bool reserved_flag_ = false;
  ProgressCallback* callback_ = nullptr;
  std::unique_ptr<HttpClient> http_client_;
  CountedRef<AttemptState> attempt_;
};

}  // namespace velmo
