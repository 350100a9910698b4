#pragma once

#include <windows.h>

#include <array>

#include "net/http_client.h"

namespace velmo {

// The HttpClient over the WinHTTP library, which is bound at run time: a machine
// without a usable WinHTTP then fails its first network operation instead of
// refusing to start the installer. All objects share one process-wide table of
// entry points; destroying an object never unloads the library.
class WinHttp : public HttpClient {
 public:
  WinHttp() noexcept = default;
  WinHttp(const WinHttp&) = delete;
  WinHttp& operator=(const WinHttp&) = delete;

  [[nodiscard]] HRESULT Initialize() noexcept override;
  [[nodiscard]] HRESULT AddRequestHeaders(HINTERNET request, const wchar_t* headers, DWORD length,
                                          DWORD modifiers) noexcept override;
  [[nodiscard]] HRESULT CheckPlatform() noexcept override;
  HRESULT Close(HINTERNET handle) noexcept override;
  [[nodiscard]] HRESULT Connect(HINTERNET session, const wchar_t* server, INTERNET_PORT port,
                                HINTERNET* connection) noexcept override;
  [[nodiscard]] HRESULT CrackUrl(const wchar_t* url, DWORD flags, std::wstring* scheme,
                                 std::wstring* host, int* port, std::wstring* path,
                                 std::wstring* extra_info) noexcept override;
  [[nodiscard]] HRESULT CreateUrl(const wchar_t* scheme, const wchar_t* host, int port,
                                  const wchar_t* path, const wchar_t* extra_info, DWORD flags,
                                  std::wstring* url) noexcept override;
  [[nodiscard]] HRESULT DetectAutoProxyConfigUrl(DWORD flags, std::wstring* url) noexcept override;
  [[nodiscard]] HRESULT GetDefaultProxyConfiguration(ProxyInfo* info) noexcept override;
  [[nodiscard]] HRESULT GetIEProxyConfiguration(CurrentUserIEProxyConfig* config) noexcept override;
  [[nodiscard]] HRESULT GetProxyForUrl(HINTERNET session, const wchar_t* url,
                                       const AutoProxyOptions* options,
                                       ProxyInfo* info) noexcept override;
  [[nodiscard]] HRESULT Open(const wchar_t* user_agent, DWORD access_type, const wchar_t* proxy,
                             const wchar_t* proxy_bypass, HINTERNET* session) noexcept override;
  [[nodiscard]] HRESULT OpenRequest(HINTERNET connection, const wchar_t* verb,
                                    const wchar_t* object_name, const wchar_t* version,
                                    const wchar_t* referrer, const wchar_t** accept_types,
                                    DWORD flags, HINTERNET* request) noexcept override;
  [[nodiscard]] HRESULT QueryAuthSchemes(HINTERNET request, DWORD* supported, DWORD* first,
                                         DWORD* target) noexcept override;
  [[nodiscard]] HRESULT QueryDataAvailable(HINTERNET request, DWORD* bytes) noexcept override;
  [[nodiscard]] HRESULT QueryHeaders(HINTERNET request, DWORD info_level, const wchar_t* name,
                                     void* buffer, DWORD* buffer_length,
                                     DWORD* index) noexcept override;
  [[nodiscard]] HRESULT QueryOption(HINTERNET handle, DWORD option, void* buffer,
                                    DWORD* buffer_length) noexcept override;
  [[nodiscard]] HRESULT ReadData(HINTERNET request, void* buffer, DWORD to_read,
                                 DWORD* read) noexcept override;
  [[nodiscard]] HRESULT ReceiveResponse(HINTERNET request) noexcept override;
  [[nodiscard]] HRESULT SendRequest(HINTERNET request, const wchar_t* headers, DWORD headers_length,
                                    const void* optional, DWORD optional_length,
                                    DWORD total_length) noexcept override;
  HRESULT SetCredentials(HINTERNET request, DWORD targets, DWORD scheme, const wchar_t* user,
                         const wchar_t* password) noexcept override;
  [[nodiscard]] HRESULT SetDefaultProxyConfiguration(const ProxyInfo* info) noexcept override;
  [[nodiscard]] HRESULT SetOption(HINTERNET handle, DWORD option, void* buffer,
                                  DWORD length) noexcept override;
  WINHTTP_STATUS_CALLBACK SetStatusCallback(HINTERNET handle, WINHTTP_STATUS_CALLBACK callback,
                                            DWORD notification_flags) noexcept override;
  [[nodiscard]] HRESULT SetTimeouts(HINTERNET handle, int resolve, int connect, int send,
                                    int receive) noexcept override;
  [[nodiscard]] HRESULT WriteData(HINTERNET request, const void* buffer, DWORD to_write,
                                  DWORD* written) noexcept override;

 private:
  bool initialized = false;
};

// The process-wide binding. Initialize is the way in for product code; the rest
// is here so that tests can observe and drive loading.

// Loads the library and fetches every entry point; true when the table is
// complete (also when it already was). One missing entry point unloads the
// library again, so no caller ever sees a partial table. Callers serialize.
[[nodiscard]] bool LoadWinHttp() noexcept;
// Frees the library (if loaded) and clears the whole table.
void UnloadWinHttp() noexcept;
[[nodiscard]] bool IsWinHttpLoaded() noexcept;

// The 25 entry points in lookup order, then the library handle.
constexpr size_t kWinHttpTableWords = 26;
[[nodiscard]] std::array<const void*, kWinHttpTableWords> GetWinHttpTableSnapshot() noexcept;

// Seams for tests: how a library file of the system directory is loaded
// ("winhttp.dll", then "winhttp5.dll") and how an entry point is looked up. Each
// setter returns the function it replaced; null restores the real one.
using WinHttpModuleLoader = HMODULE (*)(const wchar_t* file_name);
using WinHttpEntryLookup = FARPROC (*)(HMODULE module, const char* name);
WinHttpModuleLoader SetWinHttpModuleLoader(WinHttpModuleLoader loader) noexcept;
WinHttpEntryLookup SetWinHttpEntryLookup(WinHttpEntryLookup lookup) noexcept;

}  // namespace velmo
