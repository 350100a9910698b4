#pragma once

#include <windows.h>

// Result codes of the HTTP transport. They live in the interface facility (4) so
// that they never collide with converted Win32 errors (0x8007xxxx).
namespace velmo {

inline constexpr HRESULT NET_E_NOT_CONNECTED = static_cast<HRESULT>(0x80040801u);
inline constexpr HRESULT NET_E_CANCELLED = static_cast<HRESULT>(0x80040882u);
// The HTTP client could not be brought up (WinHTTP cannot be loaded).
inline constexpr HRESULT NET_E_NOT_INITIALIZED = static_cast<HRESULT>(0x80040890u);
inline constexpr HRESULT NET_E_RESUME_REFUSED = static_cast<HRESULT>(0x80040891u);
// An HTTP status s maps to NET_E_HTTP_STATUS_BASE + s; statuses outside the range
// the base leaves room for map to NET_E_HTTP_STATUS_UNKNOWN.
inline constexpr HRESULT NET_E_HTTP_STATUS_BASE = static_cast<HRESULT>(0x80042000u);
inline constexpr HRESULT NET_E_HTTP_STATUS_UNKNOWN = static_cast<HRESULT>(0x800423FFu);

}  // namespace velmo
