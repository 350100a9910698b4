#include "net/firefox_prefs.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "net/firefox_prefs_patterns.h"
#include "net/pattern_matcher.h"
#include "net/prefs_line_reader.h"

namespace velmo {
namespace {

constexpr wchar_t kFirefoxSource[] = L"FireFox";
// Every proxy preference has this in its name; other lines skip the patterns.
constexpr char kProxyPreferencePrefix[] = "network.proxy.";

// Where each pattern's capture goes, in the order of kPrefsPatterns.
enum PreferenceIndex : int {
  kProxyType = 0,
  kAutoConfigUrl = 1,
  kHttpHost = 2,
  kHttpPort = 3,
  kSslHost = 4,
  kSslPort = 5,
};

constexpr int kProxyTypeAutoDetect = 4;
constexpr int kProxyTypeAutoConfig = 2;
constexpr int kProxyTypeManual = 1;

constexpr int32_t kLowestPort = 1;
constexpr int32_t kHighestPort = 65535;

[[nodiscard]] bool IsConversionSpace(wchar_t c) noexcept {
  return c == L' ' || (c >= L'\t' && c <= L'\r');
}

// A decimal number in the sense of a base-10 conversion to a signed 32-bit
// integer: optional leading white space, an optional sign, at least one digit,
// and nothing after the digits. Overflow is not a number.
[[nodiscard]] bool ParseDecimalNumber(const std::wstring& text, int32_t* value) noexcept {
  size_t i = 0;
  while (i < text.size() && IsConversionSpace(text[i])) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
    negative = text[i] == L'-';
    ++i;
  }
  const size_t first_digit = i;
  // One past the largest magnitude, so that -2147483648 still fits.
  const int64_t limit = negative ? int64_t{2147483648} : int64_t{2147483647};
  int64_t magnitude = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    magnitude = magnitude * 10 + (text[i] - L'0');
    if (magnitude > limit) {
      return false;
    }
  }
  if (i == first_digit || i != text.size()) {
    return false;
  }
  *value = static_cast<int32_t>(negative ? -magnitude : magnitude);
  return true;
}

[[nodiscard]] bool IsValidPort(const std::wstring& port) noexcept {
  if (port.empty()) {
    return true;
  }
  int32_t number = 0;
  return ParseDecimalNumber(port, &number) && number >= kLowestPort && number <= kHighestPort;
}

// Firefox writes string values with their double quotes; one enclosing pair goes.
[[nodiscard]] std::wstring WithoutEnclosingQuotes(const std::wstring& text) {
  if (text.size() > 1 && text.front() == L'"' && text.back() == L'"') {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// The line in the thread's ANSI code page; false when it does not convert.
[[nodiscard]] bool LineToWide(const char* line, wchar_t* wide) noexcept {
  return ::MultiByteToWideChar(CP_THREAD_ACP, 0, line, -1, wide,
                               static_cast<int>(kPrefsLineSize)) != 0;
}

}  // namespace

HRESULT ParsePrefsFile(const wchar_t* path, ProxyConfiguration* config) noexcept {
  if (config == nullptr) {
    return E_POINTER;
  }
  *config = ProxyConfiguration();
  config->source = kFirefoxSource;

  PrefsLineReader reader;
  HRESULT hr = reader.Open(path);
  if (FAILED(hr)) {
    return hr;
  }

  const AtlRE patterns[kPrefsPatternCount] = {
      AtlRE(kPrefsPatterns[kProxyType]), AtlRE(kPrefsPatterns[kAutoConfigUrl]),
      AtlRE(kPrefsPatterns[kHttpHost]),  AtlRE(kPrefsPatterns[kHttpPort]),
      AtlRE(kPrefsPatterns[kSslHost]),   AtlRE(kPrefsPatterns[kSslPort])};
  std::wstring values[kPrefsPatternCount];

  // A line of kPrefsLineSize - 1 bytes becomes at most as many characters.
  char line[kPrefsLineSize];
  wchar_t wide_line[kPrefsLineSize];
  while (SUCCEEDED(reader.ReadLine(line))) {
    if (std::strstr(line, kProxyPreferencePrefix) == nullptr || !LineToWide(line, wide_line)) {
      continue;
    }
    // A matcher leaves the value alone unless it matches, and the first match
    // ends the search, so a later line overrides an earlier one.
    for (int i = 0; i < kPrefsPatternCount; ++i) {
      if (MatchCapture(patterns[i], wide_line, &values[i])) {
        break;
      }
    }
  }
  reader.Close();

  if (values[kProxyType].empty()) {
    return S_OK;
  }
  int32_t type = 0;
  if (!ParseDecimalNumber(values[kProxyType], &type)) {
    return E_UNEXPECTED;
  }
  if (type == 0) {
    return S_OK;
  }
  if ((type & kProxyTypeAutoDetect) != 0) {
    config->auto_detect = true;
  }
  if ((type & kProxyTypeAutoConfig) != 0 && !values[kAutoConfigUrl].empty()) {
    config->auto_config_url = WithoutEnclosingQuotes(values[kAutoConfigUrl]);
  }
  if ((type & kProxyTypeManual) != 0) {
    std::wstring proxy;
    hr = BuildManualProxyString(values[kHttpHost], values[kHttpPort], values[kSslHost],
                                values[kSslPort], &proxy);
    if (FAILED(hr)) {
      return hr;
    }
    config->proxy = std::move(proxy);
  }
  return S_OK;
}

HRESULT BuildManualProxyString(const std::wstring& http_host, const std::wstring& http_port,
                               const std::wstring& ssl_host, const std::wstring& ssl_port,
                               std::wstring* proxy) noexcept {
  if (proxy == nullptr) {
    return E_POINTER;
  }
  const std::wstring http = WithoutEnclosingQuotes(http_host);
  const std::wstring ssl = WithoutEnclosingQuotes(ssl_host);
  // A bad port fails the whole string even when its host is empty: the settings
  // are damaged, and half of them is not what the user set.
  if (!IsValidPort(http_port) || !IsValidPort(ssl_port)) {
    return E_INVALIDARG;
  }
  std::wstring result;
  if (!http.empty()) {
    result += L"http=" + http;
    if (!http_port.empty()) {
      result += L":" + http_port;
    }
  }
  if (!ssl.empty()) {
    if (!result.empty()) {
      result += L";";
    }
    result += L"https=" + ssl;
    if (!ssl_port.empty()) {
      result += L":" + ssl_port;
    }
  }
  *proxy = std::move(result);
  return S_OK;
}

}  // namespace velmo
