#include "common/debug_ping.h"
#include "common/number_text.h"

#include <shlobj.h>
#include <winternl.h>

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
constexpr wchar_t kFolderName[] = L"\\Tarvik Updater";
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

// The updater's folder, without a closing separator; created when missing.
HRESULT PrepareFolder(ErrorInfoFolderCreator create_folder, std::wstring* folder) noexcept {
  std::wstring path;
  const HRESULT hr = GetShellFolderPathWithCreate(CSIDL_COMMON_APPDATA, true, &path);
  if (FAILED(hr)) {
    return hr;
  }
  path += kFolderName;
  if (!IsDirectory(path.c_str())) {
    const HRESULT created = CreateSharedFolder(path + L"\\", create_folder);
    if (FAILED(created)) {
      return created;
    }
  }
  *folder = std::move(path);
  return S_OK;
}

// Every user may write the shared folder, so any user can put a junction in the
// updater folder's place, before the run or while it looks the folder up, and
// make this process read, send out and delete a file of that name elsewhere. The
// folder is therefore opened as itself (a link is opened, not followed), refused
// unless it is a plain folder, and the file opened below that very handle. Others
// keep every kind of access meanwhile: the setup program may be writing there.
HRESULT OpenFolder(const std::wstring& path, ErrorInfoFolderProbe probe,
                   ScopedFileHandle* folder) noexcept {
  ScopedFileHandle opened(
      ::CreateFileW(path.c_str(), FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!opened) {
    return HResultFromLastError();
  }
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!::GetFileInformationByHandle(opened.get(), &info)) {
    return HResultFromLastError();
  }
  if (probe != nullptr) {
    probe(&info);
  }
  // A file put there instead of the folder is refused like a link: the name no
  // longer leads where it was made to.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return kRefusedReparsePoint;
  }
  *folder = std::move(opened);
  return S_OK;
}

// Native calls, present on XP, Vista and 7 alike. The installer's import table
// names a few documented DLLs only, so these are looked up; ntdll is in every
// process already, so the lookup cannot load a planted DLL.
using NtCreateFileFunction = decltype(&::NtCreateFile);
using NtStatusToWin32Function = decltype(&::RtlNtStatusToDosError);
using NtSetInformationFileFunction = NTSTATUS(NTAPI*)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG,
                                                      FILE_INFORMATION_CLASS);

// "error_info" below the folder handle, opened as CreateFileW opens an existing
// file for reading by path here: read sharing only, random access, a link opened
// as itself, no folder. The documented calls take a full path only, and a path
// is what could be swapped; the native call takes the handle as its root. Errors
// are turned into Win32 errors the same way CreateFileW turns them.
HRESULT OpenFileBelow(HANDLE folder, ACCESS_MASK extra_access, ScopedFileHandle* file) noexcept {
  static const auto create_file =
      GetModuleFunction<NtCreateFileFunction>(L"ntdll.dll", "NtCreateFile");
  static const auto to_win32 =
      GetModuleFunction<NtStatusToWin32Function>(L"ntdll.dll", "RtlNtStatusToDosError");
  if (create_file == nullptr || to_win32 == nullptr) {
    return HResultFromWin32(ERROR_PROC_NOT_FOUND);
  }
  // The call only reads the name.
  UNICODE_STRING name;
  name.Length = sizeof(kFileName) - sizeof(wchar_t);
  name.MaximumLength = sizeof(kFileName);
  name.Buffer = const_cast<wchar_t*>(kFileName);
  OBJECT_ATTRIBUTES attributes = {};
  attributes.Length = sizeof(attributes);
  attributes.RootDirectory = folder;
  attributes.ObjectName = &name;
  attributes.Attributes = OBJ_CASE_INSENSITIVE;
  IO_STATUS_BLOCK status = {};
  HANDLE opened = nullptr;
  const NTSTATUS result =
      create_file(&opened, FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE | extra_access,
                  &attributes, &status, nullptr, 0, FILE_SHARE_READ, FILE_OPEN,
                  FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_RANDOM_ACCESS |
                      FILE_OPEN_REPARSE_POINT,
                  nullptr, 0);
  if (result < 0) {
    const DWORD error = to_win32(result);
    return error == ERROR_SUCCESS ? E_FAIL : HResultFromWin32(error);
  }
  file->reset(opened);
  return S_OK;
}

// Marks the open file for deletion when its last handle closes. Deleting by path
// after the read could remove whatever was put under that name in between; the
// handle is the file that was read. The disposition record on the handle works
// the same on XP, Vista and 7, whereas the documented wrapper for it
// (SetFileInformationByHandle) only exists from Vista on. Failure is ignored: the
// file then stays, and the text is still good.
void DeleteOnClose(HANDLE file) noexcept {
  static const auto set_information =
      GetModuleFunction<NtSetInformationFileFunction>(L"ntdll.dll", "NtSetInformationFile");
  if (set_information == nullptr) {
    return;
  }
  IO_STATUS_BLOCK status = {};
  FILE_DISPOSITION_INFORMATION disposition = {TRUE};
  static_cast<void>(set_information(file, &status, &disposition, sizeof(disposition),
                                    FileDispositionInformation));
}

// Reads the file once as UTF-16LE text and deletes it after a complete read. On
// failure the file is left where it is.
HRESULT ReadAndConsume(const std::wstring& folder_path, ErrorInfoFolderProbe probe,
                       std::wstring* text) noexcept {
  ScopedFileHandle folder;
  HRESULT hr = OpenFolder(folder_path, probe, &folder);
  if (FAILED(hr)) {
    return hr;
  }
  ScopedFileHandle file;
  bool can_delete = true;
  if (FAILED(OpenFileBelow(folder.get(), DELETE, &file))) {
    // A folder made by someone else may let us read but not delete; the text is
    // still worth having, and the file stays as if deleting it had failed.
    can_delete = false;
    hr = OpenFileBelow(folder.get(), 0, &file);
    if (FAILED(hr)) {
      return hr;
    }
  }
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!::GetFileInformationByHandle(file.get(), &info)) {
    return HResultFromLastError();
  }
  hr = CheckErrorInfoFile(info);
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
  return CollectErrorInfo(create_folder, nullptr);
}

std::wstring CollectErrorInfo(ErrorInfoFolderCreator create_folder,
                              ErrorInfoFolderProbe probe) noexcept {
  std::wstring folder;
  HRESULT hr = PrepareFolder(create_folder, &folder);
  if (FAILED(hr)) {
    return ErrorRecord(kStepPrepare, hr);
  }
  if (!FileExists((folder + L"\\" + kFileName).c_str())) {
    return std::wstring();
  }
  std::wstring text;
  hr = ReadAndConsume(folder, probe, &text);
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
