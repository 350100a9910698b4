#include "common/registry.h"

#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "common/hresult.h"
#include "common/system_functions.h"

namespace {

struct RootName {
  const wchar_t* short_name;
  const wchar_t* long_name;
  HKEY key;
};

// An unknown root name is reported differently by the two kinds of entry point:
// opening a key by path gives the first code, a read or write by path treats the
// path as not found.
constexpr HRESULT kUnknownRootForOpen = static_cast<HRESULT>(0x80070273u);
constexpr HRESULT kUnknownRootForValue = HResultFromWin32(ERROR_PATH_NOT_FOUND);

// Searched in this order, short name before long name in each row.
const RootName kRootNames[] = {
    {L"HKLM", L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
    {L"HKCU", L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {L"HKU", L"HKEY_USERS", HKEY_USERS},
    {L"HKCR", L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
};

// The shell's expansion of REG_EXPAND_SZ data measures what the registry returned
// as a zero-terminated string, even when the stored value has no terminator. Every
// destination therefore carries zeros beyond the bytes it announces to the query:
// two characters, so that a zero character follows the data even when the byte
// count is odd.
constexpr DWORD kZeroSlackBytes = 2 * sizeof(wchar_t);

// All reads go through the shell's query, which expands REG_EXPAND_SZ strings.
// shlwapi may not be imported statically; when it cannot be bound at run time the
// read fails as a call to a missing entry point would (ERROR_PROC_NOT_FOUND).
HRESULT QueryValue(HKEY key, const wchar_t* value_name, DWORD* type, void* data,
                   DWORD* byte_count) noexcept {
  if (key == nullptr) {
    // A closed RegKey: fail plainly instead of handing null to the system.
    return HResultFromWin32(ERROR_INVALID_HANDLE);
  }
  const ShlwapiFunctions* shlwapi = Shlwapi();
  if (shlwapi == nullptr) {
    return HResultFromWin32(ERROR_PROC_NOT_FOUND);
  }
  const LSTATUS status = shlwapi->SHQueryValueExW(key, value_name, nullptr, type, data, byte_count);
  return HResultFromWin32(static_cast<DWORD>(status));
}

// Reads a value of at most `size` bytes (4 or 8) into *out. The data lands in a
// zeroed local first: a shorter value leaves the high bytes zero rather than
// whatever the caller held, and a failed read leaves *out untouched, so a caller's
// default survives a missing value.
HRESULT QueryFixedSize(HKEY key, const wchar_t* value_name, void* out, DWORD size) noexcept {
  BYTE landing[sizeof(ULONGLONG) + kZeroSlackBytes] = {};
  if (size > sizeof(ULONGLONG)) {
    return E_INVALIDARG;
  }
  DWORD byte_count = size;
  const HRESULT hr = QueryValue(key, value_name, nullptr, landing, &byte_count);
  if (FAILED(hr)) {
    return hr;
  }
  std::memcpy(out, landing, size);
  return hr;
}

// Whether a destination for `byte_count` bytes plus the zero slack can be allocated;
// a size near 4 GiB would otherwise wrap around to a small allocation.
bool FitsWithSlack(DWORD byte_count) noexcept {
  constexpr ULONGLONG kLimit = std::numeric_limits<size_t>::max();
  return static_cast<ULONGLONG>(byte_count) + kZeroSlackBytes + 1 <= kLimit;
}

wchar_t CharAt(const BYTE* data, DWORD index) noexcept {
  // The block need not be aligned for wchar_t.
  wchar_t c = 0;
  std::memcpy(&c, data + static_cast<size_t>(index) * sizeof(wchar_t), sizeof(c));
  return c;
}

}  // namespace

RegKey::~RegKey() {
  static_cast<void>(Close());
}

HRESULT RegKey::Close() noexcept {
  if (key_ == nullptr) {
    return S_OK;
  }
  const HKEY key = key_;
  // Dropped whatever the outcome: a handle that failed to close is not ours to
  // close a second time.
  key_ = nullptr;
  return HResultFromWin32(static_cast<DWORD>(::RegCloseKey(key)));
}

HRESULT RegKey::Open(HKEY root, const wchar_t* subkey, REGSAM access) noexcept {
  HKEY opened = nullptr;
  const LSTATUS status = ::RegOpenKeyExW(root, subkey, 0, access, &opened);
  if (status != ERROR_SUCCESS) {
    return HResultFromWin32(static_cast<DWORD>(status));
  }
  // Opened before the old key is closed, so `root` may be the key held so far.
  static_cast<void>(Close());
  key_ = opened;
  return S_OK;
}

HRESULT RegKey::OpenPath(const wchar_t* path, REGSAM access) noexcept {
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  std::wstring subkey(path);
  const HKEY root = ParseRegistryRoot(&subkey);
  if (root == nullptr) {
    return kUnknownRootForOpen;
  }
  return Open(root, subkey.c_str(), access);
}

HRESULT RegKey::Create(HKEY root, const wchar_t* subkey) noexcept {
  HKEY created = nullptr;
  const LSTATUS status = ::RegCreateKeyExW(root, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           KEY_ALL_ACCESS, nullptr, &created, nullptr);
  if (status != ERROR_SUCCESS) {
    return HResultFromWin32(static_cast<DWORD>(status));
  }
  static_cast<void>(Close());
  key_ = created;
  return S_OK;
}

HRESULT RegKey::ReadString(const wchar_t* value_name, std::wstring* value) noexcept {
  if (value == nullptr) {
    return E_INVALIDARG;
  }
  wchar_t* buffer = nullptr;
  const HRESULT hr = ReadStringBuffer(value_name, &buffer);
  const std::unique_ptr<wchar_t[]> owner(buffer);
  if (FAILED(hr)) {
    return hr;
  }
  value->assign(buffer);
  return hr;
}

HRESULT RegKey::ReadStringBuffer(const wchar_t* value_name, wchar_t** value) noexcept {
  if (value == nullptr) {
    return E_INVALIDARG;
  }
  *value = nullptr;
  DWORD byte_count = 0;
  HRESULT hr = QueryValue(key_, value_name, nullptr, nullptr, &byte_count);
  if (FAILED(hr)) {
    return hr;
  }
  if (!FitsWithSlack(byte_count)) {
    return E_OUTOFMEMORY;
  }
  // Every character the data touches (an odd count rounds up), then the slack. The
  // zeros make the result terminated whether or not the stored string was.
  const size_t char_count =
      (static_cast<size_t>(byte_count) + kZeroSlackBytes + 1) / sizeof(wchar_t);
  wchar_t* buffer = new (std::nothrow) wchar_t[char_count]();
  if (buffer == nullptr) {
    return E_OUTOFMEMORY;
  }
  *value = buffer;
  if (byte_count == 0) {
    return S_OK;
  }
  DWORD written = byte_count;
  hr = QueryValue(key_, value_name, nullptr, buffer, &written);
  if (FAILED(hr)) {
    // Whatever a failed query left behind is not the value.
    buffer[0] = L'\0';
    return hr;
  }
  if (written % sizeof(wchar_t) != 0 && written <= byte_count) {
    // An odd count ends in half a character; that byte is not text.
    buffer[written / sizeof(wchar_t)] = L'\0';
  }
  return hr;
}

HRESULT RegKey::ReadDword(const wchar_t* value_name, DWORD* value) noexcept {
  if (value == nullptr) {
    return E_INVALIDARG;
  }
  return QueryFixedSize(key_, value_name, value, sizeof(*value));
}

HRESULT RegKey::ReadBytes(const wchar_t* value_name, DWORD* type, DWORD* size,
                          BYTE** data) noexcept {
  if (type == nullptr || size == nullptr || data == nullptr) {
    return E_INVALIDARG;
  }
  *type = REG_NONE;
  *size = 0;
  *data = nullptr;
  DWORD stored_type = REG_NONE;
  DWORD byte_count = 0;
  HRESULT hr = QueryValue(key_, value_name, &stored_type, nullptr, &byte_count);
  if (FAILED(hr)) {
    return hr;
  }
  *type = stored_type;
  if (byte_count == 0) {
    return S_OK;
  }
  if (!FitsWithSlack(byte_count)) {
    return E_OUTOFMEMORY;
  }
  std::unique_ptr<BYTE[]> block(new (std::nothrow) BYTE[byte_count + kZeroSlackBytes]());
  if (block == nullptr) {
    return E_OUTOFMEMORY;
  }
  DWORD written = byte_count;
  hr = QueryValue(key_, value_name, &stored_type, block.get(), &written);
  if (FAILED(hr)) {
    // No block with a size that no longer describes it (a value that grew between
    // the two queries reports its new size).
    return hr;
  }
  *type = stored_type;
  // Never announce more than was allocated, whatever the query reports.
  *size = written < byte_count ? written : byte_count;
  *data = block.release();
  return hr;
}

HKEY ParseRegistryRoot(std::wstring* path) noexcept {
  if (path == nullptr) {
    return nullptr;
  }
  const size_t separator = path->find(L'\\');
  const std::wstring root_name =
      separator == std::wstring::npos ? *path : path->substr(0, separator);
  for (const RootName& root : kRootNames) {
    if (::lstrcmpiW(root_name.c_str(), root.short_name) == 0 ||
        ::lstrcmpiW(root_name.c_str(), root.long_name) == 0) {
      if (separator == std::wstring::npos) {
        path->clear();
      } else {
        path->erase(0, separator + 1);
      }
      return root.key;
    }
  }
  return nullptr;
}

namespace {

HRESULT ReadTypedValue(RegKey* key, const wchar_t* value_name, DWORD type_code, void* value,
                       DWORD* byte_count) noexcept {
  switch (type_code) {
    case kRegistryString:
      return key->ReadStringBuffer(value_name, static_cast<wchar_t**>(value));
    case kRegistryBinary: {
      DWORD stored_type = REG_NONE;
      return key->ReadBytes(value_name, &stored_type, byte_count, static_cast<BYTE**>(value));
    }
    case kRegistryDword:
      return key->ReadDword(value_name, static_cast<DWORD*>(value));
    case kRegistryMultiString: {
      DWORD stored_type = REG_NONE;
      DWORD size = 0;
      BYTE* data = nullptr;
      const HRESULT hr = key->ReadBytes(value_name, &stored_type, &size, &data);
      const std::unique_ptr<BYTE[]> owner(data);
      if (FAILED(hr)) {
        return hr;
      }
      return SplitMultiString(size, data, static_cast<std::vector<std::wstring>*>(value));
    }
    case kRegistryQword:
      return QueryFixedSize(key->key(), value_name, value, sizeof(ULONGLONG));
    default:
      return HResultFromWin32(ERROR_DATATYPE_MISMATCH);
  }
}

}  // namespace

HRESULT ReadRegistryValue(const wchar_t* path, const wchar_t* value_name, DWORD type_code,
                          void* value, DWORD* byte_count) noexcept {
  if (path == nullptr || value == nullptr) {
    return E_INVALIDARG;
  }
  // Buffers are handed out only by a read that allocated them; until then the
  // caller's pointer is null, so releasing it unconditionally is always safe.
  if (type_code == kRegistryString) {
    *static_cast<wchar_t**>(value) = nullptr;
  } else if (type_code == kRegistryBinary) {
    *static_cast<BYTE**>(value) = nullptr;
    if (byte_count == nullptr) {
      // A block without its size cannot be read safely.
      return E_INVALIDARG;
    }
    *byte_count = 0;
  }
  std::wstring subkey(path);
  const HKEY root = ParseRegistryRoot(&subkey);
  if (root == nullptr) {
    return kUnknownRootForValue;
  }
  RegKey key;
  HRESULT hr = key.Open(root, subkey.c_str(), KEY_READ);
  if (FAILED(hr)) {
    return hr;
  }
  hr = ReadTypedValue(&key, value_name, type_code, value, byte_count);
  const HRESULT close_hr = key.Close();
  return hr != S_OK ? hr : close_hr;
}

HRESULT ReadRegistryString(const wchar_t* path, const wchar_t* value_name,
                           std::wstring* value) noexcept {
  if (value == nullptr) {
    return E_INVALIDARG;
  }
  wchar_t* buffer = nullptr;
  const HRESULT hr = ReadRegistryValue(path, value_name, kRegistryString, &buffer, nullptr);
  const std::unique_ptr<wchar_t[]> owner(buffer);
  // Callers rely on the string never keeping an earlier value: a failed read gives
  // "" even when a buffer was handed out.
  if (FAILED(hr) || buffer == nullptr) {
    value->clear();
    return hr;
  }
  value->assign(buffer);
  return hr;
}

HRESULT SplitMultiString(DWORD byte_count, const BYTE* data,
                         std::vector<std::wstring>* strings) noexcept {
  if (strings == nullptr) {
    return E_INVALIDARG;
  }
  strings->clear();
  // Only whole characters count; a trailing odd byte is never read.
  const DWORD char_count = byte_count / sizeof(wchar_t);
  if (char_count <= 1) {
    return S_OK;
  }
  if (data == nullptr) {
    return E_INVALIDARG;
  }
  if (CharAt(data, char_count - 1) != L'\0' || CharAt(data, char_count - 2) != L'\0') {
    return E_INVALIDARG;
  }
  // The two closing zeros bound the walk: every string ends at or before the first
  // of them, and the position after it holds the second.
  DWORD position = 0;
  while (CharAt(data, position) != L'\0') {
    std::wstring text;
    for (wchar_t c = CharAt(data, position); c != L'\0'; c = CharAt(data, position)) {
      text.push_back(c);
      ++position;
    }
    strings->push_back(std::move(text));
    ++position;
  }
  return S_OK;
}

bool UpdaterValueExists(const wchar_t* value_name) noexcept {
  std::wstring subkey(kUpdaterKeyPath);
  const HKEY root = ParseRegistryRoot(&subkey);
  if (root == nullptr) {
    return false;
  }
  RegKey key;
  if (FAILED(key.Open(root, subkey.c_str(), KEY_READ))) {
    return false;
  }
  return ::RegQueryValueExW(key.key(), value_name, nullptr, nullptr, nullptr, nullptr) ==
         ERROR_SUCCESS;
}

HRESULT StoreReportIdsValue(const BYTE* block) noexcept {
  std::wstring subkey(kUpdaterSharedKeyPath);
  const HKEY root = ParseRegistryRoot(&subkey);
  if (root == nullptr) {
    return kUnknownRootForValue;
  }
  RegKey key;
  const HRESULT hr = key.Create(root, subkey.c_str());
  if (FAILED(hr)) {
    return hr;
  }
  const DWORD size = block != nullptr ? kReportIdsValueSize : 0;
  const HRESULT write_hr = HResultFromWin32(static_cast<DWORD>(
      ::RegSetValueExW(key.key(), kReportIdsValueName, 0, REG_BINARY, block, size)));
  const HRESULT close_hr = key.Close();
  return write_hr != S_OK ? write_hr : close_hr;
}
