/*
 * Turns gathered facts into a usage ping's text. FindBrand takes the brand from a command text,
 * and ComposePingPathAndQuery lays out the path and query in the server's order. It passes the
 * result through ProtectRequestLine, which escapes control characters and cuts the text to
 * kMaxPingPathAndQuery. BuildPingUrl then puts the scheme, host and port in front. The region is
 * lower-cased once and both fills "gl" and decides whether "mi" is added.
 */
#include "ping/ping_url.h"

#include "common/installer_settings.h"
#include "common/number_text.h"

#include <cwchar>

namespace {

// ASCII letters, digits and "_" only, so any other character, a non-ASCII letter included, ends
// the brand.
bool IsBrandCharacter(wchar_t c) noexcept {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') ||
         c == L'_';
}

// -1 marks a non-hex character; ProtectRequestLine checks both digits for it before combining
// them.
int HexValue(wchar_t c) noexcept {
  if (c >= L'0' && c <= L'9') {
    return c - L'0';
  }
  if (c >= L'a' && c <= L'f') {
    return c - L'a' + 10;
  }
  if (c >= L'A' && c <= L'F') {
    return c - L'A' + 10;
  }
  return -1;
}

constexpr wchar_t kHexDigits[] = L"0123456789ABCDEF";

// The low 32 bits of the whole megabytes (10^6 bytes) in a byte count. Divided in
// 16-bit steps, each a 32-bit division: a 64-bit division would link the compiler's
// support routine into the installer, and its unwind tables with it.
uint32_t LowWholeMegabytes(ULONGLONG bytes) noexcept {
  // 10^6 = 2^6 * 15625; the remainder stays below 2^14, so each step fits 32 bits.
  constexpr uint32_t kOddPart = 15625;
  // Dropping the 2^6 factor first gives floor(bytes / 10^6); e.g. 5,000,000,000 bytes gives a
  // dividend of 78,125,000, and 78,125,000 / 15625 = 5000.
  const ULONGLONG dividend = bytes >> 6;
  uint32_t quotient = 0;
  uint32_t remainder = 0;
  // Four 16-bit chunks from the top; shifting the quotient left discards its bits above 32, so
  // only the low 32 bits remain.
  for (int shift = 48; shift >= 0; shift -= 16) {
    const uint32_t step = (remainder << 16) | static_cast<uint32_t>((dividend >> shift) & 0xFFFF);
    quotient = (quotient << 16) | (step / kOddPart);
    remainder = step % kOddPart;
  }
  return quotient;
}

}  // namespace

std::wstring FindBrand(const std::wstring& command_text) noexcept {
  constexpr wchar_t kBrandKey[] = L"brand=";
  const size_t found = command_text.find(kBrandKey);
  if (found == std::wstring::npos) {
    return std::wstring();
  }
  // Skips the key's six characters (array length minus its terminator).
  const size_t start = found + (sizeof(kBrandKey) / sizeof(wchar_t) - 1);
  size_t end = start;
  while (end < command_text.size() && IsBrandCharacter(command_text[end])) {
    ++end;
  }
  return command_text.substr(start, end - start);
}

std::wstring PingEventName(PingEvent event) noexcept {
  std::wstring name = L"TarvikUpdater";
  switch (event) {
    case PingEvent::Start:
      name += L"Start";
      break;
    case PingEvent::End:
      name += L"End";
      break;
    case PingEvent::ServiceErr:
      name += L"ServiceErr";
      break;
    // Plain and any unlisted value give the bare "TarvikUpdater".
    default:
      break;
  }
  return name;
}

std::wstring LowerCaseRegion(const std::wstring& region) noexcept {
  std::wstring lower = region;
  if (!lower.empty()) {
    ::CharLowerBuffW(&lower[0], static_cast<DWORD>(lower.size()));
  }
  return lower;
}

bool RegionWantsMachineId(const std::wstring& lower_case_region) noexcept {
  return lower_case_region == L"cn";
}

std::wstring ComposePingPathAndQuery(const PingFacts& facts) noexcept {
  const std::wstring region = LowerCaseRegion(facts.region);
  // facts.version is read only here; "v" below comes from ProductVersion, not from the facts.
  const std::wstring old_v =
      facts.old_version.empty() ? facts.version + L"_cur" : facts.old_version;

  std::wstring path = L"/";
  // "a" and "a/" both give "/a/install"; an empty home path gives "/install".
  if (facts.has_home_path) {
    path += facts.home_path;
    if (!facts.home_path.empty() && facts.home_path.back() != L'/') {
      path += L'/';
    }
  }
  path += L"install";

  path += L"?qz_app=";
  path += PingEventName(facts.event);
  path += L"&v=";
  path += ProductVersion();
  path += L"&old_v=";
  path += old_v;
  path += L"&hl=";
  path += L"&gl=";
  path += region;
  path += L"&brand=";
  path += facts.brand;
  path += L"&userid=";
  path += facts.user_id;
  path += L"&ec=";
  // Sent as unsigned decimal, so 0x80004005 appears as 2147500037.
  path += DecimalText(static_cast<uint32_t>(facts.result));
  if (facts.au) {
    path += L"&au=1";
  }
  path += L"&os=";
  path += SignedDecimalText(facts.os);
  if (!facts.error_info.empty()) {
    path += L"&einfo=";
    path += facts.error_info;
    // The server reads "%d" of the low 32 bits of the megabyte count.
    path += L"&fd=";
    // A count above 2^31-1 megabytes comes out negative, as the server's "%d" would print it.
    path += SignedDecimalText(static_cast<int32_t>(LowWholeMegabytes(facts.free_disk_bytes)));
    path += facts.is_admin ? L"&ia=1" : L"&ia=0";
  }
  if (RegionWantsMachineId(region)) {
    path += L"&mi=";
    path += facts.machine_id;
  }
  return ProtectRequestLine(path, kMaxPingPathAndQuery);
}

std::wstring ProtectRequestLine(const std::wstring& path_and_query, size_t limit) noexcept {
  std::wstring out;
  out.reserve(path_and_query.size() < limit ? path_and_query.size() : limit);
  for (size_t i = 0; i < path_and_query.size(); ++i) {
    const wchar_t c = path_and_query[i];
    wchar_t piece[6] = {c, L'\0'};
    // E.g. LF (0x0A) becomes "%250A".
    if (c < 0x20) {
      piece[0] = L'%';
      piece[1] = L'2';
      piece[2] = L'5';
      piece[3] = kHexDigits[c >> 4];
      piece[4] = kHexDigits[c & 0xF];
      piece[5] = L'\0';
    } else if (c == L'%' && i + 2 < path_and_query.size() && HexValue(path_and_query[i + 1]) >= 0 &&
               HexValue(path_and_query[i + 2]) >= 0 &&
               HexValue(path_and_query[i + 1]) * 16 + HexValue(path_and_query[i + 2]) < 0x20) {
      // Decoded by the transport, this escape would put the character itself on
      // the wire; its "%" is escaped so that the escape arrives as it stands.
      piece[0] = L'%';
      // Only the "%" is replaced; the two digits after it are copied as the next characters, so
      // "%0A" becomes "%250A".
      piece[1] = L'2';
      piece[2] = L'5';
      piece[3] = L'\0';
    }
    const size_t piece_length = std::wcslen(piece);
    // A piece goes in whole or not at all, and the first piece that does not fit ends the output.
    if (out.size() + piece_length > limit) {
      break;
    }
    out.append(piece, piece_length);
  }
  return out;
}

std::wstring BuildPingUrl(const std::wstring& path_and_query, const wchar_t* host,
                          INTERNET_PORT port) noexcept {
  std::wstring url = port == INTERNET_DEFAULT_HTTPS_PORT ? L"https://" : L"http://";
  url += host;
  url += L':';
  url += DecimalText(port);
  // An empty path still gets its "/".
  if (path_and_query.empty() || path_and_query[0] != L'/') {
    url += L'/';
  }
  url += path_and_query;
  return url;
}
