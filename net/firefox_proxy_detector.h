#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

#include "net/proxy_configuration.h"

class IdentityPlatform;

namespace velmo {

// Firefox's own proxy settings, from the default profile's "prefs.js". The last
// successful reading is kept and reused while the file's last-write time is the
// same.
class FirefoxProxyDetector final : public ProxyDetectorInterface {
 public:
  // How the preference file's last-write time is read: GetFileModifiedTime.
  using ModifiedTimeReader = HRESULT (*)(const wchar_t* path, FILETIME* time) noexcept;

  FirefoxProxyDetector() noexcept;
  // Asks the given platform whether the caller acts as LocalSystem (tests pass a
  // fake: the account cannot be had otherwise). The platform must outlive this.
  explicit FirefoxProxyDetector(IdentityPlatform& identity) noexcept;
  // For tests, which also choose how the last-write time is read: they cannot
  // make a file whose time cannot be read while its content can.
  FirefoxProxyDetector(IdentityPlatform& identity, ModifiedTimeReader read_time) noexcept;
  ~FirefoxProxyDetector() override;
  FirefoxProxyDetector(const FirefoxProxyDetector&) = delete;
  FirefoxProxyDetector& operator=(const FirefoxProxyDetector&) = delete;

  [[nodiscard]] HRESULT Detect(ProxyConfiguration* config) noexcept override;

 private:
  IdentityPlatform* identity_;
  ModifiedTimeReader read_time_;
  // The last successful reading of a file whose last-write time was known.
  std::wstring cached_profile_name_;
  std::wstring cached_prefs_path_;
  uint64_t cached_time_ = 0;
  std::unique_ptr<ProxyConfiguration> cached_config_;
};

}  // namespace velmo
