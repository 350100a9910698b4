// Reports what this process learns about the Windows version it runs on:
// prints "os_code=N vista=B" and exits with N, plus 0x100 when IsVistaOrLater is
// true. The first queries come from several threads released at once, so the
// process-wide cache is filled concurrently; any disagreement between them, or
// with later calls, exits with kDisagreement instead.
#include <windows.h>

#include <cstdio>

#include "ping/host_facts.h"

namespace {

constexpr int kThreads = 4;
constexpr DWORD kDisagreement = 0xBAD;

struct ThreadSlot {
  HANDLE start = nullptr;
  OsCode code = 0;
};

DWORD WINAPI QueryOsCode(void* parameter) {
  auto* slot = static_cast<ThreadSlot*>(parameter);
  ::WaitForSingleObject(slot->start, INFINITE);
  slot->code = GetOsCode();
  return 0;
}

}  // namespace

int wmain() {
  const HANDLE start = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (start == nullptr) {
    return 1;
  }
  ThreadSlot slots[kThreads];
  HANDLE threads[kThreads] = {};
  for (int i = 0; i < kThreads; ++i) {
    slots[i].start = start;
    threads[i] = ::CreateThread(nullptr, 0, QueryOsCode, &slots[i], 0, nullptr);
    if (threads[i] == nullptr) {
      return 1;
    }
  }
  ::SetEvent(start);
  ::WaitForMultipleObjects(kThreads, threads, TRUE, INFINITE);
  for (HANDLE thread : threads) {
    ::CloseHandle(thread);
  }
  ::CloseHandle(start);

  const OsCode code = GetOsCode();
  const bool vista = IsVistaOrLater();
  std::printf("os_code=%d vista=%d\n", code, vista ? 1 : 0);
  std::fflush(stdout);
  for (const ThreadSlot& slot : slots) {
    if (slot.code != code) {
      return static_cast<int>(kDisagreement);
    }
  }
  return code | (vista ? 0x100 : 0);
}
