// The C++ run-time support the installer needs, in a form that fails fast instead
// of throwing.
//
// The installer is built without exceptions and catches nothing: in the standard
// run-time, a failed allocation or a string length error throws, the throw finds
// no handler and the process ends through terminate and abort. The standard pieces
// that do this (the throwing helpers, the nothrow allocation that catches, the
// pure-virtual trap, the guard of function-local statics) each pull in the
// exception machinery, the unwinder, the exception classes with their own string
// type and the demangler of the verbose terminate handler: about 185 KB, twelve
// times the installer's own code, for a path that only ever ends the process.
// Defined here, the same events end the process at once, and the library's
// versions are never linked. The wide string class is instantiated here for the
// same reason: the library's prebuilt instance drags the whole class, unused
// members and all, and their exception paths with it.
//
// Only the installer image links this file; the tests keep the standard run-time.
#include <windows.h>

#include <cstdlib>
#include <new>
#include <string>

#include "bootstrap/run_sequence.h"

template class std::basic_string<wchar_t>;
template class std::basic_string<char>;

namespace {

[[noreturn]] void FailFast() noexcept {
  std::abort();
}

// The builder of function-local statics (see __cxa_guard_acquire below).
volatile LONG g_builder = 0;  // thread id of the builder, 0 when free
LONG g_depth = 0;             // touched only by the builder

// No allocation can be undone here: the run ends by its own rules, or, on a thread
// the run can do without, that thread stops where it is, for ever. It lets go of
// the builders' lock first: the static it was building is left unbuilt, for the
// next thread that needs it.
[[noreturn]] void OutOfMemory() noexcept {
  if (g_builder == static_cast<LONG>(::GetCurrentThreadId())) {
    g_builder = 0;
  }
  EndRunOutOfMemory();
  ::Sleep(INFINITE);
  __builtin_unreachable();
}

}  // namespace

namespace std {

// The library defines it beside the new-handler, whose writable data and unwind
// tables would come along with it.
const nothrow_t nothrow{};

void __throw_bad_alloc() {
  OutOfMemory();
}
void __throw_bad_array_new_length() {
  OutOfMemory();
}
void __throw_length_error(const char*) {
  FailFast();
}
void __throw_logic_error(const char*) {
  FailFast();
}
void __throw_out_of_range(const char*) {
  FailFast();
}
void __throw_out_of_range_fmt(const char*, ...) {
  FailFast();
}
void __throw_invalid_argument(const char*) {
  FailFast();
}
void __throw_bad_function_call() {
  FailFast();
}
void __throw_system_error(int) {
  FailFast();
}

}  // namespace std

void* operator new(std::size_t size) {
  void* block = std::malloc(size != 0 ? size : 1);
  if (block == nullptr) {
    OutOfMemory();
  }
  return block;
}

void* operator new[](std::size_t size) {
  return operator new(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size != 0 ? size : 1);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size != 0 ? size : 1);
}

void operator delete(void* block) noexcept {
  std::free(block);
}

void operator delete[](void* block) noexcept {
  std::free(block);
}

void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}

void operator delete[](void* block, std::size_t) noexcept {
  std::free(block);
}

extern "C" {

void __cxa_pure_virtual() {
  FailFast();
}

// Function-local statics: the first thread to arrive builds the object while
// later ones wait. The guard's first byte says "built". One process-wide lock
// serialises the builders (they are few and quick); it is recursive, since
// building one static may build another.
namespace {


void LockBuilders() noexcept {
  const auto me = static_cast<LONG>(::GetCurrentThreadId());
  if (g_builder == me) {
    ++g_depth;
    return;
  }
  for (;;) {
    if (::InterlockedCompareExchange(&g_builder, me, 0) == 0) {
      break;
    }
    ::Sleep(0);
  }
  g_depth = 1;
}

void UnlockBuilders() noexcept {
  if (--g_depth == 0) {
    ::InterlockedExchange(&g_builder, 0);
  }
}

bool IsBuilt(const long long* guard) noexcept {
  return *reinterpret_cast<const volatile char*>(guard) != 0;
}

}  // namespace

int __cxa_guard_acquire(long long* guard) {
  if (IsBuilt(guard)) {
    return 0;
  }
  LockBuilders();
  if (IsBuilt(guard)) {
    UnlockBuilders();
    return 0;
  }
  return 1;
}

void __cxa_guard_release(long long* guard) {
  *reinterpret_cast<volatile char*>(guard) = 1;
  UnlockBuilders();
}

void __cxa_guard_abort(long long*) {
  UnlockBuilders();
}

}  // extern "C"
