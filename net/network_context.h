#pragma once

#include <windows.h>
#include <winhttp.h>

#include <memory>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "net/proxy_configuration.h"
#include "common/locks.h"

namespace velmo {

// What every request of the process shares: one WinHTTP session, the token of
// the user to act as, the proxy detectors and what they last reported.
// How long a request of the shared session waits for the server's answer once
// the request is sent: Windows' documented default.
inline constexpr DWORD kReceiveResponseTimeoutMs = 90000;

class NetworkContext {
 public:
  // The one context of the process. It is created on the first call, also when
  // several threads make that call at once, and is never destroyed: requests on
  // other threads may still use its session while the process ends.
  [[nodiscard]] static NetworkContext* Instance() noexcept;

  // Public so that tests can work on a context of their own instead of the
  // process-wide one. Destroying it deletes the detectors and the client; the
  // session and the token are left alone, as in the process-wide context.
  NetworkContext() noexcept = default;
  ~NetworkContext() = default;
  NetworkContext(const NetworkContext&) = delete;
  NetworkContext& operator=(const NetworkContext&) = delete;

  // Opens the shared session (direct access, no user agent) and takes the token,
  // which may be null. Fails with the SID lookup's error, E_UNEXPECTED when no
  // HTTP client is registered, NET_E_NOT_INITIALIZED when the client cannot come
  // up, or Open's error; the context then stays uninitialized.
  [[nodiscard]] HRESULT Initialize(HANDLE impersonation_token) noexcept;

  // Takes ownership; detectors run in the order they were added.
  void AddDetector(std::unique_ptr<ProxyDetectorInterface> detector) noexcept;

  // Asks every detector afresh and keeps what the successful ones reported, in
  // detector order. The lock is held while the detectors run, so two callers
  // take turns rather than interleave their lists. Always S_OK.
  [[nodiscard]] HRESULT DetectConfigurations() noexcept;

  // A copy of what the last DetectConfigurations kept.
  [[nodiscard]] std::vector<ProxyConfiguration> GetConfigurations() noexcept;

  [[nodiscard]] HINTERNET session_handle() const noexcept { return session_handle_; }
  [[nodiscard]] HANDLE impersonation_token() const noexcept { return impersonation_token_; }
  [[nodiscard]] bool initialized() const noexcept { return initialized_; }
  [[nodiscard]] const std::wstring& user_sid() const noexcept { return user_sid_; }
  // Held by the network set-up from its first look at initialized() to its end,
  // so that the start ping and the first end ping, arriving together, set up once.
  [[nodiscard]] Lockable* set_up_lock() noexcept { return &set_up_lock_; }

 private:
  std::vector<ProxyConfiguration> configurations_;
  std::vector<std::unique_ptr<ProxyDetectorInterface>> detectors_;
  std::wstring user_sid_;
  LLock lock_;  // guards configurations_ and detectors_
  LLock set_up_lock_;
  bool initialized_ = false;
  HINTERNET session_handle_ = nullptr;    // open for the life of the process
  HANDLE impersonation_token_ = nullptr;  // owned, but never closed
  std::unique_ptr<HttpClient> http_client_;
};

}  // namespace velmo
