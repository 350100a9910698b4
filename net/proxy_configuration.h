#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// One way to reach a server, as a source of proxy settings reports it, and the
// interface every such source implements.
namespace velmo {

// How a request reaches the server; the values are WinHTTP's access types.
enum class ProxyAccessKind : DWORD {
  kDirect = 1,
  kAutomatic = 2,
  kNamedProxy = 3,
};

struct ProxyConfiguration {
  std::wstring source;  // who reported it: a detector's name, or "auto"
  bool auto_detect = false;
  std::wstring auto_config_url;
  std::wstring proxy;         // WinHTTP proxy list syntax
  std::wstring proxy_bypass;  // bypass list for proxy
};

// Automatic settings win over a named proxy: a script or discovery decides per
// URL, so proxy and proxy_bypass are then not used at all.
[[nodiscard]] inline ProxyAccessKind GetAccessKind(const ProxyConfiguration& config) noexcept {
  if (config.auto_detect || !config.auto_config_url.empty()) {
    return ProxyAccessKind::kAutomatic;
  }
  if (!config.proxy.empty()) {
    return ProxyAccessKind::kNamedProxy;
  }
  return ProxyAccessKind::kDirect;
}

// One line for traces, e.g. "source=IE, named proxy=p:8080, bypass=<local>".
[[nodiscard]] inline std::wstring ToString(const ProxyConfiguration& config) {
  std::wstring text = L"source=" + config.source + L", ";
  switch (GetAccessKind(config)) {
    case ProxyAccessKind::kAutomatic:
      text += config.auto_detect ? L"wpad=1, script=" : L"wpad=0, script=";
      text += config.auto_config_url;
      break;
    case ProxyAccessKind::kNamedProxy:
      text += L"named proxy=" + config.proxy + L", bypass=" + config.proxy_bypass;
      break;
    case ProxyAccessKind::kDirect:
      text += L"direct connection";
      break;
  }
  return text;
}

// 32-bit FNV-1 over UTF-16 code units (multiply, then XOR).
[[nodiscard]] constexpr uint32_t HashProxyString(const wchar_t* text, size_t length) noexcept {
  uint32_t hash = 0x811C9DC5u;
  for (size_t i = 0; i < length; ++i) {
    hash *= 0x01000193u;
    hash ^= static_cast<uint16_t>(text[i]);
  }
  return hash;
}

[[nodiscard]] inline uint32_t HashProxyString(const std::wstring& text) noexcept {
  return HashProxyString(text.data(), text.size());
}

// The source is left out on purpose: two sources that report the same settings
// would only make a request try the same route twice. A key collision counts as
// a duplicate.
[[nodiscard]] inline uint32_t ProxyConfigurationKey(const ProxyConfiguration& config) noexcept {
  return HashProxyString(config.auto_config_url) ^ HashProxyString(config.proxy) ^
         HashProxyString(config.proxy_bypass) ^ (config.auto_detect ? 1u : 0u) ^ 0xDEADBEEFu;
}

// Keeps the first record of every duplicate key, in the original order. The
// lists are a handful of records, so a linear look-up of the seen keys is enough.
inline void RemoveDuplicateConfigurations(std::vector<ProxyConfiguration>* configurations) {
  std::vector<uint32_t> seen;
  seen.reserve(configurations->size());
  std::vector<ProxyConfiguration> kept;
  kept.reserve(configurations->size());
  for (ProxyConfiguration& config : *configurations) {
    const uint32_t key = ProxyConfigurationKey(config);
    bool duplicate = false;
    for (uint32_t seen_key : seen) {
      if (seen_key == key) {
        duplicate = true;
        break;
      }
    }
    if (duplicate) {
      continue;
    }
    seen.push_back(key);
    kept.push_back(std::move(config));
  }
  configurations->swap(kept);
}

// A source of proxy settings. Detect fills the record and succeeds when the
// source has a usable configuration; on failure the caller discards the record.
class ProxyDetectorInterface {
 public:
  [[nodiscard]] virtual HRESULT Detect(ProxyConfiguration* config) noexcept = 0;
  virtual ~ProxyDetectorInterface() = default;
};

}  // namespace velmo
