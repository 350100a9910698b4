#pragma once

#include <windows.h>

#include <functional>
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
  LONG opens = 0;                           // sessions opened (Open calls)
  std::vector<std::wstring> object_names;   // per OpenRequest: the path and query given
  HANDLE send_event = nullptr;              // when set: signalled at every SendRequest
  int bytes_read = 0;                       // body bytes the ReadData calls returned
  // When set: runs on the reading thread after every ReadData that returned bytes.
  std::function<void()> on_data;
  HANDLE close_event = nullptr;  // when set: signalled at every Close
  // When set, closing a request handle ends a SendRequest or ReceiveResponse
  // blocked on it at once with the operation-cancelled error (12017), as
  // Windows' WinHTTP does. Wine's call keeps waiting for the server (its
  // SendRequest already waits for the answer) and sees the close only when it
  // ends; so the real call goes on, on a thread of its own, and the handle is
  // closed for real when it has ended. The ScopedObservedClient waits for such
  // threads at its end: a test that uses this makes the server let go of the
  // request before then.
  bool close_aborts_blocked_calls = false;
  HANDLE blocked_event = nullptr;       // when set: signalled once such a call is under way
  std::vector<HANDLE> abandoned_calls;  // threads of the real calls cut short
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
