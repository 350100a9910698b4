#pragma once

#include <windows.h>

#include <string>

#include "common/logged_on_user.h"
#include "net/proxy_configuration.h"

namespace velmo {

// Where the network set-up points the developer override.
inline constexpr wchar_t kDeveloperProxyKeyPath[] = L"HKLM\\Software\\Tarvik\\UpdateDev\\";

// A developer's override: "ProxyHost" and "ProxyPort" under a registry key. The
// port is read as four bytes whatever the value's type, and written signed.
// Every Detect reads the key afresh; a failure is the registry's HRESULT.
class TarvikProxyDetector final : public ProxyDetectorInterface {
 public:
  explicit TarvikProxyDetector(const wchar_t* key_path);
  [[nodiscard]] HRESULT Detect(ProxyConfiguration* config) noexcept override;

 private:
  std::wstring key_path_;
};

// The current user's browser settings, as WinHTTP reports them. A thread acting
// as LocalSystem has no browser settings worth reading (they would be the
// service account's), so the detector then fails without asking WinHTTP.
class IEProxyDetector final : public ProxyDetectorInterface {
 public:
  IEProxyDetector() noexcept;
  // The identity questions go to this platform; it must outlive the detector.
  explicit IEProxyDetector(IdentityPlatform& identity) noexcept;
  [[nodiscard]] HRESULT Detect(ProxyConfiguration* config) noexcept override;

 private:
  IdentityPlatform* identity_;
};

// WinHTTP's machine-wide default, when it names a proxy; any other default fails
// and leaves the record as it was.
class DefaultProxyDetector final : public ProxyDetectorInterface {
 public:
  [[nodiscard]] HRESULT Detect(ProxyConfiguration* config) noexcept override;
};

}  // namespace velmo
