#include "common/windows_version.h"

#include <atomic>

namespace {

constexpr OsCode kOsCodeUnlisted = 1;
constexpr OsCode kOsCodeUnknown = 2;

// 0 until a final code (3 to 7) is known. Only final codes are stored, each in a
// single atomic write, so concurrent first calls can at worst both ask the system
// and store the same value; a reader never sees a half-made state.
std::atomic<OsCode> g_final_os_code{0};

[[nodiscard]] constexpr bool IsFinalOsCode(OsCode code) noexcept {
  return code >= 3 && code <= 7;
}

}  // namespace

OsCode OsCodeFromVersion(bool query_succeeded, DWORD platform_id, DWORD major,
                         DWORD minor) noexcept {
  if (!query_succeeded || platform_id != VER_PLATFORM_WIN32_NT) {
    return kOsCodeUnknown;
  }
  if (major == 6) {
    switch (minor) {
      case 0:
        return 6;
      case 1:
        return 7;
      default:
        return kOsCodeUnlisted;
    }
  }
  if (major == 5) {
    switch (minor) {
      case 0:
        return 3;
      case 1:
        return 4;
      case 2:
        return 5;
      default:
        return kOsCodeUnlisted;
    }
  }
  return major <= 4 ? kOsCodeUnknown : kOsCodeUnlisted;
}

OsCode GetOsCode() noexcept {
  const OsCode cached = g_final_os_code.load(std::memory_order_acquire);
  if (cached != 0) {
    return cached;
  }
  OSVERSIONINFOEXW version = {};
  static_assert(sizeof(version) == 284, "the extended version record has a fixed size");
  version.dwOSVersionInfoSize = sizeof(version);
  const bool query_succeeded =
      ::GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version)) != FALSE;
  const OsCode code = OsCodeFromVersion(query_succeeded, version.dwPlatformId,
                                        version.dwMajorVersion, version.dwMinorVersion);
  if (IsFinalOsCode(code)) {
    g_final_os_code.store(code, std::memory_order_release);
  }
  return code;
}

bool IsVistaOrLater() noexcept {
  const OsCode code = GetOsCode();
  return code == 6 || code == 7;
}
