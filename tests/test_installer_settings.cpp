// The settings a release is packed with: the record's checks, and the process's
// settings read from a real module's resources (copies of this program that carry
// a settings resource, written with the platform's resource updater).
#include <cstdint>
#include <string>

#include "common/installer_settings.h"
#include "tests/support/test_support.h"

namespace {

// Tests how installer settings records are read, first from byte strings and then from resources
// in real module files. Settings and CheckedSettings build the records byte by byte: format 1 has
// a 12-byte header, and format 2 has a 20-byte header that adds a CRC-32 and a record count. Parse
// hands these bytes straight to ParseInstallerSettings. SettingsImage copies the running test
// program, writes a record into the copy as resource 1000 and loads that copy for
// LoadInstallerSettings. StatsHost and ProductVersion then report whatever the most recent load
// left in place.
const HRESULT kDamaged = static_cast<HRESULT>(0x8007000Du);  // ERROR_INVALID_DATA

// Writes the low width bytes of value, least significant first. For example, value 0x0102 with
// width 2 at offset 8 sets byte 8 to 0x02 and byte 9 to 0x01. The string must already reach offset
// + width, since operator[] does not grow it.
void PutLittleEndian(std::string* bytes, size_t offset, uint32_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) {
    (*bytes)[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

// A record as the packer wrote it before it carried the payload's checksum (format
// 1); the damaged cases change it afterwards.
std::string Settings(const std::string& host, const std::string& version) {
  // Bytes 0 to 3 hold the magic, 4 to 7 the format, 8 and 9 the host length and 10 and 11 the
  // version length. Host and version follow with no terminator, so "stats.quenza.test" (17) and
  // "2.4.1739.5352" (13) make a record of 12 + 17 + 13 = 42 bytes.
  std::string record(12, '\0');
  record.replace(0, 4, "tSET");
  PutLittleEndian(&record, 4, 1, 4);
  PutLittleEndian(&record, 8, static_cast<uint32_t>(host.size()), 2);
  PutLittleEndian(&record, 10, static_cast<uint32_t>(version.size()), 2);
  return record + host + version;
}

// A record as the packer writes it now (format 2), with the payload's CRC-32 and
// record count.
std::string CheckedSettings(const std::string& host, const std::string& version, uint32_t crc,
                            uint32_t count) {
  // The same layout as format 1, except that bytes 12 to 15 carry the CRC and bytes 16 to 19 the
  // count. The host therefore starts at byte 20, not 12.
  std::string record(20, '\0');
  record.replace(0, 4, "tSET");
  PutLittleEndian(&record, 4, 2, 4);
  PutLittleEndian(&record, 8, static_cast<uint32_t>(host.size()), 2);
  PutLittleEndian(&record, 10, static_cast<uint32_t>(version.size()), 2);
  PutLittleEndian(&record, 12, crc, 4);
  PutLittleEndian(&record, 16, count, 4);
  return record + host + version;
}

// The record is taken by value, so each damaged case changes its own copy and the shared good and
// checked records stay intact for the cases after it.
std::string WithField(std::string record, size_t offset, uint32_t value, size_t width) {
  PutLittleEndian(&record, offset, value, width);
  return record;
}

HRESULT Parse(const std::string& bytes, InstallerSettings* out) {
  return ParseInstallerSettings(reinterpret_cast<const BYTE*>(bytes.data()),
                                static_cast<DWORD>(bytes.size()), out);
}

// A copy of this program carrying the given bytes as its settings resource,
// language-neutral, loaded as a data file.
class SettingsImage {
 public:
  // Each image is its own file in the scratch folder. The bytes are copied into a mutable string
  // because UpdateResourceW takes a non-const pointer. EndUpdateResourceW with FALSE commits the
  // write, and the module is loaded only after that, so it sees the new resource.
  SettingsImage(const ScratchFolder& folder, const std::wstring& name, const std::string& bytes)
      : path_(folder.File(name)) {
    wchar_t self[MAX_PATH] = {};
    REQUIRE(::GetModuleFileNameW(nullptr, self, MAX_PATH) != 0);
    REQUIRE(::CopyFileW(self, path_.c_str(), FALSE));
    HANDLE update = ::BeginUpdateResourceW(path_.c_str(), FALSE);
    REQUIRE(update != nullptr);
    std::string data = bytes;
    REQUIRE(::UpdateResourceW(update, RT_RCDATA, MAKEINTRESOURCEW(1000),
                              MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL), &data[0],
                              static_cast<DWORD>(data.size())));
    REQUIRE(::EndUpdateResourceW(update, FALSE));
    module_.reset(::LoadLibraryExW(path_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
    REQUIRE(module_);
  }

  HMODULE module() const { return module_.get(); }

 private:
  std::wstring path_;
  ScopedLibrary module_;
};

}  // namespace

TEST_CASE("until settings are loaded, the process has the defaults") {
  // The first case of this program: nothing has loaded any settings yet.
  CHECK(std::wstring(StatsHost()) == L"stats.quenza.test");
  CHECK(std::wstring(ProductVersion()) == L"2.4.1739.5352");
}

TEST_CASE("a settings record is taken only in the exact shape the packer writes") {
  struct Accepted {
    const char* name;
    std::string bytes;
    std::wstring host;
    std::wstring version;
    bool has_check;
    uint32_t crc;
    uint32_t count;
  };
  // The largest case pairs 253 host characters with every version part at 65535 and both check
  // fields at 0xFFFFFFFF, the upper end of each range that is accepted.
  const Accepted accepted[] = {
      {"as packed", CheckedSettings("stats.quenza.test", "2.4.1739.5352", 0x41EFE812u, 71),
       L"stats.quenza.test", L"2.4.1739.5352", true, 0x41EFE812u, 71},
      {"as packed before the checksum", Settings("stats.quenza.test", "2.4.1739.5352"),
       L"stats.quenza.test", L"2.4.1739.5352", false, 0, 0},
      {"every kind of host character, the smallest version", Settings("Az-09.x", "0.0.0.0"),
       L"Az-09.x", L"0.0.0.0", false, 0, 0},
      {"the longest host, the largest version, the largest check",
       CheckedSettings(std::string(253, 'h'), "65535.65535.65535.65535", 0xFFFFFFFFu,
                       0xFFFFFFFFu),
       std::wstring(253, L'h'), L"65535.65535.65535.65535", true, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {"an IP address", Settings("127.0.0.1", "10.0.0.1"), L"127.0.0.1", L"10.0.0.1", false, 0,
       0},
  };
  for (const Accepted& c : accepted) {
    INFO(std::string(c.name));
    InstallerSettings out = {};
    // The flag is preset to the opposite of the expected value, so the check further down proves
    // that the parser wrote it rather than leaving the initial value in place.
    out.has_payload_check = !c.has_check;
    REQUIRE(Parse(c.bytes, &out) == S_OK);
    CHECK(std::wstring(out.stats_host) == c.host);
    CHECK(std::wstring(out.product_version) == c.version);
    CHECK(out.has_payload_check == c.has_check);
    CHECK(out.payload_check.records_crc32 == c.crc);
    CHECK(out.payload_check.record_count == c.count);
  }

  const std::string host = "stats.quenza.test";
  const std::string version = "2.4.1739.5352";
  // good is a format 1 record and checked a format 2 record. Most refused cases change a copy of
  // one of them in a single field or byte.
  const std::string good = Settings(host, version);
  const std::string checked = CheckedSettings(host, version, 0x12345678u, 3);
  struct Refused {
    const char* name;
    std::string bytes;
  };
  // The length cases work from the host's 17 bytes and the version's 13. A host length of 18
  // claims one byte more than the host has, and a version length of 12 leaves one version byte
  // unclaimed. Either way the total no longer matches the record's size.
  const Refused refused[] = {
      {"empty", ""},
      {"shorter than the header", good.substr(0, 11)},
      {"the header alone", good.substr(0, 12)},
      {"another magic", "tSEt" + good.substr(4)},
      {"a payload record's magic", "tRES" + good.substr(4)},
      {"format version 0", WithField(good, 4, 0, 4)},
      {"format version 3", WithField(checked, 4, 3, 4)},
      // One format's field in the other's shape: the lengths no longer add up.
      {"format version 2 without the checksum", WithField(good, 4, 2, 4)},
      {"format version 1 with a checksum", WithField(checked, 4, 1, 4)},
      {"a checked record cut inside its checksum", checked.substr(0, 16)},
      {"a checked record one byte short", checked.substr(0, checked.size() - 1)},
      {"format version 1 in the wrong byte", WithField(good, 4, 0x01000000u, 4)},
      {"one byte more than the lengths say", good + "0"},
      {"one byte less than the lengths say", good.substr(0, good.size() - 1)},
      {"a host length one too large", WithField(good, 8, 18, 2)},
      {"a version length one too small", WithField(good, 10, 12, 2)},
      {"host empty", Settings("", version)},
      {"host of 254 characters", Settings(std::string(254, 'h'), version)},
      {"host with an underscore", Settings("stats_quenza.test", version)},
      {"host with a space", Settings("stats quenza.test", version)},
      {"host with a scheme", Settings("http://x", version)},
      {"host with a port", Settings("a:80", version)},
      {"host with a path", Settings("a/b", version)},
      {"host with a terminating zero", Settings(std::string("a\0", 2), version)},
      {"host with a byte above ASCII", Settings("st\xC3\xA4ts", version)},
      {"version of 3 parts", Settings(host, "2.4.1739")},
      {"version of 5 parts", Settings(host, "2.4.1739.5352.1")},
      {"a part of 65536", Settings(host, "2.4.65536.5352")},
      {"a part past 32 bits", Settings(host, "2.4.4294967297.1")},
      {"a leading zero", Settings(host, "2.4.01.5352")},
      {"a zero written twice", Settings(host, "2.4.00.5352")},
      {"an empty part", Settings(host, "2..1739.5352")},
      {"an empty last part", Settings(host, "2.4.1739.")},
      {"an empty first part", Settings(host, ".4.1739.5352")},
      {"a letter", Settings(host, "2.4.17a9.5352")},
      {"a plus sign", Settings(host, "+2.4.1739.5352")},
      {"a space", Settings(host, "2.4.1739.535 ")},
      {"version shorter than 7", Settings(host, "1.2.3.")},
      {"version longer than 23", Settings(host, "65535.65535.65535.655351")},
  };
  for (const Refused& c : refused) {
    INFO(std::string(c.name));
    // out is left uninitialised, but both strings are set to "#". Any partial write of a refused
    // record would then show up in the checks below.
    InstallerSettings out;
    out.stats_host[0] = L'#';
    out.stats_host[1] = L'\0';
    out.product_version[0] = L'#';
    out.product_version[1] = L'\0';
    CHECK(Parse(c.bytes, &out) == kDamaged);
    // Nothing of a damaged record is taken.
    CHECK(std::wstring(out.stats_host) == L"#");
    CHECK(std::wstring(out.product_version) == L"#");
  }
  InstallerSettings out = {};
  // A null data pointer is refused as damaged even when it comes with a nonzero length.
  CHECK(ParseInstallerSettings(nullptr, static_cast<DWORD>(good.size()), &out) == kDamaged);
}

TEST_CASE("the settings come from the module's resource; without one, or damaged, the defaults") {
  ScratchFolder folder;
  const SettingsImage packed(folder, L"packed.exe", Settings("127.0.0.1", "3.0.12.7"));
  const SettingsImage other(folder, L"other.exe", Settings("stats.example", "2.5.0.0"));
  // This record differs from the packed one only in the leading zero of "07", which the refused
  // cases above reject.
  const SettingsImage damaged(folder, L"damaged.exe", Settings("127.0.0.1", "3.0.12.07"));
  struct Step {
    const char* name;
    HMODULE module;
    HRESULT result;
    const wchar_t* host;
    const wchar_t* version;
  };
  // Every load decides anew: what an earlier one found never lingers.
  const Step steps[] = {
      {"packed", packed.module(), S_OK, L"127.0.0.1", L"3.0.12.7"},
      {"another packing", other.module(), S_OK, L"stats.example", L"2.5.0.0"},
      {"damaged", damaged.module(), kDamaged, L"stats.quenza.test", L"2.4.1739.5352"},
      {"packed again", packed.module(), S_OK, L"127.0.0.1", L"3.0.12.7"},
      {"this program, which has no settings", ::GetModuleHandleW(nullptr), S_FALSE,
       L"stats.quenza.test", L"2.4.1739.5352"},
  };
  // The order of the steps matters. The damaged step follows a good load of "stats.example", so it
  // shows that a failed load returns the defaults instead of keeping the earlier values. The last
  // step gives the test program itself, which has no resource 1000; it yields S_FALSE and the
  // defaults.
  for (const Step& step : steps) {
    INFO(std::string(step.name));
    CHECK(LoadInstallerSettings(step.module) == step.result);
    CHECK(std::wstring(StatsHost()) == step.host);
    CHECK(std::wstring(ProductVersion()) == step.version);
  }
}
