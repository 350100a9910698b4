#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "net/http_client.h"

// The servers tools/in-netns starts for the transport tests: the scriptable test
// server (tests/http_server.py) and, with TARVIK_NETNS_PROXY=1, a forward proxy.

// The test server's port on 127.0.0.1, or 0 outside tools/in-netns.
int LoopbackServerPort();
// "127.0.0.1:<port>" of the test server, which also answers as a proxy would.
std::wstring LoopbackServerAddress();
// "http://127.0.0.1:<port>" followed by the path.
std::wstring LoopbackUrl(const std::wstring& path);
// "host:port" of the forward proxy, or "" when none runs.
std::wstring ForwardProxyAddress();

// One header's value in a raw response header block, or "" without it.
std::wstring ResponseHeaderValue(const std::wstring& headers, const std::wstring& name);

// One real WinHTTP session; with a proxy ("host:port") every request of the
// session goes through it.
class LoopbackSession {
 public:
  explicit LoopbackSession(const std::wstring& proxy = L"");
  ~LoopbackSession();
  LoopbackSession(const LoopbackSession&) = delete;
  LoopbackSession& operator=(const LoopbackSession&) = delete;
  HINTERNET handle() const { return handle_; }

 private:
  std::unique_ptr<velmo::HttpClient> client_;
  HINTERNET handle_ = nullptr;
};
