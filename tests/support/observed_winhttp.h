#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "net/http_client.h"

// What the real WinHTTP client was asked to do during a test, seen from a subclass
// that passes every call on. Wine's WinHTTP accepts a proxy record on a request
// handle and ignores it (it routes only by the session's proxy), so the record the
// code set, which is what Windows routes by, is read here.
struct ObservedCalls {
  std::vector<std::wstring> proxy_records;  // "access|proxy|bypass" per record set
  std::vector<DWORD> credential_schemes;    // per SetCredentials
  int sends = 0;                            // SendRequest calls
  HANDLE send_event = nullptr;              // when set: signalled at every SendRequest
};

// "access|proxy|bypass" of a proxy record: the 12-byte record of a 32-bit process,
// an access type and two string pointers ("(null)" for a null one).
std::wstring ProxyRecordText(const void* record);

// Makes every client created while it lives an observed real one reporting into
// *calls, and puts the earlier creator back at the end.
class ScopedObservedClient {
 public:
  explicit ScopedObservedClient(ObservedCalls* calls);
  ~ScopedObservedClient();
  ScopedObservedClient(const ScopedObservedClient&) = delete;
  ScopedObservedClient& operator=(const ScopedObservedClient&) = delete;

 private:
  velmo::HttpClientCreator previous_;
};
