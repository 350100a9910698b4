/*
 * A base HTTP client for tests in which every operation reports E_NOTIMPL. A test client overrides
 * only the calls its case needs, and any other call the code under test makes fails instead of
 * reaching the network. Parameters are unnamed because no method reads them.
 */
#pragma once

#include "net/http_client.h"

// A client whose every operation fails with E_NOTIMPL: test clients derive from it
// and override only what their case scripts.
class UnimplementedHttpClient : public velmo::HttpClient {
 public:
  HRESULT Initialize() noexcept override { return E_NOTIMPL; }
  HRESULT AddRequestHeaders(HINTERNET, const wchar_t*, DWORD, DWORD) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT CheckPlatform() noexcept override { return E_NOTIMPL; }
  HRESULT Close(HINTERNET) noexcept override { return E_NOTIMPL; }
  HRESULT Connect(HINTERNET, const wchar_t*, INTERNET_PORT, HINTERNET*) noexcept override {
    return E_NOTIMPL;
  }
  // CrackUrl and CreateUrl write nothing into their string outputs.
  HRESULT CrackUrl(const wchar_t*, DWORD, std::wstring*, std::wstring*, int*, std::wstring*,
                   std::wstring*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT CreateUrl(const wchar_t*, const wchar_t*, int, const wchar_t*, const wchar_t*, DWORD,
                    std::wstring*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT DetectAutoProxyConfigUrl(DWORD, std::wstring*) noexcept override { return E_NOTIMPL; }
  HRESULT GetDefaultProxyConfiguration(velmo::ProxyInfo*) noexcept override { return E_NOTIMPL; }
  HRESULT GetIEProxyConfiguration(velmo::CurrentUserIEProxyConfig*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT GetProxyForUrl(HINTERNET, const wchar_t*, const velmo::AutoProxyOptions*,
                         velmo::ProxyInfo*) noexcept override {
    return E_NOTIMPL;
  }
  // Open, Connect and OpenRequest leave their out-handle untouched, so the caller's handle keeps
  // whatever value it had before.
  HRESULT Open(const wchar_t*, DWORD, const wchar_t*, const wchar_t*,
               HINTERNET*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT OpenRequest(HINTERNET, const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*,
                      const wchar_t**, DWORD, HINTERNET*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT QueryAuthSchemes(HINTERNET, DWORD*, DWORD*, DWORD*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT QueryDataAvailable(HINTERNET, DWORD*) noexcept override { return E_NOTIMPL; }
  HRESULT QueryHeaders(HINTERNET, DWORD, const wchar_t*, void*, DWORD*, DWORD*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT QueryOption(HINTERNET, DWORD, void*, DWORD*) noexcept override { return E_NOTIMPL; }
  // ReadData and QueryDataAvailable leave their out counts untouched, so a caller that ignores the
  // HRESULT sees whatever it stored there.
  HRESULT ReadData(HINTERNET, void*, DWORD, DWORD*) noexcept override { return E_NOTIMPL; }
  HRESULT ReceiveResponse(HINTERNET) noexcept override { return E_NOTIMPL; }
  HRESULT SendRequest(HINTERNET, const wchar_t*, DWORD, const void*, DWORD,
                      DWORD) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT SetCredentials(HINTERNET, DWORD, DWORD, const wchar_t*,
                         const wchar_t*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT SetDefaultProxyConfiguration(const velmo::ProxyInfo*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT SetOption(HINTERNET, DWORD, void*, DWORD) noexcept override { return E_NOTIMPL; }
  // Unlike the others, this does not signal failure. Null is what WinHTTP's setter returns when no
  // callback was set before, while failure there is WINHTTP_INVALID_STATUS_CALLBACK.
  WINHTTP_STATUS_CALLBACK SetStatusCallback(HINTERNET, WINHTTP_STATUS_CALLBACK,
                                            DWORD) noexcept override {
    return nullptr;
  }
  HRESULT SetTimeouts(HINTERNET, int, int, int, int) noexcept override { return E_NOTIMPL; }
  HRESULT WriteData(HINTERNET, const void*, DWORD, DWORD*) noexcept override { return E_NOTIMPL; }
};
