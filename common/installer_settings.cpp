/*
 * Validates and reads the settings resource packed into an image, and holds the process-wide copy
 * that StatsHost and ProductVersion serve. ParseInstallerSettings checks the magic, format, both
 * lengths, the exact size and the character rules of both texts before it writes anything to its
 * output, then widens the ASCII texts and copies the payload check. ReadInstallerSettings finds
 * and locks the resource and hands its bytes to the parser. LoadInstallerSettings fills the global
 * copy through it and marks the copy usable only on S_OK; until then the accessors return the
 * built-in defaults.
 */
#include "common/installer_settings.h"

#include "common/hresult.h"

namespace {

constexpr wchar_t kDefaultStatsHost[] = L"stats.quenza.test";
constexpr wchar_t kDefaultProductVersion[] = L"2.4.1739.5352";

// Every rejection uses this one code: ERROR_INVALID_DATA (13) becomes 0x8007000D.
constexpr HRESULT kDamaged = HResultFromWin32(ERROR_INVALID_DATA);
constexpr BYTE kMagic[4] = {'t', 'S', 'E', 'T'};
constexpr size_t kVersionParts = 4;
constexpr uint32_t kMaxVersionPart = 65535;

// Constant-initialised, so nothing runs before the entry routine for them.
InstallerSettings g_loaded = {};
bool g_has_loaded = false;

// Little-endian and byte by byte, so it works at any alignment within the resource.
uint32_t ReadU32(const BYTE* bytes) noexcept {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

uint16_t ReadU16(const BYTE* bytes) noexcept {
  return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

bool IsDigit(BYTE c) noexcept {
  return c >= '0' && c <= '9';
}

// Only what a name in a URL's host part can be without escaping: no scheme, port,
// path, user or space can hide in it.
bool IsHostName(const BYTE* text, size_t length) noexcept {
  for (size_t i = 0; i < length; ++i) {
    const BYTE c = text[i];
    if (!IsDigit(c) && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// The version names the payload's folder as well, so it has one spelling only: no
// leading zeros, no sign, four parts.
bool IsVersionText(const BYTE* text, size_t length) noexcept {
  size_t parts = 0;
  size_t i = 0;
  while (i < length) {
    const size_t start = i;
    uint32_t value = 0;
    while (i < length && IsDigit(text[i])) {
      value = value * 10 + (text[i] - '0');
      // Checked after every digit, so a run such as "65536" fails at its fifth digit and a long
      // run of digits can never overflow value.
      if (value > kMaxVersionPart) {
        return false;
      }
      ++i;
    }
    const size_t digits = i - start;
    // A part of exactly "0" is allowed, but "07" or "00" is not; an empty part (two dots, or a
    // leading dot) fails here too.
    if (digits == 0 || (digits > 1 && text[start] == '0')) {
      return false;
    }
    ++parts;
    if (i == length) {
      break;
    }
    // A fifth part fails as soon as its dot appears, and only a '.' may separate parts.
    if (text[i] != '.' || parts == kVersionParts) {
      return false;
    }
    ++i;
    if (i == length) {
      return false;  // a trailing '.' leaves an empty last part
    }
  }
  return parts == kVersionParts;
}

void Widen(const BYTE* text, size_t length, wchar_t* out) noexcept {
  for (size_t i = 0; i < length; ++i) {
    // Both texts were checked to be ASCII, so each byte is already the UTF-16 code unit of the
    // same character.
    out[i] = static_cast<wchar_t>(text[i]);
  }
  out[length] = L'\0';
}

}  // namespace

HRESULT ParseInstallerSettings(const BYTE* data, DWORD size, InstallerSettings* out) noexcept {
  // A null pointer or a resource too short for the header reaches no read below.
  if (data == nullptr || out == nullptr || size < sizeof(InstallerSettingsHeader)) {
    return kDamaged;
  }
  for (size_t i = 0; i < sizeof(kMagic); ++i) {
    if (data[offsetof(InstallerSettingsHeader, magic) + i] != kMagic[i]) {
      return kDamaged;
    }
  }
  const uint32_t format = ReadU32(data + offsetof(InstallerSettingsHeader, format_version));
  const size_t host_length = ReadU16(data + offsetof(InstallerSettingsHeader, host_length));
  const size_t version_length = ReadU16(data + offsetof(InstallerSettingsHeader, version_length));
  if (format != kInstallerSettingsFormatVersion && format != kInstallerSettingsFormatWithoutCheck) {
    return kDamaged;
  }
  const bool has_check = format == kInstallerSettingsFormatVersion;
  // The texts start at 12 in format 1 and at 20 in format 2, after the eight-byte check.
  const size_t texts_offset =
      sizeof(InstallerSettingsHeader) + (has_check ? sizeof(InstallerPayloadCheck) : 0);
  // The size must match exactly, with no slack either way: in format 2, a 17-byte host and a
  // 13-byte version need a resource of 20 + 17 + 13 = 50 bytes.
  if (host_length < 1 || host_length > kMaxStatsHostLength ||
      version_length < kMinProductVersionLength || version_length > kMaxProductVersionLength ||
      size != texts_offset + host_length + version_length) {
    return kDamaged;
  }
  const BYTE* host = data + texts_offset;
  const BYTE* version = host + host_length;
  // Both texts are checked before anything is written, so a rejected resource leaves *out as it
  // was.
  if (!IsHostName(host, host_length) || !IsVersionText(version, version_length)) {
    return kDamaged;
  }
  // The length limits equal the array sizes minus one, so there is always room for the terminating
  // zero that Widen appends.
  Widen(host, host_length, out->stats_host);
  Widen(version, version_length, out->product_version);
  out->has_payload_check = has_check;
  const BYTE* check = data + sizeof(InstallerSettingsHeader);
  // Format 1 has no check bytes, so both fields are zeroed rather than read from the texts that
  // follow the header.
  out->payload_check.records_crc32 = has_check ? ReadU32(check) : 0;
  out->payload_check.record_count = has_check ? ReadU32(check + 4) : 0;
  return S_OK;
}

HRESULT ReadInstallerSettings(HMODULE module, InstallerSettings* out) noexcept {
  const HRSRC info =
      ::FindResourceExW(module, RT_RCDATA, MAKEINTRESOURCEW(kInstallerSettingsResourceId),
                        MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL));
  if (info == nullptr) {
    // No resource is not an error: S_FALSE tells the caller to keep the defaults.
    return S_FALSE;
  }
  const HGLOBAL loaded = ::LoadResource(module, info);
  const void* bytes = loaded != nullptr ? ::LockResource(loaded) : nullptr;
  // A resource that cannot be loaded or locked is passed as null with size 0, which the parser
  // rejects as damaged.
  return ParseInstallerSettings(static_cast<const BYTE*>(bytes),
                                bytes != nullptr ? ::SizeofResource(module, info) : 0, out);
}

HRESULT LoadInstallerSettings(HMODULE module) noexcept {
  // Cleared before the read, because ReadInstallerSettings can write into g_loaded; until the
  // outcome is known the accessors return the defaults.
  g_has_loaded = false;
  const HRESULT read = ReadInstallerSettings(module, &g_loaded);
  // Only S_OK makes the loaded texts visible; S_FALSE and a damaged resource both leave the
  // defaults in force.
  g_has_loaded = read == S_OK;
  return read;
}

const wchar_t* StatsHost() noexcept {
  return g_has_loaded ? g_loaded.stats_host : kDefaultStatsHost;
}

const wchar_t* ProductVersion() noexcept {
  return g_has_loaded ? g_loaded.product_version : kDefaultProductVersion;
}
