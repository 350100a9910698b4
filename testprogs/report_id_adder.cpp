// Drives the process-wide report-id store the way the installer does: hits are
// counted during the run and persisted by the store's destructor at process exit.
//
//   report_id_adder [--together READY GO] [ID[*TIMES]]...
//       Counts TIMES hits (decimal, default 1) of each ID (C notation: 0x... is
//       hexadecimal), in the order given, then exits normally. Nothing is counted
//       when any argument is malformed. With --together, it then releases the
//       named semaphore READY once and waits for the named manual-reset event GO
//       before exiting, so that a test can make several adders persist at the
//       same moment.
//   report_id_adder --hold-mutex EVENT
//       Takes the store's machine-wide mutex, signals the named manual-reset event
//       (creating it if needed), and then sleeps until it is killed.
//   report_id_adder --abandon-mutex
//       Takes the mutex and terminates without releasing it, which leaves the
//       mutex abandoned for whoever still has it open.
//
// Exit codes: 0 done; 2 bad arguments; 3 the mutex could not be taken; 4 the event
// could not be signalled (--hold-mutex) or not waited for (--together);
// kAbandonedExitCode after abandoning the mutex.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <vector>

#include "common/scoped_handle.h"
#include "ping/report_ids.h"

namespace {

constexpr int kBadArguments = 2;
constexpr int kMutexNotTaken = 3;
constexpr int kEventNotSignalled = 4;
constexpr UINT kAbandonedExitCode = 5;
// A test that never sets GO must not leave the adder behind.
constexpr DWORD kTogetherDeadlineMs = 120000;

struct Hits {
  uint32_t id;
  unsigned long times;
};

bool ParseHits(const wchar_t* text, Hits* hits) {
  wchar_t* end = nullptr;
  const unsigned long id = std::wcstoul(text, &end, 0);
  if (end == text || (*end != L'\0' && *end != L'*')) {
    return false;
  }
  hits->id = static_cast<uint32_t>(id);
  hits->times = 1;
  if (*end == L'*') {
    const wchar_t* times_text = end + 1;
    hits->times = std::wcstoul(times_text, &end, 10);
    if (end == times_text || *end != L'\0') {
      return false;
    }
  }
  return true;
}

int HoldMutex(const wchar_t* event_name) {
  if (!ProcessReportIds().Lock()) {
    return kMutexNotTaken;
  }
  const ScopedHandle event(::CreateEventW(nullptr, TRUE, FALSE, event_name));
  if (!event || !::SetEvent(event.get())) {
    return kEventNotSignalled;
  }
  for (;;) {
    ::Sleep(INFINITE);
  }
}

int AbandonMutex() {
  if (!ProcessReportIds().Lock()) {
    return kMutexNotTaken;
  }
  // No destructors, no release: the owner simply vanishes.
  ::TerminateProcess(::GetCurrentProcess(), kAbandonedExitCode);
  return kMutexNotTaken;
}

int WaitTogether(const wchar_t* ready_name, const wchar_t* go_name) {
  const ScopedHandle ready(::OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, ready_name));
  const ScopedHandle go(::OpenEventW(SYNCHRONIZE, FALSE, go_name));
  if (!ready || !go || !::ReleaseSemaphore(ready.get(), 1, nullptr)) {
    return kEventNotSignalled;
  }
  if (::WaitForSingleObject(go.get(), kTogetherDeadlineMs) != WAIT_OBJECT_0) {
    return kEventNotSignalled;
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wcscmp(argv[1], L"--hold-mutex") == 0) {
    return HoldMutex(argv[2]);
  }
  if (argc == 2 && std::wcscmp(argv[1], L"--abandon-mutex") == 0) {
    return AbandonMutex();
  }
  int first_hits = 1;
  const wchar_t* ready_name = nullptr;
  const wchar_t* go_name = nullptr;
  if (argc >= 4 && std::wcscmp(argv[1], L"--together") == 0) {
    ready_name = argv[2];
    go_name = argv[3];
    first_hits = 4;
  }
  std::vector<Hits> all_hits;
  for (int i = first_hits; i < argc; ++i) {
    Hits hits = {};
    if (!ParseHits(argv[i], &hits)) {
      std::fwprintf(stderr, L"report_id_adder: cannot read \"%ls\"\n", argv[i]);
      return kBadArguments;
    }
    all_hits.push_back(hits);
  }
  for (const Hits& hits : all_hits) {
    for (unsigned long n = 0; n < hits.times; ++n) {
      AddReportId(hits.id);
    }
  }
  if (ready_name != nullptr) {
    return WaitTogether(ready_name, go_name);
  }
  return 0;
}
