#include "net/network_setup.h"

#include <memory>
#include <utility>

#include "common/scoped_handle.h"
#include "net/default_browser.h"
#include "net/firefox_proxy_detector.h"
#include "net/proxy_detectors.h"
#include "ping/locks.h"

namespace velmo {

HRESULT SetUpNetwork() noexcept {
  return SetUpNetwork(NetworkContext::Instance(), SystemIdentity());
}

HRESULT SetUpNetwork(NetworkContext* context, IdentityPlatform& identity) noexcept {
  // Without the lock, two pings arriving together could both find the context
  // uninitialized, open two sessions and register every detector twice.
  ScopedLock hold(context->set_up_lock());
  if (context->initialized()) {
    return S_FALSE;
  }

  bool local_system = false;
  HRESULT hr = identity.IsProcessLocalSystem(&local_system);
  if (FAILED(hr)) {
    return hr;
  }
  // A service works for whoever sits at the machine: their proxy settings, their
  // credentials. Nobody logged on leaves the service's own account.
  ScopedHandle token;
  if (local_system) {
    static_cast<void>(GetLoggedOnUserToken(identity, &token));
  }
  hr = context->Initialize(token.get());
  if (FAILED(hr)) {
    return hr;  // the owner closes the token
  }
  // The context keeps the token for the life of the process.
  static_cast<void>(token.release());

  // The default browser is the interactive user's choice, so it is read as them.
  const ScopedImpersonation impersonation(context->impersonation_token());
  context->AddDetector(std::make_unique<TarvikProxyDetector>(kDeveloperProxyKeyPath));
  BrowserType browser = kBrowserOther;
  if (SUCCEEDED(GetDefaultBrowserType(&browser)) && browser == kBrowserFirefox) {
    context->AddDetector(std::make_unique<FirefoxProxyDetector>(identity));
  }
  context->AddDetector(std::make_unique<IEProxyDetector>(identity));
  context->AddDetector(std::make_unique<DefaultProxyDetector>());
  return S_OK;
}

}  // namespace velmo
