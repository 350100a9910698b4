#include <lzma.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bootstrap/lzma_decoder.h"

// Any bytes as a stream: the decoder must never crash, hang or touch memory outside
// its input, window and probabilities (the sanitizers watch), and its answers must
// keep the interface's promises: each output span holds 1..max_output bytes, lies
// inside the window where the next bytes belong, and never takes the total past
// the promised size; a finished decode gave exactly that size; after the end or an
// error every call answers the same and gives nothing. Every byte it hands out must
// also be the byte liblzma decodes from the same stream there, and a stream it
// finishes liblzma must decode at least that far.
//
// Layout of the input:
//   [0]    the properties byte
//   [1..2] window size - 1, little-endian (1..65536 bytes)
//   [3..5] the promised output size, little-endian, below 256 KB
//   [6]    how the calls are sized: bits 7-6 choose unlimited, 1, 1..(bits 5-0)+1 or
//          pseudo-random up to 64 * ((bits 5-0) + 1)
//   the rest: the stream

namespace {

constexpr size_t kHeader = 7;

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

// What liblzma decodes from the stream, at most limit bytes, however it ends: its
// single-call decoder would hand out nothing from a stream that breaks later.
std::vector<uint8_t> Reference(const LzmaProperties& properties, size_t window_size,
                               const uint8_t* stream, size_t stream_size, size_t limit) {
  lzma_options_lzma options{};
  options.lc = properties.literal_context_bits;
  options.lp = properties.literal_position_bits;
  options.pb = properties.position_bits;
  options.dict_size = static_cast<uint32_t>(std::max<size_t>(window_size, LZMA_DICT_SIZE_MIN));
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::vector<uint8_t> out(limit);
  lzma_stream decoder = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&decoder, filters) != LZMA_OK) {
    Fail("liblzma refuses the properties");
  }
  decoder.next_in = stream;
  decoder.avail_in = stream_size;
  decoder.next_out = out.data();
  decoder.avail_out = out.size();
  size_t before;
  do {
    before = decoder.avail_out;
  } while (lzma_code(&decoder, LZMA_RUN) == LZMA_OK && decoder.avail_out != 0 &&
           decoder.avail_out != before);
  out.resize(out.size() - decoder.avail_out);
  lzma_end(&decoder);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
  if (input_size < kHeader) {
    return 0;
  }
  LzmaProperties properties;
  const uint8_t byte = input[0];
  if (!ReadLzmaProperties(byte, 1u << 16, &properties)) {
    if (byte < 225 && byte % 9 + byte / 9 % 5 <= kLzmaMaxLiteralBits) {
      Fail("a usable properties byte refused");
    }
    return 0;
  }
  if (properties.literal_context_bits != byte % 9u ||
      properties.literal_position_bits != byte / 9u % 5u ||
      properties.position_bits != byte / 45u) {
    Fail("the properties byte is read wrongly");
  }
  const size_t window_size = 1 + (input[1] | size_t{input[2]} << 8);
  const uint64_t output_size = (input[3] | uint32_t{input[4]} << 8 | uint32_t{input[5]} << 16) &
                               0x3FFFF;
  const uint8_t* stream = input + kHeader;
  const size_t stream_size = input_size - kHeader;

  std::vector<uint8_t> window(window_size);
  std::vector<uint16_t> probabilities(LzmaProbabilityCount(properties));
  LzmaDecoder decoder;
  const bool started = decoder.Start(properties, stream, stream_size, window.data(),
                                     window.size(), probabilities.data(), output_size);
  // The code (bytes 1..4) lies below the initial range, 0xFFFFFFFF, in every stream
  // an encoder writes.
  const bool startable = stream_size >= 5 && stream[0] == 0 &&
                         !(stream[1] == 0xFF && stream[2] == 0xFF && stream[3] == 0xFF &&
                           stream[4] == 0xFF);
  if (started != startable) {
    Fail("Start's answer is not the stream's first five bytes'");
  }

  std::vector<uint8_t> decoded;
  uint32_t seed = input[6];
  size_t consumed = decoder.consumed();
  LzmaStatus status;
  for (;;) {
    const size_t max_output = NextCallSize(input[6], &seed);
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
    if (output != window.data() + decoded.size() % window_size ||
        output + output_length > window.data() + window_size) {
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
  if (status == LzmaStatus::kFinished && decoded.size() != output_size) {
    Fail("finished before the promised size");
  }
  if (status != LzmaStatus::kFinished && status != LzmaStatus::kDataError) {
    Fail("an answer outside the three kinds");
  }
  if (!started && status != LzmaStatus::kDataError) {
    Fail("a decoder that did not start gives something other than an error");
  }
  for (int i = 0; i < 2; ++i) {
    const uint8_t* output = nullptr;
    size_t output_length = 0;
    if (decoder.Decode(1 + i * 1000, &output, &output_length) != status || output_length != 0 ||
        decoder.consumed() != consumed) {
      Fail("a call after the end or an error answers differently");
    }
  }

  if (decoded.empty()) {
    return 0;
  }
  const std::vector<uint8_t> reference =
      Reference(properties, window_size, stream, stream_size, decoded.size());
  if (std::memcmp(reference.data(), decoded.data(), std::min(reference.size(), decoded.size())) !=
      0) {
    Fail("decoded bytes differ from liblzma's");
  }
  if (status == LzmaStatus::kFinished && reference.size() != decoded.size()) {
    Fail("a finished stream liblzma cannot decode as far");
  }
  return 0;
}
