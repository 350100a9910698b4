#include "net/proxy_detectors.h"

#include <memory>
#include <string>

#include "common/number_text.h"
#include "common/registry.h"
#include "common/scoped_handle.h"
#include "net/http_client.h"

namespace velmo {
namespace {

constexpr wchar_t kDeveloperSource[] = L"Tarvik";
constexpr wchar_t kBrowserSource[] = L"IE";
constexpr wchar_t kDefaultSource[] = L"winhttp";

constexpr wchar_t kProxyHostValue[] = L"ProxyHost";
constexpr wchar_t kProxyPortValue[] = L"ProxyPort";

std::wstring TextOf(const ScopedGlobalString& text) {
  return text ? std::wstring(text.get()) : std::wstring();
}

using ClientOwner = std::unique_ptr<HttpClient>;

// Each call makes a client of its own: the detectors keep nothing between calls,
// and loading the library is serialized inside Initialize.
[[nodiscard]] HRESULT MakeInitializedClient(ClientOwner* client) noexcept {
  client->reset(CreateHttpClient());
  if (!*client) {
    return E_UNEXPECTED;
  }
  const HRESULT hr = (*client)->Initialize();
  if (FAILED(hr)) {
    client->reset();
    return hr;
  }
  return S_OK;
}

}  // namespace

TarvikProxyDetector::TarvikProxyDetector(const wchar_t* key_path) : key_path_(key_path) {}

HRESULT TarvikProxyDetector::Detect(ProxyConfiguration* config) noexcept {
  RegKey key;
  HRESULT hr = key.OpenPath(key_path_.c_str(), KEY_READ);
  if (FAILED(hr)) {
    return hr;
  }
  std::wstring host;
  hr = key.ReadString(kProxyHostValue, &host);
  if (FAILED(hr)) {
    return hr;
  }
  DWORD port = 0;
  hr = key.ReadDword(kProxyPortValue, &port);
  if (FAILED(hr)) {
    return hr;
  }
  *config = ProxyConfiguration();
  // The port is written as a signed number: a stored 0xFFFFFFFF reads as -1.
  config->proxy = host + L":" + SignedDecimalText(static_cast<int32_t>(port));
  config->source = kDeveloperSource;
  return S_OK;
}

IEProxyDetector::IEProxyDetector() noexcept : IEProxyDetector(SystemIdentity()) {}

IEProxyDetector::IEProxyDetector(IdentityPlatform& identity) noexcept : identity_(&identity) {}

HRESULT IEProxyDetector::Detect(ProxyConfiguration* config) noexcept {
  if (IsCallerLocalSystem(*identity_)) {
    return E_FAIL;
  }
  ClientOwner client;
  HRESULT hr = MakeInitializedClient(&client);
  if (FAILED(hr)) {
    return hr;
  }
  // A record of our own, zeroed, so that only what this call hands out is ever
  // freed; a failed call hands out nothing.
  CurrentUserIEProxyConfig settings = {};
  hr = client->GetIEProxyConfiguration(&settings);
  if (FAILED(hr)) {
    return hr;
  }
  // Declared after the client, so the strings go before it.
  const ScopedGlobalString auto_config_url(settings.auto_config_url);
  const ScopedGlobalString proxy(settings.proxy);
  const ScopedGlobalString proxy_bypass(settings.proxy_bypass);

  config->source = kBrowserSource;
  config->auto_detect = settings.auto_detect;
  config->auto_config_url = TextOf(auto_config_url);
  config->proxy = TextOf(proxy);
  config->proxy_bypass = TextOf(proxy_bypass);
  return S_OK;
}

HRESULT DefaultProxyDetector::Detect(ProxyConfiguration* config) noexcept {
  ClientOwner client;
  HRESULT hr = MakeInitializedClient(&client);
  if (FAILED(hr)) {
    return hr;
  }
  ProxyInfo info = {};
  hr = client->GetDefaultProxyConfiguration(&info);
  if (FAILED(hr)) {
    return hr;
  }
  const ScopedGlobalString proxy(info.proxy);
  const ScopedGlobalString proxy_bypass(info.proxy_bypass);
  if (info.access_type != WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
    return E_FAIL;
  }
  *config = ProxyConfiguration();
  config->source = kDefaultSource;
  config->proxy = TextOf(proxy);
  config->proxy_bypass = TextOf(proxy_bypass);
  return S_OK;
}

}  // namespace velmo
