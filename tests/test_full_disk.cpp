// Real full disks: %TEMP% on a drive of the test's own (a tmpfs that tools/in-netns
// mounts as D:), filled before each run to leave just so much free, so that the disk
// fills before the work folder, inside the first file, half-way and on the last file.
// Each installer form meets it its own way: stored records are written file by file
// from the image; a compressed payload of up to 8 MB is decoded ahead and written
// once checked; a larger one is written as it is decoded. Every run must end with
// 112 (ERROR_DISK_FULL), start no program and leave nothing in %TEMP%.
//
// Wine, like Windows on some drives, first lets a write stop short and report
// success, and fails only the next one: a file written in one call came out
// truncated, and a run that ended on such a file passed as a success.
#include <string>
#include <vector>

#include "common/scoped_handle.h"
#include "tests/support/installer_run.h"

namespace {

constexpr wchar_t kDrive[] = L"D:\\";
constexpr wchar_t kTemp[] = L"D:\\temp";
constexpr wchar_t kFiller[] = L"D:\\filler";
constexpr ULONGLONG kPage = 4096;  // the tmpfs gives out space by the page

// The payloads' files in the order the installer writes them (the records' order);
// their sizes come from the manifests the build packed them from.
struct Payload {
  const wchar_t* image;
  const char* form;
  std::vector<ULONGLONG> file_sizes;
};

ULONGLONG FileSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  REQUIRE(::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data));
  return (ULONGLONG{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

// Fills the drive until free_bytes (rounded down to a page) are left.
void FillDriveLeaving(ULONGLONG free_bytes) {
  const ULONGLONG free_now = FreeBytes(kDrive);
  const ULONGLONG wanted = free_bytes / kPage * kPage;
  REQUIRE(free_now >= wanted);
  ULONGLONG left = free_now - wanted;
  ScopedFileHandle filler(::CreateFileW(kFiller, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
  REQUIRE(filler);
  const std::string piece(1 << 20, '\x5A');
  while (left > 0) {
    const DWORD part = static_cast<DWORD>(left < piece.size() ? left : piece.size());
    DWORD written = 0;
    REQUIRE(::WriteFile(filler.get(), piece.data(), part, &written, nullptr));
    REQUIRE(written == part);
    left -= written;
  }
  filler.reset();
  const ULONGLONG free_after = FreeBytes(kDrive);
  INFO("free after filling: " << free_after << ", wanted " << wanted);
  REQUIRE(free_after <= wanted + kPage);
}

}  // namespace

TEST_CASE("a disk that fills at any point of the extraction ends the run with 112") {
  const std::wstring program = BinPath(L"fake_program.exe");
  const ULONGLONG program_size = FileSize(program);
  // Both payloads hold the updater, the setup program and one big file, in this
  // order; "large" is over 8 MB, so its compressed form is decoded on the way.
  const ULONGLONG big = 3000000;
  const ULONGLONG large = 9000000;
  const Payload payloads[] = {
      {L"full_disk_big.exe", "stored", {program_size, program_size, big}},
      {L"full_disk_big_compressed.exe", "compressed, decoded ahead",
       {program_size, program_size, big}},
      {L"full_disk_large_compressed.exe", "compressed, decoded on the way",
       {program_size, program_size, large}},
  };
  REQUIRE(::CreateDirectoryW(kTemp, nullptr));
  for (const Payload& payload : payloads) {
    ULONGLONG total = 0;
    for (const ULONGLONG size : payload.file_sizes) {
      total += size;
    }
    const ULONGLONG last = payload.file_sizes.back();
    struct Level {
      const char* where;
      ULONGLONG free_bytes;
    };
    const Level levels[] = {
        {"before the work folder", 0},
        {"inside the first file", payload.file_sizes.front() / 2},
        {"half-way", total / 2},
        {"on the last file", total - last / 2},
    };
    for (const Level& level : levels) {
      const std::string form = payload.form;
      const std::string where = level.where;
      CAPTURE(form);
      CAPTURE(where);
      FillDriveLeaving(level.free_bytes);

      InstallerOptions options;
      options.image = payload.image;
      options.temp = kTemp;
      options.arguments = L"-hidden";
      const InstallerRun run = RunInstaller(options);

      CHECK(run.exit_code == ERROR_DISK_FULL);
      CHECK(run.starts.empty());
      CHECK(run.temp_entries.empty());
      REQUIRE(::DeleteFileW(kFiller));
      DeleteTree(kTemp);
      REQUIRE(::CreateDirectoryW(kTemp, nullptr));
    }
  }
}
