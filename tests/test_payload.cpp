// The payload extractor, in-process, against real resource files: each case writes its
// records as RCDATA resources into a copy of this test program, then extracts them.

#include "bootstrap/payload.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bootstrap/payload_predecoder.h"
#include "common/hresult.h"
#include "common/scoped_handle.h"
#include "tests/support/literal_lzma.h"
#include "tests/support/test_support.h"

namespace {

const HRESULT kInvalidData = HResultFromWin32(ERROR_INVALID_DATA);
const HRESULT kBadPathname = HResultFromWin32(ERROR_BAD_PATHNAME);

void PutLittleEndian(std::string* bytes, size_t offset, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) {
    (*bytes)[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

// A well-formed record; the unsafe cases patch its fields afterwards.
std::string Record(const std::string& path, const std::string& content) {
  std::string record(24, '\0');
  record.replace(0, 4, "tRES");
  PutLittleEndian(&record, 4, 1, 4);
  PutLittleEndian(&record, 10, 0x01D2A5B3C4D5E6F7ull, 8);
  PutLittleEndian(&record, 18, content.size(), 4);
  PutLittleEndian(&record, 22, path.size(), 2);
  return record + path + content;
}

std::wstring Widen(const std::string& text) {
  return std::wstring(text.begin(), text.end());
}

std::wstring CurrentDirectory() {
  wchar_t path[MAX_PATH] = {};
  REQUIRE(::GetCurrentDirectoryW(MAX_PATH, path) != 0);
  return path;
}

// Puts the current directory back at the end of a test, so that a failing case does
// not leave the process inside a folder that is about to be removed.
class CurrentDirectoryGuard {
 public:
  CurrentDirectoryGuard() : saved_(CurrentDirectory()) {}
  ~CurrentDirectoryGuard() { ::SetCurrentDirectoryW(saved_.c_str()); }
  CurrentDirectoryGuard(const CurrentDirectoryGuard&) = delete;
  CurrentDirectoryGuard& operator=(const CurrentDirectoryGuard&) = delete;

 private:
  std::wstring saved_;
};

// A copy of this program carrying the given RCDATA resources, language-neutral.
class TestImage {
 public:
  explicit TestImage(const std::wstring& path) : path_(path) {}

  TestImage& Add(WORD id, std::string bytes) {
    resources_.emplace_back(std::wstring(), std::move(bytes));
    ids_.push_back(id);
    return *this;
  }
  TestImage& AddNamed(const std::wstring& name, std::string bytes) {
    resources_.emplace_back(name, std::move(bytes));
    ids_.push_back(0);
    return *this;
  }

  const std::wstring& Build() {
    wchar_t self[MAX_PATH] = {};
    REQUIRE(::GetModuleFileNameW(nullptr, self, MAX_PATH) != 0);
    REQUIRE(::CopyFileW(self, path_.c_str(), FALSE));
    HANDLE update = ::BeginUpdateResourceW(path_.c_str(), FALSE);
    REQUIRE(update != nullptr);
    for (size_t i = 0; i < resources_.size(); ++i) {
      const std::wstring& name = resources_[i].first;
      std::string& bytes = resources_[i].second;
      const wchar_t* resource_name = name.empty() ? MAKEINTRESOURCEW(ids_[i]) : name.c_str();
      REQUIRE(::UpdateResourceW(update, RT_RCDATA, resource_name,
                                MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL), &bytes[0],
                                static_cast<DWORD>(bytes.size())));
    }
    REQUIRE(::EndUpdateResourceW(update, FALSE));
    return path_;
  }

 private:
  std::wstring path_;
  std::vector<std::pair<std::wstring, std::string>> resources_;
  std::vector<WORD> ids_;
};

// Every file under folder, by its path relative to folder, with its content.
void ListTree(const std::wstring& folder, const std::wstring& prefix,
              std::map<std::wstring, std::string>* files) {
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    return;
  }
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") {
      continue;
    }
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      ListTree(folder + L"\\" + name, prefix + name + L"\\", files);
    } else {
      (*files)[prefix + name] = ReadFileBytes(folder + L"\\" + name);
    }
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
}

std::map<std::wstring, std::string> ListTree(const std::wstring& folder) {
  std::map<std::wstring, std::string> files;
  ListTree(folder, L"", &files);
  return files;
}

// A scratch folder holding the test image and an empty work folder, with the current
// directory set to a third folder so that its restoration can be seen.
struct Extraction {
  ScratchFolder scratch;
  CurrentDirectoryGuard guard;
  std::wstring work = scratch.File(L"work");
  std::wstring elsewhere = scratch.File(L"elsewhere");
  TestImage image{scratch.File(L"image.exe")};

  Extraction() {
    REQUIRE(::CreateDirectoryW(work.c_str(), nullptr));
    REQUIRE(::CreateDirectoryW(elsewhere.c_str(), nullptr));
    REQUIRE(::SetCurrentDirectoryW(elsewhere.c_str()));
  }

  HRESULT Run() {
    const std::wstring& module = image.Build();
    return ExtractPayload(work.c_str(), module.c_str());
  }

  // As the installer runs: the payload decoded ahead from the image (loaded here as
  // the process's own image is mapped, for its resources), then extracted.
  HRESULT RunDecodedAhead() {
    const std::wstring& module = image.Build();
    const ScopedLibrary loaded(::LoadLibraryExW(module.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
    REQUIRE(loaded);
    PayloadPredecoder predecoder;
    predecoder.Start(loaded.get());
    return ExtractPayload(work.c_str(), module.c_str(), &predecoder);
  }

  HRESULT Run(bool decoded_ahead) { return decoded_ahead ? RunDecodedAhead() : Run(); }
};

}  // namespace

TEST_CASE("every record lands at its path; other RCDATA resources are passed over") {
  Extraction x;
  const std::string updater = "updater program\r\n\x00\xff" + std::string(70000, 'u');
  x.image.AddNamed(L"NOTES", "resources with a name are enumerated first")
      .Add(999, "RIFF not a record at all")
      .Add(1001, Record(".\\TarvikUpdater.exe", updater))
      .Add(1002, Record("2.4.1739.5352\\HTML\\images\\spin\\a.gif", "GIF89a"))
      .Add(1003, Record("2.4.1739.5352\\TarvikUpdaterSetup.exe", "setup"))
      .Add(1004, Record("2.4.1739.5352\\empty.dat", ""))
      .Add(1005, "tRE")
      .Add(1006, Record("top.txt", "no folder part"));

  REQUIRE(x.Run() == S_OK);

  const std::map<std::wstring, std::string> expected = {
      {L"TarvikUpdater.exe", updater},
      {L"2.4.1739.5352\\HTML\\images\\spin\\a.gif", "GIF89a"},
      {L"2.4.1739.5352\\TarvikUpdaterSetup.exe", "setup"},
      {L"2.4.1739.5352\\empty.dat", ""},
      {L"top.txt", "no folder part"},
  };
  CHECK(ListTree(x.work) == expected);
  CHECK(PathExists(x.work + L"\\2.4.1739.5352\\empty.dat"));
  CHECK(CurrentDirectory() == x.elsewhere);
  CHECK(ListTree(x.elsewhere).empty());
}

TEST_CASE("a file that cannot be created stops the extraction at that record") {
  Extraction x;
  // "a" is a file by the time "a\b" needs it as a folder.
  x.image.Add(1001, Record("a", "first"))
      .Add(1002, Record("a\\b", "second"))
      .Add(1003, Record("c", "third"));

  const HRESULT result = x.Run();

  CHECK(CurrentDirectory() == x.elsewhere);
  const std::map<std::wstring, std::string> expected = {{L"a", "first"}};
  CHECK(ListTree(x.work) == expected);
  // The result carries the error the platform gives for that very creation.
  REQUIRE(::SetCurrentDirectoryW(x.work.c_str()));
  HANDLE file = ::CreateFileA("a\\b", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD error = ::GetLastError();
  REQUIRE(file == INVALID_HANDLE_VALUE);
  CHECK(error != ERROR_SUCCESS);
  CHECK(result == HResultFromWin32(error));
}

TEST_CASE("a record that could read past its resource or write outside the work folder") {
  struct Case {
    const char* what;
    std::string record;
    HRESULT expected;
  };
  auto patched = [](std::string record, size_t offset, uint64_t value, size_t width) {
    PutLittleEndian(&record, offset, value, width);
    return record;
  };
  const std::string ok = Record("x.txt", "abc");
  const std::string long_path(260, 'p');
  const std::vector<Case> cases = {
      {"header cut short", ok.substr(0, 20), kInvalidData},
      {"content runs past the resource", patched(ok, 18, 4, 4), kInvalidData},
      {"content size wraps around", patched(ok, 18, 0xFFFFFFFFu, 4), kInvalidData},
      {"path runs past the resource", patched(ok, 22, 9, 2), kInvalidData},
      {"path runs far past the resource", patched(ok, 22, 0xFFFF, 2), kInvalidData},
      {"empty path", Record("", "abc"), kInvalidData},
      {"path of 260 bytes", Record(long_path, "abc"), kInvalidData},
      {"parent folder", Record("..\\escaped.txt", "abc"), kBadPathname},
      {"parent folder further in", Record("sub\\..\\..\\escaped.txt", "abc"), kBadPathname},
      {"parent folder with slashes", Record("sub/../../escaped.txt", "abc"), kBadPathname},
      {"parent folder spelt with trailing dots", Record("...\\escaped.txt", "abc"), kBadPathname},
      {"rooted", Record("\\rooted.txt", "abc"), kBadPathname},
      {"rooted with a slash", Record("/rooted.txt", "abc"), kBadPathname},
      {"network path", Record("\\\\server\\share\\x.txt", "abc"), kBadPathname},
      {"drive and root", Record("C:\\drive.txt", "abc"), kBadPathname},
      {"drive-relative", Record("C:drive.txt", "abc"), kBadPathname},
      {"stream", Record("x.txt:hidden", "abc"), kBadPathname},
      {"byte above ASCII", Record("caf\xe9.txt", "abc"), kBadPathname},
      {"control character", Record("a\x01.txt", "abc"), kBadPathname},
      {"zero byte inside the path", Record(std::string("a.txt\0.exe", 10), "abc"), kBadPathname},
      {"device", Record("NUL", "abc"), kBadPathname},
      {"device with extension in a folder", Record("sub\\con.txt", "abc"), kBadPathname},
      {"serial port", Record("COM1", "abc"), kBadPathname},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    Extraction x;
    // Work one level deeper, so that a parent-folder escape would land in the
    // scratch folder, where it can be seen.
    x.work = x.scratch.File(L"outer\\work");
    REQUIRE(::CreateDirectoryW(x.scratch.File(L"outer").c_str(), nullptr));
    REQUIRE(::CreateDirectoryW(x.work.c_str(), nullptr));
    x.image.Add(1001, Record("before.txt", "before"))
        .Add(1002, c.record)
        .Add(1003, Record("after.txt", "after"));

    CHECK(x.Run() == c.expected);

    const std::map<std::wstring, std::string> expected = {{L"before.txt", "before"}};
    CHECK(ListTree(x.work) == expected);
    CHECK_FALSE(PathExists(x.scratch.File(L"outer\\escaped.txt")));
    CHECK_FALSE(PathExists(x.scratch.File(L"escaped.txt")));
    CHECK_FALSE(PathExists(L"C:\\drive.txt"));
    CHECK_FALSE(PathExists(L"C:\\rooted.txt"));
    CHECK(CurrentDirectory() == x.elsewhere);
  }
}

TEST_CASE("the callback keeps the reason it stopped for the caller") {
  // Some systems replace the last error when a callback ends the enumeration, so
  // ExtractPayload reads the reason from the context instead.
  Extraction x;
  x.image.Add(1001, "not a record").Add(1002, Record("..\\escaped.txt", "abc"));
  const ScopedLibrary module(
      ::LoadLibraryExW(x.image.Build().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
  REQUIRE(module);
  REQUIRE(::SetCurrentDirectoryW(x.work.c_str()));
  PayloadEnumContext context;
  const auto lparam = reinterpret_cast<LONG_PTR>(&context);

  CHECK(WritePayloadRecord(module.get(), RT_RCDATA, MAKEINTRESOURCEW(1001), lparam));
  CHECK(context.failure == S_OK);

  ::SetLastError(ERROR_SUCCESS);
  CHECK_FALSE(WritePayloadRecord(module.get(), RT_RCDATA, MAKEINTRESOURCEW(1002), lparam));
  CHECK(context.failure == kBadPathname);
  CHECK(::GetLastError() == ERROR_BAD_PATHNAME);
}

TEST_CASE("records whose paths only look unusual are written") {
  Extraction x;
  const std::string longest = "2.4.1739.5352\\HTML\\" + std::string(22, 'g');
  x.image.Add(1001, Record("con-fig\\console.txt", "not a device"))
      .Add(1002, Record(".hidden", "dot file"))
      .Add(1003, Record("a..b\\c", "dots inside a name"))
      .Add(1004, Record(longest, "41 bytes of path"));

  REQUIRE(x.Run() == S_OK);

  const std::map<std::wstring, std::string> expected = {
      {L"con-fig\\console.txt", "not a device"},
      {L".hidden", "dot file"},
      {L"a..b\\c", "dots inside a name"},
      {Widen(longest), "41 bytes of path"},
  };
  CHECK(ListTree(x.work) == expected);
}

TEST_CASE("a module or work folder that cannot be used fails before anything is written") {
  Extraction x;
  x.image.Add(1001, Record("x.txt", "abc"));
  const std::wstring module = x.image.Build();

  SUBCASE("module path that does not exist") {
    const HRESULT result = ExtractPayload(x.work.c_str(), x.scratch.File(L"missing.exe").c_str());
    CHECK(FAILED(result));
    CHECK(HRESULT_FACILITY(result) == FACILITY_WIN32);
  }
  SUBCASE("work folder that does not exist") {
    const HRESULT result = ExtractPayload(x.scratch.File(L"missing").c_str(), module.c_str());
    CHECK(FAILED(result));
    CHECK(HRESULT_FACILITY(result) == FACILITY_WIN32);
    CHECK_FALSE(PathExists(x.scratch.File(L"missing")));
  }
  SUBCASE("image without any RCDATA") {
    wchar_t self[MAX_PATH] = {};
    REQUIRE(::GetModuleFileNameW(nullptr, self, MAX_PATH) != 0);
    CHECK(FAILED(ExtractPayload(x.work.c_str(), self)));
  }
  CHECK(ListTree(x.work).empty());
  CHECK(ListTree(x.elsewhere).empty());
  CHECK(CurrentDirectory() == x.elsewhere);
}

namespace {

// The demo payload folder the build packs into its installers; under Wine the build
// folder is reachable through drive Z:.
std::map<std::wstring, std::string> DemoPayload() {
  const char* build_dir = std::getenv("TARVIK_BUILD_DIR");
  REQUIRE(build_dir != nullptr);
  std::wstring payload = L"Z:" + Widen(build_dir) + L"/demo-payload";
  for (wchar_t& c : payload) {
    c = c == L'/' ? L'\\' : c;
  }
  std::map<std::wstring, std::string> files = ListTree(payload);
  REQUIRE_FALSE(files.empty());
  return files;
}

// The compressed payload resource of a packed image.
std::string CompressedResourceOf(const std::wstring& image) {
  const ScopedLibrary module(::LoadLibraryExW(image.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
  REQUIRE(module);
  const HRSRC info = ::FindResourceW(module.get(), MAKEINTRESOURCEW(1001), RT_RCDATA);
  REQUIRE(info != nullptr);
  const auto* bytes = static_cast<const char*>(::LockResource(::LoadResource(module.get(), info)));
  REQUIRE(bytes != nullptr);
  std::string resource(bytes, ::SizeofResource(module.get(), info));
  REQUIRE(resource.compare(0, 4, "tPAK") == 0);
  return resource;
}

}  // namespace

TEST_CASE("the built installers unpack exactly the payload folder they were made from") {
  const std::map<std::wstring, std::string> planned = DemoPayload();
  for (const wchar_t* image : {L"TarvikBootstrap.exe", L"TarvikBootstrap_compressed.exe"}) {
    for (const bool decoded_ahead : {false, true}) {
      CAPTURE(Narrow(image));
      CAPTURE(decoded_ahead);
      ScratchFolder scratch;
      CurrentDirectoryGuard guard;
      const std::wstring path = BinPath(image);
      const ScopedLibrary loaded(::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
      REQUIRE(loaded);
      PayloadPredecoder predecoder;
      if (decoded_ahead) {
        predecoder.Start(loaded.get());
      }
      REQUIRE(ExtractPayload(scratch.path().c_str(), path.c_str(), &predecoder) == S_OK);
      CHECK(ListTree(scratch.path()) == planned);
    }
  }
}

TEST_CASE("a compressed payload writes the same files as the stored one") {
  // A record larger than the 4 KB window, so that the decoding wraps round it many
  // times and a file is written across wraps; an empty file; folders made on the way;
  // other RCDATA resources passed over as with stored records.
  const std::string updater = "updater program\r\n\x00\xff" + std::string(70000, 'u');
  std::string varied(9000, '\0');
  for (size_t i = 0; i < varied.size(); ++i) {
    varied[i] = static_cast<char>((i * 7919) >> 5);
  }
  const std::string records = Record(".\\TarvikUpdater.exe", updater) +
                              Record("2.4.1739.5352\\HTML\\images\\spin\\a.gif", varied) +
                              Record("2.4.1739.5352\\TarvikUpdaterSetup.exe", "setup") +
                              Record("2.4.1739.5352\\empty.dat", "") +
                              Record("top.txt", "no folder part");
  const std::map<std::wstring, std::string> expected = {
      {L"TarvikUpdater.exe", updater},
      {L"2.4.1739.5352\\HTML\\images\\spin\\a.gif", varied},
      {L"2.4.1739.5352\\TarvikUpdaterSetup.exe", "setup"},
      {L"2.4.1739.5352\\empty.dat", ""},
      {L"top.txt", "no folder part"},
  };
  // A window of 4 KB is decoded while writing, however the run asks; one that holds
  // the whole payload is decoded ahead when the run asks for it.
  for (const uint32_t dictionary : {4096u, 1u << 20}) {
    for (const bool decoded_ahead : {false, true}) {
      CAPTURE(dictionary);
      CAPTURE(decoded_ahead);
      CompressedPayloadFields fields;
      fields.dictionary_size = dictionary;
      Extraction x;
      x.image.AddNamed(L"NOTES", "resources with a name are enumerated first")
          .Add(999, "RIFF not a record at all")
          .Add(1001, CompressedPayloadResource(records, fields));

      REQUIRE(x.Run(decoded_ahead) == S_OK);

      CHECK(ListTree(x.work) == expected);
      CHECK(CurrentDirectory() == x.elsewhere);
      CHECK(ListTree(x.elsewhere).empty());
    }
  }
}

TEST_CASE("a payload decoded ahead is only ever written for the image it came from") {
  // The run decodes its own image's payload and extracts from the same file loaded
  // again; should the two ever differ, the extraction decodes what it loaded.
  CompressedPayloadFields fields;
  fields.dictionary_size = 1u << 20;
  Extraction first;
  first.image.Add(1001, CompressedPayloadResource(Record("first.txt", "first"), fields));
  const std::wstring first_image = first.image.Build();
  const ScopedLibrary loaded(
      ::LoadLibraryExW(first_image.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
  REQUIRE(loaded);
  PayloadPredecoder predecoder;
  predecoder.Start(loaded.get());
  // Asked with its own image's resource, it hands out the decoded records.
  const std::string first_records = Record("first.txt", "first");
  const std::string resource = CompressedResourceOf(first_image);
  uint32_t status = 1;
  const uint8_t* decoded =
      predecoder.Wait(reinterpret_cast<const uint8_t*>(resource.data()), resource.size(), &status);
  REQUIRE(decoded != nullptr);
  CHECK(status == 0);
  CHECK(std::string(reinterpret_cast<const char*>(decoded), first_records.size()) == first_records);

  Extraction second;
  second.image.Add(1001, CompressedPayloadResource(Record("second.txt", "second"), fields));
  REQUIRE(ExtractPayload(second.work.c_str(), second.image.Build().c_str(), &predecoder) == S_OK);

  const std::map<std::wstring, std::string> expected = {{L"second.txt", "second"}};
  CHECK(ListTree(second.work) == expected);

  // Released by that extraction: the first image's own extraction decodes again.
  REQUIRE(ExtractPayload(first.work.c_str(), first_image.c_str(), &predecoder) == S_OK);
  const std::map<std::wstring, std::string> first_expected = {{L"first.txt", "first"}};
  CHECK(ListTree(first.work) == first_expected);
}

TEST_CASE("a compressed record that breaks the record rules stops as a stored one does") {
  struct Case {
    const char* what;
    std::string record;
    HRESULT expected;
  };
  std::string no_magic = Record("x.txt", "abc");
  no_magic[0] = 'x';
  const std::vector<Case> cases = {
      {"not a record", no_magic, kInvalidData},
      {"empty path", Record("", "abc"), kInvalidData},
      {"path of 260 bytes", Record(std::string(260, 'p'), "abc"), kInvalidData},
      {"parent folder", Record("sub\\..\\..\\escaped.txt", "abc"), kBadPathname},
      {"drive", Record("C:\\drive.txt", "abc"), kBadPathname},
      {"device", Record("sub\\con.txt", "abc"), kBadPathname},
  };
  // Decoded ahead, the stream passes its checks, and every record is checked before
  // the first file is written; decoded on the way, the records are checked as they
  // are written, so the files before the broken one are there.
  CompressedPayloadFields fields;
  fields.dictionary_size = 1u << 20;
  for (const Case& c : cases) {
    for (const bool decoded_ahead : {false, true}) {
      CAPTURE(c.what);
      CAPTURE(decoded_ahead);
      Extraction x;
      x.work = x.scratch.File(L"outer\\work");
      REQUIRE(::CreateDirectoryW(x.scratch.File(L"outer").c_str(), nullptr));
      REQUIRE(::CreateDirectoryW(x.work.c_str(), nullptr));
      x.image.Add(1001, CompressedPayloadResource(Record("before.txt", "before") + c.record +
                                                      Record("after.txt", "after"),
                                                  fields));

      CHECK(x.Run(decoded_ahead) == c.expected);

      const std::map<std::wstring, std::string> expected =
          decoded_ahead ? std::map<std::wstring, std::string>{}
                        : std::map<std::wstring, std::string>{{L"before.txt", "before"}};
      CHECK(ListTree(x.work) == expected);
      CHECK_FALSE(PathExists(x.scratch.File(L"outer\\escaped.txt")));
      CHECK_FALSE(PathExists(x.scratch.File(L"escaped.txt")));
      CHECK_FALSE(PathExists(L"C:\\drive.txt"));
      CHECK(CurrentDirectory() == x.elsewhere);
    }
  }
}

TEST_CASE("a damaged compressed payload stops with 13 and leaves no partial file") {
  // The packer's own compressed image of the demo payload, damaged in each way. The
  // CRC-32 is known only at the end, so files completed before the damage shows may
  // stay for the run to remove with the work folder; but a file is either one the
  // payload holds, whole, or not there.
  const std::string original = CompressedResourceOf(BinPath(L"TarvikBootstrap_compressed.exe"));
  const std::map<std::wstring, std::string> planned = DemoPayload();
  const size_t stream_size = original.size() - 32;
  auto patched = [&](size_t offset, uint64_t value, size_t width) {
    std::string resource = original;
    PutLittleEndian(&resource, offset, value, width);
    return resource;
  };
  auto flipped = [&](size_t offset, uint8_t mask) {
    std::string resource = original;
    resource[offset] = static_cast<char>(resource[offset] ^ mask);
    return resource;
  };
  auto field = [&](size_t offset, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
      value |= uint64_t{static_cast<uint8_t>(original[offset + i])} << (8 * i);
    }
    return value;
  };
  // The chunks' headers: a control byte; a stored chunk's size - 1 (2 bytes, big-endian)
  // and its bytes; a coded chunk's output size - 1 (low 16 bits), input size - 1, from
  // 0xC0 up a properties byte, and its input.
  auto big_endian = [&](size_t offset) {
    return size_t{static_cast<uint8_t>(original[offset])} << 8 |
           static_cast<uint8_t>(original[offset + 1]);
  };
  size_t first_properties = 0;
  for (size_t at = 32; at < original.size() && original[at] != 0 && first_properties == 0;) {
    const auto control = static_cast<uint8_t>(original[at]);
    if (control < 0x80) {
      at += 3 + big_endian(at + 1) + 1;
    } else if (control < 0xC0) {
      at += 5 + big_endian(at + 3) + 1;
    } else {
      first_properties = at + 5;
    }
  }
  REQUIRE(first_properties != 0);
  // The first chunk resets the dictionary: stored (1) or coded with properties (0xE0 up).
  const auto first = static_cast<uint8_t>(original[32]);
  REQUIRE((first == 1 || first >= 0xE0));
  const uint8_t keeps_dictionary = first == 1 ? 2 : static_cast<uint8_t>(first - 0x40);
  const uint64_t decoded_size = field(8, 8);
  const uint64_t crc = field(16, 4);
  const uint64_t count = field(20, 4);
  // Decoded ahead, a damaged stream writes nothing at all, a wrong count in the
  // header included: every record is walked before the first is written. Only a size
  // the window cannot hold is decoded while writing, and stops as the records are
  // written.
  constexpr bool kNothingWritten = true;
  struct Case {
    const char* what;
    std::string resource;
    bool nothing_written_ahead = kNothingWritten;
  };
  const std::vector<Case> cases = {
      {"a bit flipped early in the stream", flipped(32 + 100, 0x01)},
      {"a bit flipped half-way", flipped(32 + stream_size / 2, 0x10)},
      {"a bit flipped near the end", flipped(original.size() - 40, 0x80)},
      {"the stream cut in half", original.substr(0, 32 + stream_size / 2)},
      {"the stream cut after its first bytes", original.substr(0, 32 + 3)},
      {"the header cut short", original.substr(0, 20)},
      {"a decoded size one byte larger", patched(8, decoded_size + 1, 8), !kNothingWritten},
      {"a decoded size one byte smaller", patched(8, decoded_size - 1, 8)},
      {"a decoded size far too large", patched(8, ~uint64_t{0}, 8), !kNothingWritten},
      {"a CRC-32 that does not match", patched(16, crc ^ 1, 4)},
      {"one record more counted", patched(20, count + 1, 4)},
      {"one record fewer counted", patched(20, count - 1, 4)},
      {"no record counted", patched(20, 0, 4)},
      {"the format before this one", patched(4, 1, 4)},
      {"a reserved byte set", patched(27, 1, 1)},
      {"a dictionary above 8 MB", patched(28, (8u << 20) + 1, 4)},
      {"properties beyond the last valid", patched(first_properties, 225, 1)},
      {"literal bits beyond four (lc 4, lp 1)", patched(first_properties, (2 * 5 + 1) * 9 + 4, 1)},
      {"a first chunk that keeps a dictionary it has not got", patched(32, keeps_dictionary, 1)},
      {"an unknown chunk kind", patched(32, 0x03, 1)},
      {"the end byte missing", original.substr(0, original.size() - 1)},
      {"a byte after the end", original + std::string(1, '\0')},
      {"the stream replaced by zero bytes",
       original.substr(0, 32) + std::string(stream_size, '\0')},
  };
  for (const Case& c : cases) {
    for (const bool decoded_ahead : {false, true}) {
      const std::string what = c.what;
      CAPTURE(what);
      CAPTURE(decoded_ahead);
      Extraction x;
      x.image.Add(1001, c.resource);

      CHECK(x.Run(decoded_ahead) == kInvalidData);

      const std::map<std::wstring, std::string> left = ListTree(x.work);
      if (decoded_ahead && c.nothing_written_ahead) {
        CHECK(left.empty());
      }
      for (const auto& file : left) {
        CAPTURE(Narrow(file.first));
        const auto found = planned.find(file.first);
        REQUIRE(found != planned.end());
        CHECK(file.second.size() == found->second.size());
      }
      CHECK(CurrentDirectory() == x.elsewhere);
    }
  }
}

TEST_CASE("damage that a record's own checks meet first still gives 13, in both ways of decoding") {
  // One flipped bit in a record's path inside the stream: the path is judged when
  // the record arrives, long before the CRC-32 at the stream's end tells that the
  // bytes are damaged. A ':' is refused as a path (161), a '|' is refused by the
  // file system (123), a size makes the record claim more than there is; damage is
  // 13 all the same. The header's CRC-32 is the undamaged records', as the packer
  // wrote it.
  const std::string first = Record("2.4.1739.5352\\first.txt", "first");
  const std::string target = Record("2.4.1739.5352\\HTML\\z.gif", std::string(5000, 'g'));
  const std::string last = Record("last.txt", "last");
  const std::string intact = first + target + last;
  auto damaged = [&](char from, char to) {
    std::string records = intact;
    const size_t at = records.find(from, first.size() + 24);
    REQUIRE(at != std::string::npos);
    REQUIRE(at < first.size() + target.size());
    records[at] = to;
    return records;
  };
  std::string size_damaged = intact;
  size_damaged[first.size() + 18 + 2] ^= 0x01;  // the data size's third byte: +64 KB
  struct Case {
    const char* what;
    std::string records;
  };
  const Case cases[] = {
      {"'z' became ':'", damaged('z', ':')},
      {"a '\\' became '|'", damaged('\\', '|')},
      {"a record's size grew", size_damaged},
  };
  for (const Case& c : cases) {
    for (const bool decoded_ahead : {false, true}) {
      const std::string what = c.what;
      CAPTURE(what);
      CAPTURE(decoded_ahead);
      CompressedPayloadFields fields;
      fields.dictionary_size = 1u << 20;
      fields.crc32 = PlainCrc32(intact);
      fields.crc32_given = true;
      fields.record_count = 3;
      Extraction x;
      x.image.Add(1001, CompressedPayloadResource(c.records, fields));

      CHECK(x.Run(decoded_ahead) == kInvalidData);

      const std::map<std::wstring, std::string> left = ListTree(x.work);
      if (decoded_ahead) {
        CHECK(left.empty());
      } else {
        // Decoded on the way, a file completed before the damage may stay for the
        // run to remove with the work folder; never a part of one.
        for (const auto& file : left) {
          CAPTURE(Narrow(file.first));
          CHECK(file.first == L"2.4.1739.5352\\first.txt");
          CHECK(file.second == "first");
        }
      }
      CHECK(CurrentDirectory() == x.elsewhere);
    }
  }
}

namespace {

// The settings resource as the packer writes it, with the payload's checksum
// (format 2), or as it wrote it before (format 1, no checksum).
std::string CheckedSettings(uint32_t crc, uint32_t count) {
  const std::string host = "stats.quenza.test";
  const std::string version = "2.4.1739.5352";
  std::string settings(20, '\0');
  settings.replace(0, 4, "tSET");
  PutLittleEndian(&settings, 4, 2, 4);
  PutLittleEndian(&settings, 8, host.size(), 2);
  PutLittleEndian(&settings, 10, version.size(), 2);
  PutLittleEndian(&settings, 12, crc, 4);
  PutLittleEndian(&settings, 16, count, 4);
  return settings + host + version;
}

// The same without the check: format 1, the 8 bytes of the check left out.
std::string UncheckedSettings() {
  std::string settings = CheckedSettings(0, 0);
  PutLittleEndian(&settings, 4, 1, 4);
  return settings.erase(12, 8);
}

std::string Flipped(std::string bytes, size_t at, uint8_t mask) {
  bytes[at] = static_cast<char>(bytes[at] ^ mask);
  return bytes;
}

}  // namespace

TEST_CASE("stored records are summed as they are written and checked against the settings") {
  // Three records as the packer stores them, and the checksum it writes into the
  // settings: the CRC-32 of the records end to end, and their count.
  const std::vector<std::string> intact = {
      Record(".\\TarvikUpdater.exe", "updater" + std::string(40000, 'u')),
      Record("2.4.1739.5352\\HTML\\z.gif", "GIF89a" + std::string(3000, 'g')),
      Record("2.4.1739.5352\\TarvikUpdaterSetup.exe", "setup"),
  };
  const uint32_t crc = PlainCrc32(intact[0] + intact[1] + intact[2]);
  const std::map<std::wstring, std::string> all = {
      {L"TarvikUpdater.exe", "updater" + std::string(40000, 'u')},
      {L"2.4.1739.5352\\HTML\\z.gif", "GIF89a" + std::string(3000, 'g')},
      {L"2.4.1739.5352\\TarvikUpdaterSetup.exe", "setup"},
  };
  const size_t z_at = intact[1].find('z');
  const size_t separator_at = intact[1].find('\\');
  struct Case {
    const char* what;
    std::string settings;
    std::vector<std::string> records;
    HRESULT expected;
  };
  const Case cases[] = {
      {"intact", CheckedSettings(crc, 3), intact, S_OK},
      {"one bit flipped in a file's content", CheckedSettings(crc, 3),
       {intact[0], Flipped(intact[1], intact[1].size() - 100, 0x04), intact[2]}, kInvalidData},
      {"one bit flipped in the last record", CheckedSettings(crc, 3),
       {intact[0], intact[1], Flipped(intact[2], intact[2].size() - 1, 0x80)}, kInvalidData},
      // Damage that the record's own checks meet first is reported as damage too.
      {"a path's 'z' became ':'", CheckedSettings(crc, 3),
       {intact[0], Flipped(intact[1], z_at, 'z' ^ ':'), intact[2]}, kInvalidData},
      {"a path's '\\' became '|'", CheckedSettings(crc, 3),
       {intact[0], Flipped(intact[1], separator_at, '\\' ^ '|'), intact[2]}, kInvalidData},
      {"a record missing", CheckedSettings(crc, 3), {intact[0], intact[2]}, kInvalidData},
      {"a record too many", CheckedSettings(crc, 3),
       {intact[0], intact[1], intact[2], Record("extra.txt", "x")}, kInvalidData},
      {"the settings' CRC-32 wrong", CheckedSettings(crc ^ 0x100, 3), intact, kInvalidData},
      {"the settings' count wrong", CheckedSettings(crc, 4), intact, kInvalidData},
      // Installers packed before the checksum run as they always did: unchecked.
      {"no checksum, one bit flipped in a file's content", UncheckedSettings(),
       {intact[0], Flipped(intact[1], intact[1].size() - 100, 0x04), intact[2]}, S_OK},
  };
  for (const Case& c : cases) {
    const std::string what = c.what;
    CAPTURE(what);
    Extraction x;
    x.image.Add(1000, c.settings);
    WORD id = 1001;
    for (const std::string& record : c.records) {
      x.image.Add(id++, record);
    }

    CHECK(x.Run() == c.expected);

    const std::map<std::wstring, std::string> left = ListTree(x.work);
    if (what == "intact") {
      CHECK(left == all);
    }
    CHECK(CurrentDirectory() == x.elsewhere);
  }
}

TEST_CASE("an intact payload's own refusals are not taken for damage") {
  // With the checksum matching, a path that would lead out is still refused as such,
  // and a file that cannot be created still stops with the platform's reason.
  const std::vector<std::string> escaping = {Record("before.txt", "b"),
                                             Record("sub\\..\\..\\escaped.txt", "e")};
  const std::vector<std::string> conflicting = {Record("a", "first"), Record("a\\b", "second"),
                                                Record("c", "third")};
  struct Case {
    const char* what;
    std::vector<std::string> records;
    HRESULT expected;
  };
  const Case cases[] = {
      {"a path that leads out", escaping, kBadPathname},
      {"a file where a folder must be", conflicting, HResultFromWin32(ERROR_PATH_NOT_FOUND)},
  };
  for (const Case& c : cases) {
    const std::string what = c.what;
    CAPTURE(what);
    std::string all;
    for (const std::string& record : c.records) {
      all += record;
    }
    Extraction x;
    x.image.Add(1000, CheckedSettings(PlainCrc32(all), static_cast<uint32_t>(c.records.size())));
    WORD id = 1001;
    for (const std::string& record : c.records) {
      x.image.Add(id++, record);
    }
    CHECK(x.Run() == c.expected);
    CHECK_FALSE(PathExists(x.scratch.File(L"escaped.txt")));
    CHECK(CurrentDirectory() == x.elsewhere);
  }
}

TEST_CASE("a compressed payload whose header disagrees with the settings writes nothing") {
  const std::string records = Record("first.txt", "first") + Record("second.txt", "second");
  const uint32_t crc = PlainCrc32(records);
  struct Case {
    const char* what;
    std::string settings;
    HRESULT expected;
  };
  const Case cases[] = {
      {"agreeing", CheckedSettings(crc, 2), S_OK},
      {"another CRC-32", CheckedSettings(crc ^ 1, 2), kInvalidData},
      {"another count", CheckedSettings(crc, 3), kInvalidData},
  };
  for (const Case& c : cases) {
    for (const bool decoded_ahead : {false, true}) {
      const std::string what = c.what;
      CAPTURE(what);
      CAPTURE(decoded_ahead);
      CompressedPayloadFields fields;
      fields.dictionary_size = 1u << 20;
      Extraction x;
      x.image.Add(1000, c.settings).Add(1001, CompressedPayloadResource(records, fields));
      CHECK(x.Run(decoded_ahead) == c.expected);
      CHECK(ListTree(x.work).size() == (c.expected == S_OK ? 2u : 0u));
    }
  }
}
