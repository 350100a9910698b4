// Checks the built installer image itself: what a bare XP SP3, Vista or 7 machine
// will see when it loads the file.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "common/installer_settings.h"
#include "tests/support/test_support.h"

namespace {

struct PeImage {
  std::string bytes;
  const IMAGE_NT_HEADERS32* headers = nullptr;

  explicit PeImage(const std::wstring& path) : bytes(ReadFileBytes(path)) {
    REQUIRE(bytes.size() > sizeof(IMAGE_DOS_HEADER));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes.data());
    REQUIRE(dos->e_magic == IMAGE_DOS_SIGNATURE);
    REQUIRE(static_cast<size_t>(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS32) <= bytes.size());
    headers = reinterpret_cast<const IMAGE_NT_HEADERS32*>(bytes.data() + dos->e_lfanew);
    REQUIRE(headers->Signature == IMAGE_NT_SIGNATURE);
  }

  // File offset of a relative virtual address, through the section table.
  size_t Offset(DWORD rva) const {
    const auto* section = IMAGE_FIRST_SECTION(headers);
    for (WORD i = 0; i < headers->FileHeader.NumberOfSections; ++i, ++section) {
      const DWORD size = std::max(section->Misc.VirtualSize, section->SizeOfRawData);
      if (rva >= section->VirtualAddress && rva < section->VirtualAddress + size) {
        const size_t offset = rva - section->VirtualAddress + section->PointerToRawData;
        REQUIRE(offset < bytes.size());
        return offset;
      }
    }
    FAIL("address outside every section");
    return 0;
  }

  std::string String(DWORD rva) const {
    const size_t offset = Offset(rva);
    const size_t end = bytes.find('\0', offset);
    REQUIRE(end != std::string::npos);
    return bytes.substr(offset, end - offset);
  }

  // Imported DLL names (lower case) with the functions imported by name.
  std::multiset<std::pair<std::string, std::string>> Imports() const {
    std::multiset<std::pair<std::string, std::string>> imports;
    const auto& directory = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    REQUIRE(directory.VirtualAddress != 0);
    for (size_t offset = Offset(directory.VirtualAddress);;
         offset += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
      REQUIRE(offset + sizeof(IMAGE_IMPORT_DESCRIPTOR) <= bytes.size());
      const auto* descriptor =
          reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(bytes.data() + offset);
      if (descriptor->Name == 0) {
        break;
      }
      std::string dll = String(descriptor->Name);
      std::transform(dll.begin(), dll.end(), dll.begin(),
                     [](char c) { return static_cast<char>(::tolower(c)); });
      const DWORD thunks = descriptor->OriginalFirstThunk != 0 ? descriptor->OriginalFirstThunk
                                                               : descriptor->FirstThunk;
      for (size_t t = Offset(thunks);; t += 4) {
        DWORD entry = 0;
        std::memcpy(&entry, bytes.data() + t, 4);
        if (entry == 0) {
          break;
        }
        if ((entry & IMAGE_ORDINAL_FLAG32) == 0) {
          imports.emplace(dll, String(entry + 2));
        } else {
          imports.emplace(dll, "#ordinal");
        }
      }
    }
    return imports;
  }
};

const std::wstring kInstaller = L"TarvikBootstrap.exe";

struct PayloadTotals {
  size_t records = 0;
  size_t content_bytes = 0;
};

// Adds one payload record ("tRES", its content size at offset 18) to the totals, or a
// compressed payload ("tPAK"), whose stream carries the records' headers too.
BOOL CALLBACK CountPayloadRecord(HMODULE image, LPCWSTR type, LPWSTR name, LONG_PTR context) {
  const HRSRC info = ::FindResourceW(image, name, type);
  if (info == nullptr) {
    return TRUE;
  }
  const DWORD size = ::SizeofResource(image, info);
  const auto* record = static_cast<const BYTE*>(::LockResource(::LoadResource(image, info)));
  if (record != nullptr && size >= 24 && std::memcmp(record, "tRES", 4) == 0) {
    auto* totals = reinterpret_cast<PayloadTotals*>(context);
    DWORD data_size = 0;
    std::memcpy(&data_size, record + 18, 4);
    ++totals->records;
    totals->content_bytes += data_size;
  } else if (record != nullptr && size >= 32 && std::memcmp(record, "tPAK", 4) == 0) {
    auto* totals = reinterpret_cast<PayloadTotals*>(context);
    ++totals->records;
    totals->content_bytes += size;
  }
  return TRUE;
}

}  // namespace

TEST_CASE("the installer is a 32-bit GUI image that loads on XP SP3 with ASLR and DEP") {
  const PeImage image(BinPath(kInstaller));
  const auto& optional = image.headers->OptionalHeader;
  CHECK(image.headers->FileHeader.Machine == IMAGE_FILE_MACHINE_I386);
  CHECK(optional.Magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC);
  CHECK(optional.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_GUI);
  CHECK(optional.MajorSubsystemVersion == 5);
  CHECK(optional.MinorSubsystemVersion == 1);
  CHECK(optional.MajorOperatingSystemVersion == 5);
  CHECK(optional.MinorOperatingSystemVersion == 1);
  CHECK((optional.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE) != 0);
  CHECK((optional.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_NX_COMPAT) != 0);
  // A dynamic-base flag without relocations would leave the image at its fixed base.
  CHECK(optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC].Size != 0);
}

TEST_CASE("the installer imports statically only from DLLs that are always known to the loader") {
  // Any other DLL would be searched for in the installer's own folder first, where
  // a download page's neighbours may have planted one.
  const std::set<std::string> allowed = {"kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll",
                                         "shell32.dll",  "ole32.dll",  "msvcrt.dll"};
  const PeImage image(BinPath(kInstaller));
  const auto imports = image.Imports();
  REQUIRE_FALSE(imports.empty());
  for (const auto& [dll, function] : imports) {
    INFO(dll << "!" << function);
    CHECK(allowed.count(dll) == 1);
  }
}

TEST_CASE("the installer imports no function that XP SP3 lacks") {
  // Functions of the allowed DLLs that came with Vista or later; importing any of
  // them would stop the installer from loading at all on XP.
  const std::set<std::string> newer = {"GetTickCount64",
                                       "InitializeSRWLock",
                                       "AcquireSRWLockExclusive",
                                       "AcquireSRWLockShared",
                                       "ReleaseSRWLockExclusive",
                                       "ReleaseSRWLockShared",
                                       "InitializeConditionVariable",
                                       "SleepConditionVariableCS",
                                       "WakeConditionVariable",
                                       "WakeAllConditionVariable",
                                       "InitOnceExecuteOnce",
                                       "InitOnceBeginInitialize",
                                       "CreateMutexExW",
                                       "CreateEventExW",
                                       "CreateSemaphoreExW",
                                       "InitializeCriticalSectionEx",
                                       "GetFinalPathNameByHandleW",
                                       "SetDefaultDllDirectories",
                                       "AddDllDirectory",
                                       "GetLocaleInfoEx",
                                       "LCMapStringEx",
                                       "CompareStringEx",
                                       "GetUserDefaultLocaleName",
                                       "FlsAlloc",
                                       "FlsGetValue",
                                       "FlsSetValue",
                                       "FlsFree",
                                       "QueryFullProcessImageNameW",
                                       "GetErrorMode",
                                       "SetThreadErrorMode",
                                       "RegGetValueW",
                                       "RegDeleteTreeW",
                                       "RegSetKeyValueW",
                                       "SHGetKnownFolderPath",
                                       "IsWow64Process",
                                       "GetProcessImageFileNameW",
                                       "K32EnumProcesses",
                                       "K32EnumProcessModules",
                                       "K32GetModuleFileNameExW",
                                       "K32GetProcessImageFileNameW",
                                       "CancelIoEx",
                                       "WTSGetActiveConsoleSessionIdEx",
                                       "_vsnwprintf_s",
                                       "_wfopen_s",
                                       "wcscpy_s",
                                       "wcscat_s",
                                       "memcpy_s",
                                       "strcpy_s",
                                       "_itow_s",
                                       "swprintf_s",
                                       "sprintf_s"};
  const PeImage image(BinPath(kInstaller));
  for (const auto& [dll, function] : image.Imports()) {
    INFO(dll << "!" << function);
    CHECK(newer.count(function) == 0);
  }
}

TEST_CASE("the installer carries the report-id store and the default settings") {
  // The store is linked in only where something counts a failure; without it a
  // run's counts would never reach the table that the product's processes share.
  // The default host and version are what an image packed without settings uses.
  const PeImage image(BinPath(kInstaller));
  const auto wide = [](const std::string& text) {
    std::string bytes;
    for (const char c : text) {
      bytes += c;
      bytes += '\0';
    }
    return bytes;
  };
  for (const std::string& text :
       {std::string("Global\\_QZ_Report_Ids_Lock_E6BF7C01-86AE-4a70-8CC9-9BD6FD4F98A6"),
        std::string("HKLM\\Software\\Tarvik\\Tarvik Updater\\Shared"), std::string("report_ids"),
        std::string("stats.quenza.test"), std::string("2.4.1739.5352")}) {
    INFO(text);
    CHECK(image.bytes.find(wide(text)) != std::string::npos);
  }
}

TEST_CASE("the installer pings the statistics host of the build") {
  // Its own settings when it was packed with some, else the default; either way
  // the host the build was configured for, which the tests' namespaces resolve.
  char host[256] = {};
  REQUIRE(::GetEnvironmentVariableA("TARVIK_STATS_HOST", host, 256) != 0);
  const ScopedLibrary module(
      ::LoadLibraryExW(BinPath(kInstaller).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
  REQUIRE(module);
  const HRESULT loaded = LoadInstallerSettings(module.get());
  CHECK(SUCCEEDED(loaded));
  CHECK(Narrow(StatsHost()) == host);
  // Nothing after this case should see the image's settings.
  CHECK(LoadInstallerSettings(::GetModuleHandleW(nullptr)) == S_FALSE);
}

TEST_CASE("the installer's code overhead stays within its limit") {
  // Everything in the image but the payload's file contents (a compressed payload's
  // stream): code, data, the string tables, icon, manifest, version information and
  // settings, the stored records' headers. Linking with link-time optimisation paid
  // for the decoder, leaving out the C run-time's start-up code took another 10 KB
  // off every download, and the size work after it 21 KB more (the 16-colour icon,
  // 12 KB; no unwind table or writable data section, no red-black tree, two inliner
  // passes and the stack padding left out, the system functions looked up in loops).
  // The limits hold all of it, about 1 KB above today's sizes.
  // Passing a limit most likely means that a piece of the C++ or C run-time's heavy
  // machinery (exceptions and the demangler, about 190 KB; formatted printing,
  // about 25 KB; the start-up code, 10 KB) is linked in again, that the unwind
  // tables and the writable data are back (a 512-byte section each), or that the
  // optimisation is no longer applied.
  struct Case {
    const wchar_t* image;
    size_t limit;
  };
  const Case cases[] = {
      {L"TarvikBootstrap.exe", 103424},            // the demo payload, 71 files
      {L"TarvikBootstrap_compressed.exe", 95744},  // the same, with --compress
      {L"tag_limit_installer.exe", 96256},         // the two programs alone
  };
  for (const Case& c : cases) {
    CAPTURE(Narrow(c.image));
    const std::wstring path = BinPath(c.image);
    const std::string bytes = ReadFileBytes(path);
    const ScopedLibrary module(
        ::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
    REQUIRE(module);
    PayloadTotals payload;
    REQUIRE(::EnumResourceNamesW(module.get(), RT_RCDATA, CountPayloadRecord,
                                 reinterpret_cast<LONG_PTR>(&payload)));
    REQUIRE(payload.records > 0);
    const size_t overhead = bytes.size() - payload.content_bytes;
    MESSAGE(Narrow(c.image) << ": code overhead " << overhead << " bytes");
    CHECK(overhead <= c.limit);
  }
}
