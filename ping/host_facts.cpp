#include "ping/host_facts.h"

#include <shlobj.h>

#include "common/files.h"
#include "common/hresult.h"
#include "common/scoped_handle.h"

namespace {

// Lets an unready drive fail with an error code instead of a system dialog, and
// gives the process its previous mode back on every path.
class ScopedCriticalErrorsFail {
 public:
  ScopedCriticalErrorsFail() noexcept : previous_(::SetErrorMode(SEM_FAILCRITICALERRORS)) {
    ::SetErrorMode(previous_ | SEM_FAILCRITICALERRORS);
  }
  ~ScopedCriticalErrorsFail() { ::SetErrorMode(previous_); }
  ScopedCriticalErrorsFail(const ScopedCriticalErrorsFail&) = delete;
  ScopedCriticalErrorsFail& operator=(const ScopedCriticalErrorsFail&) = delete;

 private:
  UINT previous_;
};

}  // namespace

HRESULT GetProgramFilesFreeSpace(ULONGLONG* bytes) noexcept {
  if (bytes == nullptr) {
    return E_POINTER;
  }
  std::wstring program_files;
  const HRESULT hr = GetShellFolderPath(CSIDL_PROGRAM_FILES, &program_files);
  if (FAILED(hr)) {
    return hr;
  }
  // The drive root, for example "C:\". A shorter path is passed on whole and
  // left to the system to judge.
  const std::wstring root = program_files.substr(0, 3);

  ULARGE_INTEGER available_to_caller = {};
  ULARGE_INTEGER total = {};
  ULARGE_INTEGER total_free = {};
  {
    const ScopedCriticalErrorsFail error_mode;
    if (!::GetDiskFreeSpaceExW(root.c_str(), &available_to_caller, &total, &total_free)) {
      return HResultFromLastError();
    }
  }
  // A disk quota can leave the caller less than the drive has free.
  *bytes = total_free.QuadPart < available_to_caller.QuadPart ? total_free.QuadPart
                                                              : available_to_caller.QuadPart;
  return S_OK;
}

bool IsUserAdmin() noexcept {
  SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
  ScopedSid administrators;
  if (!::AllocateAndInitializeSid(&nt_authority, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                  DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                  administrators.put())) {
    return false;
  }
  BOOL is_member = FALSE;
  if (!::CheckTokenMembership(nullptr, administrators.get(), &is_member)) {
    return false;
  }
  return is_member != FALSE;
}

HRESULT GetUserRegion(std::wstring* region) noexcept {
  if (region == nullptr) {
    return E_POINTER;
  }
  const GEOID nation = ::GetUserGeoID(GEOCLASS_NATION);
  // One spare character beyond the capacity given to the system keeps the text
  // terminated whatever count comes back.
  wchar_t text[10] = {};
  const int count = ::GetGeoInfoW(nation, GEO_ISO2, text, 9, 0);
  if (count < 1) {
    return HResultFromLastError();
  }
  text[count < 10 ? count : 9] = L'\0';
  region->assign(text);
  return S_OK;
}
