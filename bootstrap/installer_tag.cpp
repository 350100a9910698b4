#include "bootstrap/installer_tag.h"

#include <memory>
#include <new>
#include <utility>

#include "common/hresult.h"
#include "common/system_functions.h"

namespace {

constexpr HRESULT kInvalidName = HResultFromWin32(ERROR_INVALID_NAME);  // 0x8007007B
constexpr HRESULT kOpenFailed = HResultFromWin32(ERROR_OPEN_FAILED);    // 0x8007006E

constexpr HRESULT kUnescapeUnavailable = HResultFromWin32(ERROR_MOD_NOT_FOUND);  // 0x8007007E

constexpr wchar_t kEscapePrefix[] = L"{ESC}";
constexpr size_t kEscapePrefixLength = 5;
// Unescaped tag plus its terminating zero.
constexpr DWORD kUnescapeCapacity = 2085;

}  // namespace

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
  uint32_t buffer_size = 0;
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

HRESULT UnescapeTag(std::wstring* tag) noexcept {
  if (tag == nullptr || tag->compare(0, kEscapePrefixLength, kEscapePrefix) != 0) {
    return S_OK;
  }
  // Without the function the tag would go on still escaped, as if it were the real
  // one: the run fails instead, as it does for any other missing system function.
  const ShlwapiFunctions* shlwapi = Shlwapi();
  if (shlwapi == nullptr) {
    return kUnescapeUnavailable;
  }
  // Without URL_UNESCAPE_INPLACE the function only reads the text it is given, here
  // the tag's own characters after the prefix, up to the string's terminator.
  wchar_t unescaped[kUnescapeCapacity];
  DWORD length = kUnescapeCapacity;
  const HRESULT result = shlwapi->UrlUnescapeW(&(*tag)[kEscapePrefixLength], unescaped, &length, 0);
  if (FAILED(result) || length >= kUnescapeCapacity) {
    // Unescaping never lengthens a text, so only a rest this long can have failed for
    // want of room; the tag stays, too long for any argument string to carry it.
    if (tag->size() - kEscapePrefixLength >= kUnescapeCapacity) {
      return S_FALSE;
    }
    return FAILED(result) ? result : E_FAIL;
  }
  tag->assign(unescaped, length);
  return S_OK;
}
