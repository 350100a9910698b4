#include "common/system_functions.h"

#include "common/system_library.h"

namespace {

// Binds every entry of a table or none: a table with a hole would fail later, at a
// call site that cannot tell why.
template <typename Table>
class BoundTable {
 public:
  template <typename Binder>
  BoundTable(const wchar_t* dll, Binder bind) noexcept {
    const HMODULE module = LoadSystemLibrary(dll);
    if (module == nullptr) {
      return;
    }
    if (bind(module, &table_)) {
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

template <typename Function>
bool Bind(HMODULE module, const char* name, Function* slot) noexcept {
  *slot = GetFunction<Function>(module, name);
  return *slot != nullptr;
}

// Inlined, so that the installer's Shlwapi() stays what it was without the
// test-only withholding.
[[gnu::always_inline]] inline BoundTable<ShlwapiFunctions>& ShlwapiTable() noexcept {
  static BoundTable<ShlwapiFunctions> table(L"shlwapi.dll", [](HMODULE m, ShlwapiFunctions* t) {
    return Bind(m, "SHQueryValueExW", &t->SHQueryValueExW) &&
           Bind(m, "PathRemoveFileSpecW", &t->PathRemoveFileSpecW) &&
           Bind(m, "PathFindFileNameW", &t->PathFindFileNameW) &&
           Bind(m, "UrlUnescapeW", &t->UrlUnescapeW) && Bind(m, "StrRetToStrW", &t->StrRetToStrW);
  });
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
  static const BoundTable<WtsapiFunctions> table(
      L"wtsapi32.dll", [](HMODULE m, WtsapiFunctions* t) {
        return Bind(m, "WTSQuerySessionInformationW", &t->WTSQuerySessionInformationW) &&
               Bind(m, "WTSFreeMemory", &t->WTSFreeMemory) &&
               Bind(m, "WTSEnumerateSessionsW", &t->WTSEnumerateSessionsW);
      });
  return table.get();
}

const PsapiFunctions* Psapi() noexcept {
  static const BoundTable<PsapiFunctions> table(L"psapi.dll", [](HMODULE m, PsapiFunctions* t) {
    return Bind(m, "EnumProcesses", &t->EnumProcesses) &&
           Bind(m, "EnumProcessModules", &t->EnumProcessModules) &&
           Bind(m, "GetModuleFileNameExW", &t->GetModuleFileNameExW) &&
           Bind(m, "GetProcessImageFileNameW", &t->GetProcessImageFileNameW);
  });
  return table.get();
}

const IphlpapiFunctions* Iphlpapi() noexcept {
  static const BoundTable<IphlpapiFunctions> table(
      L"iphlpapi.dll",
      [](HMODULE m, IphlpapiFunctions* t) { return Bind(m, "GetIfTable", &t->GetIfTable); });
  return table.get();
}
