#include "net/network_context.h"

#include <utility>

#include "common/logged_on_user.h"
#include "net/net_errors.h"

namespace velmo {

NetworkContext* NetworkContext::Instance() noexcept {
  // A function-local static is created exactly once even when threads arrive
  // together (the compiler guards it). It holds a pointer to a heap object so
  // that nothing is torn down at exit while another thread may still use it.
  static NetworkContext* const instance = new NetworkContext();
  return instance;
}

HRESULT NetworkContext::Initialize(HANDLE impersonation_token) noexcept {
  HRESULT hr = GetProcessUserSid(&user_sid_);
  if (FAILED(hr)) {
    return hr;
  }

  http_client_.reset(CreateHttpClient());
  if (!http_client_) {
    return E_UNEXPECTED;
  }
  hr = http_client_->Initialize();
  if (FAILED(hr)) {
    return NET_E_NOT_INITIALIZED;
  }

  HINTERNET session = nullptr;
  hr = http_client_->Open(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, &session);
  if (FAILED(hr)) {
    return hr;
  }
  // Windows gives up on an answer that never comes after this long by default;
  // other implementations (Wine's) wait for ever, which would hold the end of
  // every run whose statistics server accepts a ping and never answers. Set
  // here, the wait is Windows' own everywhere; a client that cannot take the
  // option keeps its default.
  DWORD receive_response_timeout = kReceiveResponseTimeoutMs;
  static_cast<void>(http_client_->SetOption(session, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT,
                                            &receive_response_timeout,
                                            sizeof(receive_response_timeout)));
  session_handle_ = session;
  impersonation_token_ = impersonation_token;
  initialized_ = true;
  return S_OK;
}

void NetworkContext::AddDetector(std::unique_ptr<ProxyDetectorInterface> detector) noexcept {
  ScopedLock hold(&lock_);
  detectors_.push_back(std::move(detector));
}

HRESULT NetworkContext::DetectConfigurations() noexcept {
  ScopedLock hold(&lock_);
  std::vector<ProxyConfiguration> detected;
  for (const std::unique_ptr<ProxyDetectorInterface>& detector : detectors_) {
    ProxyConfiguration config;
    if (SUCCEEDED(detector->Detect(&config))) {
      detected.push_back(std::move(config));
    }
  }
  configurations_.swap(detected);
  return S_OK;
}

std::vector<ProxyConfiguration> NetworkContext::GetConfigurations() noexcept {
  ScopedLock hold(&lock_);
  return configurations_;
}

}  // namespace velmo
