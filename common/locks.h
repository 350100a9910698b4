#pragma once

#include <windows.h>

#include "common/scoped_handle.h"

// Lock classes of the product: one abstract interface, a machine-wide lock over a
// named mutex and an in-process lock over a critical section. Neither is
// copyable: each owns a system object that cannot be shared by value.

class Lockable {
 public:
  Lockable() noexcept = default;
  Lockable(const Lockable&) = delete;
  Lockable& operator=(const Lockable&) = delete;

  // True when the lock is held by the calling thread afterwards.
  [[nodiscard]] virtual bool Lock() noexcept = 0;
  // True when the lock was released.
  [[nodiscard]] virtual bool Unlock() noexcept = 0;
  virtual ~Lockable() = default;
};

// A lock that every process of the machine sees, over a named mutex. The mutex
// gets a null DACL so that processes of other users and of other integrity
// levels (a service, an elevated setup, a limited user) can all open the same
// one. Like any mutex it is recursive for the owning thread.
class GLock : public Lockable {
 public:
  // Creates the named mutex, or opens it when it already exists. When neither
  // works there is no mutex, and Lock and Unlock report false.
  explicit GLock(const wchar_t* name) noexcept;
  ~GLock() override;

  // Waits without limit.
  [[nodiscard]] bool Lock() noexcept override;
  [[nodiscard]] bool Unlock() noexcept override;
  // True when the wait gave the mutex, also when its previous owner died while
  // holding it (the mutex is then ours, and whatever it guards is as the dead
  // owner left it); false on a time-out, a failed wait, or no mutex.
  [[nodiscard]] virtual bool Lock(DWORD timeout_ms) noexcept;

  [[nodiscard]] bool has_mutex() const noexcept { return mutex_.is_valid(); }
  // The mutex handle, still owned here; tests read the access it was opened with,
  // which tells the XP path from the Vista one.
  [[nodiscard]] HANDLE mutex_handle() const noexcept { return mutex_.get(); }

 private:
  ScopedHandle mutex_;
};

// A lock within the process, over a critical section (recursive for the owning
// thread). Entering and leaving cannot fail, so both always report true and
// callers may ignore the result.
class LLock : public Lockable {
 public:
  LLock() noexcept;
  ~LLock() override;

  bool Lock() noexcept override;
  bool Unlock() noexcept override;

 private:
  CRITICAL_SECTION section_;
};

// Holds a lock for the life of the object. A lock that could not be taken is
// not released at the end: releasing a mutex the thread does not own would at
// best fail, and at worst give up an outer scope's hold on the same mutex.
class ScopedLock {
 public:
  explicit ScopedLock(Lockable* lock) noexcept : lock_(lock), locked_(lock->Lock()) {}
  ~ScopedLock() {
    if (locked_) {
      static_cast<void>(lock_->Unlock());
    }
  }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

  [[nodiscard]] bool locked() const noexcept { return locked_; }

 private:
  Lockable* lock_;
  bool locked_;
};

// Tests an event without waiting: true only when it is signalled. Not for
// mutexes or semaphores, which a successful test would acquire.
[[nodiscard]] bool IsSignaled(HANDLE handle) noexcept;

// Security attributes (not inheritable) whose descriptor has a present, null
// DACL: full access for every account. Built once per process, on first use,
// and shared by every caller; null when it cannot be built, and the caller then
// uses default security.
[[nodiscard]] SECURITY_ATTRIBUTES* GetNullDaclSecurityAttributes() noexcept;
