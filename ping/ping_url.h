#pragma once

#include <windows.h>
#include <winhttp.h>

#include <string>

#include "ping/host_facts.h"
#include "ping/usage_ping.h"

// The text of a usage ping: the brand found in a command text, the path and query
// in the server's wire order, and the URL around them. Nothing here touches the
// machine; the facts are gathered by the caller.

inline constexpr INTERNET_PORT kPingPort = 80;
inline constexpr size_t kMaxPingPathAndQuery = 2048;

// Everything a ping reports. Fields marked "only with ..." are read only then, so
// the caller may leave them unset otherwise.
struct PingFacts {
  PingEvent event = PingEvent::Plain;
  std::wstring old_version;  // "old_version" value; empty: `version` + "_cur" is sent
  std::wstring version;      // "version" value
  std::wstring region;       // as the platform gives it; sent lower-cased
  std::wstring brand;
  std::wstring user_id;
  HRESULT result = S_OK;
  bool au = false;
  OsCode os = 2;
  std::wstring error_info;
  ULONGLONG free_disk_bytes = 0;  // only with error_info
  bool is_admin = false;          // only with error_info
  bool has_home_path = false;
  std::wstring home_path;   // only with has_home_path
  std::wstring machine_id;  // only when the region is "cn"
};

// The brand: the letters, digits and "_" right after the first "brand=" (case
// matters), up to the first other character; empty without "brand=".
[[nodiscard]] std::wstring FindBrand(const std::wstring& command_text) noexcept;

// "TarvikUpdater" with "Start", "End" or "ServiceErr" for those events.
[[nodiscard]] std::wstring PingEventName(PingEvent event) noexcept;

// The lower-cased region (the platform's lower-casing, as every other text of
// the product is compared).
[[nodiscard]] std::wstring LowerCaseRegion(const std::wstring& region) noexcept;

// Whether the region adds the machine id.
[[nodiscard]] bool RegionWantsMachineId(const std::wstring& lower_case_region) noexcept;

// "/[home_path/]install?qz_app=...", values inserted as they are, at most
// kMaxPingPathAndQuery characters; see ProtectRequestLine for the one exception.
// `v` is the product version of the installer's settings.
[[nodiscard]] std::wstring ComposePingPathAndQuery(const PingFacts& facts) noexcept;

// The server takes every value unescaped, so values go out as they are, with one
// exception: a character below 0x20 (CR and LF above all) would break the request
// line itself, so it reaches the wire as a standard %XX escape. The transport
// decodes the URL's escapes once before sending, so such a character is written
// here as "%25XX", and an escape already in the text that would decode to one
// ("%0A") gets its "%" escaped the same way; everything else is kept byte for
// byte. Then cut to `limit` characters, never inside an escape made here.
[[nodiscard]] std::wstring ProtectRequestLine(const std::wstring& path_and_query,
                                              size_t limit) noexcept;

// "http://host:port/path?query" ("https://" for port 443); a "/" is put between
// the port and the path only when the path does not start with one.
[[nodiscard]] std::wstring BuildPingUrl(const std::wstring& path_and_query, const wchar_t* host,
                                        INTERNET_PORT port) noexcept;
