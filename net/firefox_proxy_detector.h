#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "net/proxy_configuration.h"

namespace velmo {

// Firefox's own proxy settings, from the default profile's "prefs.js". The last
// successful reading is kept and reused while the file's last-write time is the
// same.
class FirefoxProxyDetector final : public ProxyDetectorInterface {
 public:
  FirefoxProxyDetector() noexcept;
  ~FirefoxProxyDetector() override;
  FirefoxProxyDetector(const FirefoxProxyDetector&) = delete;
  FirefoxProxyDetector& operator=(const FirefoxProxyDetector&) = delete;

  [[nodiscard]] HRESULT Detect(ProxyConfiguration* config) noexcept override;

 private:
  // Filled in by the implementation.
};

}  // namespace velmo
