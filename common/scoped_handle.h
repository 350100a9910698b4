#pragma once

#include <windows.h>

#include <utility>

// One owner template; each close function gets a named owner type below. "Empty"
// is whatever the close function's family uses for "no resource": null for most
// handles, INVALID_HANDLE_VALUE for files.
template <typename Traits>
class UniqueResource {
 public:
  using value_type = typename Traits::value_type;

  UniqueResource() noexcept = default;
  explicit UniqueResource(value_type value) noexcept : value_(value) {}
  ~UniqueResource() { reset(); }

  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }

  [[nodiscard]] value_type get() const noexcept { return value_; }
  [[nodiscard]] bool is_valid() const noexcept { return value_ != Traits::Empty(); }
  explicit operator bool() const noexcept { return is_valid(); }

  // Gives up ownership without closing.
  [[nodiscard]] value_type release() noexcept { return std::exchange(value_, Traits::Empty()); }

  void reset(value_type value = Traits::Empty()) noexcept {
    const value_type old = std::exchange(value_, value);
    if (old != Traits::Empty()) {
      Traits::Close(old);
    }
  }

  // For out parameters: closes what is held and hands out the slot to fill.
  [[nodiscard]] value_type* put() noexcept {
    reset();
    return &value_;
  }

 private:
  value_type value_ = Traits::Empty();
};

struct KernelHandleTraits {
  using value_type = HANDLE;
  static HANDLE Empty() noexcept { return nullptr; }
  static void Close(HANDLE handle) noexcept { ::CloseHandle(handle); }
};

struct FileHandleTraits {
  using value_type = HANDLE;
  static HANDLE Empty() noexcept { return INVALID_HANDLE_VALUE; }
  static void Close(HANDLE handle) noexcept { ::CloseHandle(handle); }
};

struct LibraryTraits {
  using value_type = HMODULE;
  static HMODULE Empty() noexcept { return nullptr; }
  static void Close(HMODULE module) noexcept { ::FreeLibrary(module); }
};

struct LocalMemoryTraits {
  using value_type = HLOCAL;
  static HLOCAL Empty() noexcept { return nullptr; }
  static void Close(HLOCAL memory) noexcept { ::LocalFree(memory); }
};

struct SidTraits {
  using value_type = PSID;
  static PSID Empty() noexcept { return nullptr; }
  static void Close(PSID sid) noexcept { ::FreeSid(sid); }
};

struct ViewTraits {
  using value_type = const void*;
  static const void* Empty() noexcept { return nullptr; }
  static void Close(const void* view) noexcept { ::UnmapViewOfFile(view); }
};

struct RegistryKeyTraits {
  using value_type = HKEY;
  static HKEY Empty() noexcept { return nullptr; }
  static void Close(HKEY key) noexcept { ::RegCloseKey(key); }
};

struct VirtualMemoryTraits {
  using value_type = void*;
  static void* Empty() noexcept { return nullptr; }
  static void Close(void* memory) noexcept { ::VirtualFree(memory, 0, MEM_RELEASE); }
};

// Text that the system hands out from the global heap for the receiver to free
// (WinHTTP's proxy strings).
struct GlobalStringTraits {
  using value_type = wchar_t*;
  static wchar_t* Empty() noexcept { return nullptr; }
  static void Close(wchar_t* text) noexcept { ::GlobalFree(text); }
};

// Process, thread, token, event, mutex and mapping handles.
using ScopedHandle = UniqueResource<KernelHandleTraits>;
// Handles from CreateFileW.
using ScopedFileHandle = UniqueResource<FileHandleTraits>;
using ScopedLibrary = UniqueResource<LibraryTraits>;
// Memory that the system hands out to be released with LocalFree (SID strings).
using ScopedLocalMemory = UniqueResource<LocalMemoryTraits>;
// SIDs from AllocateAndInitializeSid.
using ScopedSid = UniqueResource<SidTraits>;
using ScopedMappedView = UniqueResource<ViewTraits>;
// Keys opened directly (RegOpenCurrentUser); RegKey serves paths.
using ScopedRegistryKey = UniqueResource<RegistryKeyTraits>;
using ScopedGlobalString = UniqueResource<GlobalStringTraits>;
// Pages from VirtualAlloc: a large buffer that goes back to the system whole when
// released, rather than staying in the process heap.
using ScopedVirtualMemory = UniqueResource<VirtualMemoryTraits>;
