#pragma once

#include <windows.h>

#include <string>

// The two identifiers a usage ping can carry: a user id made when the registry
// holds none, and a machine id that comes out the same on every run on one
// machine without being stored anywhere.

// Report id counted when no GUID can be made for a user id.
inline constexpr DWORD kNewUserIdFailedReportId = 0x0E41DB6B;

// Where new GUIDs come from. The installer uses CreateUserGuid (CoCreateGuid); a
// test passes one that fails, since Wine's never does.
using GuidCreator = HRESULT (*)(GUID* guid) noexcept;
[[nodiscard]] HRESULT CreateUserGuid(GUID* guid) noexcept;

// A fresh user id: the GUID's registry form without its braces, 36 characters of
// upper-case hexadecimal in the groups 8-4-4-4-12. A failure is counted in the
// process's report-id store before it is returned, and *user_id is left empty.
[[nodiscard]] HRESULT NewUserId(std::wstring* user_id) noexcept;
[[nodiscard]] HRESULT NewUserId(std::wstring* user_id, GuidCreator create_guid) noexcept;

// The machine id: the base64url SHA-1 digest (27 characters, no fill) of the
// machine account domain's SID text, then the system volume's serial in
// lower-case hexadecimal. Never fails: without a SID it is the serial alone, and
// an unreadable serial is "0".
[[nodiscard]] std::wstring GetMachineId() noexcept;

// The same from its two inputs, for a SID text already in hand. An empty text
// gives no digest piece, and so does a digest the platform cannot compute.
[[nodiscard]] std::wstring MachineIdFromParts(const std::wstring& sid_text,
                                              DWORD volume_serial) noexcept;

// SHA-1 of a byte block, from the platform's cryptographic provider.
[[nodiscard]] HRESULT Sha1Digest(const void* data, DWORD size, BYTE (&digest)[20]) noexcept;

// Base64url without "=" fill.
[[nodiscard]] std::wstring Base64UrlEncode(const BYTE* data, size_t size) noexcept;
