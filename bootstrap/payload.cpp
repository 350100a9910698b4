#include "bootstrap/payload.h"

#include <shlobj.h>
#include <string.h>
#include <wchar.h>

#include "common/hresult.h"
#include "common/scoped_handle.h"
#include "common/system_functions.h"

namespace {

constexpr BYTE kMagic[4] = {'t', 'R', 'E', 'S'};
constexpr DWORD kHeaderSize = 24;
constexpr DWORD kDataSizeOffset = 18;
constexpr DWORD kPathLengthOffset = 22;
// A record path and its terminating zero fit in MAX_PATH bytes.
constexpr DWORD kMaxPathLength = MAX_PATH - 1;
// The current directory, a backslash and a record path.
constexpr DWORD kJoinedCapacity = 2 * MAX_PATH;

DWORD ReadU32(const BYTE* bytes) noexcept {
  return static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 8 |
         static_cast<DWORD>(bytes[2]) << 16 | static_cast<DWORD>(bytes[3]) << 24;
}

WORD ReadU16(const BYTE* bytes) noexcept {
  return static_cast<WORD>(bytes[0] | bytes[1] << 8);
}

bool IsSeparator(char c) noexcept {
  return c == '\\' || c == '/';
}

char Upper(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool EqualsIgnoringCase(const char* text, size_t length, const char* upper) noexcept {
  size_t i = 0;
  for (; i < length && upper[i] != '\0'; ++i) {
    if (Upper(text[i]) != upper[i]) {
      return false;
    }
  }
  return i == length && upper[i] == '\0';
}

// Windows opens these names as devices in any folder and with any extension, so a
// file of that name would be written to the device instead.
bool IsDeviceName(const char* element, size_t length) noexcept {
  size_t base = 0;
  while (base < length && element[base] != '.') {
    ++base;
  }
  while (base > 0 && element[base - 1] == ' ') {
    --base;
  }
  static const char* const kDevices[] = {"CON",  "PRN",  "AUX",  "NUL",  "CONIN$", "CONOUT$",
                                         "COM1", "COM2", "COM3", "COM4", "COM5",   "COM6",
                                         "COM7", "COM8", "COM9", "LPT1", "LPT2",   "LPT3",
                                         "LPT4", "LPT5", "LPT6", "LPT7", "LPT8",   "LPT9"};
  for (const char* device : kDevices) {
    if (EqualsIgnoringCase(element, base, device)) {
      return true;
    }
  }
  return false;
}

// True when every element of path stays where it is written: no root, no drive, no
// "..", no device, and nothing that the byte-wise widening below or the ANSI code page
// of CreateFileA could read differently (printable ASCII only).
bool IsPlainRelativePath(const char* path, size_t length) noexcept {
  if (length == 0 || IsSeparator(path[0])) {
    return false;
  }
  for (size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(path[i]);
    if (byte < 0x20 || byte > 0x7E || byte == ':') {
      return false;
    }
  }
  size_t start = 0;
  while (start <= length) {
    size_t end = start;
    while (end < length && !IsSeparator(path[end])) {
      ++end;
    }
    const char* element = path + start;
    const size_t element_length = end - start;
    // Windows drops trailing dots and spaces from an element, so any element made
    // only of them ("..", "...", ". .") could come to mean the parent folder; "."
    // alone is the folder itself.
    bool only_dots_and_spaces = element_length > 0;
    for (size_t i = 0; i < element_length; ++i) {
      only_dots_and_spaces = only_dots_and_spaces && (element[i] == '.' || element[i] == ' ');
    }
    if (only_dots_and_spaces && !(element_length == 1 && element[0] == '.')) {
      return false;
    }
    if (IsDeviceName(element, element_length)) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

// The last line of defence: the platform's own resolution of the path must lie
// inside the current directory (the work folder), below it.
bool ResolvesInside(const wchar_t* current, const wchar_t* wide_path) noexcept {
  wchar_t full[kJoinedCapacity];
  const DWORD length = ::GetFullPathNameW(wide_path, kJoinedCapacity, full, nullptr);
  if (length == 0 || length >= kJoinedCapacity) {
    return false;
  }
  size_t prefix = wcslen(current);
  if (prefix == 0) {
    return false;
  }
  if (_wcsnicmp(full, current, prefix) != 0) {
    return false;
  }
  if (current[prefix - 1] != L'\\') {
    if (full[prefix] != L'\\') {
      return false;
    }
    ++prefix;
  }
  return full[prefix] != L'\0';
}

bool Append(wchar_t* buffer, size_t capacity, size_t* length, const wchar_t* text) noexcept {
  for (; *text != L'\0'; ++text) {
    if (*length + 1 >= capacity) {
      return false;
    }
    buffer[(*length)++] = *text;
  }
  buffer[*length] = L'\0';
  return true;
}

// Whether an earlier record's folder is this one or lies below it, so that this
// one exists already.
bool WasMade(const PayloadEnumContext* context, const wchar_t* folder) noexcept {
  if (context == nullptr) {
    return false;
  }
  const size_t length = wcslen(folder);
  for (const std::wstring& made : context->made_folders) {
    if (made.compare(0, length, folder) == 0 && (made.size() == length || made[length] == L'\\')) {
      return true;
    }
  }
  return false;
}

// Remembers why the enumeration stopped. EnumResourceNamesW may replace the thread's
// last error on its way out, so the context keeps the one that counts.
BOOL Stop(LONG_PTR lparam, DWORD error) noexcept {
  auto* context = reinterpret_cast<PayloadEnumContext*>(lparam);
  if (context != nullptr) {
    // A stopped extraction is a failure even if the platform left no error behind.
    context->failure = error == ERROR_SUCCESS ? E_FAIL : HResultFromWin32(error);
  }
  ::SetLastError(error);
  return FALSE;
}

}  // namespace

BOOL CALLBACK WritePayloadRecord(HMODULE module, LPCWSTR type, LPWSTR name,
                                 LONG_PTR lparam) noexcept {
  const HRSRC info = ::FindResourceW(module, name, type);
  if (info == nullptr) {
    return TRUE;
  }
  const HGLOBAL loaded = ::LoadResource(module, info);
  if (loaded == nullptr) {
    return TRUE;
  }
  const auto* record = static_cast<const BYTE*>(::LockResource(loaded));
  if (record == nullptr) {
    return TRUE;
  }
  const DWORD size = ::SizeofResource(module, info);
  if (size < sizeof(kMagic) || memcmp(record, kMagic, sizeof(kMagic)) != 0) {
    return TRUE;  // some other RCDATA resource
  }

  // A tampered or truncated image must not make us read past the resource or write
  // outside the work folder, so a record that breaks the layout stops the extraction
  // instead of being trusted.
  if (size < kHeaderSize) {
    return Stop(lparam, ERROR_INVALID_DATA);
  }
  const DWORD data_size = ReadU32(record + kDataSizeOffset);
  const WORD path_length = ReadU16(record + kPathLengthOffset);
  if (path_length == 0 || path_length > kMaxPathLength) {
    return Stop(lparam, ERROR_INVALID_DATA);
  }
  const ULONGLONG record_end = ULONGLONG{kHeaderSize} + path_length + data_size;
  if (record_end > size) {
    return Stop(lparam, ERROR_INVALID_DATA);
  }

  char path[MAX_PATH];
  memcpy(path, record + kHeaderSize, path_length);
  path[path_length] = '\0';
  if (!IsPlainRelativePath(path, path_length)) {
    return Stop(lparam, ERROR_BAD_PATHNAME);
  }
  // Printable ASCII only, so each byte is the UTF-16 unit of the same value.
  wchar_t wide_path[MAX_PATH];
  for (WORD i = 0; i <= path_length; ++i) {
    wide_path[i] = static_cast<wchar_t>(static_cast<BYTE>(path[i]));
  }

  wchar_t current[MAX_PATH];
  const DWORD current_length = ::GetCurrentDirectoryW(MAX_PATH, current);
  if (current_length == 0) {
    return Stop(lparam, ::GetLastError());
  }
  if (current_length >= MAX_PATH) {
    return Stop(lparam, ERROR_FILENAME_EXCED_RANGE);
  }
  if (!ResolvesInside(current, wide_path)) {
    return Stop(lparam, ERROR_BAD_PATHNAME);
  }

  const ShlwapiFunctions* shlwapi = Shlwapi();
  if (shlwapi == nullptr) {
    return Stop(lparam, ERROR_MOD_NOT_FOUND);
  }
  wchar_t folder[MAX_PATH];
  memcpy(folder, wide_path, sizeof(folder));
  shlwapi->PathRemoveFileSpecW(folder);
  auto* context = reinterpret_cast<PayloadEnumContext*>(lparam);
  if (folder[0] != L'\0' && !WasMade(context, folder)) {
    // SHCreateDirectoryExW wants an absolute path. Its result does not matter: the
    // folder may exist already, and a real failure makes the file creation fail.
    wchar_t absolute[kJoinedCapacity];
    size_t length = 0;
    absolute[0] = L'\0';
    if (Append(absolute, kJoinedCapacity, &length, current) &&
        (current[current_length - 1] == L'\\' ||
         Append(absolute, kJoinedCapacity, &length, L"\\")) &&
        Append(absolute, kJoinedCapacity, &length, folder)) {
      const int made = ::SHCreateDirectoryExW(nullptr, absolute, nullptr);
      if (context != nullptr &&
          (made == ERROR_SUCCESS || made == ERROR_ALREADY_EXISTS || made == ERROR_FILE_EXISTS)) {
        context->made_folders.emplace_back(folder);
      }
    }
  }

  ScopedFileHandle file(::CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    return Stop(lparam, ::GetLastError());
  }
  DWORD written = 0;
  if (!::WriteFile(file.get(), record + kHeaderSize + path_length, data_size, &written, nullptr)) {
    const DWORD error = ::GetLastError();
    file.reset();
    // A partial file would look like a complete one to whoever runs it.
    ::DeleteFileA(path);
    return Stop(lparam, error);
  }
  return TRUE;
}

HRESULT ExtractPayload(const wchar_t* work_folder, const wchar_t* module_path) noexcept {
  if (work_folder == nullptr || module_path == nullptr) {
    return E_INVALIDARG;
  }
  const ScopedLibrary module(::LoadLibraryExW(module_path, nullptr, LOAD_LIBRARY_AS_DATAFILE));
  if (!module) {
    return HResultFromLastError();
  }

  wchar_t saved[MAX_PATH];
  const DWORD saved_length = ::GetCurrentDirectoryW(MAX_PATH, saved);
  if (saved_length == 0) {
    return HResultFromLastError();
  }
  if (saved_length >= MAX_PATH) {
    // Could not be restored afterwards.
    return HResultFromWin32(ERROR_FILENAME_EXCED_RANGE);
  }
  if (!::SetCurrentDirectoryW(work_folder)) {
    return HResultFromLastError();
  }

  PayloadEnumContext context;
  const BOOL completed = ::EnumResourceNamesW(module.get(), RT_RCDATA, WritePayloadRecord,
                                              reinterpret_cast<LONG_PTR>(&context));
  HRESULT result = S_OK;
  if (FAILED(context.failure)) {
    result = context.failure;
  } else if (!completed) {
    // The enumeration itself failed (for instance: the image has no RCDATA at all).
    result = HResultFromLastError();
  }

  // Nothing can be done if this fails; the result describes the extraction.
  ::SetCurrentDirectoryW(saved);
  return result;
}
