#pragma once

#include <cstddef>
#include <cstdint>

// One payload record, checked in the bytes of its resource. A tampered or truncated
// image must not make the extractor read past a resource or write outside the work
// folder, so this decides what a record may be; it is plain C++ without the
// platform, so that it can also be fuzzed natively.
//
//   offset 0   "tRES"
//          4   format version (u32)          written by the build, not read here
//          8   reserved (u16)                written by the build, not read here
//          10  FILETIME of the source (u64)  written by the build, not read here
//          18  data size (u32)
//          22  path length (u16)
//          24  path: ASCII, backslash-separated, relative to the work folder
//          24 + path length: the content
//
// little-endian, without alignment.

// The longest record path: it and its terminating zero fill a 260-byte buffer.
inline constexpr size_t kMaxRecordPathLength = 259;
// The fixed part of a record, before its path.
inline constexpr size_t kRecordHeaderSize = 24;

// What a record is. The two failures carry the Win32 error that the extraction
// stops with.
enum class RecordCheck : uint32_t {
  kRecord = 0,         // a well-formed record with a plain relative path
  kNotARecord = 1,     // no "tRES" magic: some other resource, passed over
  kBrokenLayout = 13,  // ERROR_INVALID_DATA: sizes past the resource, or a path
                       // length of 0 or above 259
  kBadPath = 161,      // ERROR_BAD_PATHNAME: a path that could lead outside the work
                       // folder or to a device
};

// Where an accepted record's path and content lie, inside its bytes.
struct RecordView {
  const char* path = nullptr;  // path_length bytes, no terminating zero
  size_t path_length = 0;
  const uint8_t* data = nullptr;
  uint32_t data_size = 0;
};

// Reads the fixed part of a record (kRecordHeaderSize bytes at header): kNotARecord
// without the magic, kBrokenLayout for a path length of 0 or above 259, else kRecord
// with *data_size and *path_length (which must not be null) filled in.
[[nodiscard]] RecordCheck ReadRecordHeader(const uint8_t* header, uint32_t* data_size,
                                           size_t* path_length) noexcept;

// Checks the size bytes at record. Fills *view (which must not be null) only for
// kRecord.
[[nodiscard]] RecordCheck CheckPayloadRecord(const uint8_t* record, size_t size,
                                             RecordView* view) noexcept;

// True when every element of path stays where it is written: no root, no drive, no
// "..", no device, and nothing that a byte-wise widening or an ANSI code page could
// read differently (printable ASCII only).
[[nodiscard]] bool IsPlainRelativePath(const char* path, size_t length) noexcept;
