#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

// The settings a release is packed with: the statistics host its pings go to, the
// product version it installs (the name of the payload's version folder) and, from
// format 2 on, the checksum of its payload. The packer writes them as RCDATA 1000,
// language-neutral, in this layout:
//
//   offset 0       "tSET"
//          4       format version (u32), 2 (1 before the payload check existed)
//          8       host length h (u16), 1..253
//          10      version length v (u16), 7..23
//   format 2 only:
//          12      CRC-32 (u32) of the payload's records, end to end in the order of
//                  their ids, as zlib.crc32 gives it: the bytes of the stored "tRES"
//                  resources, which are also the decoded bytes of a compressed payload
//          16      record count (u32)
//   then, at s = 12 (format 1) or 20 (format 2):
//          s       the host: ASCII letters, digits, '-' and '.'; no terminating zero
//          s + h   the version: four decimal numbers 0..65535 joined by '.', without
//                  leading zeros; no terminating zero
//
// little-endian, without alignment; the resource is exactly s + h + v bytes.
// An image without the resource keeps the defaults, those of every release before
// settings existed; one of format 1 runs without the payload check, as it always did.

struct InstallerSettingsHeader {
  uint8_t magic[4];
  uint32_t format_version;
  uint16_t host_length;
  uint16_t version_length;
};
static_assert(sizeof(InstallerSettingsHeader) == 12);
static_assert(offsetof(InstallerSettingsHeader, magic) == 0);
static_assert(offsetof(InstallerSettingsHeader, format_version) == 4);
static_assert(offsetof(InstallerSettingsHeader, host_length) == 8);
static_assert(offsetof(InstallerSettingsHeader, version_length) == 10);

// Format 2's payload check, right after the header.
struct InstallerPayloadCheck {
  uint32_t records_crc32;
  uint32_t record_count;
};
static_assert(sizeof(InstallerPayloadCheck) == 8);

inline constexpr WORD kInstallerSettingsResourceId = 1000;
inline constexpr uint32_t kInstallerSettingsFormatWithoutCheck = 1;
inline constexpr uint32_t kInstallerSettingsFormatVersion = 2;
inline constexpr size_t kMaxStatsHostLength = 253;
inline constexpr size_t kMinProductVersionLength = 7;   // "0.0.0.0"
inline constexpr size_t kMaxProductVersionLength = 23;  // "65535.65535.65535.65535"

// Both texts zero-terminated.
struct InstallerSettings {
  wchar_t stats_host[kMaxStatsHostLength + 1];
  wchar_t product_version[kMaxProductVersionLength + 1];
  // Format 2: what the payload's records must sum to. Format 1 has no check.
  bool has_payload_check;
  InstallerPayloadCheck payload_check;
};

// Checks the size bytes at data against the layout above and fills *out when they
// hold valid settings: S_OK, else HRESULT_FROM_WIN32(ERROR_INVALID_DATA) with *out
// untouched. Reads nothing outside data and calls nothing of the platform, so that
// it can be fuzzed natively.
[[nodiscard]] HRESULT ParseInstallerSettings(const BYTE* data, DWORD size,
                                             InstallerSettings* out) noexcept;

// The settings resource of module, checked and read into *out: S_OK; S_FALSE when
// the module has none (*out untouched); HRESULT_FROM_WIN32(ERROR_INVALID_DATA) when
// it is damaged or cannot be read. For the extraction, which loads the image as a
// data file of its own and needs the payload check.
[[nodiscard]] HRESULT ReadInstallerSettings(HMODULE module, InstallerSettings* out) noexcept;

// The process's settings from the settings resource of module: valid settings
// replace the defaults (S_OK); without the resource the defaults (S_FALSE); a
// damaged or unreadable one leaves the defaults and returns
// HRESULT_FROM_WIN32(ERROR_INVALID_DATA). Each call decides anew, so nothing an
// earlier load found lingers. Called by the run before any ping can read the
// settings: nothing guards them against a reader on another thread.
[[nodiscard]] HRESULT LoadInstallerSettings(HMODULE module) noexcept;

// The settings in force, zero-terminated; the pointers stay valid for the process
// but a later load changes what they point at.
[[nodiscard]] const wchar_t* StatsHost() noexcept;
[[nodiscard]] const wchar_t* ProductVersion() noexcept;
