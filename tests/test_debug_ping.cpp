#include "common/debug_ping.h"

#include <sddl.h>
#include <shlobj.h>

#include <memory>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/system_functions.h"
#include "tests/support/test_support.h"

// The test runs on a private copy of the Wine prefix (tools/in-netns), so it may
// create and remove the machine's real "C:\ProgramData\Tarvik Updater".

namespace {

const wchar_t kUserShellFolders[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

std::wstring CommonAppData() {
  wchar_t path[MAX_PATH] = {};
  REQUIRE(::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path) ==
          S_OK);
  return path;
}

std::string Utf16Le(const std::wstring& text) {
  std::string bytes;
  for (const wchar_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>((c >> 8) & 0xFF);
  }
  return bytes;
}

// Text in which every character tells its own position, so a cut at the wrong
// place or a shifted read cannot go unnoticed.
std::wstring PositionText(size_t count) {
  std::wstring text;
  for (size_t i = 0; i < count; ++i) {
    text += static_cast<wchar_t>(0x100 + i);
  }
  return text;
}

std::string Record(int step, const char* hresult) {
  return std::to_string(step) + ":" + hresult + ":common\\debug_ping:";
}

// The updater's folder under the shared application-data folder, removed before
// and after each test so no test sees what another left.
class UpdaterFolder {
 public:
  explicit UpdaterFolder(bool present = true) : path_(CommonAppData() + L"\\Tarvik Updater") {
    DeleteTree(path_);
    if (present) {
      REQUIRE(::CreateDirectoryW(path_.c_str(), nullptr));
    }
  }
  ~UpdaterFolder() { DeleteTree(path_); }
  UpdaterFolder(const UpdaterFolder&) = delete;
  UpdaterFolder& operator=(const UpdaterFolder&) = delete;

  const std::wstring& path() const { return path_; }
  std::wstring File(const std::wstring& name = L"error_info") const { return path_ + L"\\" + name; }

 private:
  std::wstring path_;
};

// Points this process's shared application-data folder somewhere else: HKLM is
// redirected into a scratch key that registers the given path.
class RegisteredCommonAppData {
 public:
  explicit RegisteredCommonAppData(const std::wstring& folder) {
    HKEY shell_folders = nullptr;
    REQUIRE(::RegCreateKeyExW(machine_.key(), kUserShellFolders, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &shell_folders, nullptr) == ERROR_SUCCESS);
    const LONG set = ::RegSetValueExW(shell_folders, L"Common AppData", 0, REG_EXPAND_SZ,
                                      reinterpret_cast<const BYTE*>(folder.c_str()),
                                      static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(shell_folders);
    REQUIRE(set == ERROR_SUCCESS);
    redirect_ = std::make_unique<ScopedRootRedirect>(HKEY_LOCAL_MACHINE, machine_.key());
  }

 private:
  ScratchRegKey machine_;
  std::unique_ptr<ScopedRootRedirect> redirect_;
};

// What the folder creator was handed, copied while the call lasted (the
// descriptor lives only that long).
struct SeenAce {
  BYTE type = 0;
  BYTE flags = 0;
  ACCESS_MASK mask = 0;
  std::string trustee;
};

struct SeenCreation {
  int calls = 0;
  std::wstring path;
  bool attributes = false;
  DWORD length = 0;
  BOOL inherit_handle = TRUE;
  bool valid = false;
  bool owner = true;
  bool group = true;
  BOOL sacl_present = TRUE;
  BOOL dacl_present = FALSE;
  BOOL dacl_defaulted = TRUE;
  bool dacl = false;
  std::vector<SeenAce> aces;
};

SeenCreation g_seen;

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) {
    return "?";
  }
  const ScopedLocalMemory owner(text);
  return Narrow(text);
}

void RecordCreation(const wchar_t* path, const SECURITY_ATTRIBUTES* attributes) {
  SeenCreation& seen = g_seen;
  ++seen.calls;
  seen.path = path;
  if (attributes == nullptr) {
    return;
  }
  seen.attributes = true;
  seen.length = attributes->nLength;
  seen.inherit_handle = attributes->bInheritHandle;
  const PSECURITY_DESCRIPTOR descriptor = attributes->lpSecurityDescriptor;
  seen.valid = descriptor != nullptr && ::IsValidSecurityDescriptor(descriptor);
  if (!seen.valid) {
    return;
  }
  PSID sid = nullptr;
  BOOL defaulted = FALSE;
  seen.owner = !::GetSecurityDescriptorOwner(descriptor, &sid, &defaulted) || sid != nullptr;
  sid = nullptr;
  seen.group = !::GetSecurityDescriptorGroup(descriptor, &sid, &defaulted) || sid != nullptr;
  PACL sacl = nullptr;
  if (!::GetSecurityDescriptorSacl(descriptor, &seen.sacl_present, &sacl, &defaulted)) {
    seen.sacl_present = TRUE;
  }
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor, &seen.dacl_present, &dacl, &seen.dacl_defaulted) ||
      dacl == nullptr) {
    return;
  }
  seen.dacl = true;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) {
      seen.aces.push_back(SeenAce{0xFF, 0xFF, 0, "unreadable"});
      continue;
    }
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    SeenAce entry{header->AceType, header->AceFlags, 0, ""};
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      entry.mask = allowed->Mask;
      entry.trustee = SidText(&allowed->SidStart);
    }
    seen.aces.push_back(entry);
  }
}

// Records what it is handed, then creates the folder for real.
int WINAPI RecordingCreator(HWND window, const wchar_t* path,
                            const SECURITY_ATTRIBUTES* attributes) {
  RecordCreation(path, attributes);
  return ::SHCreateDirectoryExW(window, path, attributes);
}

// Wine 8 keeps no security descriptor for a file: it answers every query from the
// Unix mode bits (three inheritable ACEs for any folder) and ignores the one a
// folder is created with, so the folder's own descriptor cannot show the ACE.
// What the creation call is handed stands in for it.
void CheckFolderCreatedForEveryone(const std::wstring& folder) {
  REQUIRE(g_seen.calls == 1);
  CHECK(g_seen.path == folder + L"\\");
  REQUIRE(g_seen.attributes);
  CHECK(g_seen.length == sizeof(SECURITY_ATTRIBUTES));
  CHECK(g_seen.inherit_handle == FALSE);
  REQUIRE(g_seen.valid);
  CHECK_FALSE(g_seen.owner);
  CHECK_FALSE(g_seen.group);
  CHECK(g_seen.sacl_present == FALSE);
  CHECK(g_seen.dacl_present == TRUE);
  CHECK(g_seen.dacl_defaulted == FALSE);
  REQUIRE(g_seen.dacl);
  REQUIRE(g_seen.aces.size() == 1);
  CHECK(g_seen.aces[0].type == ACCESS_ALLOWED_ACE_TYPE);
  CHECK(g_seen.aces[0].flags == 0);
  CHECK(g_seen.aces[0].mask == 0x101F0000u);
  CHECK(g_seen.aces[0].trustee == "S-1-1-0");
  CHECK(IsDirectory(folder.c_str()));
}

void WriteLargeSparseFile(const std::wstring& path, const std::string& head, LONGLONG size) {
  ScopedFileHandle file(
      ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  REQUIRE(file);
  DWORD written = 0;
  REQUIRE(::WriteFile(file.get(), head.data(), static_cast<DWORD>(head.size()), &written, nullptr));
  LARGE_INTEGER end;
  end.QuadPart = size;
  REQUIRE(::SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN));
  REQUIRE(::SetEndOfFile(file.get()));
}

// What the folder probe does to the folder between its open and the file's open.
enum class FolderProbe { kNothing, kReportReparsePoint, kReportNoDirectory, kSwapFolder };
FolderProbe g_probe = FolderProbe::kNothing;
int g_probe_calls = 0;
bool g_swapped = false;

const wchar_t kReplacementText[] = L"the replacement's own";

std::wstring MovedFolder() {
  return CommonAppData() + L"\\Tarvik Updater.moved";
}

// The updater's folder, and where the swap moves it to.
std::wstring g_swap_folder;
std::wstring g_swap_moved;

// Another user's move: the name now leads to a folder with a file of its own,
// while the held handle still stands for the folder that was checked. Plain
// calls only: the probe runs inside the collector, which must not be left by an
// exception, so the test checks the outcome afterwards.
bool SwapFolder() {
  const std::wstring& folder = g_swap_folder;
  if (!::MoveFileW(folder.c_str(), g_swap_moved.c_str()) ||
      !::CreateDirectoryW(folder.c_str(), nullptr)) {
    return false;
  }
  ScopedFileHandle file(::CreateFileW((folder + L"\\error_info").c_str(), GENERIC_WRITE, 0, nullptr,
                                      CREATE_NEW, 0, nullptr));
  const std::string bytes = Utf16Le(kReplacementText);
  DWORD written = 0;
  return file &&
         ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                     nullptr) &&
         written == bytes.size();
}

void ProbeFolder(BY_HANDLE_FILE_INFORMATION* folder_info) {
  ++g_probe_calls;
  switch (g_probe) {
    case FolderProbe::kNothing:
      break;
    case FolderProbe::kReportReparsePoint:
      folder_info->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
      break;
    case FolderProbe::kReportNoDirectory:
      folder_info->dwFileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY);
      break;
    case FolderProbe::kSwapFolder:
      g_swapped = SwapFolder();
      break;
  }
}

// Removes the folder the swap moved away, whatever the test's outcome.
class MovedFolderCleanup {
 public:
  MovedFolderCleanup() { DeleteTree(MovedFolder()); }
  ~MovedFolderCleanup() { DeleteTree(MovedFolder()); }
  MovedFolderCleanup(const MovedFolderCleanup&) = delete;
  MovedFolderCleanup& operator=(const MovedFolderCleanup&) = delete;
};

}  // namespace

TEST_CASE("a missing folder is made with one ACE, full access for Everyone") {
  SUBCASE("the updater's folder is missing") {
    const UpdaterFolder folder(false);
    g_seen = SeenCreation();
    CHECK(CollectErrorInfo(RecordingCreator) == L"");
    CheckFolderCreatedForEveryone(folder.path());
  }

  SUBCASE("the shared application-data folder is missing as well") {
    ScratchFolder scratch;
    const std::wstring common = scratch.File(L"common_app_data");
    const RegisteredCommonAppData registered(common);
    REQUIRE_FALSE(PathExists(common));
    g_seen = SeenCreation();
    CHECK(CollectErrorInfo(RecordingCreator) == L"");
    CHECK(IsDirectory(common.c_str()));
    CheckFolderCreatedForEveryone(common + L"\\Tarvik Updater");
  }

  SUBCASE("an existing folder is left as it is") {
    const UpdaterFolder folder;
    g_seen = SeenCreation();
    CHECK(CollectErrorInfo(RecordingCreator) == L"");
    CHECK(g_seen.calls == 0);
  }
}

TEST_CASE("the text is read as UTF-16LE and the file removed") {
  struct Case {
    const char* name;
    std::string bytes;
    std::wstring text;
  };
  const Case cases[] = {
      {"three characters", Utf16Le(L"abc"), L"abc"},
      {"an odd last byte is dropped", Utf16Le(L"abc") + "d", L"abc"},
      {"empty", "", L""},
      {"one byte", "x", L""},
      {"low byte first", std::string("\xAC\x20\xE9\x00\x3D\xD8\x00\xDE", 8),
       L"\x20AC\x00E9\xD83D\xDE00"},
      {"a byte-order mark stays", std::string("\xFF\xFE", 2) + Utf16Le(L"hi"), L"\xFEFFhi"},
      {"a character zero stays", Utf16Le(std::wstring(L"a\0b", 3)), std::wstring(L"a\0b", 3)},
  };
  for (const Case& c : cases) {
    INFO(std::string(c.name));
    const UpdaterFolder folder;
    WriteFileBytes(folder.File(), c.bytes);
    CHECK(CollectErrorInfo() == c.text);
    CHECK_FALSE(PathExists(folder.File()));
    // Consumed: a later run has nothing to report.
    CHECK(CollectErrorInfo() == L"");
  }
}

TEST_CASE("no file gives no text and creates none") {
  const UpdaterFolder folder;
  CHECK(CollectErrorInfo() == L"");
  CHECK_FALSE(PathExists(folder.File()));
}

TEST_CASE("a file longer than the limit is consumed and its first part returned") {
  const size_t limit_characters = kErrorInfoReadLimit / 2;
  const std::wstring long_text = PositionText(limit_characters + 500);
  const std::wstring first_part = long_text.substr(0, limit_characters);
  struct Case {
    const char* name;
    std::string bytes;
    std::wstring text;
  };
  const Case cases[] = {
      {"exactly the limit", Utf16Le(first_part), first_part},
      {"one byte over", Utf16Le(first_part) + "z", first_part},
      {"far over", Utf16Le(long_text), first_part},
  };
  for (const Case& c : cases) {
    INFO(std::string(c.name));
    const UpdaterFolder folder;
    WriteFileBytes(folder.File(), c.bytes);
    CHECK(CollectErrorInfo() == c.text);
    CHECK_FALSE(PathExists(folder.File()));
  }
}

TEST_CASE("a file over 4 GiB whose size has a small low half is cut at the limit") {
  // Sparse, so it costs no disk. A reader that trusted the low 32 bits of the
  // size would take it for a 6-byte file.
  const UpdaterFolder folder;
  WriteLargeSparseFile(folder.File(), Utf16Le(L"abc"), 0x100000006LL);
  std::wstring expected(kErrorInfoReadLimit / 2, L'\0');
  expected.replace(0, 3, L"abc");
  CHECK(CollectErrorInfo() == expected);
  CHECK_FALSE(PathExists(folder.File()));
}

TEST_CASE("a file that cannot be taken is reported as step 118 and stays") {
  const std::string bytes = Utf16Le(L"setup failed");

  SUBCASE("held open without read sharing") {
    const UpdaterFolder folder;
    WriteFileBytes(folder.File(), bytes);
    {
      ScopedFileHandle holder(::CreateFileW(folder.File().c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                            nullptr, OPEN_EXISTING, 0, nullptr));
      REQUIRE(holder);
      CHECK(CollectErrorInfo() == L"118:0x80070020:common\\debug_ping:");
    }
    CHECK(ReadFileBytes(folder.File()) == bytes);
    // Left for a later run, which gets the text.
    CHECK(CollectErrorInfo() == L"setup failed");
    CHECK_FALSE(PathExists(folder.File()));
  }

  SUBCASE("one of two names of the same file") {
    // The other name could be a file the writer may not read; reading it here
    // would send it out, and neither name may go.
    const UpdaterFolder folder;
    const std::wstring other = folder.File(L"other_name");
    WriteFileBytes(other, bytes);
    REQUIRE(::CreateHardLinkW(folder.File().c_str(), other.c_str(), nullptr));
    CHECK(Narrow(CollectErrorInfo()) == Record(118, "0x80070476"));
    CHECK(ReadFileBytes(folder.File()) == bytes);
    CHECK(ReadFileBytes(other) == bytes);
  }
}

TEST_CASE("a file that cannot be deleted still gives its text and stays") {
  const std::string bytes = Utf16Le(L"setup failed");

  SUBCASE("read-only") {
    const UpdaterFolder folder;
    WriteFileBytes(folder.File(), bytes);
    REQUIRE(::SetFileAttributesW(folder.File().c_str(), FILE_ATTRIBUTE_READONLY));
    CHECK(CollectErrorInfo() == L"setup failed");
    CHECK(ReadFileBytes(folder.File()) == bytes);
  }

  SUBCASE("held open by a reader that shares reading but not deleting") {
    // Opening for deletion is refused, as it is in a folder whose owner denies
    // deleting: the file is read without that right and left alone.
    const UpdaterFolder folder;
    WriteFileBytes(folder.File(), bytes);
    ScopedFileHandle reader(::CreateFileW(folder.File().c_str(), GENERIC_READ, FILE_SHARE_READ,
                                          nullptr, OPEN_EXISTING, 0, nullptr));
    REQUIRE(reader);
    CHECK(CollectErrorInfo() == L"setup failed");
    reader.reset();
    CHECK(ReadFileBytes(folder.File()) == bytes);
  }
}

TEST_CASE("links are refused by what the opened file reports") {
  // Wine 8 cannot make a reparse point: CreateSymbolicLinkW reports success and
  // creates nothing, FSCTL_SET_REPARSE_POINT fails with ERROR_NOT_SUPPORTED, and a
  // Unix symbolic link in the prefix is followed, its handle showing a plain file
  // with one link. So records as Windows reports them stand in for the reparse
  // cases; the hard-link case is also run on a real file above.
  struct Case {
    const char* name;
    DWORD attributes;
    DWORD links;
    HRESULT result;
  };
  const Case cases[] = {
      {"plain file", FILE_ATTRIBUTE_ARCHIVE, 1, S_OK},
      {"read-only file", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE, 1, S_OK},
      {"symbolic link or junction", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT, 1,
       static_cast<HRESULT>(0x800702A9u)},
      {"reparse point alone", FILE_ATTRIBUTE_REPARSE_POINT, 1, static_cast<HRESULT>(0x800702A9u)},
      {"second name", FILE_ATTRIBUTE_ARCHIVE, 2, static_cast<HRESULT>(0x80070476u)},
      {"many names", FILE_ATTRIBUTE_ARCHIVE, 1024, static_cast<HRESULT>(0x80070476u)},
  };
  for (const Case& c : cases) {
    INFO(std::string(c.name));
    BY_HANDLE_FILE_INFORMATION info = {};
    info.dwFileAttributes = c.attributes;
    info.nNumberOfLinks = c.links;
    info.nFileSizeLow = 6;
    CHECK(CheckErrorInfoFile(info) == c.result);
  }
}

TEST_CASE("a folder that cannot be prepared is reported as step 108") {
  SUBCASE("a file stands where the updater's folder belongs") {
    // Anyone may create files in the shared folder. The creation call answers
    // "already exists", but there is no folder to find a file in.
    const UpdaterFolder absent(false);
    WriteFileBytes(absent.path(), "planted");
    CHECK(Narrow(CollectErrorInfo()) == Record(108, "0x800700b7"));
    CHECK(ReadFileBytes(absent.path()) == "planted");
  }

  SUBCASE("the shared application-data folder cannot be made") {
    // Registered below a file; Wine's shell answers E_FAIL when it cannot make it.
    ScratchFolder scratch;
    const std::wstring blocker = scratch.File(L"blocker");
    WriteFileBytes(blocker, "x");
    const RegisteredCommonAppData registered(blocker + L"\\common_app_data");
    g_seen = SeenCreation();
    CHECK(Narrow(CollectErrorInfo(RecordingCreator)) == Record(108, "0x80004005"));
    CHECK(g_seen.calls == 0);
    CHECK(ReadFileBytes(blocker) == "x");
  }

  SUBCASE("the shared application-data folder cannot be looked up") {
    // Without its shell text function the lookup fails with whatever error the
    // shell left; Wine offers no other way to make it fail. The real folder holds
    // a file, and a lookup that fails must not fall back on some other way to
    // find it: nothing is made, read or deleted.
    const UpdaterFolder folder;
    const std::string bytes = Utf16Le(L"setup failed");
    WriteFileBytes(folder.File(), bytes);
    std::string record;
    g_seen = SeenCreation();
    {
      const WithheldShlwapi withheld;
      record = Narrow(CollectErrorInfo(RecordingCreator));
    }
    INFO(record);
    const std::string prefix = "108:0x8";
    const std::string suffix = ":common\\debug_ping:";
    REQUIRE(record.size() > prefix.size() + suffix.size());
    CHECK(record.compare(0, prefix.size(), prefix) == 0);
    CHECK(record.compare(record.size() - suffix.size(), suffix.size(), suffix) == 0);
    CHECK(g_seen.calls == 0);
    CHECK(ReadFileBytes(folder.File()) == bytes);
    // With the lookup back, the same file is taken.
    CHECK(CollectErrorInfo() == L"setup failed");
  }
}

TEST_CASE("a folder that is a link, or no folder, is refused as step 118 and its file stays") {
  // Wine 8 cannot make a directory reparse point: FSCTL_SET_REPARSE_POINT on a
  // folder fails with ERROR_NOT_SUPPORTED and CreateSymbolicLinkW creates nothing.
  // So the probe makes the real folder's handle report what a junction's (or a
  // file's in the folder's place) would, after the open and before the check.
  const std::string bytes = Utf16Le(L"setup failed");
  struct Case {
    const char* name;
    FolderProbe probe;
    std::string result;
  };
  const Case cases[] = {
      {"a plain folder", FolderProbe::kNothing, "setup failed"},
      {"a junction or other reparse point", FolderProbe::kReportReparsePoint,
       Record(118, "0x800702a9")},
      {"not a folder", FolderProbe::kReportNoDirectory, Record(118, "0x800702a9")},
  };
  for (const Case& c : cases) {
    INFO(std::string(c.name));
    const UpdaterFolder folder;
    WriteFileBytes(folder.File(), bytes);
    g_probe = c.probe;
    g_probe_calls = 0;
    CHECK(Narrow(CollectErrorInfo(::SHCreateDirectoryExW, ProbeFolder)) == c.result);
    g_probe = FolderProbe::kNothing;
    CHECK(g_probe_calls == 1);
    if (c.probe == FolderProbe::kNothing) {
      CHECK_FALSE(PathExists(folder.File()));
      continue;
    }
    // Neither read nor deleted; a later run through a plain folder takes it.
    CHECK(ReadFileBytes(folder.File()) == bytes);
    CHECK(CollectErrorInfo() == L"setup failed");
  }
}

TEST_CASE("the file is opened below the folder that was checked, not by its path") {
  // The probe moves the checked folder away once its handle is held and puts
  // another folder with its own error_info under the name. Opening or deleting
  // by path would take the replacement's file.
  const MovedFolderCleanup moved;
  const UpdaterFolder folder;
  WriteFileBytes(folder.File(), Utf16Le(L"the checked folder's"));
  g_probe = FolderProbe::kSwapFolder;
  g_probe_calls = 0;
  g_swapped = false;
  g_swap_folder = folder.path();
  g_swap_moved = MovedFolder();
  const std::wstring text = CollectErrorInfo(::SHCreateDirectoryExW, ProbeFolder);
  g_probe = FolderProbe::kNothing;
  REQUIRE(g_probe_calls == 1);
  REQUIRE(g_swapped);
  CHECK(text == L"the checked folder's");
  // Deleting by path would have taken this one.
  CHECK(ReadFileBytes(folder.File()) == Utf16Le(kReplacementText));
  // Windows deletes the file that was read, wherever its folder went. Wine deletes
  // a file marked for deletion under the name it was opened by, and only while
  // that name still leads to the same file, which here it no longer does; so under
  // Wine the file stays. Either way it is left unchanged or gone, never another.
  REQUIRE(IsDirectory(MovedFolder().c_str()));
  const std::wstring read_file = MovedFolder() + L"\\error_info";
  if (PathExists(read_file)) {
    CHECK(ReadFileBytes(read_file) == Utf16Le(L"the checked folder's"));
  }
}
