// Fault injection for a test image of the installer: linked into a test stub only
// (tests/fault_injection_tests.cmake), never into the product's.
//
// Before any static constructor of the image runs, this module rewrites the image's
// own import address table so that every fallible function the installer imports
// goes through a counting hook, and it hooks GetProcAddress so that the functions
// bound at run time (shlwapi, WinHTTP, iphlpapi, wtsapi32, psapi, the newer kernel32
// and the native calls) get a hook too. Each hook counts the calls of its function;
// the one call that the plan names fails as Windows would fail it (or, for a
// "WriteFile.short" plan, writes only half of its bytes and reports success with
// that count). Calls that Windows' own DLLs make among themselves are not seen.
//
// Environment of the image:
//   TARVIK_FAULT_PLAN    FUNCTION:N (the Nth call of FUNCTION fails), or
//                        WriteFile.short:N
//   TARVIK_FAULT_CALLS   a file to which the run appends, at its end, one line per
//                        call: "FUNCTION<TAB>N<TAB>SITE" (the counting run)
//   TARVIK_FAULT_REPORT  a file that gets "FUNCTION<TAB>N<TAB>SITE" the moment the
//                        planned call fails
// SITE names the call site: the hook's return address as an offset into the image,
// in hexadecimal. For malloc, which the installer calls from its operator new only,
// the site is the chain of the next return addresses found on the stack, so that
// each place that allocates is a site of its own.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <psapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <wincrypt.h>
#include <winhttp.h>
#include <winternl.h>
#include <wtsapi32.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace {

// A call site: the return address into the image; for malloc, the chain of them.
constexpr int kStackSiteDepth = 4;
struct Site {
  uint32_t addresses[kStackSiteDepth];
};

struct Point {
  const char* name;
  uintptr_t failure;  // what the function returns when it fails
  DWORD error;        // the last error it leaves then
  bool sets_error;
  void* hook;
  void* original;
  volatile LONG calls;
};

Point* Points() noexcept;
bool Hit(int id, const Site& site, bool* short_write) noexcept;
Site ReturnSite(void* return_address) noexcept;

template <typename R>
R FromBits(uintptr_t bits) noexcept {
  if constexpr (std::is_pointer_v<R>) {
    return reinterpret_cast<R>(bits);
  } else {
    return static_cast<R>(bits);
  }
}

template <int Id, typename Function>
struct Hook;

template <int Id, typename R, typename... A>
struct Hook<Id, R(WINAPI*)(A...)> {
  static R WINAPI Call(A... args) {
    Point& point = Points()[Id];
    bool short_write = false;
    if (Hit(Id, ReturnSite(__builtin_return_address(0)), &short_write)) {
      if (point.sets_error) {
        ::SetLastError(point.error);
      }
      return FromBits<R>(point.failure);
    }
    return reinterpret_cast<R(WINAPI*)(A...)>(point.original)(args...);
  }
};

template <int Id, typename Function>
Point Row(const char* name, uintptr_t failure, DWORD error, bool sets_error = true) {
  return Point{name, failure, error, sets_error, reinterpret_cast<void*>(&Hook<Id, Function>::Call),
               nullptr, 0};
}

constexpr uintptr_t kNull = 0;
constexpr uintptr_t kFalse = 0;
constexpr uintptr_t kInvalid = static_cast<uintptr_t>(-1);

// The function's type, its failure value and the error Windows leaves with it.
#define FAULT_ROW(function, failure, error) \
  Row<__COUNTER__ - kFirstRow, decltype(&::function)>(#function, failure, error)
#define FAULT_STATUS_ROW(function, status) \
  Row<__COUNTER__ - kFirstRow, decltype(&::function)>(#function, status, 0, false)
// For functions that the headers declare only for later Windows versions.
#define FAULT_TYPED_ROW(function, type, failure, error, sets_error) \
  Row<__COUNTER__ - kFirstRow, type>(#function, failure, error, sets_error)

// Functions with a hook of their own (below); their rows only count and describe.
enum SpecialRow { kWriteFileRow, kMallocRow, kGetProcAddressRow, kSpecialRows };

constexpr int kFirstRow = __COUNTER__ + 1 - kSpecialRows;

using NtSetInformationFileFunction = NTSTATUS(NTAPI*)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG,
                                                      FILE_INFORMATION_CLASS);
using CreateMutexExFunction = HANDLE(WINAPI*)(SECURITY_ATTRIBUTES*, const wchar_t*, DWORD, DWORD);
using IsWow64ProcessFunction = BOOL(WINAPI*)(HANDLE, BOOL*);
using SetDllDirectoryFunction = BOOL(WINAPI*)(const wchar_t*);
using GetProcessImageFileNameFunction = DWORD(WINAPI*)(HANDLE, wchar_t*, DWORD);

constexpr uintptr_t kStatusAccessDenied = 0xC0000022;

// Built before the hooks are put in place (below), ahead of every other static.
__attribute__((init_priority(101))) Point g_points[] = {
    {"WriteFile", kFalse, ERROR_DISK_FULL, true, nullptr, nullptr, 0},
    {"malloc", kNull, 0, false, nullptr, nullptr, 0},
    {"GetProcAddress", kNull, ERROR_PROC_NOT_FOUND, true, nullptr, nullptr, 0},
    // Files, folders and the image.
    FAULT_ROW(CreateFileA, kInvalid, ERROR_ACCESS_DENIED),
    FAULT_ROW(CreateFileW, kInvalid, ERROR_ACCESS_DENIED),
    FAULT_ROW(DeleteFileA, kFalse, ERROR_ACCESS_DENIED),
    FAULT_ROW(DeleteFileW, kFalse, ERROR_ACCESS_DENIED),
    FAULT_ROW(ReadFile, kFalse, ERROR_READ_FAULT),
    FAULT_ROW(SetEndOfFile, kFalse, ERROR_DISK_FULL),
    FAULT_ROW(SetFilePointer, INVALID_SET_FILE_POINTER, ERROR_ACCESS_DENIED),
    FAULT_ROW(GetFileSize, INVALID_FILE_SIZE, ERROR_ACCESS_DENIED),
    FAULT_ROW(GetFileTime, kFalse, ERROR_ACCESS_DENIED),
    FAULT_ROW(GetFileInformationByHandle, kFalse, ERROR_ACCESS_DENIED),
    FAULT_ROW(GetFileAttributesExW, kFalse, ERROR_ACCESS_DENIED),
    FAULT_ROW(CreateFileMappingW, kNull, ERROR_NOT_ENOUGH_MEMORY),
    FAULT_ROW(MapViewOfFile, kNull, ERROR_NOT_ENOUGH_MEMORY),
    FAULT_ROW(GetFullPathNameW, 0, ERROR_FILENAME_EXCED_RANGE),
    FAULT_ROW(GetCurrentDirectoryW, 0, ERROR_NOT_ENOUGH_MEMORY),
    FAULT_ROW(SetCurrentDirectoryW, kFalse, ERROR_ACCESS_DENIED),
    FAULT_ROW(GetTempPathW, 0, ERROR_NOT_ENOUGH_MEMORY),
    FAULT_ROW(GetModuleFileNameW, 0, ERROR_NOT_ENOUGH_MEMORY),
    FAULT_ROW(GetSystemDirectoryW, 0, ERROR_NOT_ENOUGH_MEMORY),
    FAULT_ROW(GetDiskFreeSpaceExW, kFalse, ERROR_NOT_READY),
    FAULT_ROW(GetVolumeInformationW, kFalse, ERROR_NOT_READY),
    FAULT_ROW(GetLogicalDriveStringsW, 0, ERROR_NOT_ENOUGH_MEMORY),
    FAULT_ROW(QueryDosDeviceW, 0, ERROR_FILE_NOT_FOUND),
    FAULT_ROW(EnumResourceNamesW, kFalse, ERROR_RESOURCE_TYPE_NOT_FOUND),
    FAULT_ROW(FindResourceW, kNull, ERROR_RESOURCE_NAME_NOT_FOUND),
    FAULT_ROW(FindResourceExW, kNull, ERROR_RESOURCE_NAME_NOT_FOUND),
    FAULT_ROW(LoadResource, kNull, ERROR_RESOURCE_DATA_NOT_FOUND),
    FAULT_ROW(LockResource, kNull, ERROR_RESOURCE_DATA_NOT_FOUND),
    FAULT_ROW(SizeofResource, 0, ERROR_RESOURCE_DATA_NOT_FOUND),
    FAULT_ROW(LoadStringW, 0, ERROR_RESOURCE_NAME_NOT_FOUND),
    FAULT_ROW(SHCreateDirectoryExW, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED),
    FAULT_ROW(SHFileOperationW, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED),
    FAULT_ROW(SHGetFolderLocation, static_cast<uintptr_t>(E_FAIL), ERROR_FILE_NOT_FOUND),
    FAULT_ROW(SHGetDesktopFolder, static_cast<uintptr_t>(E_OUTOFMEMORY), ERROR_NOT_ENOUGH_MEMORY),
    // Libraries, threads, processes, waits, memory, synchronisation.
    FAULT_ROW(LoadLibraryExW, kNull, ERROR_MOD_NOT_FOUND),
    FAULT_ROW(GetModuleHandleW, kNull, ERROR_MOD_NOT_FOUND),
    FAULT_ROW(CreateThread, kNull, ERROR_NOT_ENOUGH_MEMORY),
    FAULT_ROW(ShellExecuteExW, kFalse, ERROR_ACCESS_DENIED),
    FAULT_ROW(OpenProcess, kNull, ERROR_ACCESS_DENIED),
    FAULT_ROW(ProcessIdToSessionId, kFalse, ERROR_ACCESS_DENIED),
    FAULT_ROW(WaitForSingleObject, WAIT_FAILED, ERROR_INVALID_HANDLE),
    FAULT_ROW(WaitForSingleObjectEx, WAIT_FAILED, ERROR_INVALID_HANDLE),
    FAULT_ROW(WaitForMultipleObjects, WAIT_FAILED, ERROR_INVALID_HANDLE),
    FAULT_ROW(GetExitCodeProcess, kFalse, ERROR_ACCESS_DENIED),
    FAULT_ROW(VirtualAlloc, kNull, ERROR_NOT_ENOUGH_MEMORY),
    FAULT_ROW(CreateEventW, kNull, ERROR_NOT_ENOUGH_MEMORY),
    FAULT_ROW(CreateMutexW, kNull, ERROR_ACCESS_DENIED),
    FAULT_TYPED_ROW(CreateMutexExW, CreateMutexExFunction, kNull, ERROR_ACCESS_DENIED, true),
    FAULT_ROW(FormatMessageW, 0, ERROR_NOT_ENOUGH_MEMORY),
    FAULT_ROW(MultiByteToWideChar, 0, ERROR_NO_UNICODE_TRANSLATION),
    // The system and the user.
    FAULT_ROW(GetVersionExW, kFalse, ERROR_INVALID_PARAMETER),
    FAULT_ROW(GetComputerNameW, kFalse, ERROR_NOT_ENOUGH_MEMORY),
    FAULT_ROW(GetUserGeoID, static_cast<uintptr_t>(GEOID_NOT_AVAILABLE), ERROR_INVALID_PARAMETER),
    FAULT_ROW(GetGeoInfoW, 0, ERROR_INVALID_PARAMETER),
    FAULT_TYPED_ROW(IsWow64Process, IsWow64ProcessFunction, kFalse, ERROR_ACCESS_DENIED, true),
    FAULT_TYPED_ROW(SetDllDirectoryW, SetDllDirectoryFunction, kFalse, ERROR_ACCESS_DENIED, true),
    FAULT_ROW(OpenProcessToken, kFalse, ERROR_ACCESS_DENIED),
    FAULT_ROW(OpenThreadToken, kFalse, ERROR_ACCESS_DENIED),
    FAULT_ROW(DuplicateTokenEx, kFalse, ERROR_ACCESS_DENIED),
    FAULT_ROW(GetTokenInformation, kFalse, ERROR_ACCESS_DENIED),
    FAULT_ROW(AdjustTokenPrivileges, kFalse, ERROR_ACCESS_DENIED),
    FAULT_ROW(LookupPrivilegeValueW, kFalse, ERROR_NO_SUCH_PRIVILEGE),
    FAULT_ROW(LookupAccountNameW, kFalse, ERROR_NONE_MAPPED),
    FAULT_ROW(ImpersonateLoggedOnUser, kFalse, ERROR_ACCESS_DENIED),
    FAULT_ROW(RevertToSelf, kFalse, ERROR_ACCESS_DENIED),
    FAULT_ROW(CheckTokenMembership, kFalse, ERROR_ACCESS_DENIED),
    FAULT_ROW(ConvertSidToStringSidW, kFalse, ERROR_NOT_ENOUGH_MEMORY),
    FAULT_ROW(AllocateAndInitializeSid, kFalse, ERROR_NOT_ENOUGH_MEMORY),
    FAULT_ROW(InitializeAcl, kFalse, ERROR_INSUFFICIENT_BUFFER),
    FAULT_ROW(AddAccessAllowedAceEx, kFalse, ERROR_ALLOTTED_SPACE_EXCEEDED),
    FAULT_ROW(InitializeSecurityDescriptor, kFalse, ERROR_INVALID_PARAMETER),
    FAULT_ROW(SetSecurityDescriptorDacl, kFalse, ERROR_INVALID_PARAMETER),
    FAULT_ROW(CryptAcquireContextW, kFalse, static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL)),
    FAULT_ROW(CryptCreateHash, kFalse, static_cast<DWORD>(NTE_NO_MEMORY)),
    FAULT_ROW(CryptHashData, kFalse, static_cast<DWORD>(NTE_NO_MEMORY)),
    FAULT_ROW(CryptGetHashParam, kFalse, static_cast<DWORD>(NTE_NO_MEMORY)),
    FAULT_ROW(CoCreateGuid, static_cast<uintptr_t>(E_OUTOFMEMORY), 0),
    FAULT_ROW(StringFromGUID2, 0, 0),
    FAULT_ROW(WTSGetActiveConsoleSessionId, 0xFFFFFFFF, 0),
    FAULT_ROW(WTSQuerySessionInformationW, kFalse, ERROR_ACCESS_DENIED),
    FAULT_ROW(WTSEnumerateSessionsW, kFalse, ERROR_ACCESS_DENIED),
    FAULT_ROW(EnumProcesses, kFalse, ERROR_ACCESS_DENIED),
    FAULT_ROW(EnumProcessModules, kFalse, ERROR_ACCESS_DENIED),
    FAULT_ROW(GetModuleFileNameExW, 0, ERROR_ACCESS_DENIED),
    FAULT_TYPED_ROW(GetProcessImageFileNameW, GetProcessImageFileNameFunction, 0, ERROR_ACCESS_DENIED, true),
    FAULT_STATUS_ROW(GetIfTable, ERROR_NOT_SUPPORTED),
    FAULT_STATUS_ROW(NtCreateFile, kStatusAccessDenied),
    FAULT_TYPED_ROW(NtSetInformationFile, NtSetInformationFileFunction, kStatusAccessDenied, 0, false),
    // The window.
    FAULT_ROW(CreateWindowExW, kNull, ERROR_NOT_ENOUGH_MEMORY),
    FAULT_ROW(SystemParametersInfoW, kFalse, ERROR_INVALID_PARAMETER),
    FAULT_ROW(GetWindowRect, kFalse, ERROR_INVALID_WINDOW_HANDLE),
    FAULT_ROW(SetWindowPos, kFalse, ERROR_INVALID_WINDOW_HANDLE),
    FAULT_ROW(SetForegroundWindow, kFalse, ERROR_ACCESS_DENIED),
    FAULT_ROW(DestroyWindow, kFalse, ERROR_ACCESS_DENIED),
    FAULT_ROW(MessageBoxW, 0, ERROR_NOT_ENOUGH_MEMORY),
    // The registry.
    FAULT_STATUS_ROW(RegOpenKeyExW, ERROR_ACCESS_DENIED),
    FAULT_STATUS_ROW(RegCreateKeyExW, ERROR_ACCESS_DENIED),
    FAULT_STATUS_ROW(RegQueryValueExW, ERROR_ACCESS_DENIED),
    FAULT_STATUS_ROW(RegSetValueExW, ERROR_ACCESS_DENIED),
    FAULT_STATUS_ROW(RegOpenCurrentUser, ERROR_ACCESS_DENIED),
    FAULT_STATUS_ROW(SHQueryValueExW, ERROR_ACCESS_DENIED),
    FAULT_STATUS_ROW(UrlUnescapeW, static_cast<uintptr_t>(E_OUTOFMEMORY)),
    FAULT_STATUS_ROW(StrRetToStrW, static_cast<uintptr_t>(E_OUTOFMEMORY)),
    // The network.
    FAULT_ROW(WinHttpCheckPlatform, kFalse, ERROR_NOT_SUPPORTED),
    FAULT_ROW(WinHttpOpen, kNull, ERROR_NOT_ENOUGH_MEMORY),
    FAULT_ROW(WinHttpConnect, kNull, ERROR_WINHTTP_INTERNAL_ERROR),
    FAULT_ROW(WinHttpOpenRequest, kNull, ERROR_NOT_ENOUGH_MEMORY),
    FAULT_ROW(WinHttpCrackUrl, kFalse, ERROR_WINHTTP_INVALID_URL),
    FAULT_ROW(WinHttpCreateUrl, kFalse, ERROR_NOT_ENOUGH_MEMORY),
    FAULT_ROW(WinHttpSetStatusCallback,
              reinterpret_cast<uintptr_t>(WINHTTP_INVALID_STATUS_CALLBACK),
              ERROR_NOT_ENOUGH_MEMORY),
    FAULT_ROW(WinHttpSetTimeouts, kFalse, ERROR_WINHTTP_INCORRECT_HANDLE_STATE),
    FAULT_ROW(WinHttpSetOption, kFalse, ERROR_WINHTTP_INCORRECT_HANDLE_STATE),
    FAULT_ROW(WinHttpQueryOption, kFalse, ERROR_WINHTTP_INCORRECT_HANDLE_STATE),
    FAULT_ROW(WinHttpAddRequestHeaders, kFalse, ERROR_WINHTTP_INCORRECT_HANDLE_STATE),
    FAULT_ROW(WinHttpSendRequest, kFalse, ERROR_WINHTTP_CANNOT_CONNECT),
    FAULT_ROW(WinHttpWriteData, kFalse, ERROR_WINHTTP_CONNECTION_ERROR),
    FAULT_ROW(WinHttpReceiveResponse, kFalse, ERROR_WINHTTP_CONNECTION_ERROR),
    FAULT_ROW(WinHttpQueryHeaders, kFalse, ERROR_WINHTTP_HEADER_NOT_FOUND),
    FAULT_ROW(WinHttpQueryDataAvailable, kFalse, ERROR_WINHTTP_CONNECTION_ERROR),
    FAULT_ROW(WinHttpReadData, kFalse, ERROR_WINHTTP_CONNECTION_ERROR),
    FAULT_ROW(WinHttpQueryAuthSchemes, kFalse, ERROR_WINHTTP_INCORRECT_HANDLE_STATE),
    FAULT_ROW(WinHttpSetCredentials, kFalse, ERROR_WINHTTP_INCORRECT_HANDLE_STATE),
    FAULT_ROW(WinHttpGetIEProxyConfigForCurrentUser, kFalse, ERROR_FILE_NOT_FOUND),
    FAULT_ROW(WinHttpGetDefaultProxyConfiguration, kFalse, ERROR_NOT_ENOUGH_MEMORY),
    FAULT_ROW(WinHttpSetDefaultProxyConfiguration, kFalse, ERROR_ACCESS_DENIED),
    FAULT_ROW(WinHttpDetectAutoProxyConfigUrl, kFalse, ERROR_WINHTTP_AUTODETECTION_FAILED),
    FAULT_ROW(WinHttpGetProxyForUrl, kFalse, ERROR_WINHTTP_AUTODETECTION_FAILED),
};

constexpr int kRowCount = static_cast<int>(sizeof(g_points) / sizeof(g_points[0]));

Point* Points() noexcept {
  return g_points;
}

// What this module itself calls, bound before any hook is in place so that its
// own calls are neither counted nor failed.
struct Raw {
  decltype(&::CreateFileW) create_file;
  decltype(&::WriteFile) write_file;
  decltype(&::CloseHandle) close_handle;
  decltype(&::GetProcAddress) get_proc_address;
  decltype(&::VirtualAlloc) virtual_alloc;
  void* (__cdecl* malloc)(size_t);
} g_raw;

uintptr_t g_image_base = 0;
uintptr_t g_text_begin = 0;
uintptr_t g_text_end = 0;

int g_plan_row = -1;
LONG g_plan_call = 0;
bool g_plan_short = false;
wchar_t g_report_path[MAX_PATH] = {};
wchar_t g_calls_path[MAX_PATH] = {};

// Every call of the run, for the counting run: row, call number, site.
struct CallRecord {
  uint16_t row;
  uint32_t call;
  Site site;
};
constexpr LONG kMaxRecords = 1 << 18;
CallRecord* g_records = nullptr;
volatile LONG g_record_count = 0;

Site ReturnSite(void* return_address) noexcept {
  Site site = {};
  site.addresses[0] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(return_address) - g_image_base);
  return site;
}

// Whether an address is just after a call instruction in the image's code.
bool FollowsCall(uintptr_t address) noexcept {
  if (address < g_text_begin + 8 || address >= g_text_end) {
    return false;
  }
  const auto* code = reinterpret_cast<const BYTE*>(address);
  return code[-5] == 0xE8 ||                                  // call rel32
         (code[-6] == 0xFF && (code[-5] & 0x38) == 0x10) ||   // call [mem32] / [reg+disp32]
         (code[-3] == 0xFF && (code[-2] & 0x38) == 0x10) ||   // call [reg+disp8]
         (code[-2] == 0xFF && (code[-1] & 0x38) == 0x10);     // call reg / [reg]
}

// The malloc site: the first return addresses into the image's code on the stack
// above the hook (operator new's, its caller's, ...), up to kStackSiteDepth.
Site StackSite(const void* frame) noexcept {
  Site site = {};
  // The committed part of the stack ends at its top.
  MEMORY_BASIC_INFORMATION region = {};
  if (::VirtualQuery(frame, &region, sizeof(region)) == 0) {
    return site;
  }
  const auto* word = static_cast<const uintptr_t*>(frame);
  const auto* end = reinterpret_cast<const uintptr_t*>(static_cast<const BYTE*>(region.BaseAddress) +
                                                       region.RegionSize);
  int found = 0;
  for (int i = 0; word < end && i < 512 && found < kStackSiteDepth; ++word, ++i) {
    if (FollowsCall(*word)) {
      site.addresses[found++] = static_cast<uint32_t>(*word - g_image_base);
    }
  }
  return site;
}

void AppendText(const wchar_t* path, const char* text, size_t length) noexcept {
  const HANDLE file = g_raw.create_file(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return;
  }
  DWORD written = 0;
  g_raw.write_file(file, text, static_cast<DWORD>(length), &written, nullptr);
  g_raw.close_handle(file);
}

size_t PutText(char* out, const char* text) noexcept {
  size_t length = 0;
  while (text[length] != '\0') {
    out[length] = text[length];
    ++length;
  }
  return length;
}

size_t PutNumber(char* out, uint32_t value, unsigned base) noexcept {
  char digits[16];
  size_t count = 0;
  do {
    digits[count++] = "0123456789abcdef"[value % base];
    value /= base;
  } while (value != 0);
  for (size_t i = 0; i < count; ++i) {
    out[i] = digits[count - 1 - i];
  }
  return count;
}

size_t PutLine(char* out, int row, uint32_t call, const Site& site) noexcept {
  size_t length = PutText(out, g_points[row].name);
  if (row == kWriteFileRow && g_plan_short && g_plan_row == row) {
    length += PutText(out + length, ".short");
  }
  out[length++] = '\t';
  length += PutNumber(out + length, call, 10);
  out[length++] = '\t';
  for (int i = 0; i < kStackSiteDepth && site.addresses[i] != 0; ++i) {
    if (i > 0) {
      out[length++] = '.';
    }
    length += PutNumber(out + length, site.addresses[i], 16);
  }
  out[length++] = '\n';
  return length;
}

bool Hit(int row, const Site& site, bool* short_write) noexcept {
  const LONG call = ::InterlockedIncrement(&g_points[row].calls);
  if (g_records != nullptr) {
    const LONG index = ::InterlockedIncrement(&g_record_count) - 1;
    if (index < kMaxRecords) {
      g_records[index] = {static_cast<uint16_t>(row), static_cast<uint32_t>(call), site};
    }
  }
  if (row != g_plan_row || call != g_plan_call) {
    return false;
  }
  *short_write = g_plan_short;
  if (g_report_path[0] != L'\0') {
    char line[160];
    const size_t length = PutLine(line, row, static_cast<uint32_t>(call), site);
    AppendText(g_report_path, line, length);
  }
  return true;
}

BOOL WINAPI HookedWriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written,
                            LPOVERLAPPED overlapped) {
  const auto original = reinterpret_cast<decltype(&::WriteFile)>(g_points[kWriteFileRow].original);
  bool short_write = false;
  if (Hit(kWriteFileRow, ReturnSite(__builtin_return_address(0)), &short_write)) {
    if (!short_write) {
      ::SetLastError(ERROR_DISK_FULL);
      if (written != nullptr) {
        *written = 0;
      }
      return FALSE;
    }
    // A write that stops short: half of the bytes, reported as written.
    return original(file, data, size / 2, written, overlapped);
  }
  return original(file, data, size, written, overlapped);
}

void* __cdecl HookedMalloc(size_t size) {
  const auto original = reinterpret_cast<void* (__cdecl*)(size_t)>(g_points[kMallocRow].original);
  bool short_write = false;
  int here = 0;
  if (Hit(kMallocRow, StackSite(&here), &short_write)) {
    errno = ENOMEM;
    return nullptr;
  }
  return original(size);
}

FARPROC WINAPI HookedGetProcAddress(HMODULE module, LPCSTR name) {
  bool short_write = false;
  if (Hit(kGetProcAddressRow, ReturnSite(__builtin_return_address(0)), &short_write)) {
    ::SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  const FARPROC found = g_raw.get_proc_address(module, name);
  if (found == nullptr || reinterpret_cast<uintptr_t>(name) <= 0xFFFF) {
    return found;
  }
  for (int row = kSpecialRows; row < kRowCount; ++row) {
    if (std::strcmp(g_points[row].name, name) == 0) {
      // One original per name: every module the installer binds a name from is
      // the system's one.
      g_points[row].original = reinterpret_cast<void*>(found);
      return reinterpret_cast<FARPROC>(g_points[row].hook);
    }
  }
  return found;
}

void WriteCalls() {
  if (g_records == nullptr || g_calls_path[0] == L'\0') {
    return;
  }
  const LONG count = g_record_count < kMaxRecords ? g_record_count : kMaxRecords;
  constexpr size_t kChunk = 1 << 16;
  char* buffer = static_cast<char*>(g_raw.malloc(kChunk));
  if (buffer == nullptr) {
    return;
  }
  size_t used = 0;
  for (LONG i = 0; i < count; ++i) {
    if (used + 160 > kChunk) {
      AppendText(g_calls_path, buffer, used);
      used = 0;
    }
    used += PutLine(buffer + used, g_records[i].row, g_records[i].call, g_records[i].site);
  }
  AppendText(g_calls_path, buffer, used);
}

void ReadPlan() noexcept {
  char plan[128] = {};
  const DWORD length = ::GetEnvironmentVariableA("TARVIK_FAULT_PLAN", plan, sizeof(plan));
  if (length > 0 && length < sizeof(plan)) {
    char* colon = std::strrchr(plan, ':');
    if (colon != nullptr) {
      *colon = '\0';
      char* dot = std::strchr(plan, '.');
      if (dot != nullptr && std::strcmp(dot, ".short") == 0) {
        *dot = '\0';
        g_plan_short = true;
      }
      for (int row = 0; row < kRowCount; ++row) {
        if (std::strcmp(g_points[row].name, plan) == 0) {
          g_plan_row = row;
        }
      }
      g_plan_call = std::strtol(colon + 1, nullptr, 10);
    }
  }
  ::GetEnvironmentVariableW(L"TARVIK_FAULT_REPORT", g_report_path, MAX_PATH);
  if (::GetEnvironmentVariableW(L"TARVIK_FAULT_CALLS", g_calls_path, MAX_PATH) != 0) {
    g_records = static_cast<CallRecord*>(g_raw.virtual_alloc(
        nullptr, kMaxRecords * sizeof(CallRecord), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  }
}

void FindCode(const IMAGE_NT_HEADERS* headers) noexcept {
  const auto* section = reinterpret_cast<const IMAGE_SECTION_HEADER*>(
      reinterpret_cast<const BYTE*>(&headers->OptionalHeader) +
      headers->FileHeader.SizeOfOptionalHeader);
  for (WORD i = 0; i < headers->FileHeader.NumberOfSections; ++i, ++section) {
    if (std::strncmp(reinterpret_cast<const char*>(section->Name), ".text", 5) == 0) {
      g_text_begin = g_image_base + section->VirtualAddress;
      g_text_end = g_text_begin + section->Misc.VirtualSize;
    }
  }
}

// Points every import slot of a hooked function at its hook.
void HookImports() noexcept {
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(g_image_base);
  const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(g_image_base + dos->e_lfanew);
  FindCode(headers);
  const IMAGE_DATA_DIRECTORY& directory =
      headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  auto* descriptor =
      reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(g_image_base + directory.VirtualAddress);
  for (; descriptor->Name != 0; ++descriptor) {
    const auto* names =
        reinterpret_cast<const IMAGE_THUNK_DATA*>(g_image_base + descriptor->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(g_image_base + descriptor->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
        continue;
      }
      const auto* by_name =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(g_image_base + names->u1.AddressOfData);
      const char* name = reinterpret_cast<const char*>(by_name->Name);
      void* hook = nullptr;
      int row = -1;
      for (int i = 0; i < kRowCount; ++i) {
        if (std::strcmp(g_points[i].name, name) == 0) {
          row = i;
        }
      }
      if (row == kWriteFileRow) {
        hook = reinterpret_cast<void*>(&HookedWriteFile);
      } else if (row == kMallocRow) {
        hook = reinterpret_cast<void*>(&HookedMalloc);
      } else if (row == kGetProcAddressRow) {
        hook = reinterpret_cast<void*>(&HookedGetProcAddress);
      } else if (row >= 0) {
        hook = g_points[row].hook;
      }
      if (hook == nullptr) {
        continue;
      }
      g_points[row].original = reinterpret_cast<void*>(slots->u1.Function);
      DWORD protection = 0;
      ::VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), PAGE_READWRITE,
                       &protection);
      slots->u1.Function = reinterpret_cast<uintptr_t>(hook);
      ::VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), protection, &protection);
    }
  }
}

// Runs right after the table, before every other static constructor of the image,
// so that the report-id store's mutex and every later call is seen.
__attribute__((constructor(102))) void InstallFaultHooks() {
  const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  const HMODULE msvcrt = ::GetModuleHandleW(L"msvcrt.dll");
  g_raw.create_file = reinterpret_cast<decltype(&::CreateFileW)>(
      reinterpret_cast<void*>(::GetProcAddress(kernel32, "CreateFileW")));
  g_raw.write_file = reinterpret_cast<decltype(&::WriteFile)>(
      reinterpret_cast<void*>(::GetProcAddress(kernel32, "WriteFile")));
  g_raw.close_handle = reinterpret_cast<decltype(&::CloseHandle)>(
      reinterpret_cast<void*>(::GetProcAddress(kernel32, "CloseHandle")));
  g_raw.get_proc_address = reinterpret_cast<decltype(&::GetProcAddress)>(
      reinterpret_cast<void*>(::GetProcAddress(kernel32, "GetProcAddress")));
  g_raw.virtual_alloc = reinterpret_cast<decltype(&::VirtualAlloc)>(
      reinterpret_cast<void*>(::GetProcAddress(kernel32, "VirtualAlloc")));
  g_raw.malloc = reinterpret_cast<void* (__cdecl*)(size_t)>(
      reinterpret_cast<void*>(::GetProcAddress(msvcrt, "malloc")));
  g_image_base = reinterpret_cast<uintptr_t>(::GetModuleHandleW(nullptr));
  ReadPlan();
  HookImports();
  if (g_calls_path[0] != L'\0') {
    // Registered first, so it runs last: after the static destructors' calls.
    std::atexit(WriteCalls);
  }
}

}  // namespace
