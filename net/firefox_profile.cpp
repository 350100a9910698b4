/*
 * Finds the default Firefox profile recorded in "profiles.ini" under the user's application data
 * folder. GetFirefoxDefaultProfile first builds the Firefox folder path and checks that the
 * settings file exists. It then picks a section with FindDefaultSection and reads that section's
 * Name and Path through ReadProfileString, each with a fixed buffer size. Slashes in the path
 * become backslashes, and a relative path is put under the Firefox folder.
 */
#include "net/firefox_profile.h"

#include <shlobj.h>

#include <algorithm>

#include "common/files.h"
#include "common/hresult.h"

namespace velmo {
namespace {

constexpr wchar_t kFirefoxSubfolder[] = L"\\Mozilla\\Firefox\\";
constexpr wchar_t kProfilesFileName[] = L"profiles.ini";
constexpr wchar_t kFallbackSection[] = L"Profile0";

constexpr DWORD kSectionNamesSize = 2048;
constexpr DWORD kProfileNameSize = 256;
constexpr DWORD kProfilePathSize = 1024;

// The first section, in file order, that marks itself as the default profile;
// "Profile0" when none does.
std::wstring FindDefaultSection(const std::wstring& settings_file) noexcept {
  std::wstring names(kSectionNamesSize, L'\0');
  const DWORD length =
      ::GetPrivateProfileSectionNamesW(&names[0], kSectionNamesSize, settings_file.c_str());
  // The names lie one after another, each ending in a zero; only the first
  // `length` characters were written, and a list cut short still ends in zeros.
  size_t start = 0;
  // An empty name ends the list early. For "General\0Profile0\0\0" with length 17, the loop reads
  // "General" (0 to 7), then "Profile0" (8 to 16), and stops at start 17.
  while (start < length && names[start] != L'\0') {
    // When the list was cut short, the next zero may lie past the written part or be missing
    // entirely, so the end is capped at length.
    const size_t end = std::min(names.find(L'\0', start), static_cast<size_t>(length));
    const std::wstring section = names.substr(start, end - start);
    if (::GetPrivateProfileIntW(section.c_str(), L"Default", 0, settings_file.c_str()) != 0) {
      return section;
    }
    start = end + 1;
  }
  return kFallbackSection;
}

std::wstring ReadProfileString(const std::wstring& section, const wchar_t* key, DWORD size,
                               const std::wstring& settings_file) noexcept {
  std::wstring value(size, L'\0');
  const DWORD length =
      ::GetPrivateProfileStringW(section.c_str(), key, L"", &value[0], size, settings_file.c_str());
  // The returned count excludes the terminating zero; the cap keeps the string inside the buffer.
  value.resize(std::min(length, size));
  return value;
}

}  // namespace

HRESULT GetFirefoxDefaultProfile(std::wstring* name, std::wstring* folder) noexcept {
  if (name == nullptr || folder == nullptr) {
    return E_POINTER;
  }
  name->clear();
  folder->clear();

  std::wstring app_data;
  const HRESULT hr = GetShellFolderPath(CSIDL_APPDATA, &app_data);
  if (FAILED(hr)) {
    return hr;
  }
  const std::wstring firefox_folder = app_data + kFirefoxSubfolder;
  const std::wstring settings_file = firefox_folder + kProfilesFileName;
  // This is checked first because profile reads on a missing file would quietly return defaults
  // ("Profile0" and empty strings) instead of an error.
  if (!FileExists(settings_file.c_str())) {
    return HResultFromWin32(ERROR_FILE_NOT_FOUND);
  }

  const std::wstring section = FindDefaultSection(settings_file);
  *name = ReadProfileString(section, L"Name", kProfileNameSize, settings_file);
  *folder = ReadProfileString(section, L"Path", kProfilePathSize, settings_file);
  std::replace(folder->begin(), folder->end(), L'/', L'\\');
  // An empty Path stays empty rather than becoming the bare Firefox folder.
  if (::GetPrivateProfileIntW(section.c_str(), L"IsRelative", 0, settings_file.c_str()) != 0 &&
      !folder->empty()) {
    folder->insert(0, firefox_folder);
  }
  return S_OK;
}

}  // namespace velmo
