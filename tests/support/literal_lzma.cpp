#include "tests/support/literal_lzma.h"

#include <vector>

namespace {

// A range encoder, as LZMA's decoder expects it: the first byte out is always 0,
// carries propagate into the bytes already written.
class RangeEncoder {
 public:
  void EncodeBit(uint16_t* probability, unsigned bit) {
    const uint32_t bound = (range_ >> 11) * *probability;
    if (bit == 0) {
      range_ = bound;
      *probability = static_cast<uint16_t>(*probability + ((2048 - *probability) >> 5));
    } else {
      low_ += bound;
      range_ -= bound;
      *probability = static_cast<uint16_t>(*probability - (*probability >> 5));
    }
    while (range_ < (1u << 24)) {
      range_ <<= 8;
      ShiftLow();
    }
  }

  std::string Finish() {
    for (int i = 0; i < 5; ++i) {
      ShiftLow();
    }
    return out_;
  }

 private:
  void ShiftLow() {
    if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
      const auto carry = static_cast<uint8_t>(low_ >> 32);
      uint8_t pending = cache_;
      do {
        out_ += static_cast<char>(static_cast<uint8_t>(pending + carry));
        pending = 0xFF;
      } while (--cache_size_ != 0);
      cache_ = static_cast<uint8_t>(low_ >> 24);
    }
    ++cache_size_;
    low_ = (low_ & 0x00FFFFFFu) << 8;
  }

  uint64_t low_ = 0;
  uint32_t range_ = 0xFFFFFFFFu;
  uint8_t cache_ = 0;
  uint64_t cache_size_ = 1;
  std::string out_;
};

void PutLittleEndian(std::string* bytes, size_t offset, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) {
    (*bytes)[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

uint32_t CountRecords(const std::string& records) {
  uint32_t count = 0;
  uint64_t offset = 0;
  while (offset + 24 <= records.size()) {
    const auto byte = [&](uint64_t at) {
      return static_cast<uint64_t>(static_cast<uint8_t>(records[static_cast<size_t>(at)]));
    };
    const uint64_t data_size = byte(offset + 18) | byte(offset + 19) << 8 |
                               byte(offset + 20) << 16 | byte(offset + 21) << 24;
    const uint64_t path_length = byte(offset + 22) | byte(offset + 23) << 8;
    offset += 24 + path_length + data_size;
    ++count;
  }
  return count;
}

}  // namespace

namespace {

// One coded chunk's range-coded bytes: data as literals, starting at position (which
// chooses the position states) after the byte previous, with fresh probabilities.
std::string LiteralChunk(const std::string& data, size_t position, uint8_t previous) {
  constexpr unsigned kLiteralContextBits = 3;
  constexpr unsigned kPositionMask = 3;  // pb = 2
  // After literals only, the state stays 0: one "is a match" probability for each
  // position state, and 0x300 literal probabilities for each literal context.
  uint16_t is_match[4];
  for (uint16_t& probability : is_match) {
    probability = 1024;
  }
  std::vector<uint16_t> literals(0x300u << kLiteralContextBits, 1024);
  RangeEncoder encoder;
  for (const char c : data) {
    encoder.EncodeBit(&is_match[position & kPositionMask], 0);
    uint16_t* probabilities = &literals[0x300u * (previous >> (8 - kLiteralContextBits))];
    const auto byte = static_cast<uint8_t>(c);
    unsigned symbol = 1;
    for (int bit = 7; bit >= 0; --bit) {
      const unsigned value = (byte >> bit) & 1u;
      encoder.EncodeBit(&probabilities[symbol], value);
      symbol = (symbol << 1) | value;
    }
    previous = byte;
    ++position;
  }
  return encoder.Finish();
}

void PutBigEndian16(std::string* bytes, uint32_t value) {
  *bytes += static_cast<char>((value >> 8) & 0xFF);
  *bytes += static_cast<char>(value & 0xFF);
}

}  // namespace

std::string LiteralLzma2Stream(const std::string& data) {
  // 16 KB of literals code into at most about 16.1 KB, well inside a chunk's 64 KB.
  constexpr size_t kChunk = 16 * 1024;
  std::string stream;
  for (size_t offset = 0, index = 0; offset < data.size(); offset += kChunk, ++index) {
    const std::string part = data.substr(offset, kChunk);
    const uint32_t size = static_cast<uint32_t>(part.size()) - 1;
    if (index % 2 == 1) {
      stream += '\x02';  // stored, the dictionary kept
      PutBigEndian16(&stream, size);
      stream += part;
      continue;
    }
    const uint8_t previous = offset == 0 ? 0 : static_cast<uint8_t>(data[offset - 1]);
    const std::string coded = LiteralChunk(part, offset, previous);
    // The first chunk resets the dictionary and sets the properties, the others
    // reset the state (fresh probabilities) and keep them.
    stream += static_cast<char>((offset == 0 ? 0xE0 : 0xA0) | (size >> 16));
    PutBigEndian16(&stream, size & 0xFFFF);
    PutBigEndian16(&stream, static_cast<uint32_t>(coded.size()) - 1);
    if (offset == 0) {
      stream += '\x5D';  // lc = 3, lp = 0, pb = 2
    }
    stream += coded;
  }
  stream += '\0';
  return stream;
}

uint32_t PlainCrc32(const std::string& data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (const char c : data) {
    crc ^= static_cast<uint8_t>(c);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
  }
  return ~crc;
}

std::string CompressedPayloadResource(const std::string& records,
                                      const CompressedPayloadFields& fields) {
  std::string header(32, '\0');
  header.replace(0, 4, "tPAK");
  PutLittleEndian(&header, 4, fields.format_version, 4);
  PutLittleEndian(&header, 8, fields.decoded_size != 0 ? fields.decoded_size : records.size(), 8);
  PutLittleEndian(&header, 16, fields.crc32_given ? fields.crc32 : PlainCrc32(records), 4);
  PutLittleEndian(&header, 20,
                  fields.record_count != 0 ? fields.record_count : CountRecords(records), 4);
  PutLittleEndian(&header, 28, fields.dictionary_size, 4);
  return header + LiteralLzma2Stream(records);
}
