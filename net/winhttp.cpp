/*
 * Loads WinHTTP at run time into one process-wide table of entry points and wraps each of them as
 * a WinHttp method that turns a BOOL or null result into an HRESULT taken from the thread's last
 * error. Loading happens under g_load_lock on an object's first Initialize; the module loader and
 * entry lookup can be swapped through setters, and the table is emptied again when binding fails
 * or the process exits. Wrappers that receive text clamp each string to what WinHTTP actually
 * wrote. A small registry maps integer keys to creator functions: WinHttp registers itself under
 * key 0 during static initialization, and CreateHttpClient builds a client from key 0, or else key
 * 1.
 */
#include "net/winhttp.h"

#include <cstddef>
#include <cstring>
#include <cwchar>
#include <new>
#include <vector>

#include "common/hresult.h"
#include "common/system_library.h"
#include "common/locks.h"

namespace velmo {
namespace {

// Pointers typed from the WinHTTP declarations and filled by position from kEntryNames, so the
// member order and the name list must change together; the library handle comes after all 25 entry
// points.
struct WinHttpFunctionTable {
  decltype(&::WinHttpAddRequestHeaders) WinHttpAddRequestHeaders;
  decltype(&::WinHttpCheckPlatform) WinHttpCheckPlatform;
  decltype(&::WinHttpCloseHandle) WinHttpCloseHandle;
  decltype(&::WinHttpConnect) WinHttpConnect;
  decltype(&::WinHttpCrackUrl) WinHttpCrackUrl;
  decltype(&::WinHttpCreateUrl) WinHttpCreateUrl;
  decltype(&::WinHttpDetectAutoProxyConfigUrl) WinHttpDetectAutoProxyConfigUrl;
  decltype(&::WinHttpGetIEProxyConfigForCurrentUser) WinHttpGetIEProxyConfigForCurrentUser;
  decltype(&::WinHttpGetDefaultProxyConfiguration) WinHttpGetDefaultProxyConfiguration;
  decltype(&::WinHttpGetProxyForUrl) WinHttpGetProxyForUrl;
  decltype(&::WinHttpOpen) WinHttpOpen;
  decltype(&::WinHttpOpenRequest) WinHttpOpenRequest;
  decltype(&::WinHttpQueryAuthSchemes) WinHttpQueryAuthSchemes;
  decltype(&::WinHttpQueryDataAvailable) WinHttpQueryDataAvailable;
  decltype(&::WinHttpQueryHeaders) WinHttpQueryHeaders;
  decltype(&::WinHttpQueryOption) WinHttpQueryOption;
  decltype(&::WinHttpReadData) WinHttpReadData;
  decltype(&::WinHttpReceiveResponse) WinHttpReceiveResponse;
  decltype(&::WinHttpSendRequest) WinHttpSendRequest;
  decltype(&::WinHttpSetDefaultProxyConfiguration) WinHttpSetDefaultProxyConfiguration;
  decltype(&::WinHttpSetCredentials) WinHttpSetCredentials;
  decltype(&::WinHttpSetOption) WinHttpSetOption;
  decltype(&::WinHttpSetStatusCallback) WinHttpSetStatusCallback;
  decltype(&::WinHttpSetTimeouts) WinHttpSetTimeouts;
  decltype(&::WinHttpWriteData) WinHttpWriteData;
  // Non-null only while the table is bound; LoadWinHttp and IsWinHttpLoaded treat it as the loaded
  // flag.
  HMODULE library;
};
// With no padding, the table is exactly an array of words, which GetWinHttpTableSnapshot copies as
// such.
static_assert(sizeof(WinHttpFunctionTable) == kWinHttpTableWords * sizeof(void*),
              "the table is 25 entry points and the library handle, one word each");

// Zero at start; the wrappers call through it without checking, so an object must have succeeded
// in Initialize before any other method.
WinHttpFunctionTable g_table = {};

// Serializes loading. A namespace-scope object, so it exists before any thread
// of the program can call Initialize.
LLock g_load_lock;

// The default loader, restored whenever SetWinHttpModuleLoader is given null.
HMODULE LoadFromSystemDirectory(const wchar_t* file_name) {
  return LoadSystemLibrary(file_name);
}

// Hooks read while loading; the setters change them only under g_load_lock, so a load in progress
// never sees one switch halfway.
WinHttpModuleLoader g_module_loader = &LoadFromSystemDirectory;
WinHttpEntryLookup g_entry_lookup = &LookUpExport;

// The library stays loaded for the life of the process and is freed once, after
// the program's own code has returned.
struct WinHttpUnloader {
  WinHttpUnloader() = default;
  WinHttpUnloader(const WinHttpUnloader&) = delete;
  WinHttpUnloader& operator=(const WinHttpUnloader&) = delete;
  // Frees the library and zeroes the table, so IsWinHttpLoaded answers false from then on.
  ~WinHttpUnloader() { UnloadWinHttp(); }
};
WinHttpUnloader g_unloader;

// The entry points' names in the table's order, one after another, each ended by a
// zero byte; an empty name ends the list. Looked up in a loop: a call written out
// for each of the 25 cost the installer image half a kilobyte of code.
constexpr char kEntryNames[] =
    "WinHttpAddRequestHeaders\0"
    "WinHttpCheckPlatform\0"
    "WinHttpCloseHandle\0"
    "WinHttpConnect\0"
    "WinHttpCrackUrl\0"
    "WinHttpCreateUrl\0"
    "WinHttpDetectAutoProxyConfigUrl\0"
    "WinHttpGetIEProxyConfigForCurrentUser\0"
    "WinHttpGetDefaultProxyConfiguration\0"
    "WinHttpGetProxyForUrl\0"
    "WinHttpOpen\0"
    "WinHttpOpenRequest\0"
    "WinHttpQueryAuthSchemes\0"
    "WinHttpQueryDataAvailable\0"
    "WinHttpQueryHeaders\0"
    "WinHttpQueryOption\0"
    "WinHttpReadData\0"
    "WinHttpReceiveResponse\0"
    "WinHttpSendRequest\0"
    "WinHttpSetDefaultProxyConfiguration\0"
    "WinHttpSetCredentials\0"
    "WinHttpSetOption\0"
    "WinHttpSetStatusCallback\0"
    "WinHttpSetTimeouts\0"
    "WinHttpWriteData\0";

// The names plus the library word must fill the table, and the last entry point must sit in slot
// 24, so a name added without a slot, or a slot without a name, stops the build.
static_assert(CountProcNames(kEntryNames) + 1 == kWinHttpTableWords &&
                  offsetof(WinHttpFunctionTable, WinHttpWriteData) == 24 * sizeof(void*),
              "a name for every entry point of the table, each in its slot's place");

// On false, LoadWinHttp unloads at once, so a table with only some entry points bound is never
// kept.
bool FetchAllEntries(HMODULE module, WinHttpFunctionTable* t) noexcept {
  // Each result is in its slot before the next name is looked up; the first missing
  // name stops the loop.
  return BindProcNames(module, kEntryNames, t, g_entry_lookup);
}
// Reads the last error only on failure, so it must be applied to the WinHTTP call's result before
// anything else can change that error.
HRESULT FromBool(BOOL succeeded) noexcept {
  return succeeded ? S_OK : HResultFromLastError();
}

// Makes a string that WinHTTP filled in a lent buffer exact. The length field may
// hold all-ones, or after a failed call the capacity or a needed size, so it is
// never trusted beyond the text that is actually there.
// Measured here rather than with wcsnlen: msvcrt.dll of XP lacks it, and the static
// library's stand-in brings the image a section of unwind tables.
void FixLength(std::wstring* text, DWORD reported, DWORD capacity) noexcept {
  const wchar_t* data = text->data();
  size_t measured = 0;
  while (measured < capacity && data[measured] != L'\0') {
    ++measured;
  }
  // Example: with capacity 32 and "https" written, a reported 5 and a reported all-ones both give
  // 5; after a failed call that reports a needed size of 40 over an untouched zero buffer, the
  // measured 0 wins and the string comes back empty.
  text->resize(reported < measured ? reported : measured);
}

// Only the pointers move; the strings WinHTTP allocated stay the caller's to free with GlobalFree,
// as ScopedProxyInfo does.
void CopyOut(const WINHTTP_PROXY_INFO& from, ProxyInfo* to) noexcept {
  to->access_type = from.dwAccessType;
  to->proxy = from.lpszProxy;
  to->proxy_bypass = from.lpszProxyBypass;
}

// The creator registry. Created on first use, which is the registration of the
// WinHttp creator during static initialization; the lock makes later
// registrations and look-ups from any thread safe. It holds a key or two, so a
// list searched from the front does: an ordered tree would bring its balancing
// code, over 2 KB of the installer image.
struct CreatorEntry {
  int key;
  HttpClientCreator creator;
};

struct HttpClientRegistry {
  LLock lock;
  std::vector<CreatorEntry> creators;
};

// A function-local static, so it is built on its first call even when that call comes from another
// file's static initializer, whatever order the files initialize in.
HttpClientRegistry& Registry() noexcept {
  static HttpClientRegistry registry;
  return registry;
}

// Caller holds the registry's lock.
CreatorEntry* FindEntry(HttpClientRegistry& registry, int key) noexcept {
  // Searched from the front; RegisterHttpClientCreator keeps the keys unique, so at most one entry
  // matches.
  for (CreatorEntry& entry : registry.creators) {
    if (entry.key == key) {
      return &entry;
    }
  }
  return nullptr;
}

// The pointer is copied out under the lock, so the caller invokes the creator after the lock has
// been released.
HttpClientCreator FindCreator(int key) noexcept {
  HttpClientRegistry& registry = Registry();
  ScopedLock hold(&registry.lock);
  const CreatorEntry* found = FindEntry(registry, key);
  return found == nullptr ? nullptr : found->creator;
}

// On out of memory this yields null, which CreateHttpClient passes on; SimpleRequest then holds no
// client and its sends return NET_E_NOT_INITIALIZED.
HttpClient* CreateWinHttp() {
  return new (std::nothrow) WinHttp();
}

// Registration happens as a side effect of initializing this constant; its value is whatever
// creator key 0 held before, null unless one was registered earlier.
const HttpClientCreator g_previous_of_winhttp = RegisterHttpClientCreator(0, &CreateWinHttp);

}  // namespace

// Takes no lock itself; Initialize calls it under g_load_lock. Once loaded it returns at once, so
// every object shares the one load.
bool LoadWinHttp() noexcept {
  if (g_table.library != nullptr) {
    return true;
  }
  // Starts from an empty table so that no pointer survives from anything bound before.
  g_table = WinHttpFunctionTable{};
  HMODULE library = g_module_loader(L"winhttp.dll");
  if (library == nullptr) {
    library = g_module_loader(L"winhttp5.dll");
  }
  if (library == nullptr) {
    return false;
  }
  // Stored before binding so that UnloadWinHttp can free the library when a name is missing.
  g_table.library = library;
  if (!FetchAllEntries(library, &g_table)) {
    UnloadWinHttp();
    return false;
  }
  return true;
}

void UnloadWinHttp() noexcept {
  if (g_table.library != nullptr) {
    ::FreeLibrary(g_table.library);
  }
  g_table = WinHttpFunctionTable{};
}

bool IsWinHttpLoaded() noexcept {
  return g_table.library != nullptr;
}

// Copies the entry points and then the library handle, word for word in table order, which the
// size check above guarantees fits.
std::array<const void*, kWinHttpTableWords> GetWinHttpTableSnapshot() noexcept {
  std::array<const void*, kWinHttpTableWords> words = {};
  std::memcpy(words.data(), &g_table, sizeof(g_table));
  return words;
}

// Null restores the default; the previous loader is returned so that a caller can put it back
// afterwards.
WinHttpModuleLoader SetWinHttpModuleLoader(WinHttpModuleLoader loader) noexcept {
  ScopedLock hold(&g_load_lock);
  const WinHttpModuleLoader previous = g_module_loader;
  g_module_loader = loader != nullptr ? loader : &LoadFromSystemDirectory;
  return previous;
}

// Same rules as the loader setter: null restores LookUpExport, and the previous lookup is
// returned.
WinHttpEntryLookup SetWinHttpEntryLookup(WinHttpEntryLookup lookup) noexcept {
  ScopedLock hold(&g_load_lock);
  const WinHttpEntryLookup previous = g_entry_lookup;
  g_entry_lookup = lookup != nullptr ? lookup : &LookUpExport;
  return previous;
}

// The flag is per object while the table is per process, so a second object's first Initialize
// takes the lock but finds the library already loaded.
HRESULT WinHttp::Initialize() noexcept {
  // An object's first Initialize comes from the thread that uses it, so the flag
  // needs no lock.
  if (initialized) {
    return S_OK;
  }
  ScopedLock hold(&g_load_lock);
  if (!LoadWinHttp()) {
    return HResultFromLastError();
  }
  initialized = true;
  return S_OK;
}

HRESULT WinHttp::AddRequestHeaders(HINTERNET request, const wchar_t* headers, DWORD length,
                                   DWORD modifiers) noexcept {
  return FromBool(g_table.WinHttpAddRequestHeaders(request, headers, length, modifiers));
}

HRESULT WinHttp::CheckPlatform() noexcept {
  return FromBool(g_table.WinHttpCheckPlatform());
}

HRESULT WinHttp::Close(HINTERNET handle) noexcept {
  return FromBool(g_table.WinHttpCloseHandle(handle));
}

// The last argument is the reserved zero; a null handle is the only failure signal, so the HRESULT
// comes from the last error.
HRESULT WinHttp::Connect(HINTERNET session, const wchar_t* server, INTERNET_PORT port,
                         HINTERNET* connection) noexcept {
  *connection = g_table.WinHttpConnect(session, server, port, 0);
  return *connection != nullptr ? S_OK : HResultFromLastError();
}

HRESULT WinHttp::CrackUrl(const wchar_t* url, DWORD flags, std::wstring* scheme, std::wstring* host,
                          int* port, std::wstring* path, std::wstring* extra_info) noexcept {
  // Capacities count characters including the terminator, matching the zero-filled buffers handed
  // to WinHTTP.
  constexpr DWORD kSchemeCapacity = 32;
  constexpr DWORD kHostCapacity = 256;
  // 2,048 characters of text each, and the terminator: a ping's path and query,
  // cut at 2,048 characters, must fit, or the longest pings would never be sent.
  constexpr DWORD kPathCapacity = 2048 + 1;
  constexpr DWORD kExtraInfoCapacity = 2048 + 1;

  URL_COMPONENTS parts = {};
  parts.dwStructSize = sizeof(parts);
  // Each requested part gets a zero-filled buffer, so whatever WinHTTP leaves in
  // it is terminated within the capacity.
  if (scheme != nullptr) {
    scheme->assign(kSchemeCapacity, L'\0');
    parts.lpszScheme = scheme->data();
    parts.dwSchemeLength = kSchemeCapacity;
  }
  if (host != nullptr) {
    host->assign(kHostCapacity, L'\0');
    parts.lpszHostName = host->data();
    parts.dwHostNameLength = kHostCapacity;
  }
  if (path != nullptr) {
    path->assign(kPathCapacity, L'\0');
    parts.lpszUrlPath = path->data();
    parts.dwUrlPathLength = kPathCapacity;
  }
  if (extra_info != nullptr) {
    extra_info->assign(kExtraInfoCapacity, L'\0');
    parts.lpszExtraInfo = extra_info->data();
    parts.dwExtraInfoLength = kExtraInfoCapacity;
  }
  // The url must be non-null and terminated; its full length is passed so WinHTTP does not measure
  // it again.
  const DWORD url_length = static_cast<DWORD>(std::wcslen(url));
  const BOOL succeeded = g_table.WinHttpCrackUrl(url, url_length, flags, &parts);
  const HRESULT result = FromBool(succeeded);

  // Lengths are fixed even after a failed call, so every requested string comes back holding only
  // text actually written, often empty.
  if (scheme != nullptr) {
    FixLength(scheme, parts.dwSchemeLength, kSchemeCapacity);
  }
  if (host != nullptr) {
    FixLength(host, parts.dwHostNameLength, kHostCapacity);
  }
  if (path != nullptr) {
    FixLength(path, parts.dwUrlPathLength, kPathCapacity);
  }
  if (extra_info != nullptr) {
    FixLength(extra_info, parts.dwExtraInfoLength, kExtraInfoCapacity);
  }
  // Copied even on failure, when it is whatever the zeroed record holds after the call.
  if (port != nullptr) {
    *port = parts.nPort;
  }
  return result;
}

HRESULT WinHttp::CreateUrl(const wchar_t* scheme, const wchar_t* host, int port,
                           const wchar_t* path, const wchar_t* extra_info, DWORD flags,
                           std::wstring* url) noexcept {
  // Capacity in characters; passed in and back through length, which FixLength then clamps against
  // the text written.
  constexpr DWORD kUrlCapacity = 2084;

  // The record's string fields are not const, but WinHttpCreateUrl only reads them.
  URL_COMPONENTS parts = {};
  parts.dwStructSize = sizeof(parts);
  if (scheme != nullptr) {
    parts.lpszScheme = const_cast<wchar_t*>(scheme);
    parts.dwSchemeLength = static_cast<DWORD>(std::wcslen(scheme));
  }
  if (host != nullptr) {
    parts.lpszHostName = const_cast<wchar_t*>(host);
    parts.dwHostNameLength = static_cast<DWORD>(std::wcslen(host));
  }
  // A port of 0 leaves the record's field at its zero value.
  if (port != 0) {
    parts.nPort = static_cast<INTERNET_PORT>(port);
  }
  if (path != nullptr) {
    parts.lpszUrlPath = const_cast<wchar_t*>(path);
    parts.dwUrlPathLength = static_cast<DWORD>(std::wcslen(path));
  }
  if (extra_info != nullptr) {
    parts.lpszExtraInfo = const_cast<wchar_t*>(extra_info);
    parts.dwExtraInfoLength = static_cast<DWORD>(std::wcslen(extra_info));
  }
  url->assign(kUrlCapacity, L'\0');
  DWORD length = kUrlCapacity;
  // On failure the string is cleared so that the caller never receives the capacity's worth of
  // zeros.
  if (!g_table.WinHttpCreateUrl(&parts, flags, url->data(), &length)) {
    const HRESULT result = HResultFromLastError();
    url->clear();
    return result;
  }
  FixLength(url, length, kUrlCapacity);
  return S_OK;
}

// The text WinHTTP hands back is copied into url and freed here with GlobalFree; the call's result
// is returned whether or not text came back.
HRESULT WinHttp::DetectAutoProxyConfigUrl(DWORD flags, std::wstring* url) noexcept {
  wchar_t* text = nullptr;
  const HRESULT result = FromBool(g_table.WinHttpDetectAutoProxyConfigUrl(flags, &text));
  if (text == nullptr) {
    url->clear();
    return result;
  }
  url->assign(text);
  ::GlobalFree(text);
  return result;
}

// On failure the output is reset so that it never keeps pointers from an earlier call; on success
// its strings are the caller's to free.
HRESULT WinHttp::GetDefaultProxyConfiguration(ProxyInfo* info) noexcept {
  WINHTTP_PROXY_INFO platform = {};
  if (!g_table.WinHttpGetDefaultProxyConfiguration(&platform)) {
    *info = ProxyInfo{};
    return HResultFromLastError();
  }
  CopyOut(platform, info);
  return S_OK;
}

// fAutoDetect becomes a bool; on failure the whole record is reset to its defaults.
HRESULT WinHttp::GetIEProxyConfiguration(CurrentUserIEProxyConfig* config) noexcept {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG platform = {};
  if (!g_table.WinHttpGetIEProxyConfigForCurrentUser(&platform)) {
    *config = CurrentUserIEProxyConfig{};
    return HResultFromLastError();
  }
  config->auto_detect = platform.fAutoDetect != FALSE;
  config->auto_config_url = platform.lpszAutoConfigUrl;
  config->proxy = platform.lpszProxy;
  config->proxy_bypass = platform.lpszProxyBypass;
  return S_OK;
}

// Null options pass null to WinHTTP rather than an empty record.
HRESULT WinHttp::GetProxyForUrl(HINTERNET session, const wchar_t* url,
                                const AutoProxyOptions* options, ProxyInfo* info) noexcept {
  WINHTTP_AUTOPROXY_OPTIONS platform_options = {};
  if (options != nullptr) {
    platform_options.dwFlags = options->flags;
    platform_options.dwAutoDetectFlags = options->auto_detect_flags;
    platform_options.lpszAutoConfigUrl = options->auto_config_url;
    platform_options.fAutoLogonIfChallenged = options->auto_logon_if_challenged ? TRUE : FALSE;
  }
  WINHTTP_PROXY_INFO platform = {};
  if (!g_table.WinHttpGetProxyForUrl(session, url, options != nullptr ? &platform_options : nullptr,
                                     &platform)) {
    *info = ProxyInfo{};
    return HResultFromLastError();
  }
  CopyOut(platform, info);
  return S_OK;
}

HRESULT WinHttp::Open(const wchar_t* user_agent, DWORD access_type, const wchar_t* proxy,
                      const wchar_t* proxy_bypass, HINTERNET* session) noexcept {
  // Flags 0: a synchronous session, whose calls another thread can abort by
  // closing the handle.
  *session = g_table.WinHttpOpen(user_agent, access_type, proxy, proxy_bypass, 0);
  return *session != nullptr ? S_OK : HResultFromLastError();
}

HRESULT WinHttp::OpenRequest(HINTERNET connection, const wchar_t* verb, const wchar_t* object_name,
                             const wchar_t* version, const wchar_t* referrer,
                             const wchar_t** accept_types, DWORD flags,
                             HINTERNET* request) noexcept {
  *request = g_table.WinHttpOpenRequest(connection, verb, object_name, version, referrer,
                                        accept_types, flags);
  return *request != nullptr ? S_OK : HResultFromLastError();
}

// All three outputs are zeroed on failure, so a caller that ignores the result sees no scheme at
// all.
HRESULT WinHttp::QueryAuthSchemes(HINTERNET request, DWORD* supported, DWORD* first,
                                  DWORD* target) noexcept {
  DWORD supported_schemes = 0;
  DWORD first_scheme = 0;
  DWORD auth_target = 0;
  if (!g_table.WinHttpQueryAuthSchemes(request, &supported_schemes, &first_scheme, &auth_target)) {
    *supported = 0;
    *first = 0;
    *target = 0;
    return HResultFromLastError();
  }
  *supported = supported_schemes;
  *first = first_scheme;
  *target = auth_target;
  return S_OK;
}

// Zeroed on failure; SimpleRequest's read loop treats that as nothing available and still calls
// ReadData with a one-byte buffer.
HRESULT WinHttp::QueryDataAvailable(HINTERNET request, DWORD* bytes) noexcept {
  DWORD available = 0;
  if (!g_table.WinHttpQueryDataAvailable(request, &available)) {
    *bytes = 0;
    return HResultFromLastError();
  }
  *bytes = available;
  return S_OK;
}

HRESULT WinHttp::QueryHeaders(HINTERNET request, DWORD info_level, const wchar_t* name,
                              void* buffer, DWORD* buffer_length, DWORD* index) noexcept {
  return FromBool(
      g_table.WinHttpQueryHeaders(request, info_level, name, buffer, buffer_length, index));
}

HRESULT WinHttp::QueryOption(HINTERNET handle, DWORD option, void* buffer,
                             DWORD* buffer_length) noexcept {
  return FromBool(g_table.WinHttpQueryOption(handle, option, buffer, buffer_length));
}

HRESULT WinHttp::ReadData(HINTERNET request, void* buffer, DWORD to_read, DWORD* read) noexcept {
  // A local count: the caller's stays untouched when the read fails.
  DWORD count = 0;
  if (!g_table.WinHttpReadData(request, buffer, to_read, &count)) {
    return HResultFromLastError();
  }
  *read = count;
  return S_OK;
}

HRESULT WinHttp::ReceiveResponse(HINTERNET request) noexcept {
  return FromBool(g_table.WinHttpReceiveResponse(request, nullptr));
}

// The object itself is the request's context value, handed to every status callback;
// StatusCallbackTrace ignores it.
HRESULT WinHttp::SendRequest(HINTERNET request, const wchar_t* headers, DWORD headers_length,
                             const void* optional, DWORD optional_length,
                             DWORD total_length) noexcept {
  // WinHTTP takes the optional data as non-const but only sends it.
  return FromBool(g_table.WinHttpSendRequest(request, headers, headers_length,
                                             const_cast<void*>(optional), optional_length,
                                             total_length, reinterpret_cast<DWORD_PTR>(this)));
}

// The final argument is WinHTTP's reserved parameter; SimpleRequest passes empty user and password
// so that proxy authentication runs with the logged-on user's default credentials.
HRESULT WinHttp::SetCredentials(HINTERNET request, DWORD targets, DWORD scheme, const wchar_t* user,
                                const wchar_t* password) noexcept {
  return FromBool(g_table.WinHttpSetCredentials(request, targets, scheme, user, password, nullptr));
}

// info must be non-null; its strings are lent for the call only.
HRESULT WinHttp::SetDefaultProxyConfiguration(const ProxyInfo* info) noexcept {
  WINHTTP_PROXY_INFO platform = {};
  platform.dwAccessType = info->access_type;
  platform.lpszProxy = info->proxy;
  platform.lpszProxyBypass = info->proxy_bypass;
  return FromBool(g_table.WinHttpSetDefaultProxyConfiguration(&platform));
}

HRESULT WinHttp::SetOption(HINTERNET handle, DWORD option, void* buffer, DWORD length) noexcept {
  return FromBool(g_table.WinHttpSetOption(handle, option, buffer, length));
}

// Returns the callback previously installed, not an HRESULT, so failure shows only through the
// value WinHTTP returns.
WINHTTP_STATUS_CALLBACK WinHttp::SetStatusCallback(HINTERNET handle,
                                                   WINHTTP_STATUS_CALLBACK callback,
                                                   DWORD notification_flags) noexcept {
  return g_table.WinHttpSetStatusCallback(handle, callback, notification_flags, 0);
}

HRESULT WinHttp::SetTimeouts(HINTERNET handle, int resolve, int connect, int send,
                             int receive) noexcept {
  return FromBool(g_table.WinHttpSetTimeouts(handle, resolve, connect, send, receive));
}

HRESULT WinHttp::WriteData(HINTERNET request, const void* buffer, DWORD to_write,
                           DWORD* written) noexcept {
  // Unlike ReadData, the caller's count is zeroed when the write fails.
  DWORD count = 0;
  if (!g_table.WinHttpWriteData(request, buffer, to_write, &count)) {
    *written = 0;
    return HResultFromLastError();
  }
  *written = count;
  return S_OK;
}

// The first call asks with no buffer for the size in bytes; any other outcome, success included,
// returns at once and leaves value untouched. Example: 100 characters of headers report 202 bytes,
// the buffer gets 101 characters, and the second call reports 200 bytes, so the text ends at 100.
HRESULT HttpClient::QueryHeadersString(HINTERNET request, DWORD info_level, const wchar_t* name,
                                       std::wstring* value) noexcept {
  constexpr HRESULT kInsufficientBuffer = HResultFromWin32(ERROR_INSUFFICIENT_BUFFER);
  DWORD length = 0;
  const HRESULT probe = QueryHeaders(request, info_level, name, nullptr, &length, nullptr);
  if (probe != kInsufficientBuffer) {
    return probe;
  }
  std::wstring text(length / sizeof(wchar_t), L'\0');
  const HRESULT result = QueryHeaders(request, info_level, name, text.data(), &length, nullptr);
  if (FAILED(result)) {
    return result;
  }
  text.resize(length / sizeof(wchar_t));
  *value = text;
  return S_OK;
}

// The number flag makes WinHTTP parse the header into a DWORD; a missing header fails, which is
// how SimpleRequest keeps content_length at 0 when no Content-Length arrives.
HRESULT HttpClient::QueryHeadersNumber(HINTERNET request, DWORD info_level, DWORD* value) noexcept {
  // Read into a local so that a failed query can never leave a partial value.
  DWORD number = 0;
  DWORD length = sizeof(number);
  const HRESULT result = QueryHeaders(request, info_level | WINHTTP_QUERY_FLAG_NUMBER,
                                      WINHTTP_HEADER_NAME_BY_INDEX, &number, &length, nullptr);
  if (FAILED(result)) {
    return result;
  }
  *value = number;
  return S_OK;
}

// Null when neither key is registered or when the creator itself returns null.
HttpClient* CreateHttpClient() noexcept {
  HttpClientCreator creator = FindCreator(0);
  if (creator == nullptr) {
    creator = FindCreator(1);
  }
  return creator != nullptr ? creator() : nullptr;
}

// An unknown key with a creator is appended and null returned; an unknown key with null changes
// nothing; a known key with a creator is replaced; a known key with null is removed. Each case
// that finds the key returns the creator it held.
HttpClientCreator RegisterHttpClientCreator(int key, HttpClientCreator creator) noexcept {
  HttpClientRegistry& registry = Registry();
  ScopedLock hold(&registry.lock);
  CreatorEntry* found = FindEntry(registry, key);
  if (found == nullptr) {
    if (creator != nullptr) {
      registry.creators.push_back(CreatorEntry{key, creator});
    }
    return nullptr;
  }
  const HttpClientCreator previous = found->creator;
  if (creator != nullptr) {
    found->creator = creator;
    return previous;
  }
  // The order of the entries means nothing: the last one takes the removed one's place.
  *found = registry.creators.back();
  registry.creators.pop_back();
  return previous;
}

}  // namespace velmo
