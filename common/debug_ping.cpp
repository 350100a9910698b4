#include "common/debug_ping.h"
#include "common/number_text.h"

#include <shlobj.h>

#include <cwchar>
#include <string>
#include <utility>

#include "common/files.h"
#include "common/hresult.h"
#include "common/scoped_handle.h"
#include "common/system_library.h"

namespace {

constexpr int kStepPrepare = 108;
constexpr int kStepRead = 118;
constexpr wchar_t kSourceUnit[] = L"common\\debug_ping";
constexpr wchar_t kFolderName[] = L"\\Tarvik Updater\\";
constexpr wchar_t kFileName[] = L"error_info";

// GENERIC_ALL together with STANDARD_RIGHTS_ALL: the setup program, whoever runs
// it, must be able to write and replace the file.
constexpr ACCESS_MASK kFolderAccess = GENERIC_ALL | STANDARD_RIGHTS_ALL;

// A link in the folder could make this process read (and send out) or delete a
// file its writer could not touch. A reparse point is refused with
// ERROR_STOPPED_ON_SYMLINK (681, the system's own answer to an open that must not
// follow a link; the toolchain's headers lack the name), a second name of a file
// with ERROR_TOO_MANY_LINKS.
constexpr HRESULT kRefusedReparsePoint = HResultFromWin32(681);
constexpr HRESULT kRefusedHardLink = HResultFromWin32(ERROR_TOO_MANY_LINKS);

std::wstring ErrorRecord(int step, HRESULT hr) {
  return SignedDecimalText(step) + L":0x" + HexText(static_cast<uint32_t>(hr)) + L":" +
         kSourceUnit + L":";
}

// A security descriptor whose DACL allows everything to Everyone, and nothing
// else: no owner, group or SACL, and the ACE is not inherited by what the folder
// holds. The descriptor points into the object, so it stays where it was made.
class EveryoneFullAccess {
 public:
  EveryoneFullAccess() noexcept = default;
  EveryoneFullAccess(const EveryoneFullAccess&) = delete;
  EveryoneFullAccess& operator=(const EveryoneFullAccess&) = delete;

  [[nodiscard]] HRESULT Build() noexcept {
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    if (!::AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0,
                                    everyone_.put())) {
      return HResultFromLastError();
    }
    const DWORD acl_size = static_cast<DWORD>(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) -
                                              sizeof(DWORD) + ::GetLengthSid(everyone_.get()));
    auto* acl = reinterpret_cast<ACL*>(acl_buffer_);
    if (!::InitializeAcl(acl, acl_size, ACL_REVISION) ||
        !::AddAccessAllowedAceEx(acl, ACL_REVISION, 0, kFolderAccess, everyone_.get()) ||
        !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE)) {
      return HResultFromLastError();
    }
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    return S_OK;
  }

  [[nodiscard]] SECURITY_ATTRIBUTES* attributes() noexcept { return &attributes_; }

 private:
  ScopedSid everyone_;
  // Room for the ACL header and one ACE with the largest SID; DWORDs keep the
  // alignment an ACL needs.
  DWORD acl_buffer_[(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE) /
                        sizeof(DWORD) +
                    1] = {};
  SECURITY_DESCRIPTOR descriptor_ = {};
  SECURITY_ATTRIBUTES attributes_ = {};
};

HRESULT CreateSharedFolder(const std::wstring& folder,
                           ErrorInfoFolderCreator create_folder) noexcept {
  EveryoneFullAccess security;
  const HRESULT hr = security.Build();
  if (FAILED(hr)) {
    return hr;
  }
  const int result = create_folder(nullptr, folder.c_str(), security.attributes());
  if (result == ERROR_SUCCESS) {
    return S_OK;
  }
  // Someone else may have made the folder since it was found missing. A file of
  // that name "exists" too, but nothing can be put under it: that is a failure,
  // not a folder without an error-info file.
  if ((result == ERROR_FILE_EXISTS || result == ERROR_ALREADY_EXISTS) &&
      IsDirectory(folder.c_str())) {
    return S_OK;
  }
  return HResultFromWin32(static_cast<DWORD>(result));
}

// The file's full path; its folder is created when missing.
HRESULT PrepareFilePath(ErrorInfoFolderCreator create_folder, std::wstring* path) noexcept {
  std::wstring folder;
  const HRESULT hr = GetShellFolderPathWithCreate(CSIDL_COMMON_APPDATA, true, &folder);
  if (FAILED(hr)) {
    return hr;
  }
  folder += kFolderName;
  if (!IsDirectory(folder.c_str())) {
    const HRESULT created = CreateSharedFolder(folder, create_folder);
    if (FAILED(created)) {
      return created;
    }
  }
  *path = folder + kFileName;
  return S_OK;
}

// ntdll's own layout of the two records NtSetInformationFile takes here.
struct IoStatusBlock {
  union {
    LONG status;
    void* pointer;
  };
  ULONG_PTR information;
};
struct FileDispositionInformation {
  BOOLEAN delete_file;
};
constexpr int kFileDispositionInformationClass = 13;
using NtSetInformationFileFunction = LONG(NTAPI*)(HANDLE, IoStatusBlock*, void*, ULONG, int);

// Marks the open file for deletion when its last handle closes. Deleting by path
// after the read could remove whatever was put under that name in between; the
// handle is the file that was read. The disposition record on the handle works
// the same on XP, Vista and 7, whereas the documented wrapper for it
// (SetFileInformationByHandle) only exists from Vista on. ntdll is in every
// process, so looking it up cannot load a planted DLL. Failure is ignored: the
// file then stays, and the text is still good.
void DeleteOnClose(HANDLE file) noexcept {
  static const auto set_information =
      GetModuleFunction<NtSetInformationFileFunction>(L"ntdll.dll", "NtSetInformationFile");
  if (set_information == nullptr) {
    return;
  }
  IoStatusBlock status = {};
  FileDispositionInformation disposition = {TRUE};
  static_cast<void>(set_information(file, &status, &disposition, sizeof(disposition),
                                    kFileDispositionInformationClass));
}

ScopedFileHandle OpenForReading(const std::wstring& path, DWORD extra_access) noexcept {
  return ScopedFileHandle(::CreateFileW(
      path.c_str(), FILE_READ_DATA | FILE_READ_ATTRIBUTES | extra_access, FILE_SHARE_READ, nullptr,
      OPEN_EXISTING,
      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_FLAG_RANDOM_ACCESS | FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr));
}

// Reads the file once as UTF-16LE text and deletes it after a complete read. On
// failure the file is left where it is.
HRESULT ReadAndConsume(const std::wstring& path, std::wstring* text) noexcept {
  ScopedFileHandle file = OpenForReading(path, DELETE);
  bool can_delete = true;
  if (!file) {
    // A folder made by someone else may let us read but not delete; the text is
    // still worth having, and the file stays as if deleting it had failed.
    can_delete = false;
    file = OpenForReading(path, 0);
    if (!file) {
      return HResultFromLastError();
    }
  }
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!::GetFileInformationByHandle(file.get(), &info)) {
    return HResultFromLastError();
  }
  const HRESULT hr = CheckErrorInfoFile(info);
  if (FAILED(hr)) {
    return hr;
  }

  const DWORD wanted = info.nFileSizeHigh != 0 || info.nFileSizeLow > kErrorInfoReadLimit
                           ? kErrorInfoReadLimit
                           : info.nFileSizeLow;
  BYTE bytes[kErrorInfoReadLimit];
  DWORD read = 0;
  if (wanted != 0) {
    if (!::ReadFile(file.get(), bytes, wanted, &read, nullptr)) {
      return HResultFromLastError();
    }
    if (read != wanted) {
      return E_UNEXPECTED;
    }
  }
  // An odd last byte is no whole character and is dropped; a byte-order mark is
  // ordinary text here.
  std::wstring result(read / 2, L'\0');
  for (size_t i = 0; i < result.size(); ++i) {
    result[i] = static_cast<wchar_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  if (can_delete) {
    DeleteOnClose(file.get());
  }
  *text = std::move(result);
  return S_OK;
}

}  // namespace

std::wstring CollectErrorInfo() noexcept {
  return CollectErrorInfo(::SHCreateDirectoryExW);
}

std::wstring CollectErrorInfo(ErrorInfoFolderCreator create_folder) noexcept {
  std::wstring path;
  HRESULT hr = PrepareFilePath(create_folder, &path);
  if (FAILED(hr)) {
    return ErrorRecord(kStepPrepare, hr);
  }
  if (!FileExists(path.c_str())) {
    return std::wstring();
  }
  std::wstring text;
  hr = ReadAndConsume(path, &text);
  if (FAILED(hr)) {
    return ErrorRecord(kStepRead, hr);
  }
  return text;
}

HRESULT CheckErrorInfoFile(const BY_HANDLE_FILE_INFORMATION& info) noexcept {
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return kRefusedReparsePoint;
  }
  if (info.nNumberOfLinks > 1) {
    return kRefusedHardLink;
  }
  return S_OK;
}
