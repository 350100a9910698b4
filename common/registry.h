#pragma once

#include <windows.h>

#include <string>
#include <vector>

// The program's only way into the registry: a key owner, a textual path syntax
// ("HKLM\Software\...", root names short or long, case-insensitive), typed reads by
// path, and the two fixed operations on the updater's own key. Every result is an
// HRESULT; registry errors n become 0x8007xxxx, 0 stays 0.

inline constexpr wchar_t kUpdaterKeyPath[] = L"HKLM\\Software\\Tarvik\\Tarvik Updater";
inline constexpr wchar_t kUpdaterSharedKeyPath[] =
    L"HKLM\\Software\\Tarvik\\Tarvik Updater\\Shared";
inline constexpr wchar_t kReportIdsValueName[] = L"report_ids";
inline constexpr DWORD kReportIdsValueSize = 124;

// Type codes of ReadRegistryValue, and what its `value` argument must point to.
inline constexpr DWORD kRegistryString = REG_SZ;             // wchar_t**, caller delete[]s
inline constexpr DWORD kRegistryBinary = REG_BINARY;         // BYTE**, caller delete[]s; size out
inline constexpr DWORD kRegistryDword = REG_DWORD;           // DWORD*
inline constexpr DWORD kRegistryMultiString = REG_MULTI_SZ;  // std::vector<std::wstring>*
inline constexpr DWORD kRegistryQword = REG_QWORD;           // ULONGLONG*

class RegKey {
 public:
  RegKey() noexcept = default;
  virtual ~RegKey();
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;

  // Closes the held key; 0 when none was held. The handle is dropped even when
  // RegCloseKey fails.
  virtual HRESULT Close() noexcept;

  // On failure the key held so far stays held.
  [[nodiscard]] HRESULT Open(HKEY root, const wchar_t* subkey, REGSAM access) noexcept;
  // An unknown root name gives 0x80070273 and opens nothing.
  [[nodiscard]] HRESULT OpenPath(const wchar_t* path, REGSAM access) noexcept;
  // Opens or creates with KEY_ALL_ACCESS, non-volatile.
  [[nodiscard]] HRESULT Create(HKEY root, const wchar_t* subkey) noexcept;

  // value_name null reads the key's default value.
  [[nodiscard]] HRESULT ReadString(const wchar_t* value_name, std::wstring* value) noexcept;
  // Allocates with new[]; the buffer is the caller's whenever it was allocated.
  [[nodiscard]] HRESULT ReadStringBuffer(const wchar_t* value_name, wchar_t** value) noexcept;
  [[nodiscard]] HRESULT ReadDword(const wchar_t* value_name, DWORD* value) noexcept;
  // *data is set to null first; with size 0 no block is allocated.
  [[nodiscard]] HRESULT ReadBytes(const wchar_t* value_name, DWORD* type, DWORD* size,
                                  BYTE** data) noexcept;

  [[nodiscard]] HKEY key() const noexcept { return key_; }

 private:
  HKEY key_ = nullptr;
};

// Splits "ROOT\sub\key" in place: returns the predefined root and leaves the
// subkey in *path (empty when the path has no backslash). Null for an unknown root.
[[nodiscard]] HKEY ParseRegistryRoot(std::wstring* path) noexcept;

// Reads one value by path. See the type codes above for what `value` points to.
// byte_count receives the size for kRegistryBinary (may be null otherwise); an
// unknown root gives 0x80070003, an unknown type code 0x8007065D.
[[nodiscard]] HRESULT ReadRegistryValue(const wchar_t* path, const wchar_t* value_name,
                                        DWORD type_code, void* value, DWORD* byte_count) noexcept;

// The string is overwritten in every case: with the text read, or with "".
[[nodiscard]] HRESULT ReadRegistryString(const wchar_t* path, const wchar_t* value_name,
                                         std::wstring* value) noexcept;

// REG_MULTI_SZ data to a list; data that does not end in two zero characters
// gives E_INVALIDARG.
[[nodiscard]] HRESULT SplitMultiString(DWORD byte_count, const BYTE* data,
                                       std::vector<std::wstring>* strings) noexcept;

[[nodiscard]] bool UpdaterValueExists(const wchar_t* value_name) noexcept;

// Writes the 124-byte report-id block (an empty value for null).
[[nodiscard]] HRESULT StoreReportIdsValue(const BYTE* block) noexcept;
