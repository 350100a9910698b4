#include "common/system_functions.h"

#include <cstddef>
#include <cstring>

#include "common/system_library.h"

namespace {

template <typename Table>
class BoundTable {
 public:
  BoundTable(const wchar_t* dll, const char* names) noexcept {
    const HMODULE module = LoadSystemLibrary(dll);
    if (module == nullptr) {
      return;
    }
    // All or nothing: a table with a hole would fail later, at a call site
    // that cannot tell why.
    if (BindProcNames(module, names, &table_, &LookUpExport)) {
      valid_ = true;
    } else {
      ::FreeLibrary(module);
    }
  }
  [[nodiscard]] const Table* get() const noexcept { return valid_ ? &table_ : nullptr; }
  // For the test-only withholding below; the installer never calls it.
  void set_valid(bool valid) noexcept { valid_ = valid; }

 private:
  Table table_{};
  bool valid_ = false;
};

// Each list names its table's members in their order.
constexpr const char* kShlwapiNames =
    "SHQueryValueExW\0"
    "PathRemoveFileSpecW\0"
    "PathFindFileNameW\0"
    "UrlUnescapeW\0"
    "StrRetToStrW\0";
static_assert(CountProcNames(kShlwapiNames) * sizeof(void*) == sizeof(ShlwapiFunctions) &&
              offsetof(ShlwapiFunctions, StrRetToStrW) == 4 * sizeof(void*));

constexpr const char* kWtsapiNames =
    "WTSQuerySessionInformationW\0"
    "WTSFreeMemory\0"
    "WTSEnumerateSessionsW\0";
static_assert(CountProcNames(kWtsapiNames) * sizeof(void*) == sizeof(WtsapiFunctions) &&
              offsetof(WtsapiFunctions, WTSEnumerateSessionsW) == 2 * sizeof(void*));

constexpr const char* kPsapiNames =
    "EnumProcesses\0"
    "EnumProcessModules\0"
    "GetModuleFileNameExW\0"
    "GetProcessImageFileNameW\0";
static_assert(CountProcNames(kPsapiNames) * sizeof(void*) == sizeof(PsapiFunctions) &&
              offsetof(PsapiFunctions, GetProcessImageFileNameW) == 3 * sizeof(void*));

constexpr const char* kIphlpapiNames = "GetIfTable\0";
static_assert(CountProcNames(kIphlpapiNames) * sizeof(void*) == sizeof(IphlpapiFunctions));

// Inlined, so that the installer's Shlwapi() stays what it was without the
// test-only withholding.
[[gnu::always_inline]] inline BoundTable<ShlwapiFunctions>& ShlwapiTable() noexcept {
  static BoundTable<ShlwapiFunctions> table(L"shlwapi.dll", kShlwapiNames);
  return table;
}

}  // namespace

const ShlwapiFunctions* Shlwapi() noexcept {
  return ShlwapiTable().get();
}

void WithholdShlwapiForTesting(bool withheld) noexcept {
  // Whether the real binding worked, taken before the first withholding.
  static const bool bound = ShlwapiTable().get() != nullptr;
  ShlwapiTable().set_valid(bound && !withheld);
}

const WtsapiFunctions* Wtsapi() noexcept {
  static const BoundTable<WtsapiFunctions> table(L"wtsapi32.dll", kWtsapiNames);
  return table.get();
}

const PsapiFunctions* Psapi() noexcept {
  static const BoundTable<PsapiFunctions> table(L"psapi.dll", kPsapiNames);
  return table.get();
}

const IphlpapiFunctions* Iphlpapi() noexcept {
  static const BoundTable<IphlpapiFunctions> table(L"iphlpapi.dll", kIphlpapiNames);
  return table.get();
}
