#include "tests/support/observed_winhttp.h"

#include <winhttp.h>

#include "net/winhttp.h"

namespace {

ObservedCalls* g_calls = nullptr;

class ObservedWinHttp : public velmo::WinHttp {
 public:
  HRESULT SendRequest(HINTERNET request, const wchar_t* headers, DWORD headers_length,
                      const void* optional, DWORD optional_length,
                      DWORD total_length) noexcept override {
    ++g_calls->sends;
    if (g_calls->send_event != nullptr) {
      ::SetEvent(g_calls->send_event);
    }
    return WinHttp::SendRequest(request, headers, headers_length, optional, optional_length,
                                total_length);
  }
  HRESULT SetCredentials(HINTERNET request, DWORD targets, DWORD scheme, const wchar_t* user,
                         const wchar_t* password) noexcept override {
    g_calls->credential_schemes.push_back(scheme);
    return WinHttp::SetCredentials(request, targets, scheme, user, password);
  }
  HRESULT SetOption(HINTERNET handle, DWORD option, void* buffer, DWORD length) noexcept override {
    if (option == WINHTTP_OPTION_PROXY) {
      g_calls->proxy_records.push_back(ProxyRecordText(buffer));
    }
    return WinHttp::SetOption(handle, option, buffer, length);
  }
};

velmo::HttpClient* CreateObservedClient() {
  return new ObservedWinHttp();
}

}  // namespace

std::wstring ProxyRecordText(const void* record) {
  const auto* info = static_cast<const WINHTTP_PROXY_INFO*>(record);
  const std::wstring proxy = info->lpszProxy ? info->lpszProxy : L"(null)";
  const std::wstring bypass = info->lpszProxyBypass ? info->lpszProxyBypass : L"(null)";
  return std::to_wstring(info->dwAccessType) + L"|" + proxy + L"|" + bypass;
}

ScopedObservedClient::ScopedObservedClient(ObservedCalls* calls)
    : previous_(velmo::RegisterHttpClientCreator(0, CreateObservedClient)) {
  g_calls = calls;
}

ScopedObservedClient::~ScopedObservedClient() {
  static_cast<void>(velmo::RegisterHttpClientCreator(0, previous_));
  g_calls = nullptr;
}
