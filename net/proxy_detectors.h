#pragma once

#include <windows.h>

#include <string>

#include "net/proxy_configuration.h"

namespace velmo {

// Where the network set-up points the developer override.
inline constexpr wchar_t kDeveloperProxyKeyPath[] = L"HKLM\\Software\\Tarvik\\UpdateDev\\";

// A developer's override: "ProxyHost" and "ProxyPort" under a registry key.
class TarvikProxyDetector final : public ProxyDetectorInterface {
 public:
  explicit TarvikProxyDetector(const wchar_t* key_path);
  [[nodiscard]] HRESULT Detect(ProxyConfiguration* config) noexcept override;

 private:
  std::wstring key_path_;
};

// The current user's browser settings, as WinHTTP reports them.
class IEProxyDetector final : public ProxyDetectorInterface {
 public:
  [[nodiscard]] HRESULT Detect(ProxyConfiguration* config) noexcept override;
};

// WinHTTP's machine-wide default, when it names a proxy.
class DefaultProxyDetector final : public ProxyDetectorInterface {
 public:
  [[nodiscard]] HRESULT Detect(ProxyConfiguration* config) noexcept override;
};

}  // namespace velmo
