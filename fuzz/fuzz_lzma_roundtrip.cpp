#include <lzma.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bootstrap/lzma_decoder.h"

// Differential: the input chooses encoder options and the data; liblzma's raw encoder
// writes the stream, and the decoder must give back exactly the data, in calls of
// varying size, and then finish. It decodes twice: with the smallest window the
// stream allows (the dictionary size, or the data's size when smaller) and with a
// larger one. Then, as the input chooses, a stream promised to hold one byte more or
// less than it does, or cut by its last byte, must be refused.
//
// Layout of the input:
//   [0] lc = [0] % 5, lp = [0] / 5 % (5 - lc)
//   [1] pb = (bits 2-0) % 5; bits 6-5: the extra check (one byte more promised, one
//       less, or the stream cut by a byte); bit 7: no end marker
//   [2] preset = [2] % 10; bit 7: the extreme variant
//   [3] dictionary size = 4 KB << ([3] % 12), plus [4] * 16 when bit 7 of [3] is set
//   [5] how the first decode's calls are sized, [6] the second's (see CallSizes)
//   [7] how much larger the second decode's window is
//   the rest: the data

namespace {

constexpr size_t kHeader = 8;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "lzma roundtrip check failed: %s\n", what);
  std::abort();
}

// A sequence of max_output values: unlimited, all 1, or pseudo-random in a range
// the byte chooses, so matches are cut at every kind of place.
class CallSizes {
 public:
  explicit CallSizes(uint8_t byte) : mode_(byte >> 6), span_(byte & 63u), seed_(byte) {}

  size_t Next() {
    seed_ = seed_ * 1103515245u + 12345u;
    switch (mode_) {
      case 0:
        return SIZE_MAX;
      case 1:
        return 1;
      case 2:
        return 1 + (seed_ >> 16) % (span_ + 1);
      default:
        return 1 + (seed_ >> 8) % (64 * span_ + 64);
    }
  }

 private:
  uint32_t mode_;
  uint32_t span_;
  uint32_t seed_;
};

enum class Outcome { kFinished, kRefused };

// Decodes the stream, every span checked against the data as it comes; a finished
// decode has given exactly output_size bytes and consumed the whole stream.
Outcome Decode(const LzmaProperties& properties, const std::vector<uint8_t>& stream,
               size_t window_size, const uint8_t* data, size_t size, uint64_t output_size,
               uint8_t call_sizes) {
  // Exactly as large as asked, so that the sanitizer sees any access past either;
  // left uninitialized, as the installer's are.
  const std::unique_ptr<uint8_t[]> window(new uint8_t[window_size]);
  const std::unique_ptr<uint16_t[]> probabilities(
      new uint16_t[LzmaProbabilityCount(properties)]);
  LzmaDecoder decoder;
  if (!decoder.Start(properties, stream.data(), stream.size(), window.get(), window_size,
                     probabilities.get(), output_size)) {
    return Outcome::kRefused;
  }
  CallSizes sizes(call_sizes);
  uint64_t total = 0;
  for (;;) {
    const size_t max_output = sizes.Next();
    const uint8_t* output = nullptr;
    size_t output_length = 0;
    const LzmaStatus status = decoder.Decode(max_output, &output, &output_length);
    if (status == LzmaStatus::kDataError) {
      return Outcome::kRefused;
    }
    if (status == LzmaStatus::kFinished) {
      break;
    }
    if (status != LzmaStatus::kOutput || output_length == 0 || output_length > max_output ||
        output < window.get() || output + output_length > window.get() + window_size) {
      Fail("an output span is empty, too long or outside the window");
    }
    if (total + output_length > output_size) {
      Fail("more output than promised");
    }
    // Bytes past the data's end only come from a stream asked for more than it
    // holds; they cannot match anything, and the decode must fail later.
    const size_t comparable =
        total >= size ? 0 : static_cast<size_t>(std::min<uint64_t>(output_length, size - total));
    if (std::memcmp(output, data + total, comparable) != 0) {
      Fail("decoded bytes differ from the data");
    }
    total += output_length;
  }
  if (total != output_size) {
    Fail("finished with a size other than the promised one");
  }
  if (decoder.consumed() != stream.size()) {
    Fail("finished without consuming the whole stream");
  }
  const uint8_t* output = nullptr;
  size_t output_length = 1;
  if (decoder.Decode(1, &output, &output_length) != LzmaStatus::kFinished || output_length != 0) {
    Fail("a call after the end is not finished");
  }
  return Outcome::kFinished;
}

// The encoder's tables are hundreds of kilobytes, and their sizes follow the
// dictionary's; from the sanitizer's allocator each would be mapped afresh for
// every input, page by page. Blocks freed here are kept, by power-of-two size, for
// the next one of the same size class; a handful per class are ever in use.
constexpr size_t kBlockHeader = 16;
constexpr size_t kSizeClasses = 48;

void* CachedAlloc(void* opaque, size_t count, size_t size) {
  auto** free_blocks = static_cast<void**>(opaque);
  size_t size_class = 12;
  while ((size_t{1} << size_class) < count * size + kBlockHeader) {
    ++size_class;
  }
  if (size_class >= kSizeClasses) {
    return nullptr;
  }
  void* block = free_blocks[size_class];
  if (block != nullptr) {
    std::memcpy(&free_blocks[size_class], block, sizeof(void*));
  } else {
    block = std::malloc(size_t{1} << size_class);
    if (block == nullptr) {
      return nullptr;
    }
  }
  std::memcpy(block, &size_class, sizeof size_class);
  return static_cast<uint8_t*>(block) + kBlockHeader;
}

void CachedFree(void* opaque, void* pointer) {
  if (pointer == nullptr) {
    return;
  }
  auto** free_blocks = static_cast<void**>(opaque);
  void* block = static_cast<uint8_t*>(pointer) - kBlockHeader;
  size_t size_class;
  std::memcpy(&size_class, block, sizeof size_class);
  std::memcpy(block, &free_blocks[size_class], sizeof(void*));
  free_blocks[size_class] = block;
}

// liblzma's raw encoder writes the stream. One encoder lives for the whole run, so
// liblzma keeps its tables where the options allow.
bool Encode(const lzma_filter* filters, const uint8_t* data, size_t size,
            std::vector<uint8_t>* stream) {
  static void* free_blocks[kSizeClasses] = {};
  static const lzma_allocator allocator = {CachedAlloc, CachedFree, free_blocks};
  static lzma_stream encoder = [] {
    lzma_stream fresh = LZMA_STREAM_INIT;
    fresh.allocator = &allocator;
    return fresh;
  }();
  if (lzma_raw_encoder(&encoder, filters) != LZMA_OK) {
    return false;
  }
  stream->resize(size + size / 2 + 4096);
  encoder.next_in = data;
  encoder.avail_in = size;
  encoder.next_out = stream->data();
  encoder.avail_out = stream->size();
  if (lzma_code(&encoder, LZMA_FINISH) != LZMA_STREAM_END) {
    return false;
  }
  stream->resize(stream->size() - encoder.avail_out);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
  if (input_size < kHeader) {
    return 0;
  }
  const uint32_t lc = input[0] % 5u;
  const uint32_t lp = input[0] / 5u % (5u - lc);
  const uint32_t pb = (input[1] & 7u) % 5u;
  const uint32_t extra_check = input[1] >> 5 & 3u;
  const bool marker = (input[1] & 0x80) == 0;
  const uint32_t preset = input[2] % 10u | ((input[2] & 0x80) != 0 ? LZMA_PRESET_EXTREME : 0u);
  uint32_t dictionary_size = uint32_t{4096} << (input[3] % 12u);
  if ((input[3] & 0x80) != 0) {
    dictionary_size = std::min<uint32_t>(dictionary_size + input[4] * 16u, 8u << 20);
  }
  const uint8_t* data = input + kHeader;
  const size_t size = input_size - kHeader;

  // No distance reaches past the data, so a dictionary beyond it (rounded up to the
  // encoder's least, 4 KB) makes the same kind of stream; the encoder's tables grow
  // with the dictionary, and at 8 MB they would cost tens of milliseconds per input.
  const uint32_t encoder_dictionary = std::min<uint32_t>(
      dictionary_size, std::max<uint32_t>(LZMA_DICT_SIZE_MIN,
                                          static_cast<uint32_t>((size + 4095) / 4096 * 4096)));
  lzma_options_lzma options{};
  if (lzma_lzma_preset(&options, preset)) {
    Fail("the encoder refuses a preset");
  }
  options.lc = lc;
  options.lp = lp;
  options.pb = pb;
  options.dict_size = encoder_dictionary;
  // Without the end marker the data's size is known outside the stream.
  options.ext_flags = 0;
  options.ext_size_low = UINT32_MAX;
  options.ext_size_high = UINT32_MAX;
  const lzma_filter filters[] = {
      {marker ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA1EXT, &options},
      {LZMA_VLI_UNKNOWN, nullptr}};
  std::vector<uint8_t> encoded;
  if (!Encode(filters, data, size, &encoded)) {
    Fail("the encoder fails");
  }
  // A copy without spare capacity, so that the sanitizer sees a read past the end.
  const std::vector<uint8_t> stream(encoded.begin(), encoded.end());

  LzmaProperties properties;
  if (!ReadLzmaProperties(static_cast<uint8_t>((pb * 5 + lp) * 9 + lc), dictionary_size,
                          &properties)) {
    Fail("the encoder's properties are refused");
  }
  const size_t needed = std::max<size_t>(1, std::min<size_t>(dictionary_size, size));
  if (Decode(properties, stream, needed, data, size, size, input[5]) != Outcome::kFinished) {
    Fail("a stream the encoder wrote is refused");
  }
  const size_t larger = needed + 1 + input[7] * 257u % (size + 1);
  if (Decode(properties, stream, larger, data, size, size, input[6]) != Outcome::kFinished) {
    Fail("a stream the encoder wrote is refused with a larger window");
  }

  // One more check the input chooses. Without the marker the data's end is only
  // where the input ends, and a zero byte that costs no input could be added or
  // taken there unnoticed: the size checks need the marker. A missing last byte is
  // always needed.
  if (extra_check == 0 && marker) {
    if (Decode(properties, stream, needed, data, size, size + 1, input[5]) != Outcome::kRefused) {
      Fail("a stream decoded to one byte more than it holds");
    }
  } else if (extra_check == 1 && marker && size > 0) {
    if (Decode(properties, stream, needed, data, size, size - 1, input[6]) != Outcome::kRefused) {
      Fail("a stream decoded to one byte less than it holds");
    }
  } else if (extra_check >= 2) {
    const std::vector<uint8_t> cut(stream.begin(), stream.end() - 1);
    if (Decode(properties, cut, needed, data, size, size, input[5]) != Outcome::kRefused) {
      Fail("a stream cut by its last byte is accepted");
    }
  }
  return 0;
}
