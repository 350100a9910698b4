#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "bootstrap/lzma_decoder.h"
#include "bootstrap/payload_record.h"

// A compressed payload (made by "make-installer --compress") is one RCDATA resource,
// language-neutral, with id 1001, in place of the stored records:
//
//   offset 0   "tPAK"
//          4   format version (u32), 2
//          8   decoded size (u64): the bytes of every record, end to end
//          16  CRC-32 of the decoded bytes (u32), as zlib.crc32 gives it
//          20  record count (u32), at least 1
//          24  reserved (4 bytes), zero
//          28  dictionary size (u32): at most kMaxPayloadDictionary
//          32  a raw LZMA2 stream (lzma_decoder.h), to the resource's end, its
//              last byte LZMA2's end byte
//
// little-endian. Decoded, the stream is the stored form's "tRES" records in the
// order of their ids (payload_record.h), so one dictionary serves every file ("solid":
// the 27 language files share their strings). The extraction decodes it piece by
// piece and writes each record's file as its bytes arrive; the window it decodes into
// is the dictionary (at most 8 MB), never more than the decoded size.
//
// It is plain C++ without the platform, so that it can also be fuzzed natively.

struct CompressedPayloadHeader {
  uint8_t magic[4];
  uint32_t format_version;
  uint64_t decoded_size;
  uint32_t crc32;
  uint32_t record_count;
  uint8_t reserved[4];
  uint32_t dictionary_size;
};
static_assert(sizeof(CompressedPayloadHeader) == 32, "the header is 32 bytes on every compiler");
static_assert(offsetof(CompressedPayloadHeader, decoded_size) == 8, "");
static_assert(offsetof(CompressedPayloadHeader, crc32) == 16, "");
static_assert(offsetof(CompressedPayloadHeader, record_count) == 20, "");
static_assert(offsetof(CompressedPayloadHeader, reserved) == 24, "");
static_assert(offsetof(CompressedPayloadHeader, dictionary_size) == 28, "");

// Version 1 held a raw LZMA stream, with its properties at offset 24.
inline constexpr uint32_t kCompressedPayloadFormat = 2;
// The largest dictionary, and with it the largest window, a stream may ask for: the
// packer writes no more, and a tampered image must not make the installer ask the
// machine for gigabytes.
inline constexpr uint32_t kMaxPayloadDictionary = 8u << 20;

// A header read and checked: where the stream lies and what decoding it needs.
struct CompressedPayload {
  uint64_t decoded_size = 0;
  uint32_t crc32 = 0;
  uint32_t record_count = 0;
  const uint8_t* stream = nullptr;
  size_t stream_size = 0;
  size_t window_size = 0;        // bytes the caller provides for the window
  size_t probability_count = 0;  // 16-bit probabilities the caller provides
};

// kNotARecord when the resource is not a compressed payload (no "tPAK"), kBrokenLayout
// when it is one that cannot be decoded (a short header, another format, a reserved
// byte set, a dictionary above the cap, a decoded size too small for one record
// per count), kRecord when *payload (which must not be null) is filled in.
[[nodiscard]] RecordCheck ReadCompressedPayloadHeader(const uint8_t* resource, size_t size,
                                                      CompressedPayload* payload) noexcept;

// Where the decoded records go, one after the other: Begin, Write any number of
// times, End. Each returns 0 to go on or a Win32 error to stop the extraction with.
// Abandon is called instead of End when a record cannot be completed, so that no
// partial file stays behind.
class RecordSink {
 public:
  [[nodiscard]] virtual uint32_t Begin(const char* path, size_t path_length,
                                       uint32_t data_size) noexcept = 0;
  [[nodiscard]] virtual uint32_t Write(const uint8_t* data, size_t size) noexcept = 0;
  [[nodiscard]] virtual uint32_t End() noexcept = 0;
  virtual void Abandon() noexcept = 0;

 protected:
  ~RecordSink() = default;
};

// Decodes payload's stream into the window (payload.window_size bytes) with the
// probabilities (payload.probability_count entries) and hands every record to sink.
// Returns 0, 13 (ERROR_INVALID_DATA) for a damaged stream (it does not decode, ends
// too soon, disagrees with the sizes or the count, breaks a record's layout or fails
// the CRC-32 check), 161 (ERROR_BAD_PATHNAME) for a record path that could lead
// outside the work folder, or the sink's error. The CRC-32 covers everything, but is
// known only at the end: the files of a damaged payload may already be written by
// then, and the caller removes them with the work folder, as for any failed
// extraction. After any other failure the stream is still decoded to its end
// without writing, and a stream that fails its check gives 13 instead: a flipped
// bit in a path must not pass for a refused path or a file that cannot be made.
[[nodiscard]] uint32_t ExtractCompressedRecords(const CompressedPayload& payload, uint8_t* window,
                                                uint16_t* probabilities, RecordSink* sink) noexcept;

// The same work in two steps, so that the decoding can run ahead on a thread of its
// own while the run does other things. DecodeWholePayload decodes the whole stream
// into window, which must hold payload.decoded_size bytes (payload.window_size is
// that large when the dictionary covers the payload), and checks it against the
// header's size and CRC-32: 0, 13 for a damaged stream, or 1223 (ERROR_CANCELLED)
// once *cancel (which may be null) is true. Nothing of a damaged payload is handed
// on: the records are split and written afterwards, from the checked bytes, by
// SplitDecodedRecords, which returns as ExtractCompressedRecords does, and first
// walks every record without writing, so that a wrong count or a record that breaks
// its layout or names a refused path writes no file at all.
[[nodiscard]] uint32_t DecodeWholePayload(const CompressedPayload& payload, uint8_t* window,
                                          uint16_t* probabilities,
                                          const std::atomic<bool>* cancel) noexcept;
[[nodiscard]] uint32_t SplitDecodedRecords(const CompressedPayload& payload, const uint8_t* decoded,
                                           RecordSink* sink) noexcept;
