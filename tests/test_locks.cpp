#include <windows.h>
#include <aclapi.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "common/system_library.h"
#include "common/locks.h"
#include "tests/support/test_support.h"
#include "tests/support/windows_under_test.h"

namespace {

constexpr DWORD kThreadDeadlineMs = 60000;

std::wstring UniqueName(const wchar_t* what) {
  static std::atomic<unsigned> counter{0};
  return std::wstring(L"Global\\TarvikTest-") + what + L"-" +
         std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
}

struct ThreadCall {
  std::function<bool()> function;
  bool result = false;
};

DWORD WINAPI RunThreadCall(void* parameter) {
  auto* call = static_cast<ThreadCall*>(parameter);
  call->result = call->function();
  return 0;
}

// Mutex ownership belongs to a thread, so "can someone else take it?" has to be
// asked from another thread. The thread ends before this returns.
bool OnOtherThread(std::function<bool()> function) {
  ThreadCall call{std::move(function)};
  ScopedHandle thread(::CreateThread(nullptr, 0, RunThreadCall, &call, 0, nullptr));
  REQUIRE(thread);
  REQUIRE(::WaitForSingleObject(thread.get(), kThreadDeadlineMs) == WAIT_OBJECT_0);
  return call.result;
}

void CheckNullDacl(const SECURITY_ATTRIBUTES* attributes) {
  REQUIRE(attributes != nullptr);
  CHECK(attributes->nLength == sizeof(SECURITY_ATTRIBUTES));
  CHECK(attributes->nLength == 12);
  CHECK(attributes->bInheritHandle == FALSE);
  auto* descriptor = static_cast<PSECURITY_DESCRIPTOR>(attributes->lpSecurityDescriptor);
  REQUIRE(descriptor != nullptr);
  CHECK(::IsValidSecurityDescriptor(descriptor));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  REQUIRE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
  CHECK(revision == SECURITY_DESCRIPTOR_REVISION);
  BOOL present = FALSE;
  BOOL defaulted = TRUE;
  PACL dacl = reinterpret_cast<PACL>(1);
  REQUIRE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  CHECK(present == TRUE);
  CHECK(dacl == nullptr);
  CHECK(defaulted == FALSE);
}

// Whether the named mutex, as the system keeps it, has a null DACL.
bool MutexHasNullDacl(const std::wstring& name) {
  ScopedHandle mutex(::OpenMutexW(READ_CONTROL, FALSE, name.c_str()));
  REQUIRE(mutex);
  PACL dacl = reinterpret_cast<PACL>(1);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  REQUIRE(::GetSecurityInfo(mutex.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &descriptor) == ERROR_SUCCESS);
  const ScopedLocalMemory descriptor_owner(descriptor);
  return dacl == nullptr;
}

}  // namespace

namespace {

// What a caller saw at the moment the call returned, recorded without doctest
// (whose checks are for the main thread only).
struct SeenAttributes {
  SECURITY_ATTRIBUTES* pointer = nullptr;
  DWORD length = 0;
  bool null_dacl_present = false;
};

SeenAttributes SeeAttributes() {
  SeenAttributes seen;
  seen.pointer = GetNullDaclSecurityAttributes();
  if (seen.pointer == nullptr) {
    return seen;
  }
  seen.length = seen.pointer->nLength;
  BOOL present = FALSE;
  BOOL defaulted = TRUE;
  PACL dacl = reinterpret_cast<PACL>(1);
  seen.null_dacl_present = seen.pointer->lpSecurityDescriptor != nullptr &&
                           ::GetSecurityDescriptorDacl(seen.pointer->lpSecurityDescriptor, &present,
                                                       &dacl, &defaulted) &&
                           present && dacl == nullptr && !defaulted;
  return seen;
}

}  // namespace

// Declared first so that it is the process's first use: the one-time build is
// what the threads race for. A caller handed the object before its build had
// finished would see it incomplete at that moment.
TEST_CASE("GetNullDaclSecurityAttributes: concurrent first callers share one complete descriptor") {
  std::vector<SeenAttributes> seen(8);
  std::vector<std::function<void()>> calls;
  for (SeenAttributes& one : seen) {
    calls.push_back([&one] { one = SeeAttributes(); });
  }
  RunTogether(&calls);
  for (const SeenAttributes& one : seen) {
    CHECK(one.pointer == seen[0].pointer);
    CHECK(one.length == sizeof(SECURITY_ATTRIBUTES));
    CHECK(one.null_dacl_present);
  }
  CheckNullDacl(seen[0].pointer);
  CHECK(GetNullDaclSecurityAttributes() == seen[0].pointer);
}

TEST_CASE("GLock: the mutex it creates has a null DACL") {
  const std::wstring name = UniqueName(L"dacl");
  const GLock lock(name.c_str());
  REQUIRE(lock.has_mutex());
  CHECK(MutexHasNullDacl(name));

  // The query tells a DACL from none: a mutex given one (an empty ACL that still
  // grants its creator READ_CONTROL as owner) is not reported as null.
  const std::wstring guarded_name = UniqueName(L"guarded");
  ACL empty_acl;
  REQUIRE(::InitializeAcl(&empty_acl, sizeof(empty_acl), ACL_REVISION));
  SECURITY_DESCRIPTOR descriptor;
  REQUIRE(::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  REQUIRE(::SetSecurityDescriptorDacl(&descriptor, TRUE, &empty_acl, FALSE));
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), &descriptor, FALSE};
  ScopedHandle guarded(::CreateMutexW(&attributes, FALSE, guarded_name.c_str()));
  REQUIRE(guarded);
  CHECK_FALSE(MutexHasNullDacl(guarded_name));
}

TEST_CASE("GLock: XP gets the mutex from CreateMutexW, Vista and 7 from CreateMutexExW") {
  // The two ways differ in the access the handle carries: CreateMutexW gives all
  // access, while from Vista on only waiting and releasing are asked for, so that a
  // mutex whose security refuses more still opens. The test command runs this as
  // XP, as Vista and as 7; the handle's granted access shows which way was taken.
  struct ObjectBasicInformation {
    ULONG attributes;
    ACCESS_MASK granted_access;
    ULONG handle_count;
    ULONG pointer_count;
    ULONG reserved[10];
  };
  using NtQueryObjectFunction = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  const auto nt_query_object =
      GetModuleFunction<NtQueryObjectFunction>(L"ntdll.dll", "NtQueryObject");
  REQUIRE(static_cast<bool>(nt_query_object));

  const std::wstring name = UniqueName(L"access");
  const GLock lock(name.c_str());
  REQUIRE(lock.has_mutex());
  ObjectBasicInformation information = {};
  REQUIRE(nt_query_object(lock.mutex_handle(), 0, &information, sizeof(information), nullptr) == 0);
  INFO("playing " << ExpectedWindows().wine_version);
  const ACCESS_MASK expected = ExpectedWindows().vista_or_later
                                   ? 0x00100001u   // SYNCHRONIZE | MUTEX_MODIFY_STATE
                                   : 0x001F0001u;  // MUTEX_ALL_ACCESS
  CHECK(information.granted_access == expected);
}

TEST_CASE("GLock: one holder at a time across handles; recursive for its owner") {
  const std::wstring name = UniqueName(L"hold");
  GLock mine(name.c_str());
  GLock theirs(name.c_str());  // a second handle to the same mutex
  REQUIRE(mine.has_mutex());
  REQUIRE(theirs.has_mutex());

  REQUIRE(mine.Lock());
  CHECK_FALSE(OnOtherThread([&] { return theirs.Lock(0); }));
  CHECK_FALSE(OnOtherThread([&] { return theirs.Unlock(); }));  // not the owner

  REQUIRE(mine.Lock(0));  // again, by the owning thread
  CHECK(mine.Unlock());
  CHECK_FALSE(OnOtherThread([&] { return theirs.Lock(0); }));  // still held once
  CHECK(mine.Unlock());
  CHECK_FALSE(mine.Unlock());  // nothing left to release

  CHECK(OnOtherThread([&] { return theirs.Lock(0) && theirs.Unlock(); }));
}

TEST_CASE("GLock: a mutex whose owner died holding it counts as acquired") {
  const std::wstring name = UniqueName(L"abandon");
  GLock mine(name.c_str());
  GLock theirs(name.c_str());
  // The thread ends while it owns the mutex, which abandons it.
  REQUIRE(OnOtherThread([&] { return theirs.Lock(0); }));

  CHECK(mine.Lock(5000));
  CHECK(mine.Unlock());
  CHECK(mine.Lock());  // an ordinary acquisition from then on
  CHECK(mine.Unlock());
}

TEST_CASE("GLock: without a mutex every operation reports false") {
  // A name taken by an event cannot become a mutex.
  const std::wstring name = UniqueName(L"taken");
  ScopedHandle event(::CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
  REQUIRE(event);

  GLock lock(name.c_str());
  CHECK_FALSE(lock.has_mutex());
  CHECK_FALSE(lock.Lock());
  CHECK_FALSE(lock.Lock(0));
  CHECK_FALSE(lock.Unlock());
  const ScopedLock hold(&lock);
  CHECK_FALSE(hold.locked());
}

TEST_CASE("ScopedLock: holds a GLock for its scope, nested scopes included") {
  const std::wstring name = UniqueName(L"scoped");
  GLock mine(name.c_str());
  GLock theirs(name.c_str());
  const auto others_can_take = [&] {
    return OnOtherThread([&] { return theirs.Lock(0) && theirs.Unlock(); });
  };
  {
    const ScopedLock outer(&mine);
    CHECK(outer.locked());
    {
      const ScopedLock inner(&mine);
      CHECK(inner.locked());
    }
    CHECK_FALSE(others_can_take());
  }
  CHECK(others_can_take());
}

TEST_CASE("LLock with ScopedLock: concurrent read-modify-write loses nothing") {
  constexpr int kIterations = 5000;
  LLock lock;
  int counter = 0;
  std::vector<std::function<void()>> calls(2);
  for (std::function<void()>& call : calls) {
    call = [&] {
      for (int i = 0; i < kIterations; ++i) {
        const ScopedLock hold(&lock);
        const int seen = counter;
        ::Sleep(0);  // invites the other thread in between the read and the write
        counter = seen + 1;
      }
    };
  }
  RunTogether(&calls);
  CHECK(counter == 2 * kIterations);
}

TEST_CASE("LLock: the owning thread may enter again") {
  LLock lock;
  CHECK(OnOtherThread([&] {
    const ScopedLock outer(&lock);
    const ScopedLock inner(&lock);
    return outer.locked() && inner.locked();
  }));
  // Fully released by that thread: this one gets in.
  CHECK(OnOtherThread([&] {
    const ScopedLock hold(&lock);
    return hold.locked();
  }));
}

TEST_CASE("IsSignaled: true only for a signalled object, without consuming it") {
  ScopedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  REQUIRE(event);
  CHECK_FALSE(IsSignaled(event.get()));
  REQUIRE(::SetEvent(event.get()));
  CHECK(IsSignaled(event.get()));
  CHECK(IsSignaled(event.get()));
  REQUIRE(::ResetEvent(event.get()));
  CHECK_FALSE(IsSignaled(event.get()));

  CHECK_FALSE(IsSignaled(nullptr));  // a failed wait is not a signal
}
