#pragma once

#include <cstdint>
#include <string>

// Test payloads in the compressed form, made without an encoder library: an LZMA2
// stream whose chunks take 16 KB of the data each, in turn coded as literals only
// (every byte on its own, no matches, lc = 3, lp = 0, pb = 2) and stored, which any
// LZMA2 decoder reads as it reads an encoder's stream. The streams of real encoders,
// with matches, come from the packer's images.
std::string LiteralLzma2Stream(const std::string& data);

struct CompressedPayloadFields {
  uint32_t format_version = 2;
  uint32_t crc32 = 0;          // 0: the CRC-32 of the data
  bool crc32_given = false;    // true: crc32 is written as it is, even 0
  uint64_t decoded_size = 0;   // 0: the data's size
  uint32_t record_count = 0;   // 0: counted from the data's records
  uint32_t dictionary_size = 4096;
};

// A "tPAK" resource holding records (the stored form's bytes, end to end) as a
// literal-only stream, with the header fields given.
std::string CompressedPayloadResource(const std::string& records,
                                      const CompressedPayloadFields& fields = {});

// The CRC-32 of zip and zlib, computed plainly for the tests.
uint32_t PlainCrc32(const std::string& data);
