#include "ping/identifiers.h"

#include <sddl.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ping/report_ids.h"
#include "tests/support/test_support.h"

// NewUserId's failure is counted in this process's real report-id store, which
// adds its hits to the machine's shared "report_ids" value when the process
// exits: ctest must not run it beside the store's own tests.

namespace {

using Bytes = std::vector<BYTE>;

constexpr wchar_t kExampleSid[] = L"S-1-5-21-1-2-3";
constexpr DWORD kExampleSerial = 0x1A2B3C4D;
constexpr wchar_t kExampleMachineId[] = L"cnrwUSq1RUWY-RZ2DHs0m9qzB_01a2b3c4d";
// SHA-1 of the example SID's UTF-16LE bytes, as published with the example.
constexpr char kExampleDigest[] = "727af0512ab5454598f916760c7b349bdab307fd";

constexpr size_t kDigestPieceLength = 27;
constexpr uint32_t kUserIdFailed = 0x0E41DB6B;  // the id the installer records

Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<BYTE>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string ToHex(const BYTE* bytes, size_t size) {
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    char pair[3] = {};
    std::snprintf(pair, sizeof(pair), "%02x", bytes[i]);
    hex += pair;
  }
  return hex;
}

std::string Sha1Hex(const Bytes& message) {
  BYTE digest[20] = {};
  REQUIRE(Sha1Digest(message.data(), static_cast<DWORD>(message.size()), digest) == S_OK);
  return ToHex(digest, sizeof(digest));
}

Bytes Latin(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// Each character as two bytes, low byte first, written out here rather than taken
// from the product's own wide strings.
Bytes Utf16LeOfAscii(const std::string& text) {
  Bytes bytes;
  for (const char c : text) {
    bytes.push_back(static_cast<BYTE>(c));
    bytes.push_back(0);
  }
  return bytes;
}

std::wstring Base64Url(const Bytes& bytes) {
  return Base64UrlEncode(bytes.data(), bytes.size());
}

std::wstring SerialText(DWORD serial) {
  wchar_t text[16] = {};
  std::swprintf(text, 16, L"%x", static_cast<unsigned int>(serial));
  return text;
}

bool IsBase64UrlCharacter(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') ||
         c == L'-' || c == L'_';
}

int Hits(const ReportIdRecord& record, uint32_t id) {
  for (uint32_t i = 0; i < record.count && i < 20; ++i) {  // the table holds 20 entries
    if (record.ids[i] == id) {
      return record.hits[i];
    }
  }
  return 0;
}

HRESULT FixedGuid(GUID* guid) noexcept {
  *guid = {0x0123ABCD, 0x4567, 0x89EF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};
  return S_OK;
}

HRESULT ZeroGuid(GUID* guid) noexcept {
  *guid = {};
  return S_OK;
}

// The system volume as the test finds it: the first three characters of the
// Windows folder, a different route from the product's.
DWORD SystemVolumeSerialOfTest() {
  wchar_t windows[MAX_PATH] = {};
  const UINT length = ::GetWindowsDirectoryW(windows, MAX_PATH);
  REQUIRE(length >= 3);
  REQUIRE(length < MAX_PATH);
  const std::wstring root = std::wstring(windows).substr(0, 3);
  DWORD serial = 0;
  REQUIRE(::GetVolumeInformationW(root.c_str(), nullptr, 0, &serial, nullptr, nullptr, nullptr, 0));
  return serial;
}

// The SID text of the account named like the computer, with buffers sized by
// asking first.
std::wstring ComputerAccountSidOfTest() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD name_size = MAX_COMPUTERNAME_LENGTH + 1;
  REQUIRE(::GetComputerNameW(name, &name_size));
  DWORD sid_size = 0;
  DWORD domain_size = 0;
  SID_NAME_USE use = SidTypeUnknown;
  CHECK_FALSE(::LookupAccountNameW(nullptr, name, nullptr, &sid_size, nullptr, &domain_size, &use));
  REQUIRE(::GetLastError() == ERROR_INSUFFICIENT_BUFFER);
  std::vector<BYTE> sid(sid_size);
  std::wstring domain(domain_size, L'\0');
  REQUIRE(::LookupAccountNameW(nullptr, name, sid.data(), &sid_size, domain.data(), &domain_size,
                               &use));
  wchar_t* text = nullptr;
  REQUIRE(::ConvertSidToStringSidW(sid.data(), &text));
  const ScopedLocalMemory text_owner(text);
  return text;
}

}  // namespace

TEST_CASE("SHA-1 against the published FIPS 180 vectors") {
  struct Sha1Case {
    const char* name;
    Bytes message;
    const char* digest;
  };
  const Sha1Case cases[] = {
      {"empty message", {}, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"\"abc\"", Latin("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"448 bits, padded into a second block",
       Latin("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
  };
  for (const Sha1Case& c : cases) {
    CAPTURE(c.name);
    CHECK(Sha1Hex(c.message) == c.digest);
  }
}

TEST_CASE("Base64url against the published vectors, without fill") {
  struct Base64Case {
    const char* name;
    Bytes bytes;
    const wchar_t* text;
  };
  const Base64Case cases[] = {
      {"0 bytes", {}, L""},
      {"1 byte: two characters", Latin("f"), L"Zg"},
      {"2 bytes: three characters", Latin("fo"), L"Zm8"},
      {"3 bytes: four characters", Latin("foo"), L"Zm9v"},
      {"4 bytes", Latin("foob"), L"Zm9vYg"},
      {"5 bytes", Latin("fooba"), L"Zm9vYmE"},
      {"6 bytes", Latin("foobar"), L"Zm9vYmFy"},
      // Standard base64 gives "+/8=" and "+A==" and "////".
      {"62 and 63 are \"-\" and \"_\"", {0xFB, 0xFF}, L"-_8"},
      {"62 alone", {0xF8}, L"-A"},
      {"all ones", {0xFF, 0xFF, 0xFF}, L"____"},
  };
  for (const Base64Case& c : cases) {
    CAPTURE(c.name);
    CHECK(Base64Url(c.bytes) == c.text);
  }
}

TEST_CASE("The worked example: the digest is taken over UTF-16LE, not over 8-bit text") {
  CHECK(MachineIdFromParts(kExampleSid, kExampleSerial) == kExampleMachineId);

  // The pieces: the SID's UTF-16LE bytes give the published digest, and that
  // digest encodes to the id's first 27 characters.
  CHECK(Sha1Hex(Utf16LeOfAscii("S-1-5-21-1-2-3")) == kExampleDigest);
  CHECK(Base64Url(FromHex(kExampleDigest)) ==
        std::wstring(kExampleMachineId).substr(0, kDigestPieceLength));

  // The 8-bit form of the same text is another digest and so another id.
  const Bytes narrow = Latin("S-1-5-21-1-2-3");
  const std::string narrow_digest = Sha1Hex(narrow);
  CHECK(narrow_digest == "3116c2d7821b140d0e9a5d5cfb51e98e5e732cea");
  const std::wstring narrow_id = Base64Url(FromHex(narrow_digest)) + L"1a2b3c4d";
  CHECK(narrow_id == L"MRbC14IbFA0Oml1c-1Hpjl5zLOo1a2b3c4d");
  CHECK(narrow_id != kExampleMachineId);
}

TEST_CASE("MachineIdFromParts: the serial in lower-case hexadecimal, alone without a SID") {
  struct PartsCase {
    const wchar_t* sid_text;
    DWORD serial;
    const wchar_t* id;
  };
  const PartsCase cases[] = {
      {L"", 0x1A2B3C4D, L"1a2b3c4d"},
      {L"", 0, L"0"},
      {L"", 0x10, L"10"},
      {L"", 0x00ABCDEF, L"abcdef"},
      {L"", 0xFFFFFFFF, L"ffffffff"},
      {kExampleSid, 0, L"cnrwUSq1RUWY-RZ2DHs0m9qzB_00"},
      {kExampleSid, 0x7, L"cnrwUSq1RUWY-RZ2DHs0m9qzB_07"},
  };
  for (const PartsCase& c : cases) {
    CAPTURE(Narrow(c.sid_text));
    CAPTURE(c.serial);
    CHECK(MachineIdFromParts(c.sid_text, c.serial) == c.id);
  }
}

TEST_CASE("GetMachineId: this machine's SID digest and system volume serial, the same each call") {
  const std::wstring id = GetMachineId();
  CHECK(GetMachineId() == id);

  const std::wstring serial = SerialText(SystemVolumeSerialOfTest());
  CAPTURE(Narrow(id));
  CAPTURE(Narrow(serial));
  REQUIRE(id.size() > serial.size());
  CHECK(id.substr(id.size() - serial.size()) == serial);

  // Wine does give the computer name's account a domain SID, so the digest piece
  // is there; it is the same fixed S-1-5-21-0-0-0 in every prefix, where Windows
  // has a random one per installation. The test asks the same platform calls for
  // it that the product asks: what this checks is the assembly, that the id is
  // the digest of that SID followed by the system volume's serial.
  const std::wstring sid_text = ComputerAccountSidOfTest();
  CAPTURE(Narrow(sid_text));
  REQUIRE(sid_text.rfind(L"S-1-5-21-", 0) == 0);
  REQUIRE(id.size() == kDigestPieceLength + serial.size());
  for (size_t i = 0; i < kDigestPieceLength; ++i) {
    CAPTURE(i);
    CHECK(IsBase64UrlCharacter(id[i]));
  }
  CHECK(id == MachineIdFromParts(sid_text, SystemVolumeSerialOfTest()));
}

TEST_CASE("NewUserId: the GUID's registry form without braces") {
  struct GuidCase {
    const char* name;
    GuidCreator create_guid;
    const wchar_t* id;
  };
  const GuidCase cases[] = {
      {"every hexadecimal digit, letters in upper case", &FixedGuid,
       L"0123ABCD-4567-89EF-FEDC-BA9876543210"},
      {"leading zeros kept", &ZeroGuid, L"00000000-0000-0000-0000-000000000000"},
  };
  for (const GuidCase& c : cases) {
    CAPTURE(c.name);
    std::wstring id = L"left over";
    CHECK(NewUserId(&id, c.create_guid) == S_OK);
    CHECK(id == c.id);
  }
}

TEST_CASE("NewUserId: 36 characters in the groups 8-4-4-4-12, and a new one each call") {
  const ReportIdRecord before = ProcessReportIds().Snapshot();
  std::wstring first;
  std::wstring second;
  REQUIRE(NewUserId(&first) == S_OK);
  REQUIRE(NewUserId(&second) == S_OK);
  CHECK(first != second);
  for (const std::wstring& id : {first, second}) {
    CAPTURE(Narrow(id));
    REQUIRE(id.size() == 36);
    for (size_t i = 0; i < id.size(); ++i) {
      CAPTURE(i);
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        CHECK(id[i] == L'-');
      } else {
        CHECK(((id[i] >= L'0' && id[i] <= L'9') || (id[i] >= L'A' && id[i] <= L'F')));
      }
    }
  }
  // Success is not counted as a failure.
  CHECK(Hits(ProcessReportIds().Snapshot(), kUserIdFailed) == Hits(before, kUserIdFailed));
}

TEST_CASE("NewUserId: a GUID that cannot be made is counted once and returned, with no id") {
  // Wine's CoCreateGuid cannot be made to fail, so a creator that fails stands in.
  constexpr HRESULT kNoGuid = static_cast<HRESULT>(0x800706CB);  // RPC_S_UUID_NO_ADDRESS
  const GuidCreator failing = [](GUID* guid) noexcept -> HRESULT {
    guid->Data1 = 0xBAD;
    return kNoGuid;
  };
  const ReportIdRecord before = ProcessReportIds().Snapshot();
  std::wstring id = L"left over";
  CHECK(NewUserId(&id, failing) == kNoGuid);
  CHECK(id.empty());
  const ReportIdRecord after = ProcessReportIds().Snapshot();
  CHECK(Hits(after, kUserIdFailed) == Hits(before, kUserIdFailed) + 1);
}
