#include "bootstrap/installer_tag.h"

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

constexpr HRESULT kInvalidName = static_cast<HRESULT>(0x8007007Bu);
constexpr HRESULT kOpenFailed = static_cast<HRESULT>(0x8007006Eu);

// What the caller held before the call; a file without a tag must leave it.
const std::wstring kPrevious = L"previous=1";

constexpr uint32_t kPe = 0x40;
constexpr uint32_t kEntry = 0x100;

void Put(std::string* bytes, size_t offset, const std::string& data) {
  if (bytes->size() < offset + data.size()) {
    bytes->resize(offset + data.size(), '\0');
  }
  bytes->replace(offset, data.size(), data);
}

std::string Little32(uint32_t value) {
  return {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
          static_cast<char>((value >> 16) & 0xFF), static_cast<char>(value >> 24)};
}

std::string Big16(uint32_t value) {
  return {static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

// The smallest file the reader accepts as an image: "MZ", e_lfanew, "PE\0\0" and the
// certificate table offset at PE + 0x98. With an entry offset, a certificate entry
// follows there whose DER data (30 82, length L, L filler bytes) ends the file.
std::string Image(uint32_t entry, uint32_t der_length) {
  std::string bytes(kPe + 0x9C, '\0');
  Put(&bytes, 0, "MZ");
  Put(&bytes, 0x3C, Little32(kPe));
  Put(&bytes, kPe, std::string("PE\0\0", 4));
  Put(&bytes, kPe + 0x98, Little32(entry));
  if (entry != 0) {
    // dwLength, revision 2.0, type 2 (PKCS#7 signed data), then the DER data.
    Put(&bytes, entry,
        Little32(12 + der_length) + std::string("\x00\x02\x02\x00", 4) + "\x30\x82" +
            Big16(der_length) + std::string(der_length, '\xA5'));
  }
  return bytes;
}

// Where the block belongs: 12 + L rounded up to a multiple of 8.
uint32_t BlockOffset(uint32_t der_length) {
  return (12 + der_length + 7) / 8 * 8;
}

// A signed image with bytes placed at the entry-relative offset, zeros in any gap;
// the file ends right after them.
std::string Signed(uint32_t der_length, const std::string& block, uint32_t at) {
  std::string bytes = Image(kEntry, der_length);
  Put(&bytes, kEntry + at, block);
  return bytes;
}

std::string Signed(uint32_t der_length, const std::string& block) {
  return Signed(der_length, block, BlockOffset(der_length));
}

std::string NBlock(uint32_t n, const std::string& text) {
  return "Tvak" + Big16(n) + text;
}
std::string MBlock(uint32_t m, const std::string& text) {
  return "Tvak" + Big16(0) + Big16(m) + text;
}

std::string With(std::string bytes, size_t offset, const std::string& data) {
  Put(&bytes, offset, data);
  return bytes;
}

struct TagCase {
  const char* name;
  std::string bytes;
  bool found;
  std::wstring tag;  // when found
};

std::vector<TagCase> TagCases() {
  const std::string abc = NBlock(5, "abc=1");
  const std::string good = Signed(40, abc);
  // An unsigned image whose first bytes happen to read like a certificate entry
  // with L = 4 and a block at 16: only the zero offset says there is none.
  std::string unsigned_lookalike = Image(0, 0);
  Put(&unsigned_lookalike, 8, "\x30\x82" + Big16(4));
  Put(&unsigned_lookalike, 16, abc);
  // An entry offset of -4 whose sums wrap: a 32-bit bound check that overflows
  // would find 30 82 and L = 4 at bytes 4 to 7, and the block at byte 12.
  std::string wrapping_entry = With(good, kPe + 0x98, Little32(0xFFFFFFFC));
  Put(&wrapping_entry, 4, "\x30\x82" + Big16(4));
  Put(&wrapping_entry, 12, abc);
  const uint32_t size = static_cast<uint32_t>(good.size());
  return {
      {"n form", good, true, L"abc=1"},
      {"m form", Signed(40, MBlock(5, "abc=1")), true, L"abc=1"},
      {"a zero byte ends the text", Signed(40, NBlock(5, std::string("ab\0=1", 5))), true, L"ab"},
      {"n and m both 0 empty the tag", Signed(40, MBlock(0, "")), true, L""},
      {"L = 1000: block at 1016", Signed(1000, abc, 1016), true, L"abc=1"},
      {"L = 1004 ends on a boundary: block at 1016", Signed(1004, abc, 1016), true, L"abc=1"},
      {"L = 0: block at 16", Signed(0, abc, 16), true, L"abc=1"},

      {"unsigned", Image(0, 0) + std::string(64, '\0'), false, {}},
      {"unsigned, start reads like an entry", unsigned_lookalike, false, {}},
      {"signed, file ends with the DER data", Image(kEntry, 40), false, {}},
      {"signed, zeros after the DER data", Signed(40, std::string(64, '\0')), false, {}},
      {"signed, other magic", Signed(40, "Tvaq" + Big16(5) + "abc=1"), false, {}},
      {"L = 1001: block at the unaligned DER end", Signed(1001, abc, 1013), false, {}},
      {"L = 1000: block 8 bytes late", Signed(1000, abc, 1024), false, {}},
      {"no MZ", With(good, 0, "ZM"), false, {}},
      {"no PE signature", With(good, kPe, "PF"), false, {}},
      {"PE signature without its zero bytes", With(good, kPe + 2, "\x01"), false, {}},
      {"DER data with a one-byte length", With(good, kEntry + 9, "\x81"), false, {}},
      {"signature data that is no sequence", With(good, kEntry + 8, "\x31"), false, {}},

      {"file too short for e_lfanew", std::string("MZ") + std::string(0x30, '\0'), false, {}},
      {"e_lfanew at the end", With(good, 0x3C, Little32(size)), false, {}},
      {"e_lfanew far past the end", With(good, 0x3C, Little32(0x10000000)), false, {}},
      {"e_lfanew wrapping round", With(good, 0x3C, Little32(0xFFFFFF70)), false, {}},
      {"PE header cut before the table offset", good.substr(0, kPe + 0x98), false, {}},
      {"entry at the end", With(good, kPe + 0x98, Little32(size)), false, {}},
      {"entry far past the end", With(good, kPe + 0x98, Little32(0x7FFFFFF0)), false, {}},
      {"entry wrapping round", wrapping_entry, false, {}},
      {"entry cut inside the DER length", good.substr(0, kEntry + 11), false, {}},
      {"L far past the end", With(good, kEntry + 10, Big16(0xFFFF)), false, {}},
      {"magic cut off", Signed(40, "Tva"), false, {}},
      {"n cut off", Signed(40, std::string("Tvak\0", 5)), false, {}},
      {"n one past the end", Signed(40, NBlock(6, "abc=1")), false, {}},
      {"n far past the end", Signed(40, NBlock(0xFFFF, "abc=1")), false, {}},
      {"m cut off", Signed(40, std::string("Tvak\0\0\0", 7)), false, {}},
      {"m one past the end", Signed(40, MBlock(6, "abc=1")), false, {}},
      {"m far past the end", Signed(40, MBlock(0xFFFF, "abc=1")), false, {}},
  };
}

}  // namespace

TEST_CASE("ReadInstallerTag finds the block after the signature data and nowhere else") {
  const ScratchFolder folder;
  for (const TagCase& tag_case : TagCases()) {
    INFO(std::string(tag_case.name));
    const std::wstring path = folder.File(L"image.exe");
    WriteFileBytes(path, tag_case.bytes);
    std::wstring tag = kPrevious;
    CHECK(ReadInstallerTag(path.c_str(), &tag) == S_OK);
    CHECK(tag == (tag_case.found ? tag_case.tag : kPrevious));
  }
}

TEST_CASE("ReadInstallerTag converts the text with the thread's ANSI code page") {
  const ScratchFolder folder;
  const std::wstring path = folder.File(L"image.exe");
  WriteFileBytes(path, Signed(40, NBlock(7, "brand=\xC6")));
  const LCID previous = ::GetThreadLocale();
  // Cyrillic 1251 reads 0xC6 as U+0416; the Western code page would give U+00C6.
  REQUIRE(::SetThreadLocale(MAKELCID(MAKELANGID(LANG_RUSSIAN, SUBLANG_DEFAULT), SORT_DEFAULT)));
  std::wstring tag = kPrevious;
  const HRESULT hr = ReadInstallerTag(path.c_str(), &tag);
  ::SetThreadLocale(previous);
  CHECK(hr == S_OK);
  CHECK(tag == L"brand=\x0416");
}

TEST_CASE("ReadInstallerTag fails only for a null path and a file it cannot map") {
  const ScratchFolder folder;
  std::wstring tag = kPrevious;
  CHECK(ReadInstallerTag(nullptr, &tag) == kInvalidName);
  CHECK(tag == kPrevious);

  WriteFileBytes(folder.File(L"empty.exe"), "");
  WriteFileBytes(folder.File(L"busy.exe"), Signed(40, NBlock(5, "abc=1")));
  // FILE_SHARE_READ only: a file that someone holds open for writing is refused.
  const ScopedFileHandle writer(::CreateFileW(folder.File(L"busy.exe").c_str(), GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  REQUIRE(writer.is_valid());
  const struct {
    const char* name;
    std::wstring path;
  } cases[] = {
      {"missing file", folder.File(L"missing.exe")},
      {"missing folder", folder.File(L"missing\\image.exe")},
      {"a folder", folder.path()},
      {"an empty file, which cannot be mapped", folder.File(L"empty.exe")},
      {"a file open for writing", folder.File(L"busy.exe")},
  };
  for (const auto& open_case : cases) {
    INFO(std::string(open_case.name));
    tag = kPrevious;
    CHECK(ReadInstallerTag(open_case.path.c_str(), &tag) == kOpenFailed);
    CHECK(tag == kPrevious);
  }
}

TEST_CASE("ReadInstallerTag can read the running executable and lets go of the file") {
  wchar_t module_path[MAX_PATH] = {};
  REQUIRE(::GetModuleFileNameW(nullptr, module_path, MAX_PATH) > 0);
  std::wstring tag = kPrevious;
  CHECK(ReadInstallerTag(module_path, &tag) == S_OK);
  CHECK(tag == kPrevious);

  // Nothing stays open or mapped after a read: the file can be replaced at once.
  const ScratchFolder folder;
  const std::wstring path = folder.File(L"image.exe");
  WriteFileBytes(path, Signed(40, NBlock(5, "abc=1")));
  CHECK(ReadInstallerTag(path.c_str(), &tag) == S_OK);
  CHECK(tag == L"abc=1");
  CHECK(::DeleteFileW(path.c_str()));
}

TEST_CASE("The block reader reports the size it needs and refuses a smaller buffer") {
  const std::string bytes = Signed(40, NBlock(5, "abc=1"));
  const auto* view = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto size = static_cast<uint32_t>(bytes.size());

  uint32_t needed = 0;
  REQUIRE(ReadTagBlock(view, size, nullptr, &needed));
  CHECK(needed == 6);

  char buffer[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
  uint32_t buffer_size = 5;
  CHECK_FALSE(ReadTagBlock(view, size, buffer, &buffer_size));
  buffer_size = 6;
  REQUIRE(ReadTagBlock(view, size, buffer, &buffer_size));
  CHECK(std::string(buffer, 7) == std::string("abc=1\0x", 7));

  // The bound is the view size given, not whatever lies beyond it in memory.
  CHECK_FALSE(ReadTagBlock(view, size - 1, nullptr, &needed));
}

TEST_CASE("UnescapeTag replaces an {ESC} tag by its unescaped rest") {
  const struct {
    const char* name;
    std::wstring tag;
    std::wstring expected;
    HRESULT result;
  } cases[] = {
      {"only the prefix", L"{ESC}", L"", S_OK},
      {"an escaped space", L"{ESC}a%20b", L"a b", S_OK},
      {"the prefix goes once", L"{ESC}{ESC}a%26b", L"{ESC}a&b", S_OK},
      {"no prefix", L"brand=a%20b", L"brand=a%20b", S_OK},
      {"the prefix is case-sensitive", L"{esc}a%20b", L"{esc}a%20b", S_OK},
      {"2,084 characters fit", L"{ESC}" + std::wstring(2084, L'a'), std::wstring(2084, L'a'), S_OK},
      {"the unescaped length counts", L"{ESC}%41" + std::wstring(2083, L'a'),
       L"A" + std::wstring(2083, L'a'), S_OK},
      // Left too long for any argument string, which then fails with 13.
      {"2,085 characters keep the tag", L"{ESC}" + std::wstring(2085, L'a'),
       L"{ESC}" + std::wstring(2085, L'a'), S_FALSE},
  };
  for (const auto& escape_case : cases) {
    INFO(std::string(escape_case.name));
    std::wstring tag = escape_case.tag;
    CHECK(UnescapeTag(&tag) == escape_case.result);
    CHECK(tag.size() == escape_case.expected.size());
    CHECK(tag == escape_case.expected);
  }
}

TEST_CASE("Images signed by a real signer and then stamped give their tags") {
  // Made before the tests by tests/make_tag_fixtures.py with tools/installer-tag.
  const std::wstring fixtures = BinDir() + L"\\tag-fixtures\\";
  REQUIRE_MESSAGE(PathExists(fixtures + L"signed-notag.exe"),
                  "tag-fixtures missing beside the test programs");

  std::wstring tag = kPrevious;
  CHECK(ReadInstallerTag((fixtures + L"signed-notag.exe").c_str(), &tag) == S_OK);
  CHECK(tag == kPrevious);

  CHECK(ReadInstallerTag((fixtures + L"signed-tag.exe").c_str(), &tag) == S_OK);
  CHECK(tag == L"brand=QRST&x=1");

  tag = kPrevious;
  CHECK(ReadInstallerTag((fixtures + L"signed-esc.exe").c_str(), &tag) == S_OK);
  CHECK(tag == L"{ESC}a%20b");
  CHECK(UnescapeTag(&tag) == S_OK);
  CHECK(tag == L"a b");
}
