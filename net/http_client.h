#pragma once

#include <windows.h>
#include <winhttp.h>

#include <string>

// The narrow, WinHTTP-shaped client every request goes through. The one real
// implementation binds WinHTTP at run time (never at link time); tests register a
// client of their own through the creator registry.
namespace velmo {

struct ProxyInfo {
  DWORD access_type = 0;            // 1 = no proxy, 3 = named proxy
  wchar_t* proxy = nullptr;         // from WinHTTP: the caller GlobalFree()s it
  wchar_t* proxy_bypass = nullptr;  // likewise
};

struct CurrentUserIEProxyConfig {
  bool auto_detect = false;
  wchar_t* auto_config_url = nullptr;  // all three: the caller GlobalFree()s them
  wchar_t* proxy = nullptr;
  wchar_t* proxy_bypass = nullptr;
};

struct AutoProxyOptions {
  DWORD flags = 0;              // 1 = auto-detect, 2 = use auto_config_url
  DWORD auto_detect_flags = 0;  // 1 = DHCP, 2 = DNS
  const wchar_t* auto_config_url = nullptr;
  bool auto_logon_if_challenged = false;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Every operation but SetStatusCallback returns S_OK when WinHTTP reports success,
  // else the HRESULT of the thread's last error (0 -> E_FAIL, n -> 0x8007xxxx).
  [[nodiscard]] virtual HRESULT Initialize() noexcept = 0;
  [[nodiscard]] virtual HRESULT AddRequestHeaders(HINTERNET request, const wchar_t* headers,
                                                  DWORD length, DWORD modifiers) noexcept = 0;
  [[nodiscard]] virtual HRESULT CheckPlatform() noexcept = 0;
  virtual HRESULT Close(HINTERNET handle) noexcept = 0;
  [[nodiscard]] virtual HRESULT Connect(HINTERNET session, const wchar_t* server,
                                        INTERNET_PORT port, HINTERNET* connection) noexcept = 0;
  [[nodiscard]] virtual HRESULT CrackUrl(const wchar_t* url, DWORD flags, std::wstring* scheme,
                                         std::wstring* host, int* port, std::wstring* path,
                                         std::wstring* extra_info) noexcept = 0;
  [[nodiscard]] virtual HRESULT CreateUrl(const wchar_t* scheme, const wchar_t* host, int port,
                                          const wchar_t* path, const wchar_t* extra_info,
                                          DWORD flags, std::wstring* url) noexcept = 0;
  [[nodiscard]] virtual HRESULT DetectAutoProxyConfigUrl(DWORD flags,
                                                         std::wstring* url) noexcept = 0;
  [[nodiscard]] virtual HRESULT GetDefaultProxyConfiguration(ProxyInfo* info) noexcept = 0;
  [[nodiscard]] virtual HRESULT
  GetIEProxyConfiguration(CurrentUserIEProxyConfig* config) noexcept = 0;
  [[nodiscard]] virtual HRESULT GetProxyForUrl(HINTERNET session, const wchar_t* url,
                                               const AutoProxyOptions* options,
                                               ProxyInfo* info) noexcept = 0;
  [[nodiscard]] virtual HRESULT Open(const wchar_t* user_agent, DWORD access_type,
                                     const wchar_t* proxy, const wchar_t* proxy_bypass,
                                     HINTERNET* session) noexcept = 0;
  [[nodiscard]] virtual HRESULT OpenRequest(HINTERNET connection, const wchar_t* verb,
                                            const wchar_t* object_name, const wchar_t* version,
                                            const wchar_t* referrer, const wchar_t** accept_types,
                                            DWORD flags, HINTERNET* request) noexcept = 0;
  [[nodiscard]] virtual HRESULT QueryAuthSchemes(HINTERNET request, DWORD* supported, DWORD* first,
                                                 DWORD* target) noexcept = 0;
  [[nodiscard]] virtual HRESULT QueryDataAvailable(HINTERNET request, DWORD* bytes) noexcept = 0;
  [[nodiscard]] virtual HRESULT QueryHeaders(HINTERNET request, DWORD info_level,
                                             const wchar_t* name, void* buffer,
                                             DWORD* buffer_length, DWORD* index) noexcept = 0;
  [[nodiscard]] virtual HRESULT QueryOption(HINTERNET handle, DWORD option, void* buffer,
                                            DWORD* buffer_length) noexcept = 0;
  [[nodiscard]] virtual HRESULT ReadData(HINTERNET request, void* buffer, DWORD to_read,
                                         DWORD* read) noexcept = 0;
  [[nodiscard]] virtual HRESULT ReceiveResponse(HINTERNET request) noexcept = 0;
  [[nodiscard]] virtual HRESULT SendRequest(HINTERNET request, const wchar_t* headers,
                                            DWORD headers_length, const void* optional,
                                            DWORD optional_length, DWORD total_length) noexcept = 0;
  virtual HRESULT SetCredentials(HINTERNET request, DWORD targets, DWORD scheme,
                                 const wchar_t* user, const wchar_t* password) noexcept = 0;
  [[nodiscard]] virtual HRESULT SetDefaultProxyConfiguration(const ProxyInfo* info) noexcept = 0;
  [[nodiscard]] virtual HRESULT SetOption(HINTERNET handle, DWORD option, void* buffer,
                                          DWORD length) noexcept = 0;
  // Returns the callback installed before, not a result.
  virtual WINHTTP_STATUS_CALLBACK SetStatusCallback(HINTERNET handle,
                                                    WINHTTP_STATUS_CALLBACK callback,
                                                    DWORD notification_flags) noexcept = 0;
  [[nodiscard]] virtual HRESULT SetTimeouts(HINTERNET handle, int resolve, int connect, int send,
                                            int receive) noexcept = 0;
  [[nodiscard]] virtual HRESULT WriteData(HINTERNET request, const void* buffer, DWORD to_write,
                                          DWORD* written) noexcept = 0;

  // One header (or a whole block such as the raw headers) as text.
  [[nodiscard]] HRESULT QueryHeadersString(HINTERNET request, DWORD info_level, const wchar_t* name,
                                           std::wstring* value) noexcept;
  // A header as an unsigned 32-bit number.
  [[nodiscard]] HRESULT QueryHeadersNumber(HINTERNET request, DWORD info_level,
                                           DWORD* value) noexcept;
};

// Makes the client of stack key 0 (else key 1); null when neither is registered.
// The caller owns the client.
using HttpClientCreator = HttpClient* (*)();
[[nodiscard]] HttpClient* CreateHttpClient() noexcept;
// Registers (or replaces, with null: removes) the creator of a stack key. Returns the
// creator it replaced, so a test can put it back.
HttpClientCreator RegisterHttpClientCreator(int key, HttpClientCreator creator) noexcept;

}  // namespace velmo
