/*
 * Reads Firefox's proxy settings for the calling user, reusing the last result while the
 * preference file appears unchanged. Detect refuses LocalSystem callers and finds the default
 * profile's "prefs.js". It returns the cached configuration when the profile name, the path
 * (compared without regard to case) and a nonzero last-write time all match the last successful
 * parse. Otherwise it parses the file again and, on success with a known time, replaces the cache.
 * The constructors all chain to the three-argument one, which allocates the cache without
 * throwing; when that allocation fails, nothing is ever cached.
 */
#include "net/firefox_proxy_detector.h"

#include <new>

#include "common/files.h"
#include "common/logged_on_user.h"
#include "net/firefox_prefs.h"
#include "net/firefox_profile.h"

namespace velmo {
namespace {

constexpr wchar_t kPrefsFileSuffix[] = L"\\prefs.js";

// 0 when the time cannot be read; 0 never counts as a known time.
[[nodiscard]] uint64_t LastWriteTime(FirefoxProxyDetector::ModifiedTimeReader read_time,
                                     const std::wstring& path) noexcept {
  FILETIME time = {};
  if (FAILED(read_time(path.c_str(), &time))) {
    return 0;
  }
  // The two 32-bit halves are joined so the time can be compared as one number.
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

}  // namespace

FirefoxProxyDetector::FirefoxProxyDetector() noexcept : FirefoxProxyDetector(SystemIdentity()) {}

FirefoxProxyDetector::FirefoxProxyDetector(IdentityPlatform& identity) noexcept
    : FirefoxProxyDetector(identity, GetFileModifiedTime) {}

FirefoxProxyDetector::FirefoxProxyDetector(IdentityPlatform& identity,
                                           ModifiedTimeReader read_time) noexcept
    : identity_(&identity), read_time_(read_time),
      cached_config_(new (std::nothrow) ProxyConfiguration()) {}

FirefoxProxyDetector::~FirefoxProxyDetector() = default;

HRESULT FirefoxProxyDetector::Detect(ProxyConfiguration* config) noexcept {
  if (config == nullptr) {
    return E_POINTER;
  }
  // LocalSystem's own application data holds no user's browser settings.
  if (IsCallerLocalSystem(*identity_)) {
    return E_FAIL;
  }
  std::wstring profile_name;
  std::wstring profile_folder;
  HRESULT hr = GetFirefoxDefaultProfile(&profile_name, &profile_folder);
  if (FAILED(hr)) {
    return hr;
  }
  const std::wstring prefs_path = profile_folder + kPrefsFileSuffix;
  const uint64_t time = LastWriteTime(read_time_, prefs_path);

  // A time of 0 means it could not be read, so such a file is parsed on every call.
  if (cached_config_ && time != 0 && time == cached_time_ &&
      ::lstrcmpiW(profile_name.c_str(), cached_profile_name_.c_str()) == 0 &&
      ::lstrcmpiW(prefs_path.c_str(), cached_prefs_path_.c_str()) == 0) {
    *config = *cached_config_;
    return S_OK;
  }

  hr = ParsePrefsFile(prefs_path.c_str(), config);
  // A failed parse leaves the cache as it was, so the next call reads the file again.
  if (SUCCEEDED(hr) && time != 0 && cached_config_) {
    cached_profile_name_ = profile_name;
    cached_prefs_path_ = prefs_path;
    cached_time_ = time;
    *cached_config_ = *config;
  }
  return hr;
}

}  // namespace velmo
