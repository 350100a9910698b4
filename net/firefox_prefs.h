#pragma once

#include <windows.h>

#include <string>

#include "net/proxy_configuration.h"

namespace velmo {

// Reads Firefox's proxy preferences from a "prefs.js" into *config (source
// "FireFox"). No proxy type, or type 0, is S_OK with only the source set.
[[nodiscard]] HRESULT ParsePrefsFile(const wchar_t* path, ProxyConfiguration* config) noexcept;

// "http=host:port;https=host:port" from Firefox's manual proxy values; ports must
// be empty or 1..65535 (else E_INVALIDARG).
[[nodiscard]] HRESULT BuildManualProxyString(const std::wstring& http_host,
                                             const std::wstring& http_port,
                                             const std::wstring& ssl_host,
                                             const std::wstring& ssl_port,
                                             std::wstring* proxy) noexcept;

}  // namespace velmo
