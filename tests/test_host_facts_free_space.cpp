// The free space of the Program Files drive, with Program Files moved to a drive
// of its own. ctest runs this program on a private copy of the prefix (machine-wide
// settings change here) whose drive D: is a 1 MB tmpfs (tests/CMakeLists.txt), so
// the drive measured can be told from C: by its free space alone.
#include <windows.h>
#include <shlobj.h>

#include <string>

#include "ping/host_facts.h"
#include "tests/support/test_support.h"
#include "tests/support/windows_under_test.h"

namespace {

constexpr wchar_t kDrive[] = L"D:\\";
constexpr wchar_t kProgramFiles[] = L"D:\\Program Files";
constexpr ULONGLONG kDriveSize = 1024 * 1024;

}  // namespace

TEST_CASE("GetProgramFilesFreeSpace measures the drive that holds Program Files") {
  // The set-up: a small drive D: beside a C: with far more room.
  REQUIRE(::GetDriveTypeW(kDrive) == DRIVE_FIXED);
  const ULONGLONG drive_free = FreeBytes(kDrive);
  REQUIRE(drive_free > 0);
  REQUIRE(drive_free <= kDriveSize);
  REQUIRE(FreeBytes(L"C:\\") > 64 * kDriveSize);
  // Before the move: the Program Files folder of a 32-bit program, which on 64-bit
  // Windows is the one for 32-bit programs, where the 32-bit updater installs.
  wchar_t shell_folder[MAX_PATH] = {};
  REQUIRE(::SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT,
                             shell_folder) == S_OK);
  CHECK(std::wstring(shell_folder) ==
        (ExpectedWow64() ? L"C:\\Program Files (x86)" : L"C:\\Program Files"));

  REQUIRE((::CreateDirectoryW(kProgramFiles, nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS));
  const ScopedProgramFiles moved(kProgramFiles);
  REQUIRE(::SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT,
                             shell_folder) == S_OK);
  REQUIRE(std::wstring(shell_folder) == kProgramFiles);

  // Nothing else writes to D:, so its free space holds still between readings.
  ULONGLONG bytes = 0;
  REQUIRE(GetProgramFilesFreeSpace(&bytes) == S_OK);
  CHECK(bytes == drive_free);

  // A file on the drive takes its size from the next answer.
  const std::wstring filler = std::wstring(kProgramFiles) + L"\\filler.bin";
  WriteFileBytes(filler, std::string(256 * 1024, 'x'));
  REQUIRE(GetProgramFilesFreeSpace(&bytes) == S_OK);
  CHECK(bytes == FreeBytes(kDrive));
  CHECK(bytes + 256 * 1024 <= drive_free);
  CHECK(::DeleteFileW(filler.c_str()));
}
