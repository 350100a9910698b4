/*
 * Exercises the registry helpers: parsing a root name off a textual path, the RegKey handle
 * wrapper, the typed ReadRegistryValue reader with its string, number, binary and multi-string
 * branches, multi-string splitting, and the two updater-key helpers. Each test writes values with
 * plain registry calls into scratch keys, then reads them back through the code under test. It
 * compares exact HRESULT codes and exact output contents. Tests that touch machine-wide paths
 * redirect HKEY_LOCAL_MACHINE to a scratch key for their scope, so paths naming HKLM land there.
 * Many cases preset outputs with stale text or sentinel patterns to show what each read
 * overwrites, clears or leaves alone.
 */
#include "common/registry.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

// Expected results as full HRESULT values, so every check compares an exact code; the 0x8007
// prefix is the standard form of a wrapped Win32 error.
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070002u);
constexpr HRESULT kPathNotFound = static_cast<HRESULT>(0x80070003u);
constexpr HRESULT kInvalidHandle = static_cast<HRESULT>(0x80070006u);
constexpr HRESULT kInvalidArg = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT kMoreData = static_cast<HRESULT>(0x800700EAu);
constexpr HRESULT kUnknownRootForOpen = static_cast<HRESULT>(0x80070273u);
constexpr HRESULT kTypeMismatch = static_cast<HRESULT>(0x8007065Du);

// Relative to the machine root; the shared key below is nested inside it, which lets the
// UpdaterValueExists test place a value one level too deep.
constexpr wchar_t kUpdaterSubkey[] = L"Software\\Tarvik\\Tarvik Updater";
constexpr wchar_t kSharedSubkey[] = L"Software\\Tarvik\\Tarvik Updater\\Shared";
// The shared report-id table, as every process of the product knows it.
constexpr wchar_t kSharedKeyPath[] = L"HKLM\\Software\\Tarvik\\Tarvik Updater\\Shared";
constexpr wchar_t kReportIdsValue[] = L"report_ids";
// Fixed by the tests: StoreReportIdsValue must write exactly this many bytes, no more and no
// fewer.
constexpr size_t kReportIdsSize = 124;

// Raw bytes of wide text, embedded zeros included; `chars` counts characters.
std::string WideBytes(const wchar_t* text, size_t chars) {
  // `chars` includes any terminator the caller wants stored, so embedded zeros survive;
  // WideBytes(L"hello", 6) gives 12 bytes on Windows, where wchar_t is two bytes.
  return std::string(reinterpret_cast<const char*>(text), chars * sizeof(wchar_t));
}

// REQUIRE stops the test case if a setup write fails, so no later check runs against a
// half-prepared key; an empty string stores a zero-length value.
void SetRawValue(HKEY key, const wchar_t* name, DWORD type, const std::string& bytes) {
  REQUIRE(::RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                           static_cast<DWORD>(bytes.size())) == ERROR_SUCCESS);
}

// Opened with full access so callers can write through the handle; each caller closes it itself.
HKEY CreateRawKey(HKEY root, const wchar_t* subkey) {
  HKEY key = nullptr;
  REQUIRE(::RegCreateKeyExW(root, subkey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) ==
          ERROR_SUCCESS);
  return key;
}

// Defaults describe a present value of zero length, which is what QueryRaw leaves when it skips
// the second read.
struct RawValue {
  LSTATUS status = ERROR_SUCCESS;
  DWORD type = REG_NONE;
  std::string bytes;
};

// Reads a value with the plain registry call, bypassing the code under test.
RawValue QueryRaw(HKEY root, const std::wstring& subkey, const wchar_t* name) {
  RawValue raw;
  HKEY key = nullptr;
  raw.status = ::RegOpenKeyExW(root, subkey.c_str(), 0, KEY_READ, &key);
  if (raw.status != ERROR_SUCCESS) {
    return raw;
  }
  // The first query asks only for type and size; the second fills a buffer of that size, and the
  // resize afterwards trims to what was actually returned.
  DWORD size = 0;
  raw.status = ::RegQueryValueExW(key, name, nullptr, &raw.type, nullptr, &size);
  // A zero-length value skips the data read, leaving `bytes` empty with a success status.
  if (raw.status == ERROR_SUCCESS && size != 0) {
    raw.bytes.resize(size);
    raw.status = ::RegQueryValueExW(key, name, nullptr, &raw.type,
                                    reinterpret_cast<BYTE*>(&raw.bytes[0]), &size);
    raw.bytes.resize(size);
  }
  ::RegCloseKey(key);
  return raw;
}

}  // namespace

TEST_CASE("ParseRegistryRoot splits at the first backslash and knows four roots") {
  struct Case {
    const wchar_t* path;
    HKEY root;
    const wchar_t* rest;  // the path after the call
  };
  // Each row gives the input path, the root expected back, and what the path must hold afterwards;
  // the doubled backslash row shows only one separator is consumed.
  const Case cases[] = {
      {L"HKLM\\Software\\Tarvik", HKEY_LOCAL_MACHINE, L"Software\\Tarvik"},
      {L"hklm\\Software", HKEY_LOCAL_MACHINE, L"Software"},
      {L"HKEY_LOCAL_MACHINE\\a\\b\\c", HKEY_LOCAL_MACHINE, L"a\\b\\c"},
      {L"hKeY_lOcAl_MaChInE\\x", HKEY_LOCAL_MACHINE, L"x"},
      {L"HKCU\\Software", HKEY_CURRENT_USER, L"Software"},
      {L"HKEY_CURRENT_USER", HKEY_CURRENT_USER, L""},
      {L"hkcu\\", HKEY_CURRENT_USER, L""},
      {L"HKU\\.DEFAULT", HKEY_USERS, L".DEFAULT"},
      {L"hkey_users", HKEY_USERS, L""},
      {L"HKCR\\.txt", HKEY_CLASSES_ROOT, L".txt"},
      {L"HKEY_CLASSES_ROOT\\CLSID\\{x}", HKEY_CLASSES_ROOT, L"CLSID\\{x}"},
      {L"HKLM\\\\double", HKEY_LOCAL_MACHINE, L"\\double"},
      // Unknown roots: the path is not touched.
      {L"HKCC\\Software", nullptr, L"HKCC\\Software"},
      {L"HKEY_CURRENT_CONFIG", nullptr, L"HKEY_CURRENT_CONFIG"},
      {L"HKLMX\\Software", nullptr, L"HKLMX\\Software"},
      {L"HKL\\Software", nullptr, L"HKL\\Software"},
      {L"Software\\HKLM", nullptr, L"Software\\HKLM"},
      {L"\\HKLM", nullptr, L"\\HKLM"},
      {L" HKLM\\x", nullptr, L" HKLM\\x"},
      {L"", nullptr, L""},
  };
  for (const Case& c : cases) {
    CAPTURE(Narrow(c.path));
    std::wstring path = c.path;
    // The path is rewritten only when a root is recognised; prefix matches such as HKLMX or a
    // leading space leave it as it was.
    CHECK(ParseRegistryRoot(&path) == c.root);
    CHECK(path == c.rest);
  }
  // A null path is answered with a null root rather than dereferenced.
  CHECK(ParseRegistryRoot(nullptr) == nullptr);
}

TEST_CASE("Paths reach the root they name") {
  ScratchRegKey machine;
  ScratchRegKey user;
  HKEY machine_sub = CreateRawKey(machine.key(), L"Sub");
  // Little-endian DWORD 1 under the machine key, and 2 under the user key below, so each read
  // reveals which root answered.
  SetRawValue(machine_sub, L"marker", REG_DWORD, std::string("\x01\x00\x00\x00", 4));
  ::RegCloseKey(machine_sub);
  SetRawValue(user.key(), L"marker", REG_DWORD, std::string("\x02\x00\x00\x00", 4));
  // For this scope, paths naming HKLM are expected to land in the machine scratch key.
  ScopedRootRedirect redirect(HKEY_LOCAL_MACHINE, machine.key());

  struct Case {
    std::wstring path;
    DWORD marker;
  };
  const Case cases[] = {
      {L"hklm\\Sub", 1},
      {L"HKLM\\Sub", 1},
      {L"HKEY_LOCAL_MACHINE\\Sub", 1},
      {L"hkcu\\" + user.subkey(), 2},
      {L"HKEY_CURRENT_USER\\" + user.subkey(), 2},
  };
  for (const Case& c : cases) {
    CAPTURE(Narrow(c.path));
    RegKey key;
    // Both the RegKey route and the one-shot ReadRegistryValue route must resolve every spelling
    // of the same root.
    REQUIRE(key.OpenPath(c.path.c_str(), KEY_READ) == S_OK);
    DWORD marker = 0;
    CHECK(key.ReadDword(L"marker", &marker) == S_OK);
    CHECK(marker == c.marker);
    marker = 0;
    CHECK(ReadRegistryValue(c.path.c_str(), L"marker", kRegistryDword, &marker, nullptr) == S_OK);
    CHECK(marker == c.marker);
  }

  // A root name alone opens the root itself.
  {
    RegKey root;
    // A bare root name, with no subkey, opens the root itself so a child can be opened beneath it.
    REQUIRE(root.OpenPath(L"HKEY_CURRENT_USER", KEY_READ) == S_OK);
    RegKey child;
    REQUIRE(child.Open(root.key(), user.subkey().c_str(), KEY_READ) == S_OK);
    DWORD marker = 0;
    CHECK(child.ReadDword(L"marker", &marker) == S_OK);
    CHECK(marker == 2);

    RegKey users;
    REQUIRE(users.OpenPath(L"hku", KEY_READ) == S_OK);
    CHECK(child.Open(users.key(), L".DEFAULT", KEY_READ) == S_OK);

    // Closing what was opened for a bare root must leave the process's root usable.
    CHECK(root.Close() == S_OK);
    CHECK(users.Close() == S_OK);
    marker = 0;
    CHECK(ReadRegistryValue(user.path().c_str(), L"marker", kRegistryDword, &marker, nullptr) ==
          S_OK);
    CHECK(marker == 2);
  }
}

TEST_CASE("Unknown roots fail without opening or reading anything") {
  ScratchRegKey scratch;
  const wchar_t* const paths[] = {L"HKCC\\Software", L"HKEY_CURRENT_CONFIG\\Software",
                                  L"Software\\Tarvik", L"\\Software", L""};
  for (const wchar_t* path : paths) {
    CAPTURE(Narrow(path));
    RegKey key;
    // A key is held first so the check after OpenPath can see whether a failed open disturbed it.
    REQUIRE(key.Open(HKEY_CURRENT_USER, scratch.subkey().c_str(), KEY_READ) == S_OK);
    const HKEY held = key.key();
    // OpenPath and ReadRegistryValue report an unknown root with different codes,
    // kUnknownRootForOpen here and kPathNotFound below.
    CHECK(key.OpenPath(path, KEY_READ) == kUnknownRootForOpen);
    CHECK(key.key() == held);

    DWORD number = 7;
    CHECK(ReadRegistryValue(path, L"v", kRegistryDword, &number, nullptr) == kPathNotFound);
    // Number reads leave the destination alone on failure, while string reads null the pointer and
    // empty the string.
    CHECK(number == 7);
    wchar_t sentinel[1] = {};
    wchar_t* text = sentinel;
    CHECK(ReadRegistryValue(path, L"v", kRegistryString, &text, nullptr) == kPathNotFound);
    CHECK(text == nullptr);
    std::wstring stale = L"stale";
    CHECK(ReadRegistryString(path, L"v", &stale) == kPathNotFound);
    CHECK(stale.empty());
  }
}

TEST_CASE("String reads terminate whatever is stored and never keep stale text") {
  ScratchRegKey scratch;
  // Sets the variable in this process so the REG_EXPAND_SZ case has a known expansion.
  REQUIRE(::SetEnvironmentVariableW(L"TARVIK_REGISTRY_TEST", L"expanded"));
  // Stored with its terminator this is 6002 bytes.
  const std::wstring long_text(3000, L'q');

  struct Case {
    const wchar_t* name;
    DWORD type;
    std::string bytes;
    const wchar_t* expected;  // null: use long_text
  };
  // Byte counts drive each case: "odd" is 7 bytes, three characters plus a lone byte that is
  // dropped; "expand" is 24 characters plus a terminator; "dword" is two wide characters with no
  // terminator, so the reader must add one.
  const Case cases[] = {
      {L"plain", REG_SZ, WideBytes(L"hello", 6), L"hello"},
      {L"empty", REG_SZ, WideBytes(L"", 1), L""},
      {L"no_bytes", REG_SZ, std::string(), L""},
      {L"unterminated", REG_SZ, WideBytes(L"abc", 3), L"abc"},
      // The dangling byte is not half of a character worth keeping.
      {L"odd", REG_SZ, WideBytes(L"abc", 3) + "d", L"abc"},
      {L"odd_one_byte", REG_SZ, "x", L""},
      {L"inner_zero", REG_SZ, WideBytes(L"a\0b", 4), L"a"},
      {L"expand", REG_EXPAND_SZ, WideBytes(L"%TARVIK_REGISTRY_TEST%\\x", 25), L"expanded\\x"},
      // The stored type is not compared with the one asked for.
      {L"dword", REG_DWORD, std::string("A\0B\0", 4), L"AB"},
      {L"long", REG_SZ, WideBytes(long_text.c_str(), long_text.size() + 1), nullptr},
  };
  for (const Case& c : cases) {
    SetRawValue(scratch.key(), c.name, c.type, c.bytes);
  }
  for (const Case& c : cases) {
    CAPTURE(Narrow(c.name));
    const std::wstring expected = c.expected != nullptr ? c.expected : long_text;

    wchar_t* buffer = nullptr;
    CHECK(ReadRegistryValue(scratch.path().c_str(), c.name, kRegistryString, &buffer, nullptr) ==
          S_OK);
    // The caller owns the returned buffer; the test frees it with an array deleter and checks it
    // for null before reading it.
    const std::unique_ptr<wchar_t[]> owner(buffer);
    REQUIRE(buffer != nullptr);
    CHECK(std::wstring(buffer) == expected);

    std::wstring text = L"stale";
    // Every case is read three ways, the allocated buffer, the path-based string read and
    // RegKey::ReadString, and all must agree.
    CHECK(ReadRegistryString(scratch.path().c_str(), c.name, &text) == S_OK);
    CHECK(text == expected);

    RegKey key;
    REQUIRE(key.Open(HKEY_CURRENT_USER, scratch.subkey().c_str(), KEY_READ) == S_OK);
    text = L"stale";
    CHECK(key.ReadString(c.name, &text) == S_OK);
    CHECK(text == expected);
  }
}

TEST_CASE("String reads of a missing key or value report it and empty the string") {
  ScratchRegKey scratch;
  // A missing value in an existing key and a missing key both report kNotFound, unlike an unknown
  // root.
  const std::wstring missing_key = scratch.path() + L"\\missing";
  const std::wstring paths[] = {scratch.path(), missing_key};
  for (const std::wstring& path : paths) {
    CAPTURE(Narrow(path));
    wchar_t sentinel[1] = {};
    wchar_t* buffer = sentinel;
    CHECK(ReadRegistryValue(path.c_str(), L"absent", kRegistryString, &buffer, nullptr) ==
          kNotFound);
    // On failure the buffer pointer is nulled, so the caller never frees or reads the sentinel.
    CHECK(buffer == nullptr);
    std::wstring text = L"stale";
    CHECK(ReadRegistryString(path.c_str(), L"absent", &text) == kNotFound);
    CHECK(text.empty());
  }
}

TEST_CASE("String reads take the key's default value for a null name") {
  ScratchRegKey scratch;
  // A null value name addresses the key's unnamed default value; all three string readers must
  // honour it.
  SetRawValue(scratch.key(), nullptr, REG_SZ, WideBytes(L"FIREFOX.EXE", 12));
  std::wstring text;
  CHECK(ReadRegistryString(scratch.path().c_str(), nullptr, &text) == S_OK);
  CHECK(text == L"FIREFOX.EXE");
  RegKey key;
  REQUIRE(key.Open(HKEY_CURRENT_USER, scratch.subkey().c_str(), KEY_READ) == S_OK);
  text.clear();
  CHECK(key.ReadString(nullptr, &text) == S_OK);
  CHECK(text == L"FIREFOX.EXE");
  wchar_t* buffer = nullptr;
  CHECK(key.ReadStringBuffer(nullptr, &buffer) == S_OK);
  const std::unique_ptr<wchar_t[]> owner(buffer);
  REQUIRE(buffer != nullptr);
  CHECK(std::wstring(buffer) == L"FIREFOX.EXE");
}

TEST_CASE("Number reads fill exactly their destination") {
  ScratchRegKey scratch;
  // Every byte is 0xA5, so any byte a read touches shows up in the result.
  constexpr ULONGLONG kPreset = 0xA5A5A5A5A5A5A5A5ull;

  struct Case {
    const wchar_t* name;
    DWORD type;
    std::string bytes;
    DWORD code;
    HRESULT result;
    ULONGLONG expected;  // the whole 8-byte destination after the read
  };
  // Worked case: "dword" writes only the low four bytes, giving 0xA5A5A5A512345678;
  // "dword_as_qword" zeroes all eight first, giving 0x12345678; "two_bytes" writes 0x0000BBAA into
  // the low DWORD, keeping the upper preset half.
  const Case cases[] = {
      {L"dword", REG_DWORD, std::string("\x78\x56\x34\x12", 4), kRegistryDword, S_OK,
       0xA5A5A5A512345678ull},
      {L"qword", REG_QWORD, std::string("\x88\x77\x66\x55\x44\x33\x22\x11", 8), kRegistryQword,
       S_OK, 0x1122334455667788ull},
      // A shorter value is widened with zeros, not with what the caller held.
      {L"dword_as_qword", REG_DWORD, std::string("\x78\x56\x34\x12", 4), kRegistryQword, S_OK,
       0x0000000012345678ull},
      {L"two_bytes", REG_BINARY, std::string("\xAA\xBB", 2), kRegistryDword, S_OK,
       0xA5A5A5A50000BBAAull},
      {L"no_bytes", REG_BINARY, std::string(), kRegistryDword, S_OK, 0xA5A5A5A500000000ull},
      // A larger value does not fit: the registry's ERROR_MORE_DATA, destination untouched.
      {L"qword_as_dword", REG_QWORD, std::string("\x88\x77\x66\x55\x44\x33\x22\x11", 8),
       kRegistryDword, kMoreData, kPreset},
      {L"port_text", REG_SZ, WideBytes(L"8080", 5), kRegistryDword, kMoreData, kPreset},
      {L"twelve", REG_BINARY, std::string(12, '\x01'), kRegistryQword, kMoreData, kPreset},
  };
  for (const Case& c : cases) {
    SetRawValue(scratch.key(), c.name, c.type, c.bytes);
  }
  RegKey key;
  REQUIRE(key.Open(HKEY_CURRENT_USER, scratch.subkey().c_str(), KEY_READ) == S_OK);
  for (const Case& c : cases) {
    CAPTURE(Narrow(c.name));
    ULONGLONG destination = kPreset;
    CHECK(ReadRegistryValue(scratch.path().c_str(), c.name, c.code, &destination, nullptr) ==
          c.result);
    CHECK(destination == c.expected);
    if (c.code == kRegistryDword) {
      destination = kPreset;
      // ReadDword receives the low half of the 8-byte destination, so on little-endian Windows the
      // same whole-value expectation applies.
      CHECK(key.ReadDword(c.name, reinterpret_cast<DWORD*>(&destination)) == c.result);
      CHECK(destination == c.expected);
    }
  }

  // A missing value leaves the destination as preset for both widths.
  for (const DWORD code : {kRegistryDword, kRegistryQword}) {
    CAPTURE(code);
    ULONGLONG destination = kPreset;
    CHECK(ReadRegistryValue(scratch.path().c_str(), L"absent", code, &destination, nullptr) ==
          kNotFound);
    CHECK(destination == kPreset);
  }
}

TEST_CASE("Binary reads hand over an exact block and its size") {
  ScratchRegKey scratch;
  std::string report(kReportIdsSize, '\0');
  for (size_t i = 0; i < report.size(); ++i) {
    // The char cast wraps modulo 256, for example i = 40 gives 283, stored as 27, so the block is
    // not a run of one value.
    report[i] = static_cast<char>(i * 7 + 3);
  }
  struct Case {
    const wchar_t* name;
    DWORD type;
    std::string bytes;
  };
  const Case cases[] = {
      {L"bytes", REG_BINARY, std::string("\x00\x01\x02\xFF\x80", 5)},
      {L"report", REG_BINARY, report},
      {L"text", REG_SZ, WideBytes(L"hi", 3)},
      {L"odd_text", REG_SZ, WideBytes(L"hi", 2) + "!"},
      {L"empty", REG_BINARY, std::string()},
  };
  for (const Case& c : cases) {
    SetRawValue(scratch.key(), c.name, c.type, c.bytes);
  }
  RegKey key;
  REQUIRE(key.Open(HKEY_CURRENT_USER, scratch.subkey().c_str(), KEY_READ) == S_OK);
  for (const Case& c : cases) {
    CAPTURE(Narrow(c.name));
    BYTE* block = nullptr;
    // Size starts at 99 so the check proves the reader writes it.
    DWORD size = 99;
    CHECK(ReadRegistryValue(scratch.path().c_str(), c.name, kRegistryBinary, &block, &size) ==
          S_OK);
    std::unique_ptr<BYTE[]> owner(block);
    CHECK(size == c.bytes.size());
    // A zero-length value comes back as a null block, not an empty allocation.
    CHECK((block == nullptr) == c.bytes.empty());
    // memcmp is guarded so a wrong size cannot read past either buffer.
    if (block != nullptr && size == c.bytes.size()) {
      CHECK(std::memcmp(block, c.bytes.data(), size) == 0);
    }

    DWORD type = REG_NONE;
    block = nullptr;
    size = 99;
    // ReadBytes additionally reports the stored type, which must match what was written.
    CHECK(key.ReadBytes(c.name, &type, &size, &block) == S_OK);
    owner.reset(block);
    CHECK(type == c.type);
    CHECK(size == c.bytes.size());
    CHECK((block == nullptr) == c.bytes.empty());
  }

  BYTE sentinel[1] = {};
  BYTE* block = sentinel;
  DWORD size = 99;
  CHECK(ReadRegistryValue(scratch.path().c_str(), L"absent", kRegistryBinary, &block, &size) ==
        kNotFound);
  CHECK(block == nullptr);
  CHECK(size == 0);
}

TEST_CASE("Multi-strings are split only when properly closed") {
  ScratchRegKey scratch;
  using List = std::vector<std::wstring>;
  struct Case {
    const wchar_t* name;
    DWORD type;
    std::string bytes;
    HRESULT result;
    List expected;
  };
  // Worked cases: "two" is a,0,b,0,0; "unclosed" is a,0,b,0 with only one zero after the last
  // string; "odd_short" is a,0 plus one zero byte, 5 bytes; "odd_closed" is a,0,0 plus a dangling
  // byte and still closes.
  const Case cases[] = {
      {L"two", REG_MULTI_SZ, WideBytes(L"a\0b\0", 5), S_OK, {L"a", L"b"}},
      {L"three", REG_MULTI_SZ, WideBytes(L"x\0yy\0zzz\0", 10), S_OK, {L"x", L"yy", L"zzz"}},
      {L"no_bytes", REG_MULTI_SZ, std::string(), S_OK, {}},
      {L"one_zero", REG_MULTI_SZ, WideBytes(L"", 1), S_OK, {}},
      {L"two_zeros", REG_MULTI_SZ, WideBytes(L"\0", 2), S_OK, {}},
      // An empty string ends the list.
      {L"inner_empty", REG_MULTI_SZ, WideBytes(L"a\0\0b\0", 6), S_OK, {L"a"}},
      {L"unclosed", REG_MULTI_SZ, WideBytes(L"a\0b", 4), kInvalidArg, {}},
      {L"no_zero", REG_MULTI_SZ, WideBytes(L"ab", 2), kInvalidArg, {}},
      // An odd byte is not half of a closing zero: "a", 0 and one zero byte.
      {L"odd_short", REG_MULTI_SZ, WideBytes(L"a", 2) + std::string(1, '\0'), kInvalidArg, {}},
      {L"odd_closed", REG_MULTI_SZ, WideBytes(L"a\0", 3) + "x", S_OK, {L"a"}},
      // The stored type is not compared: a one-string REG_SZ lacks the list's end.
      {L"plain", REG_SZ, WideBytes(L"x", 2), kInvalidArg, {}},
  };
  for (const Case& c : cases) {
    SetRawValue(scratch.key(), c.name, c.type, c.bytes);
  }
  for (const Case& c : cases) {
    CAPTURE(Narrow(c.name));
    // The stale entry shows the list is cleared on both success and failure.
    List list = {L"stale"};
    CHECK(ReadRegistryValue(scratch.path().c_str(), c.name, kRegistryMultiString, &list, nullptr) ==
          c.result);
    CHECK(list == c.expected);
  }
  List list;
  CHECK(ReadRegistryValue(scratch.path().c_str(), L"absent", kRegistryMultiString, &list,
                          nullptr) == kNotFound);
}

TEST_CASE("SplitMultiString reads only the bytes it is given") {
  using List = std::vector<std::wstring>;
  // Zeros after the counted bytes must not close a list that the count leaves open.
  const std::string data = WideBytes(L"a\0b\0\0", 6);  // a, 0, b, 0, 0, 0
  struct Case {
    DWORD byte_count;
    HRESULT result;
    List expected;
  };
  // Worked counts: 4 bytes hold a,0 and 8 hold a,0,b,0, each with one zero only, so both fail; 9
  // adds just half a character; 10 reaches the second zero after b. Fewer than two whole
  // characters succeed as an empty list.
  const Case cases[] = {
      {0, S_OK, {}},
      {1, S_OK, {}},
      {2, S_OK, {}},  // one character is too short to be a list
      {3, S_OK, {}},
      {4, kInvalidArg, {}},
      {6, kInvalidArg, {}},
      {8, kInvalidArg, {}},
      {9, kInvalidArg, {}},
      {10, S_OK, {L"a", L"b"}},
      {11, S_OK, {L"a", L"b"}},
      {12, S_OK, {L"a", L"b"}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.byte_count);
    // A block of exactly the counted size, so a read past it would leave the block.
    std::unique_ptr<BYTE[]> block(new BYTE[c.byte_count + 1]);
    // Only the counted bytes are copied, so the later zeros in `data` are out of the reader's
    // view.
    std::memcpy(block.get(), data.data(), c.byte_count);
    List list = {L"stale"};
    CHECK(SplitMultiString(c.byte_count, block.get(), &list) == c.result);
    CHECK(list == c.expected);
  }
  List list = {L"stale"};
  // Null data with a zero count still succeeds and clears the list; a null list is refused with
  // kInvalidArg.
  CHECK(SplitMultiString(0, nullptr, &list) == S_OK);
  CHECK(list.empty());
  CHECK(SplitMultiString(0, nullptr, nullptr) == kInvalidArg);
}

TEST_CASE("Unsupported type codes are refused") {
  ScratchRegKey scratch;
  SetRawValue(scratch.key(), L"v", REG_EXPAND_SZ, WideBytes(L"x", 2));
  // Each code here is refused with kTypeMismatch, and the destination stays zero.
  for (const DWORD code : {DWORD{0}, DWORD{2}, DWORD{5}, DWORD{6}, DWORD{8}, DWORD{12}}) {
    CAPTURE(code);
    ULONGLONG destination = 0;
    CHECK(ReadRegistryValue(scratch.path().c_str(), L"v", code, &destination, nullptr) ==
          kTypeMismatch);
    CHECK(destination == 0);
  }
  // The key is opened first: a missing key is reported as such.
  ULONGLONG destination = 0;
  // Code 2 on a missing key yields kNotFound, showing the key is opened before the type code is
  // checked.
  CHECK(ReadRegistryValue((scratch.path() + L"\\missing").c_str(), L"v", 2, &destination,
                          nullptr) == kNotFound);
}

TEST_CASE("RegKey holds one key at a time") {
  ScratchRegKey scratch;
  HKEY child = CreateRawKey(scratch.key(), L"Child");
  SetRawValue(child, L"n", REG_DWORD, std::string("\x05\x00\x00\x00", 4));
  ::RegCloseKey(child);
  // Each SUBCASE reruns this setup, so every subcase starts with 4 in the scratch key and 5 in
  // Child.
  SetRawValue(scratch.key(), L"n", REG_DWORD, std::string("\x04\x00\x00\x00", 4));

  SUBCASE("a closed key reads nothing and closes quietly") {
    RegKey key;
    CHECK(key.key() == nullptr);
    CHECK(key.Close() == S_OK);
    DWORD number = 9;
    // With no key held, reads fail with kInvalidHandle and leave their outputs as they were.
    CHECK(key.ReadDword(L"n", &number) == kInvalidHandle);
    CHECK(number == 9);
    std::wstring text = L"keep";
    CHECK(key.ReadString(L"n", &text) == kInvalidHandle);
    CHECK(text == L"keep");
  }

  SUBCASE("a failed open or create keeps the key held so far") {
    RegKey key;
    REQUIRE(key.Open(HKEY_CURRENT_USER, scratch.subkey().c_str(), KEY_READ) == S_OK);
    const HKEY held = key.key();
    CHECK(key.Open(HKEY_CURRENT_USER, (scratch.subkey() + L"\\missing").c_str(), KEY_READ) ==
          kNotFound);
    CHECK(key.key() == held);
    // A null parent is refused before the held key is released.
    CHECK(key.Create(nullptr, L"x") == kInvalidHandle);
    CHECK(key.key() == held);
    DWORD number = 0;
    CHECK(key.ReadDword(L"n", &number) == S_OK);
    CHECK(number == 4);
  }

  SUBCASE("a successful open releases the previous key, even when opening under it") {
    RegKey key;
    REQUIRE(key.Open(HKEY_CURRENT_USER, scratch.subkey().c_str(), KEY_READ) == S_OK);
    const HKEY previous = key.key();
    // The child is opened through the old handle, so the new key must be obtained before the old
    // one is closed.
    REQUIRE(key.Open(previous, L"Child", KEY_READ) == S_OK);
    CHECK(key.key() != previous);
    DWORD number = 0;
    CHECK(key.ReadDword(L"n", &number) == S_OK);
    CHECK(number == 5);
    // The previous handle is gone, not leaked.
    CHECK(::RegQueryValueExW(previous, L"n", nullptr, nullptr, nullptr, nullptr) ==
          ERROR_INVALID_HANDLE);
  }

  SUBCASE("Close drops the handle even when closing it fails") {
    RegKey key;
    REQUIRE(key.Open(HKEY_CURRENT_USER, scratch.subkey().c_str(), KEY_READ) == S_OK);
    CHECK(key.Close() == S_OK);
    CHECK(key.key() == nullptr);
    CHECK(key.Close() == S_OK);

    REQUIRE(key.Open(HKEY_CURRENT_USER, scratch.subkey().c_str(), KEY_READ) == S_OK);
    // Closing the handle underneath makes Close fail, yet RegKey still forgets it.
    REQUIRE(::RegCloseKey(key.key()) == ERROR_SUCCESS);
    CHECK(key.Close() == kInvalidHandle);
    CHECK(key.key() == nullptr);
  }

  SUBCASE("Create makes missing keys writable and opens existing ones") {
    const std::wstring nested = scratch.subkey() + L"\\New\\Nested";
    RegKey key;
    // Create builds the intermediate New key as well, and the second Create reopens the existing
    // key.
    REQUIRE(key.Create(HKEY_CURRENT_USER, nested.c_str()) == S_OK);
    SetRawValue(key.key(), L"w", REG_DWORD, std::string("\x06\x00\x00\x00", 4));
    CHECK(key.Close() == S_OK);
    REQUIRE(key.Create(HKEY_CURRENT_USER, nested.c_str()) == S_OK);
    DWORD number = 0;
    CHECK(key.ReadDword(L"w", &number) == S_OK);
    CHECK(number == 6);
    // The plain registry call confirms the write landed at the nested path.
    const RawValue raw = QueryRaw(HKEY_CURRENT_USER, nested, L"w");
    CHECK(raw.status == ERROR_SUCCESS);
  }
}

TEST_CASE("UpdaterValueExists looks only at the updater's own key") {
  ScratchRegKey machine;
  ScopedRootRedirect redirect(HKEY_LOCAL_MACHINE, machine.key());

  // Before the updater key exists the answer is false.
  CHECK_FALSE(UpdaterValueExists(L"version"));

  HKEY updater = CreateRawKey(machine.key(), kUpdaterSubkey);
  SetRawValue(updater, L"version", REG_SZ, WideBytes(L"1.0", 4));
  SetRawValue(updater, L"home_path", REG_SZ, std::string());
  ::RegCloseKey(updater);
  HKEY shared = CreateRawKey(machine.key(), kSharedSubkey);
  SetRawValue(shared, L"userid", REG_SZ, WideBytes(L"u", 2));
  ::RegCloseKey(shared);

  struct Case {
    const wchar_t* name;
    bool exists;
  };
  // Registry value names are matched without regard to case, so VERSION finds version; an empty
  // value still counts as present.
  const Case cases[] = {
      {L"version", true},
      {L"VERSION", true},
      // An empty value still exists.
      {L"home_path", true},
      // Present only in a subkey.
      {L"userid", false},
      {L"old_version", false},
      // No default value is set.
      {nullptr, false},
  };
  for (const Case& c : cases) {
    CAPTURE(Narrow(c.name != nullptr ? c.name : L"(default)"));
    CHECK(UpdaterValueExists(c.name) == c.exists);
  }
}

TEST_CASE("StoreReportIdsValue writes the 124-byte block or an empty value") {
  ScratchRegKey machine;
  ScopedRootRedirect redirect(HKEY_LOCAL_MACHINE, machine.key());
  // The block sits inside a larger buffer: exactly 124 bytes must be taken from it.
  std::string buffer(kReportIdsSize + 16, '\x7E');
  for (size_t i = 0; i < kReportIdsSize; ++i) {
    buffer[i] = static_cast<char>(255 - i);
  }
  const std::string block = buffer.substr(0, kReportIdsSize);

  // The key does not exist yet: it is created.
  CHECK(StoreReportIdsValue(reinterpret_cast<const BYTE*>(buffer.data())) == S_OK);
  RawValue raw = QueryRaw(machine.key(), kSharedSubkey, kReportIdsValue);
  CHECK(raw.status == ERROR_SUCCESS);
  CHECK(raw.type == REG_BINARY);
  CHECK(raw.bytes == block);

  BYTE* read = nullptr;
  DWORD size = 0;
  // The textual HKLM path reaches the scratch key through the redirect.
  CHECK(ReadRegistryValue(kSharedKeyPath, kReportIdsValue, kRegistryBinary, &read, &size) == S_OK);
  const std::unique_ptr<BYTE[]> owner(read);
  REQUIRE(size == kReportIdsSize);
  CHECK(std::string(reinterpret_cast<const char*>(read), size) == block);

  // A null block stores an empty REG_BINARY value, replacing the old data rather than deleting the
  // value.
  CHECK(StoreReportIdsValue(nullptr) == S_OK);
  raw = QueryRaw(machine.key(), kSharedSubkey, kReportIdsValue);
  CHECK(raw.status == ERROR_SUCCESS);
  CHECK(raw.type == REG_BINARY);
  CHECK(raw.bytes.empty());
}
