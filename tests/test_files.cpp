/*
 * Tests for the files module: shell folder lookup with and without creation, the FileExists and
 * IsDirectory checks, GetFileModifiedTime, and the InputFile reader through its open, read, rewind
 * and close states. Several cases run against LongPathFile, a file nested deep enough that only
 * the "\\?\" path form reaches it. CanOpenExclusively is how the tests see whether a call still
 * holds a handle to a path. The common application data test writes a folder registration into a
 * scratch registry key and redirects this process's HKLM to it, so the lookup finds a folder of
 * the test's own instead of the machine's.
 */
#include "common/files.h"

#include <shlobj.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

// Win32 errors in HRESULT form: the 0x8007 prefix with codes 2 (file not found), 6 (invalid
// handle) and 32 (sharing violation), the values the functions under test return.
constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002u);
constexpr HRESULT kInvalidHandle = static_cast<HRESULT>(0x80070006u);
constexpr HRESULT kSharingViolation = static_cast<HRESULT>(0x80070020u);

// True when nobody else holds the file open: an exclusive open succeeds.
bool CanOpenExclusively(const std::wstring& path) {
  // Share mode 0 makes this open fail while any other handle to the path exists;
  // FILE_FLAG_BACKUP_SEMANTICS is needed so that folders can be opened as well as files.
  ScopedFileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return file.is_valid();
}

// Seconds and milliseconds stay zero, and SystemTimeToFileTime does no time zone conversion, so
// the same arguments always give the same FILETIME.
FILETIME MakeFileTime(WORD year, WORD month, WORD day, WORD hour, WORD minute) {
  SYSTEMTIME system = {};
  system.wYear = year;
  system.wMonth = month;
  system.wDay = day;
  system.wHour = hour;
  system.wMinute = minute;
  FILETIME file_time = {};
  REQUIRE(::SystemTimeToFileTime(&system, &file_time));
  return file_time;
}

void SetLastWriteTime(const std::wstring& path, const FILETIME& time) {
  // FILE_WRITE_ATTRIBUTES is all SetFileTime needs; backup semantics lets the same helper stamp
  // folders.
  ScopedFileHandle file(::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  REQUIRE(file.is_valid());
  // Null creation and access times leave those two times as they are; only the last-write time
  // changes.
  REQUIRE(::SetFileTime(file.get(), nullptr, nullptr, &time));
}

// FILETIME has no equality operator, so its two halves are compared one by one.
bool SameTime(const FILETIME& a, const FILETIME& b) {
  return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// A file in a folder chain under the scratch folder whose path is longer than any
// fixed path buffer, reachable only through the "\\?\" form. The scratch folder's
// own clean-up cannot reach that deep, so the chain is removed here.
class LongPathFile {
 public:
  LongPathFile(const ScratchFolder& folder, const std::string& contents) {
    // The "\\?\" prefix lifts the MAX_PATH limit, so every folder in the chain is created through
    // it.
    std::wstring path = L"\\\\?\\" + folder.path();
    // Each level adds a separator and 60 letters, 305 characters over five levels, which is more
    // than 300 before the scratch path is even counted.
    for (int level = 0; level < 5; ++level) {
      path += L"\\" + std::wstring(60, static_cast<wchar_t>(L'a' + level));
      REQUIRE(::CreateDirectoryW(path.c_str(), nullptr));
      folders_.push_back(path);
    }
    path_ = path + L"\\long.txt";
    // Guards that the file really lies past the ordinary path length limit, so the cases built on
    // it test what they claim to.
    REQUIRE(path_.size() > 300);
    WriteFileBytes(path_, contents);
  }
  // The file goes first and then the folders from innermost to outermost, because RemoveDirectoryW
  // removes only empty folders.
  ~LongPathFile() {
    ::DeleteFileW(path_.c_str());
    for (auto folder = folders_.rbegin(); folder != folders_.rend(); ++folder) {
      ::RemoveDirectoryW(folder->c_str());
    }
  }
  // A copy would delete the same chain a second time.
  LongPathFile(const LongPathFile&) = delete;
  LongPathFile& operator=(const LongPathFile&) = delete;

  const std::wstring& path() const { return path_; }
  // The last folder created is the innermost one, the folder that holds long.txt.
  const std::wstring& folder() const { return folders_.back(); }

 private:
  std::vector<std::wstring> folders_;
  std::wstring path_;
};

// Key path of the shell folder registrations; the test writes it under a scratch key, never under
// the real HKLM.
const wchar_t kUserShellFolders[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

}  // namespace

TEST_CASE("GetShellFolderPath gives the same folder as the platform's own lookup") {
  const int ids[] = {CSIDL_APPDATA, CSIDL_COMMON_APPDATA, CSIDL_PROGRAM_FILES};
  for (const int id : ids) {
    CAPTURE(id);
    wchar_t expected[MAX_PATH] = {};
    REQUIRE(::SHGetFolderPathW(nullptr, id, nullptr, SHGFP_TYPE_CURRENT, expected) == S_OK);
    std::wstring path;
    REQUIRE(GetShellFolderPath(id, &path) == S_OK);
    // Compared without regard to case, since folder paths on Windows are case-insensitive.
    CHECK(::lstrcmpiW(path.c_str(), expected) == 0);
  }
}

TEST_CASE("GetShellFolderPath leaves the output alone for an unknown folder id") {
  std::wstring path = L"untouched";
  CHECK(FAILED(GetShellFolderPath(0x7F, &path)));
  CHECK(path == L"untouched");
  CHECK(FAILED(GetShellFolderPathWithCreate(0x7F, true, &path)));
  CHECK(path == L"untouched");
  // A null output pointer is rejected with E_POINTER rather than a lookup.
  CHECK(GetShellFolderPath(CSIDL_APPDATA, nullptr) == E_POINTER);
}

TEST_CASE("a deleted common application data folder comes back only when asked to") {
  // The machine's real folder is shared with every other test; this process's
  // HKLM is pointed at a scratch key that registers a folder of our own instead.
  ScratchFolder scratch;
  const std::wstring folder = scratch.File(L"common_app_data");
  ScratchRegKey machine;
  HKEY shell_folders = nullptr;
  REQUIRE(::RegCreateKeyExW(machine.key(), kUserShellFolders, 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &shell_folders, nullptr) == ERROR_SUCCESS);
  // The byte count includes the terminating null: a 20-character path is written as 42 bytes.
  REQUIRE(::RegSetValueExW(shell_folders, L"Common AppData", 0, REG_EXPAND_SZ,
                           reinterpret_cast<const BYTE*>(folder.c_str()),
                           static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t))) ==
          ERROR_SUCCESS);
  ::RegCloseKey(shell_folders);
  // From here HKLM in this process resolves to the scratch key, so the lookups below read the
  // value just written.
  ScopedRootRedirect redirect(HKEY_LOCAL_MACHINE, machine.key());
  REQUIRE_FALSE(PathExists(folder));

  std::wstring path = L"untouched";
  // Without creation the lookup of a missing folder fails, leaves the output as it was and does
  // not make the folder.
  const HRESULT missing = GetShellFolderPathWithCreate(CSIDL_COMMON_APPDATA, false, &path);
  CHECK(FAILED(missing));
  CHECK(path == L"untouched");
  CHECK_FALSE(PathExists(folder));

  // With creation the same lookup makes the folder and returns its path.
  REQUIRE(GetShellFolderPathWithCreate(CSIDL_COMMON_APPDATA, true, &path) == S_OK);
  CHECK(::lstrcmpiW(path.c_str(), folder.c_str()) == 0);
  CHECK(IsDirectory(folder.c_str()));

  // Present now: the plain lookup finds it, and asking again changes nothing.
  std::wstring again;
  REQUIRE(GetShellFolderPath(CSIDL_COMMON_APPDATA, &again) == S_OK);
  CHECK(again == path);
  REQUIRE(GetShellFolderPathWithCreate(CSIDL_COMMON_APPDATA, true, &again) == S_OK);
  CHECK(again == path);
}

TEST_CASE("FileExists and IsDirectory tell files, folders and missing paths apart") {
  ScratchFolder folder;
  const std::wstring file = folder.File(L"present.txt");
  WriteFileBytes(file, "x");
  const LongPathFile long_file(folder, "y");

  struct Case {
    const char* name;
    std::wstring path;
    bool exists;
    bool directory;
  };
  const Case cases[] = {
      {"missing file", folder.File(L"absent.txt"), false, false},
      {"file in a missing folder", folder.File(L"absent\\absent.txt"), false, false},
      {"empty path", L"", false, false},
      {"file", file, true, false},
      {"folder", folder.path(), true, true},
      {"folder with a trailing separator", folder.path() + L"\\", true, true},
      {"file past the path length limit", long_file.path(), true, false},
      {"folder past the path length limit", long_file.folder(), true, true},
  };
  for (const Case& c : cases) {
    INFO(c.name);
    CHECK(FileExists(c.path.c_str()) == c.exists);
    CHECK(IsDirectory(c.path.c_str()) == c.directory);
  }
  CHECK_FALSE(FileExists(nullptr));
  CHECK_FALSE(IsDirectory(nullptr));
}

TEST_CASE("GetFileModifiedTime reads the last-write time of files and folders") {
  ScratchFolder folder;
  const std::wstring file = folder.File(L"dated.txt");
  WriteFileBytes(file, "dated");
  const std::wstring subfolder = folder.File(L"dated_folder");
  REQUIRE(::CreateDirectoryW(subfolder.c_str(), nullptr));
  const LongPathFile long_file(folder, "long");

  struct Case {
    const char* name;
    std::wstring path;
    FILETIME time;
  };
  // Different times for each, far from now, so that no answer fits another case.
  const Case cases[] = {
      {"file", file, MakeFileTime(2009, 10, 22, 8, 30)},
      {"folder", subfolder, MakeFileTime(2006, 11, 8, 17, 5)},
      {"file past the path length limit", long_file.path(), MakeFileTime(2001, 10, 25, 12, 0)},
  };
  // Every time is set before any is read, so reading one case cannot disturb another.
  for (const Case& c : cases) {
    SetLastWriteTime(c.path, c.time);
  }
  for (const Case& c : cases) {
    INFO(c.name);
    FILETIME time = {};
    REQUIRE(GetFileModifiedTime(c.path.c_str(), &time) == S_OK);
    CHECK(SameTime(time, c.time));
    // The handle is gone once the call returns.
    CHECK(CanOpenExclusively(c.path));
  }

  // The output is filled beforehand so the check can see that a failed call does not write to it.
  FILETIME time = MakeFileTime(2000, 1, 1, 0, 0);
  const FILETIME before = time;
  CHECK(GetFileModifiedTime(folder.File(L"absent.txt").c_str(), &time) == kFileNotFound);
  CHECK(SameTime(time, before));
  CHECK(GetFileModifiedTime(file.c_str(), nullptr) == E_POINTER);
}

TEST_CASE("InputFile::Open reports why a file cannot be read") {
  ScratchFolder folder;

  SUBCASE("missing file") {
    const std::wstring missing = folder.File(L"absent.bin");
    InputFile input;
    CHECK(input.Open(missing.c_str()) == kFileNotFound);
    CHECK_FALSE(input.is_open());
    CHECK(input.path() == missing);
  }

  SUBCASE("file held by a handle that refuses to share reading") {
    const std::wstring locked = folder.File(L"locked.bin");
    WriteFileBytes(locked, "locked");
    // The holder opens with share mode 0, so InputFile's own open meets a sharing violation until
    // the holder is reset.
    ScopedFileHandle holder(::CreateFileW(locked.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
    REQUIRE(holder.is_valid());
    InputFile input;
    CHECK(input.Open(locked.c_str()) == kSharingViolation);
    CHECK_FALSE(input.is_open());
    holder.reset();
    // A failed Open leaves the object usable: the same InputFile opens the file once the holder is
    // gone.
    CHECK(input.Open(locked.c_str()) == S_OK);
  }

  SUBCASE("null path") {
    InputFile input;
    CHECK(input.Open(nullptr) == E_POINTER);
    CHECK_FALSE(input.is_open());
  }
}

TEST_CASE("InputFile reads in chunks and from the start") {
  ScratchFolder folder;
  const std::wstring path = folder.File(L"digits.bin");
  WriteFileBytes(path, "0123456789");
  InputFile input;
  REQUIRE(input.Open(path.c_str()) == S_OK);
  REQUIRE(input.is_open());

  DWORD size = 0;
  REQUIRE(input.GetSize(&size) == S_OK);
  CHECK(size == 10);

  char buffer[16];
  DWORD read = 0;
  REQUIRE(input.Read(4, buffer, &read) == S_OK);
  CHECK(std::string(buffer, read) == "0123");
  // Without a place for the count the read still happens and moves on.
  REQUIRE(input.Read(3, buffer, nullptr) == S_OK);
  CHECK(std::string(buffer, 3) == "456");

  // A maximum below the size: only that much, from offset 0, and not a byte more
  // into the caller's buffer.
  std::memset(buffer, '#', sizeof(buffer));
  // ReadFromStart goes back to offset 0 and reads at most 5 bytes; the '#' fill shows no byte past
  // the fifth is written.
  REQUIRE(input.ReadFromStart(5, buffer, &read) == S_OK);
  CHECK(read == 5);
  CHECK(std::string(buffer, sizeof(buffer)) == "01234###########");

  // Chunked reading continues where ReadFromStart stopped, and is short at the end.
  REQUIRE(input.Read(sizeof(buffer), buffer, &read) == S_OK);
  CHECK(std::string(buffer, read) == "56789");
  REQUIRE(input.Read(sizeof(buffer), buffer, &read) == S_OK);
  CHECK(read == 0);

  // A maximum above the size: the whole file.
  std::memset(buffer, '#', sizeof(buffer));
  // A maximum of 16 against 10 bytes reads the whole file and leaves the last 6 buffer bytes
  // alone.
  REQUIRE(input.ReadFromStart(sizeof(buffer), buffer, &read) == S_OK);
  CHECK(read == 10);
  CHECK(std::string(buffer, sizeof(buffer)) == "0123456789######");
}

TEST_CASE("InputFile::ReadFromStart of an empty file reports nothing read") {
  ScratchFolder folder;
  const std::wstring path = folder.File(L"empty.bin");
  WriteFileBytes(path, "");
  InputFile input;
  REQUIRE(input.Open(path.c_str()) == S_OK);
  DWORD size = 1;
  REQUIRE(input.GetSize(&size) == S_OK);
  CHECK(size == 0);
  char buffer[4] = {'#', '#', '#', '#'};
  // The count is preset to 77 so the check proves it is set to 0; the '#' buffer must stay
  // untouched.
  DWORD read = 77;
  CHECK(input.ReadFromStart(sizeof(buffer), buffer, &read) == S_OK);
  CHECK(read == 0);
  CHECK(std::string(buffer, sizeof(buffer)) == "####");
}

TEST_CASE("InputFile reads a file past the path length limit") {
  ScratchFolder folder;
  const LongPathFile file(folder, "deep inside");
  InputFile input;
  REQUIRE(input.Open(file.path().c_str()) == S_OK);
  // path() gives back the "\\?\" form exactly as it was passed in.
  CHECK(input.path() == file.path());
  char buffer[32];
  DWORD read = 0;
  REQUIRE(input.ReadFromStart(sizeof(buffer), buffer, &read) == S_OK);
  CHECK(std::string(buffer, read) == "deep inside");
}

TEST_CASE("InputFile gives its handle back on Close and on destruction") {
  ScratchFolder folder;
  const std::wstring path = folder.File(L"closing.bin");
  WriteFileBytes(path, "abc");
  const std::wstring other = folder.File(L"other.bin");
  WriteFileBytes(other, "other");

  SUBCASE("Close") {
    InputFile input;
    REQUIRE(input.Open(path.c_str()) == S_OK);
    // While the object is open, an exclusive open fails, which shows InputFile holds a handle.
    CHECK_FALSE(CanOpenExclusively(path));

    // Opening over an open file is refused and keeps the first one.
    CHECK(input.Open(other.c_str()) == E_UNEXPECTED);
    CHECK(input.is_open());
    CHECK(input.path() == path);
    CHECK(CanOpenExclusively(other));

    CHECK(input.Close() == S_OK);
    CHECK_FALSE(input.is_open());
    CHECK(CanOpenExclusively(path));
    // Nothing left to close, and nothing left to read from.
    CHECK(input.Close() == S_FALSE);
    char buffer[4];
    DWORD read = 0;
    // Reads and Rewind on a closed object return the invalid-handle HRESULT, while GetSize returns
    // E_FAIL.
    CHECK(input.Read(sizeof(buffer), buffer, &read) == kInvalidHandle);
    CHECK(input.Rewind() == kInvalidHandle);
    CHECK(input.ReadFromStart(sizeof(buffer), buffer, &read) == kInvalidHandle);
    DWORD size = 0;
    CHECK(input.GetSize(&size) == E_FAIL);

    // A closed object can be opened again.
    REQUIRE(input.Open(other.c_str()) == S_OK);
    REQUIRE(input.ReadFromStart(sizeof(buffer), buffer, &read) == S_OK);
    // The buffer holds only 4 bytes, so just "othe" of "other" is read.
    CHECK(std::string(buffer, read) == "othe");
  }

  SUBCASE("destruction") {
    {
      // This inner scope ends with the destructor, which must release the handle for the exclusive
      // open after it to succeed.
      InputFile input;
      REQUIRE(input.Open(path.c_str()) == S_OK);
      CHECK_FALSE(CanOpenExclusively(path));
    }
    CHECK(CanOpenExclusively(path));
  }
}
