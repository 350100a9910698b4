#include "bootstrap/tag_block.h"

#include <cstring>

namespace {

constexpr uint8_t kTagMagic[4] = {'T', 'v', 'a', 'k'};

// PE32 layout: e_lfanew in the DOS header, and the file offset of the certificate
// table, the first field of data directory entry 4.
constexpr uint32_t kPeOffsetField = 0x3C;
constexpr uint32_t kCertificateTableField = 0x98;
// Certificate entry: dwLength, wRevision, wCertificateType, then the DER data,
// which must open with a SEQUENCE tag and a two-byte length.
constexpr uint32_t kDerOffset = 8;
constexpr uint32_t kDerHeaderSize = 4;

// Offsets and lengths come from the file itself, so every one is checked against
// the size; the form avoids any sum that could wrap.
[[nodiscard]] constexpr bool Fits(uint32_t size, uint32_t offset, uint32_t count) noexcept {
  return offset <= size && count <= size - offset;
}

[[nodiscard]] uint32_t ReadLittle32(const uint8_t* bytes) noexcept {
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

[[nodiscard]] uint32_t ReadBig16(const uint8_t* bytes) noexcept {
  return (static_cast<uint32_t>(bytes[0]) << 8) | static_cast<uint32_t>(bytes[1]);
}

// Where the tag text lies in the bytes: [offset, offset + length), inside them.
struct TagText {
  uint32_t offset = 0;
  uint32_t length = 0;
};

bool FindTagText(const uint8_t* view, uint32_t size, TagText* text) noexcept {
  if (view == nullptr || !Fits(size, 0, kPeOffsetField + 4) || view[0] != 'M' || view[1] != 'Z') {
    return false;
  }
  const uint32_t pe = ReadLittle32(view + kPeOffsetField);
  if (!Fits(size, pe, kCertificateTableField + 4)) {
    return false;
  }
  if (view[pe] != 'P' || view[pe + 1] != 'E' || view[pe + 2] != 0 || view[pe + 3] != 0) {
    return false;
  }
  const uint32_t entry = ReadLittle32(view + pe + kCertificateTableField);
  if (entry == 0 || !Fits(size, entry, kDerOffset + kDerHeaderSize)) {
    return false;
  }
  const uint8_t* der = view + entry + kDerOffset;
  if (der[0] != 0x30 || der[1] != 0x82) {
    return false;
  }
  // The first 8-byte boundary at or after the DER data's end (12 + L from the
  // entry's start); with L below 2^16 this cannot wrap.
  const uint32_t der_length = ReadBig16(der + 2);
  const uint32_t block_offset = ((der_length + 11) & ~uint32_t{7}) + 8;
  if (!Fits(size, entry, block_offset + 6)) {
    return false;
  }
  const uint32_t block = entry + block_offset;
  if (std::memcmp(view + block, kTagMagic, sizeof(kTagMagic)) != 0) {
    return false;
  }
  uint32_t text_offset = block + 6;
  uint32_t length = ReadBig16(view + block + 4);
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

bool ReadTagBlock(const uint8_t* view, uint32_t view_size, char* buffer,
                  uint32_t* buffer_size) noexcept {
  if (buffer_size == nullptr) {
    return false;
  }
  TagText text;
  if (!FindTagText(view, view_size, &text)) {
    return false;
  }
  const uint32_t needed = text.length + 1;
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
