#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

// The settings a release is packed with: the statistics host its pings go to and
// the product version it installs (the name of the payload's version folder). The
// packer writes them as RCDATA 1000, language-neutral, in this layout:
//
//   offset 0       "tSET"
//          4       format version (u32), 1
//          8       host length h (u16), 1..253
//          10      version length v (u16), 7..23
//          12      the host: ASCII letters, digits, '-' and '.'; no terminating zero
//          12 + h  the version: four decimal numbers 0..65535 joined by '.', without
//                  leading zeros; no terminating zero
//
// little-endian, without alignment; the resource is exactly 12 + h + v bytes.
// An image without the resource keeps the defaults, those of every release before
// settings existed.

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

inline constexpr WORD kInstallerSettingsResourceId = 1000;
inline constexpr uint32_t kInstallerSettingsFormatVersion = 1;
inline constexpr size_t kMaxStatsHostLength = 253;
inline constexpr size_t kMinProductVersionLength = 7;   // "0.0.0.0"
inline constexpr size_t kMaxProductVersionLength = 23;  // "65535.65535.65535.65535"

// Both texts zero-terminated.
struct InstallerSettings {
  wchar_t stats_host[kMaxStatsHostLength + 1];
  wchar_t product_version[kMaxProductVersionLength + 1];
};

// Checks the size bytes at data against the layout above and fills *out when they
// hold valid settings: S_OK, else HRESULT_FROM_WIN32(ERROR_INVALID_DATA) with *out
// untouched. Reads nothing outside data and calls nothing of the platform, so that
// it can be fuzzed natively.
[[nodiscard]] HRESULT ParseInstallerSettings(const BYTE* data, DWORD size,
                                             InstallerSettings* out) noexcept;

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
