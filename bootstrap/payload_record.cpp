/*
 * Decides whether one resource's bytes form a payload record the extractor may use.
 * CheckPayloadRecord first looks for the magic, then reads the fixed part through
 * ReadRecordHeader, then bounds the path and content within the given size. Last, it checks the
 * path with IsPlainRelativePath, which splits it at either separator and refuses any element that
 * is only dots and spaces or a device name. The caller's view is filled only when every step
 * passes.
 */
#include "bootstrap/payload_record.h"

#include <cstring>

namespace {

constexpr uint8_t kMagic[4] = {'t', 'R', 'E', 'S'};
constexpr size_t kHeaderSize = kRecordHeaderSize;
// These offsets skip the version, reserved and FILETIME fields, none of which is read.
constexpr size_t kDataSizeOffset = 18;
constexpr size_t kPathLengthOffset = 22;

uint32_t ReadU32(const uint8_t* bytes) noexcept {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

uint16_t ReadU16(const uint8_t* bytes) noexcept {
  return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

bool IsSeparator(char c) noexcept {
  return c == '\\' || c == '/';
}

char Upper(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool EqualsIgnoringCase(const char* text, size_t length, const char* upper) noexcept {
  size_t i = 0;
  for (; i < length && upper[i] != '\0'; ++i) {
    if (Upper(text[i]) != upper[i]) {
      return false;
    }
  }
  // Both strings must end together, so "CO" fails against "CON" because upper[2] is 'N', and
  // "CONX" fails because its length outruns "CON".
  return i == length && upper[i] == '\0';
}

// Windows opens these names as devices in any folder and with any extension, so a
// file of that name would be written to the device instead.
bool IsDeviceName(const char* element, size_t length) noexcept {
  // The base is the part before the first dot, with trailing spaces dropped: "nul .txt" gives base
  // 3, which matches "NUL".
  size_t base = 0;
  while (base < length && element[base] != '.') {
    ++base;
  }
  while (base > 0 && element[base - 1] == ' ') {
    --base;
  }
  static const char* const kDevices[] = {"CON",  "PRN",  "AUX",  "NUL",  "CONIN$", "CONOUT$",
                                         "COM1", "COM2", "COM3", "COM4", "COM5",   "COM6",
                                         "COM7", "COM8", "COM9", "LPT1", "LPT2",   "LPT3",
                                         "LPT4", "LPT5", "LPT6", "LPT7", "LPT8",   "LPT9"};
  for (const char* device : kDevices) {
    if (EqualsIgnoringCase(element, base, device)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool IsPlainRelativePath(const char* path, size_t length) noexcept {
  if (length == 0 || IsSeparator(path[0])) {
    return false;
  }
  // Printable ASCII only, and no colon, so a drive such as "C:" cannot appear.
  for (size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(path[i]);
    if (byte < 0x20 || byte > 0x7E || byte == ':') {
      return false;
    }
  }
  size_t start = 0;
  // Using <= visits the empty element after a trailing separator. An empty element passes, because
  // only_dots_and_spaces starts false and a length of 0 matches no device name.
  while (start <= length) {
    size_t end = start;
    while (end < length && !IsSeparator(path[end])) {
      ++end;
    }
    const char* element = path + start;
    const size_t element_length = end - start;
    // Windows drops trailing dots and spaces from an element, so any element made
    // only of them ("..", "...", ". .") could come to mean the parent folder; "."
    // alone is the folder itself.
    bool only_dots_and_spaces = element_length > 0;
    for (size_t i = 0; i < element_length; ++i) {
      only_dots_and_spaces = only_dots_and_spaces && (element[i] == '.' || element[i] == ' ');
    }
    if (only_dots_and_spaces && !(element_length == 1 && element[0] == '.')) {
      return false;
    }
    if (IsDeviceName(element, element_length)) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

RecordCheck ReadRecordHeader(const uint8_t* header, uint32_t* data_size,
                             size_t* path_length) noexcept {
  if (std::memcmp(header, kMagic, sizeof(kMagic)) != 0) {
    return RecordCheck::kNotARecord;
  }
  *data_size = ReadU32(header + kDataSizeOffset);
  *path_length = ReadU16(header + kPathLengthOffset);
  // A zero-length path would name the work folder itself, and 259 is the limit from the record
  // layout.
  if (*path_length == 0 || *path_length > kMaxRecordPathLength) {
    return RecordCheck::kBrokenLayout;
  }
  return RecordCheck::kRecord;
}

RecordCheck CheckPayloadRecord(const uint8_t* record, size_t size, RecordView* view) noexcept {
  if (record == nullptr || size < sizeof(kMagic) ||
      std::memcmp(record, kMagic, sizeof(kMagic)) != 0) {
    return RecordCheck::kNotARecord;
  }
  if (size < kHeaderSize) {
    return RecordCheck::kBrokenLayout;
  }
  uint32_t data_size = 0;
  size_t path_length = 0;
  const RecordCheck header = ReadRecordHeader(record, &data_size, &path_length);
  if (header != RecordCheck::kRecord) {
    return header;
  }
  // In this form nothing can wrap: the header and the path fit, and what is left of
  // the resource is compared with the data size.
  if (path_length > size - kHeaderSize || data_size > size - kHeaderSize - path_length) {
    return RecordCheck::kBrokenLayout;
  }
  const char* path = reinterpret_cast<const char*>(record + kHeaderSize);
  if (!IsPlainRelativePath(path, path_length)) {
    return RecordCheck::kBadPath;
  }
  // The view points into the caller's bytes, so it stays valid only while the resource stays
  // loaded.
  view->path = path;
  view->path_length = path_length;
  view->data = record + kHeaderSize + path_length;
  view->data_size = data_size;
  return RecordCheck::kRecord;
}
