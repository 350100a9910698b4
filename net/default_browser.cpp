#include "net/default_browser.h"

#include "common/registry.h"
#include "common/scoped_handle.h"

namespace velmo {
namespace {

constexpr wchar_t kStartMenuInternetKey[] = L"SOFTWARE\\Clients\\StartMenuInternet";
constexpr wchar_t kMachineStartMenuInternetPath[] = L"HKLM\\SOFTWARE\\Clients\\StartMenuInternet";
constexpr wchar_t kInternetExplorerName[] = L"IEXPLORE.EXE";
constexpr wchar_t kFirefoxName[] = L"FIREFOX.EXE";


// The default value of the start menu's browser key in the hive of the user the
// thread impersonates. HKEY_CURRENT_USER alone would give the hive the process
// loaded first, which for a LocalSystem process is not the interactive user's.
void ReadUserDefaultBrowser(std::wstring* name) noexcept {
  HKEY opened = nullptr;
  ScopedRegistryKey user_root;
  if (::RegOpenCurrentUser(KEY_READ, &opened) == ERROR_SUCCESS) {
    user_root.reset(opened);
  }
  const HKEY root = user_root ? user_root.get() : HKEY_CURRENT_USER;
  RegKey key;
  if (FAILED(key.Open(root, kStartMenuInternetKey, KEY_READ))) {
    return;
  }
  if (FAILED(key.ReadString(nullptr, name))) {
    name->clear();
  }
}

}  // namespace

HRESULT GetDefaultBrowserName(std::wstring* name) noexcept {
  if (name == nullptr) {
    return E_POINTER;
  }
  name->clear();
  ReadUserDefaultBrowser(name);
  if (!name->empty()) {
    return S_OK;
  }
  if (FAILED(ReadRegistryString(kMachineStartMenuInternetPath, nullptr, name))) {
    name->clear();
  }
  if (name->empty()) {
    name->assign(kInternetExplorerName);
  }
  return S_OK;
}

HRESULT GetDefaultBrowserType(BrowserType* type) noexcept {
  if (type == nullptr) {
    return E_POINTER;
  }
  std::wstring name;
  static_cast<void>(GetDefaultBrowserName(&name));
  if (::lstrcmpiW(name.c_str(), kInternetExplorerName) == 0) {
    *type = kBrowserInternetExplorer;
  } else if (::lstrcmpiW(name.c_str(), kFirefoxName) == 0) {
    *type = kBrowserFirefox;
  } else {
    *type = kBrowserOther;
  }
  return S_OK;
}

}  // namespace velmo
