#include "common/locks.h"

#include <atomic>

#include "common/system_library.h"
#include "common/windows_version.h"

namespace {

// CreateMutexExW came with Vista; an image that must start on XP cannot import it.
using CreateMutexExFunction = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name,
                                              DWORD flags, DWORD access);

// Only what the lock needs: waiting and releasing. Asking for no more than this
// lets a process open a mutex whose security would refuse it full access.
constexpr DWORD kMutexWaitAndReleaseAccess = SYNCHRONIZE | MUTEX_MODIFY_STATE;

// Looked up once and then remembered for the process. A failed lookup is not
// remembered, so a later call asks again; every caller finds the same function,
// so a race between two first callers is harmless.
std::atomic<CreateMutexExFunction> g_create_mutex_ex{nullptr};

CreateMutexExFunction FindCreateMutexEx() noexcept {
  if (!IsVistaOrLater()) {
    return nullptr;
  }
  CreateMutexExFunction function = g_create_mutex_ex.load();
  if (function == nullptr) {
    function = GetModuleFunction<CreateMutexExFunction>(L"kernel32.dll", "CreateMutexExW");
    g_create_mutex_ex.store(function);
  }
  return function;
}

HANDLE CreateOrOpenMutex(const wchar_t* name) noexcept {
  SECURITY_ATTRIBUTES* const attributes = GetNullDaclSecurityAttributes();
  const CreateMutexExFunction create_mutex_ex = FindCreateMutexEx();
  if (create_mutex_ex != nullptr) {
    return create_mutex_ex(attributes, name, 0, kMutexWaitAndReleaseAccess);
  }
  return ::CreateMutexW(attributes, FALSE, name);
}

// The shared security attributes. Plain objects that need no constructor, so they
// are usable from other objects' static initialisation, before this file's own
// dynamic initialisation would have run.
enum BuildState : int { kNotBuilt, kBuilding, kBuilt, kBuildFailed };
std::atomic<int> g_build_state{kNotBuilt};
SECURITY_DESCRIPTOR g_null_dacl_descriptor;
SECURITY_ATTRIBUTES g_null_dacl_attributes;

bool BuildNullDaclAttributes() noexcept {
  if (!::InitializeSecurityDescriptor(&g_null_dacl_descriptor, SECURITY_DESCRIPTOR_REVISION)) {
    return false;
  }
  if (!::SetSecurityDescriptorDacl(&g_null_dacl_descriptor, TRUE, nullptr, FALSE)) {
    return false;
  }
  g_null_dacl_attributes.nLength = sizeof(g_null_dacl_attributes);
  g_null_dacl_attributes.lpSecurityDescriptor = &g_null_dacl_descriptor;
  g_null_dacl_attributes.bInheritHandle = FALSE;
  return true;
}

}  // namespace

GLock::GLock(const wchar_t* name) noexcept : mutex_(CreateOrOpenMutex(name)) {}

GLock::~GLock() = default;

bool GLock::Lock() noexcept {
  return Lock(INFINITE);
}

bool GLock::Unlock() noexcept {
  return mutex_ && ::ReleaseMutex(mutex_.get()) != FALSE;
}

bool GLock::Lock(DWORD timeout_ms) noexcept {
  if (!mutex_) {
    return false;
  }
  const DWORD result = ::WaitForSingleObject(mutex_.get(), timeout_ms);
  return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

LLock::LLock() noexcept {
  ::InitializeCriticalSection(&section_);
}

LLock::~LLock() {
  ::DeleteCriticalSection(&section_);
}

bool LLock::Lock() noexcept {
  ::EnterCriticalSection(&section_);
  return true;
}

bool LLock::Unlock() noexcept {
  ::LeaveCriticalSection(&section_);
  return true;
}

bool IsSignaled(HANDLE handle) noexcept {
  return ::WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
}

SECURITY_ATTRIBUTES* GetNullDaclSecurityAttributes() noexcept {
  // XP has no one-time initialisation call, so the first caller claims the build
  // and any caller that arrives meanwhile waits for its outcome.
  int expected = kNotBuilt;
  if (g_build_state.compare_exchange_strong(expected, kBuilding)) {
    const bool built = BuildNullDaclAttributes();
    g_build_state.store(built ? kBuilt : kBuildFailed);
  }
  int state = g_build_state.load();
  while (state == kBuilding) {
    // Sleep(0) would only yield to threads of the same priority; the builder may
    // have a lower one.
    ::Sleep(1);
    state = g_build_state.load();
  }
  return state == kBuilt ? &g_null_dacl_attributes : nullptr;
}
