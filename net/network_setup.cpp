#include "net/network_setup.h"

#include <memory>
#include <new>
#include <utility>

#include "common/scoped_handle.h"
#include "net/default_browser.h"
#include "net/firefox_proxy_detector.h"
#include "net/proxy_detectors.h"
#include "common/locks.h"

namespace velmo {
namespace {

// The override, Firefox, the browser settings and the machine default.
constexpr size_t kMaxDetectors = 4;

}  // namespace

HRESULT SetUpNetwork() noexcept {
  return SetUpNetwork(NetworkContext::Instance(), SystemIdentity(), &GetDefaultBrowserType);
}

HRESULT SetUpNetwork(NetworkContext* context, IdentityPlatform& identity,
                     DefaultBrowserReader read_default_browser) noexcept {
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

  // Every detector is made before the context takes anything: running out of
  // memory then fails the set-up whole, and the next ping tries again, instead of
  // leaving a set-up context that lacks some of its detectors for the rest of the
  // process.
  std::unique_ptr<ProxyDetectorInterface> detectors[kMaxDetectors];
  size_t count = 0;
  {
    // The default browser is the interactive user's choice, so it is read as them.
    // Impersonation that fails leaves the process's own account, whose choice is
    // the next best.
    const ScopedImpersonation impersonation(token.get());
    BrowserType browser = kBrowserOther;
    const bool firefox =
        SUCCEEDED(read_default_browser(&browser)) && browser == kBrowserFirefox;
    detectors[count++].reset(new (std::nothrow) TarvikProxyDetector(kDeveloperProxyKeyPath));
    if (firefox) {
      detectors[count++].reset(new (std::nothrow) FirefoxProxyDetector(identity));
    }
    detectors[count++].reset(new (std::nothrow) IEProxyDetector(identity));
    detectors[count++].reset(new (std::nothrow) DefaultProxyDetector());
  }
  for (size_t i = 0; i < count; ++i) {
    if (!detectors[i]) {
      return E_OUTOFMEMORY;
    }
  }

  hr = context->Initialize(token.get());
  if (FAILED(hr)) {
    return hr;  // the owner closes the token
  }
  // The context keeps the token for the life of the process.
  static_cast<void>(token.release());
  for (size_t i = 0; i < count; ++i) {
    context->AddDetector(std::move(detectors[i]));
  }
  return S_OK;
}

}  // namespace velmo
