#include "bootstrap/installer_tag.h"

#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "common/hresult.h"
#include "common/system_functions.h"

namespace {

constexpr HRESULT kInvalidName = HResultFromWin32(ERROR_INVALID_NAME);  // 0x8007007B
constexpr HRESULT kOpenFailed = HResultFromWin32(ERROR_OPEN_FAILED);    // 0x8007006E

constexpr BYTE kTagMagic[4] = {'T', 'v', 'a', 'k'};
constexpr wchar_t kEscapePrefix[] = L"{ESC}";
constexpr size_t kEscapePrefixLength = 5;
// Unescaped tag plus its terminating zero.
constexpr DWORD kUnescapeCapacity = 2085;

// PE32 layout: e_lfanew in the DOS header, and the file offset of the certificate
// table, the first field of data directory entry 4.
constexpr DWORD kPeOffsetField = 0x3C;
constexpr DWORD kCertificateTableField = 0x98;
// Certificate entry: dwLength, wRevision, wCertificateType, then the DER data,
// which must open with a SEQUENCE tag and a two-byte length.
constexpr DWORD kDerOffset = 8;
constexpr DWORD kDerHeaderSize = 4;

// Offsets and lengths come from the file itself, so every one is checked against
// the mapped size; the form avoids any sum that could wrap.
[[nodiscard]] constexpr bool Fits(DWORD size, DWORD offset, DWORD count) noexcept {
  return offset <= size && count <= size - offset;
}

[[nodiscard]] DWORD ReadLittle32(const BYTE* bytes) noexcept {
  return static_cast<DWORD>(bytes[0]) | (static_cast<DWORD>(bytes[1]) << 8) |
         (static_cast<DWORD>(bytes[2]) << 16) | (static_cast<DWORD>(bytes[3]) << 24);
}

[[nodiscard]] DWORD ReadBig16(const BYTE* bytes) noexcept {
  return (static_cast<DWORD>(bytes[0]) << 8) | static_cast<DWORD>(bytes[1]);
}

// Where the tag text lies inside the view.
struct TagText {
  DWORD offset = 0;
  DWORD length = 0;
};

[[nodiscard]] bool FindTagText(const BYTE* view, DWORD size, TagText* text) noexcept {
  if (view == nullptr || !Fits(size, 0, kPeOffsetField + 4) || view[0] != 'M' || view[1] != 'Z') {
    return false;
  }
  const DWORD pe = ReadLittle32(view + kPeOffsetField);
  if (!Fits(size, pe, kCertificateTableField + 4)) {
    return false;
  }
  if (view[pe] != 'P' || view[pe + 1] != 'E' || view[pe + 2] != 0 || view[pe + 3] != 0) {
    return false;
  }
  const DWORD entry = ReadLittle32(view + pe + kCertificateTableField);
  if (entry == 0 || !Fits(size, entry, kDerOffset + kDerHeaderSize)) {
    return false;
  }
  const BYTE* der = view + entry + kDerOffset;
  if (der[0] != 0x30 || der[1] != 0x82) {
    return false;
  }
  // The first 8-byte boundary at or after the DER data's end (12 + L from the
  // entry's start); with L below 2^16 this cannot wrap.
  const DWORD der_length = ReadBig16(der + 2);
  const DWORD block_offset = ((der_length + 11) & ~DWORD{7}) + 8;
  if (!Fits(size, entry, block_offset + 6)) {
    return false;
  }
  const DWORD block = entry + block_offset;
  if (std::memcmp(view + block, kTagMagic, sizeof(kTagMagic)) != 0) {
    return false;
  }
  DWORD text_offset = block + 6;
  DWORD length = ReadBig16(view + block + 4);
  if (length == 0) {
    if (!Fits(size, block, 8)) {
      return false;
    }
    text_offset = block + 8;
    length = ReadBig16(view + block + 6);
  }
  if (!Fits(size, text_offset, length)) {
    return false;
  }
  text->offset = text_offset;
  text->length = length;
  return true;
}

}  // namespace

bool ReadTagBlock(const BYTE* view, DWORD view_size, char* buffer, DWORD* buffer_size) noexcept {
  if (buffer_size == nullptr) {
    return false;
  }
  TagText text;
  if (!FindTagText(view, view_size, &text)) {
    return false;
  }
  const DWORD needed = text.length + 1;
  if (buffer == nullptr) {
    *buffer_size = needed;
    return true;
  }
  if (*buffer_size < needed) {
    return false;
  }
  std::memcpy(buffer, view + text.offset, text.length);
  buffer[text.length] = '\0';
  return true;
}

bool MappedFile::Open(const wchar_t* path) noexcept {
  Close();
  if (path == nullptr) {
    return false;
  }
  file_.reset(::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file_) {
    return false;
  }
  // The size bounds every read. A file of 4 GiB or more could not be viewed whole
  // by a 32-bit process anyway.
  DWORD size_high = 0;
  const DWORD size = ::GetFileSize(file_.get(), &size_high);
  if (size == INVALID_FILE_SIZE || size_high != 0) {
    Close();
    return false;
  }
  mapping_.reset(::CreateFileMappingW(file_.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!mapping_) {
    Close();
    return false;
  }
  view_.reset(::MapViewOfFile(mapping_.get(), FILE_MAP_READ, 0, 0, 0));
  if (!view_) {
    Close();
    return false;
  }
  size_ = size;
  return true;
}

void MappedFile::Close() noexcept {
  view_.reset();
  mapping_.reset();
  file_.reset();
  size_ = 0;
}

HRESULT ReadInstallerTag(const wchar_t* file_path, std::wstring* tag) noexcept {
  if (file_path == nullptr) {
    return kInvalidName;
  }
  if (tag == nullptr) {
    return E_POINTER;
  }
  MappedFile file;
  if (!file.Open(file_path)) {
    return kOpenFailed;
  }
  DWORD buffer_size = 0;
  if (!ReadTagBlock(file.data(), file.size(), nullptr, &buffer_size) || buffer_size == 0) {
    return S_OK;
  }
  const std::unique_ptr<char[]> buffer(new (std::nothrow) char[buffer_size]);
  if (!buffer) {
    return S_OK;
  }
  if (!ReadTagBlock(file.data(), file.size(), buffer.get(), &buffer_size)) {
    return S_OK;
  }
  file.Close();
  // Converting up to the terminating zero is what makes a zero byte inside the
  // text end it. A count of 1 is that zero alone; 0 is a failed conversion.
  const int count = ::MultiByteToWideChar(CP_THREAD_ACP, 0, buffer.get(), -1, nullptr, 0);
  if (count <= 1) {
    tag->clear();
    return S_OK;
  }
  std::wstring text(static_cast<size_t>(count), L'\0');
  if (::MultiByteToWideChar(CP_THREAD_ACP, 0, buffer.get(), -1, &text[0], count) != count) {
    tag->clear();
    return S_OK;
  }
  text.resize(static_cast<size_t>(count - 1));
  *tag = std::move(text);
  return S_OK;
}

void UnescapeTag(std::wstring* tag) noexcept {
  if (tag == nullptr || tag->compare(0, kEscapePrefixLength, kEscapePrefix) != 0) {
    return;
  }
  const ShlwapiFunctions* shlwapi = Shlwapi();
  if (shlwapi == nullptr) {
    return;
  }
  std::wstring rest = tag->substr(kEscapePrefixLength);
  wchar_t unescaped[kUnescapeCapacity] = {};
  DWORD length = kUnescapeCapacity;
  if (FAILED(shlwapi->UrlUnescapeW(&rest[0], unescaped, &length, 0)) ||
      length >= kUnescapeCapacity) {
    return;
  }
  tag->assign(unescaped, length);
}
