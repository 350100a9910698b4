/*
 * Reads the test servers' port and proxy address from environment variables and builds addresses
 * and URLs from them. LoopbackSession opens one WinHTTP session through a velmo client, naming a
 * proxy when one is given.
 */
#include "tests/support/loopback_server.h"

#include <cwchar>

#include "doctest.h"

namespace {

std::wstring Environment(const wchar_t* name) {
  wchar_t text[64] = {};
  const DWORD length = ::GetEnvironmentVariableW(name, text, 64);
  // Gives an empty string when the variable is unset or its value needs 64 or more characters.
  return length > 0 && length < 64 ? std::wstring(text, length) : std::wstring();
}

}  // namespace

int LoopbackServerPort() {
  // _wtoi of an empty string is 0, which gives port 0 when the variable is missing.
  return _wtoi(Environment(L"TARVIK_HTTP_PORT").c_str());
}

std::wstring LoopbackServerAddress() {
  return L"127.0.0.1:" + std::to_wstring(LoopbackServerPort());
}

std::wstring LoopbackUrl(const std::wstring& path) {
  return L"http://" + LoopbackServerAddress() + path;
}

std::wstring ForwardProxyAddress() {
  return Environment(L"TARVIK_PROXY_ADDRESS");
}

std::wstring ResponseHeaderValue(const std::wstring& headers, const std::wstring& name) {
  // The key starts with CRLF, so the name must begin a line after the status line, and the match
  // is case-sensitive. The value runs to the next CRLF, or to the end if there is none.
  const std::wstring key = L"\r\n" + name + L": ";
  const size_t at = headers.find(key);
  if (at == std::wstring::npos) {
    return L"";
  }
  const size_t start = at + key.size();
  return headers.substr(start, headers.find(L"\r\n", start) - start);
}

LoopbackSession::LoopbackSession(const std::wstring& proxy) : client_(velmo::CreateHttpClient()) {
  REQUIRE(client_ != nullptr);
  REQUIRE(client_->Initialize() == S_OK);
  const bool named = !proxy.empty();
  // A non-empty proxy selects access type 3 and passes the proxy name. Otherwise access type 1 is
  // used with no name.
  REQUIRE(client_->Open(nullptr, named ? 3 : 1, named ? proxy.c_str() : nullptr, nullptr,
                        &handle_) == S_OK);
}

LoopbackSession::~LoopbackSession() {
  // Closes only when Open filled in the handle.
  if (handle_ != nullptr) {
    static_cast<void>(client_->Close(handle_));
  }
}
