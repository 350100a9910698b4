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

// Any bytes as a raw LZMA2 stream: the decoder must never crash, hang or touch memory
// outside its input, window and probabilities (the sanitizers watch), and its answers
// must keep the interface's promises: each output span holds 1..max_output bytes, lies
// inside the window where the next bytes belong, and never takes the total past the
// promised size; a finished decode gave exactly that size and consumed the whole
// input; the input position only moves forward; after the end or an error every call
// answers the same and gives nothing.
//
// liblzma's raw decoder is the oracle. The decoder is stricter than it in places, on
// purpose: it refuses distances past its window (liblzma's dictionary is at least
// 4 KB, rounded up to 16 bytes), chunks that would pass the promised size, and bytes
// after the end byte. So the comparison runs one way: everything the decoder hands
// out is a prefix of what liblzma decodes, and a stream it finishes liblzma decodes
// to the same bytes, ending exactly at the input's end. The other way holds only where
// the decoder's own rules agree with liblzma's: a stream liblzma decodes whole to the
// promised size, ending at the input's end, with no distance that could reach past
// the window, the decoder must finish too.
//
// Layout of the input:
//   [0..1] window size - 1, little-endian (1..65536 bytes)
//   [2..4] bits 0-17: the promised output size, little-endian, below 256 KB; bit 23:
//          promise what liblzma decodes instead (so that a mutated stream still has
//          the size it really holds)
//   [5]    how the calls are sized: bits 7-6 choose unlimited, 1, 1..(bits 5-0)+1 or
//          pseudo-random up to 64 * ((bits 5-0) + 1)
//   the rest: the stream

namespace {

constexpr size_t kHeader = 6;
constexpr size_t kMaxOutput = 0x3FFFF;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "lzma decoder check failed: %s\n", what);
  std::abort();
}

size_t NextCallSize(uint8_t byte, uint32_t* seed) {
  *seed = *seed * 1103515245u + 12345u;
  const uint32_t span = byte & 63u;
  switch (byte >> 6) {
    case 0:
      return SIZE_MAX;
    case 1:
      return 1;
    case 2:
      return 1 + (*seed >> 16) % (span + 1);
    default:
      return 1 + (*seed >> 8) % (64 * span + 64);
  }
}

// The dictionary liblzma decodes with, given the window's size as its dictionary size.
size_t ReferenceDictionary(size_t window_size) {
  return (std::max<size_t>(window_size, LZMA_DICT_SIZE_MIN) + 15) & ~size_t{15};
}

struct ReferenceDecode {
  std::vector<uint8_t> output;
  bool ended = false;   // liblzma met the end byte
  size_t consumed = 0;  // input bytes liblzma read
};

// What liblzma decodes from the stream, at most limit bytes, however it ends: its
// streaming decoder hands out what it decoded before an error. One decoder lives for
// the whole run, so that liblzma keeps its memory where the window allows.
ReferenceDecode Reference(size_t window_size, const uint8_t* stream, size_t stream_size,
                          size_t limit) {
  static lzma_stream decoder = LZMA_STREAM_INIT;
  lzma_options_lzma options{};
  options.dict_size = static_cast<uint32_t>(std::max<size_t>(window_size, LZMA_DICT_SIZE_MIN));
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_raw_decoder(&decoder, filters) != LZMA_OK) {
    Fail("liblzma refuses the filter");
  }
  ReferenceDecode result;
  result.output.resize(limit);
  decoder.next_in = stream;
  decoder.avail_in = stream_size;
  decoder.next_out = result.output.data();
  decoder.avail_out = limit;
  lzma_ret ret;
  size_t before_out;
  size_t before_in;
  do {
    before_out = decoder.avail_out;
    before_in = decoder.avail_in;
    ret = lzma_code(&decoder, LZMA_RUN);
  } while (ret == LZMA_OK && decoder.avail_out != 0 &&
           (decoder.avail_out != before_out || decoder.avail_in != before_in));
  result.output.resize(limit - decoder.avail_out);
  result.ended = ret == LZMA_STREAM_END;
  result.consumed = stream_size - decoder.avail_in;
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
  if (input_size < kHeader) {
    return 0;
  }
  const size_t window_size = 1 + (input[0] | size_t{input[1]} << 8);
  const bool reference_size = (input[4] & 0x80) != 0;
  const uint8_t call_sizes = input[5];
  const uint8_t* stream = input + kHeader;
  const size_t stream_size = input_size - kHeader;

  // Room for one byte past the promise, so that liblzma reads an end byte there, or
  // shows it would decode more.
  uint64_t output_size = (input[2] | uint32_t{input[3]} << 8 | uint32_t{input[4]} << 16) &
                         kMaxOutput;
  ReferenceDecode reference;
  if (reference_size) {
    reference = Reference(window_size, stream, stream_size, kMaxOutput + 1);
    output_size = std::min<uint64_t>(reference.output.size(), kMaxOutput);
  } else {
    reference = Reference(window_size, stream, stream_size, output_size + 1);
  }

  // Exactly as large as needed, so that the sanitizer sees any access past either;
  // left uninitialized, as the installer's are.
  const std::unique_ptr<uint8_t[]> window(new uint8_t[window_size]);
  const std::unique_ptr<uint16_t[]> probabilities(new uint16_t[kLzmaProbabilityCount]);
  LzmaDecoder decoder;
  if (!decoder.Start(stream, stream_size, window.get(), window_size, probabilities.get(),
                     output_size)) {
    Fail("Start refuses usable arguments");
  }

  std::vector<uint8_t> decoded;
  uint32_t seed = call_sizes;
  size_t consumed = decoder.consumed();
  LzmaStatus status;
  for (;;) {
    const size_t max_output = NextCallSize(call_sizes, &seed);
    const uint8_t* output = nullptr;
    size_t output_length = 0;
    status = decoder.Decode(max_output, &output, &output_length);
    if (decoder.consumed() < consumed || decoder.consumed() > stream_size) {
      Fail("the input position went back or past the end");
    }
    consumed = decoder.consumed();
    if (status != LzmaStatus::kOutput) {
      if (output_length != 0) {
        Fail("output with an end or an error");
      }
      break;
    }
    if (output_length == 0 || output_length > max_output) {
      Fail("an output span is empty or longer than asked for");
    }
    if (output != window.get() + decoded.size() % window_size ||
        output + output_length > window.get() + window_size) {
      Fail("an output span is not where the next bytes belong in the window");
    }
    if (decoded.size() + output_length > output_size) {
      Fail("more output than promised");
    }
    decoded.insert(decoded.end(), output, output + output_length);
    if (decoder.decoded() != decoded.size()) {
      Fail("decoded() is not the bytes handed out");
    }
  }
  if (status != LzmaStatus::kFinished && status != LzmaStatus::kDataError) {
    Fail("an answer outside the three kinds");
  }
  if (status == LzmaStatus::kFinished &&
      (decoded.size() != output_size || consumed != stream_size)) {
    Fail("finished before the promised size or the input's end");
  }
  for (int i = 0; i < 2; ++i) {
    const uint8_t* output = nullptr;
    size_t output_length = 0;
    if (decoder.Decode(1 + i * 1000, &output, &output_length) != status || output_length != 0 ||
        decoder.consumed() != consumed) {
      Fail("a call after the end or an error answers differently");
    }
  }

  if (reference.output.size() < decoded.size() ||
      !std::equal(decoded.begin(), decoded.end(), reference.output.begin())) {
    Fail("decoded bytes are not a prefix of liblzma's");
  }
  const bool reference_whole = reference.ended && reference.consumed == stream_size &&
                               reference.output.size() == output_size;
  if (status == LzmaStatus::kFinished && !reference_whole) {
    Fail("a stream finished that liblzma does not decode to the same end");
  }
  // Distances are measured from the last dictionary reset, so a window that holds the
  // whole output, or liblzma's whole dictionary, refuses none that liblzma accepts.
  const bool window_enough =
      window_size >= output_size || window_size >= ReferenceDictionary(window_size);
  if (reference_whole && window_enough && status != LzmaStatus::kFinished) {
    Fail("a stream liblzma decodes whole is refused");
  }
  return 0;
}
