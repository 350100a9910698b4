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

// Differential: the input chooses encoder options and the data; liblzma's raw LZMA2
// encoder writes the stream, and the decoder must give back exactly the data, in calls
// of varying size, and then finish. It decodes twice: with the smallest window the
// stream allows (the dictionary size, or the data's size when smaller) and, unless the
// data is grown (below), with a larger one. Then, as the input chooses, the same
// stream promised to hold one byte more or one less than it does, cut by its last
// byte (the end byte), or followed by one byte more, must be refused.
//
// The encoder stores a chunk as it is when coding would not make it smaller, and ends
// a chunk at a sync flush, at 64 KB of coded bytes or at 2 MB of data. The input may
// mix pseudo-random bytes into its data and have the encoder flush between pieces of
// it, for streams of many chunks of each kind, coded and stored, with and without
// resets of the state and of the dictionary; and it may repeat the data past 64 KB,
// for a chunk larger than a chunk header's 16-bit size field.
//
// Layout of the input:
//   [0] lc = [0] % 5, lp = [0] / 5 % (5 - lc)
//   [1] pb = (bits 2-0) % 5; bit 3: pseudo-random bytes mixed into the data; bit 4:
//       dictionary resets part-way (see Encode); bits 6-5: the extra check (one byte
//       more promised, one less, the stream cut by a byte, or the byte [4] appended)
//   [2] preset = [2] % 10; bit 7: the extreme variant (grown data: preset = [2] % 4)
//   [3] dictionary size = 4 KB << ([3] % 12), plus [4] * 16 when bit 7 of [3] is set
//       (grown data: at least 16 KB)
//   [5] how the first decode's calls are sized, [6] the second's (see CallSizes)
//   [7] how much larger the second decode's window is
//   [8] the seed of the mixed-in bytes and of the pieces
//   [9] below 0xF8: the pieces the encoder is given between sync flushes, none or
//       up to 32 << (bits 2-0) bytes each (see Encode); from 0xF8: the data grown
//       past 64 KB (see MakeData), in pieces of none or up to 512 << (bits 1-0) bytes
//   the rest: the data

namespace {

constexpr size_t kHeader = 10;
// Grown data passes this size, so that a chunk may hold more than the 16 bits of a
// chunk header's size field.
constexpr size_t kGrownSize = 64 << 10;
// Its repeats lie no further apart than the input and the mixed-in bytes, 9 KB.
constexpr uint32_t kGrownDictionary = 16 << 10;
// Dictionary resets part-way in one stream, at most (see Encode).
constexpr uint32_t kMaxRestarts = 4;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "lzma roundtrip check failed: %s\n", what);
  std::abort();
}

// A sequence of max_output values: unlimited, all 1, or pseudo-random in a range
// the byte chooses, so matches are cut at every kind of place. Grown data is not
// decoded a byte a call: each call costs a copy of the decoder's state, which for
// 64 KB would take milliseconds.
class CallSizes {
 public:
  CallSizes(uint8_t byte, bool grown)
      : mode_(grown && byte >> 6 == 1 ? 3 : byte >> 6), span_(byte & 63u), seed_(byte) {}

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
Outcome Decode(const std::vector<uint8_t>& stream, size_t window_size,
               const std::vector<uint8_t>& data, uint64_t output_size, uint8_t call_sizes) {
  const size_t size = data.size();
  // Exactly as large as asked, so that the sanitizer sees any access past either;
  // left uninitialized, as the installer's are.
  const std::unique_ptr<uint8_t[]> window(new uint8_t[window_size]);
  const std::unique_ptr<uint16_t[]> probabilities(new uint16_t[kLzmaProbabilityCount]);
  LzmaDecoder decoder;
  if (!decoder.Start(stream.data(), stream.size(), window.get(), window_size,
                     probabilities.get(), output_size)) {
    // Only an empty vector's null pointer is unusable.
    if (stream.data() != nullptr) {
      Fail("Start refuses usable arguments");
    }
    return Outcome::kRefused;
  }
  CallSizes sizes(call_sizes, size > kGrownSize);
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
    // The chunks state their sizes: no decode, whatever it was promised, gives more
    // bytes than they hold.
    if (total + output_length > size) {
      Fail("more output than the stream holds");
    }
    if (std::memcmp(output, data.data() + total, output_length) != 0) {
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

// A small pseudo-random generator, so that what an input makes of its data is the same at
// every run.
class Random {
 public:
  explicit Random(uint32_t seed) : state_(seed * 2654435761u + 1) {}

  uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  // Bytes with bits bits of chance each: 8 do not compress at all, fewer do somewhat.
  void Bytes(size_t count, uint32_t bits, std::vector<uint8_t>* out) {
    const uint32_t mask = (1u << bits) - 1;
    for (size_t i = 0; i < count; ++i) {
      out->push_back(static_cast<uint8_t>(Next() >> 11 & mask));
    }
  }

 private:
  uint32_t state_;
};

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

// liblzma's raw encoder writes the stream. A sync flush ends the chunk being written,
// so pieces the input chooses make streams of many chunks from little data: coded
// ones that keep the state, and stored ones, each as its bytes compress. pieces is 0
// for no flushes, or 1..7 for pieces of up to 32 << pieces bytes. The encoder resets
// the dictionary only where it starts; with restarts set, it ends its stream after
// some pieces (or, without pieces, at one place) and starts anew, and the streams
// joined, each without its end byte but the last, are one with dictionary resets
// part-way. No more than kMaxRestarts: each new stream begins without matches, which
// costs the encoder and the decoder most. One encoder lives for the whole run, so
// liblzma keeps its tables where the options allow.
bool Encode(const lzma_filter* filters, const std::vector<uint8_t>& data, uint32_t pieces,
            bool restarts, uint8_t seed, std::vector<uint8_t>* stream) {
  static void* free_blocks[kSizeClasses] = {};
  static const lzma_allocator allocator = {CachedAlloc, CachedFree, free_blocks};
  static lzma_stream encoder = [] {
    lzma_stream fresh = LZMA_STREAM_INIT;
    fresh.allocator = &allocator;
    return fresh;
  }();
  std::vector<size_t> ends;
  Random random(seed | 0x100u);
  if (pieces != 0) {
    for (size_t at = 0; at < data.size();) {
      at = std::min(data.size(), at + 1 + random.Next() % (32u << pieces));
      ends.push_back(at);
    }
  } else if (restarts && data.size() > 1) {
    ends.push_back(1 + random.Next() % (data.size() - 1));
  }
  if (ends.empty() || ends.back() != data.size()) {
    ends.push_back(data.size());
  }
  // A chunk's header and the coder's flush take at most 11 bytes.
  stream->resize(data.size() + data.size() / 2 + 16 * ends.size() + 4096);
  uint8_t* out = stream->data();
  size_t at = 0;
  bool start = true;
  uint32_t restarts_left = restarts ? kMaxRestarts : 0;
  for (size_t i = 0; i < ends.size(); ++i) {
    if (start && lzma_raw_encoder(&encoder, filters) != LZMA_OK) {
      return false;
    }
    const bool last = i + 1 == ends.size();
    const bool restart =
        !last && restarts_left != 0 && (pieces == 0 || random.Next() % 4 == 0);
    const lzma_action action = last || restart ? LZMA_FINISH : LZMA_SYNC_FLUSH;
    encoder.next_in = data.data() + at;
    encoder.avail_in = ends[i] - at;
    encoder.next_out = out;
    encoder.avail_out = static_cast<size_t>(stream->data() + stream->size() - out);
    at = ends[i];
    lzma_ret result;
    do {
      result = lzma_code(&encoder, action);
    } while (result == LZMA_OK && encoder.avail_out != 0);
    if (result != LZMA_STREAM_END) {
      return false;
    }
    out = encoder.next_out;
    // The next stream goes over this one's end byte.
    if (restart) {
      --out;
      --restarts_left;
    }
    start = restart;
  }
  stream->resize(static_cast<size_t>(out - stream->data()));
  return true;
}

// The data to encode: the input's bytes, with pseudo-random ones mixed in when mixed
// is set (before, after, or in pieces between them), and, when grown is set, repeated
// past 64 KB, with a byte changed here and there.
std::vector<uint8_t> MakeData(const uint8_t* bytes, size_t size, bool mixed, bool grown,
                              uint8_t seed) {
  std::vector<uint8_t> data;
  Random random(seed);
  if (!mixed) {
    data.assign(bytes, bytes + size);
  } else {
    const size_t amount = 32 * (1 + random.Next() % 32);
    const uint32_t bits = random.Next() % 2 != 0 ? 8 : 1 + random.Next() % 7;
    switch (random.Next() % 3) {
      case 0:
        data.assign(bytes, bytes + size);
        random.Bytes(amount, bits, &data);
        break;
      case 1:
        random.Bytes(amount, bits, &data);
        data.insert(data.end(), bytes, bytes + size);
        break;
      default: {
        size_t taken = 0;
        size_t added = 0;
        while (taken < size || added < amount) {
          const size_t piece = std::min<size_t>(size - taken, 1 + random.Next() % 1024);
          data.insert(data.end(), bytes + taken, bytes + taken + piece);
          taken += piece;
          const size_t noise = std::min<size_t>(amount - added, 1 + random.Next() % 1024);
          random.Bytes(noise, bits, &data);
          added += noise;
        }
        break;
      }
    }
  }
  if (grown && !data.empty()) {
    const size_t pattern = data.size();
    data.resize((kGrownSize / pattern + 1) * pattern);
    // Doubling: what is filled is whole repeats, so its start continues it.
    for (size_t filled = pattern; filled < data.size();) {
      const size_t count = std::min(filled, data.size() - filled);
      std::memcpy(data.data() + filled, data.data(), count);
      filled += count;
    }
    // A byte changed in every 4 KB breaks the long matches without making the data a
    // run of short ones, which would take milliseconds to decode.
    for (size_t end = 4096; end <= data.size(); end += 4096) {
      uint8_t& changed = data[end - 1 - random.Next() % std::min<size_t>(pattern, 4096)];
      changed = static_cast<uint8_t>(changed + 1);
    }
  }
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
  if (input_size < kHeader) {
    return 0;
  }
  const uint32_t lc = input[0] % 5u;
  const uint32_t lp = input[0] / 5u % (5u - lc);
  const uint32_t pb = (input[1] & 7u) % 5u;
  const bool mixed = (input[1] & 0x08) != 0;
  const uint32_t extra_check = input[1] >> 5 & 3u;
  const bool grown = input[9] >= 0xF8;
  uint32_t preset = input[2] % 10u | ((input[2] & 0x80) != 0 ? LZMA_PRESET_EXTREME : 0u);
  uint32_t dictionary_size = uint32_t{4096} << (input[3] % 12u);
  if ((input[3] & 0x80) != 0) {
    dictionary_size = std::min<uint32_t>(dictionary_size + input[4] * 16u, 8u << 20);
  }
  if (grown) {
    // The quick presets, and a dictionary that holds a repeat: on repeats the other
    // match finders take milliseconds, and repeats out of reach would make every
    // byte a literal, all costing far more runs than they add.
    preset = input[2] % 4u;
    dictionary_size = std::max<uint32_t>(dictionary_size, kGrownDictionary);
  }
  const std::vector<uint8_t> data =
      MakeData(input + kHeader, input_size - kHeader, mixed, grown, input[8]);
  const size_t size = data.size();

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
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::vector<uint8_t> encoded;
  // Grown data is flushed, if at all, in pieces of up to 1, 2 or 4 KB: smaller ones
  // would only make the run slower.
  const uint32_t pieces =
      !grown ? input[9] & 7u : (input[9] & 3u) == 0 ? 0 : 4 + (input[9] & 3u);
  if (!Encode(filters, data, pieces, (input[1] & 0x10) != 0, input[8], &encoded)) {
    Fail("the encoder fails");
  }
  // A copy without spare capacity, so that the sanitizer sees a read past the end.
  const std::vector<uint8_t> stream(encoded.begin(), encoded.end());

  const size_t needed = std::max<size_t>(1, std::min<size_t>(dictionary_size, size));
  if (Decode(stream, needed, data, size, input[5]) != Outcome::kFinished) {
    Fail("a stream the encoder wrote is refused");
  }
  // Grown data is decoded in the smallest window only: a larger one adds little to
  // what the rest of the inputs try, and would cost a millisecond.
  const size_t larger = needed + 1 + input[7] * 257u % (size + 1);
  if (!grown && Decode(stream, larger, data, size, input[6]) != Outcome::kFinished) {
    Fail("a stream the encoder wrote is refused with a larger window");
  }

  // One more check the input chooses. Every chunk states its size and the end byte
  // follows the last, so a size off by one either way shows, and so does any byte
  // missing or left over.
  if (extra_check == 0) {
    if (Decode(stream, needed, data, size + 1, input[5]) != Outcome::kRefused) {
      Fail("a stream decoded to one byte more than it holds");
    }
  } else if (extra_check == 1 && size > 0) {
    if (Decode(stream, needed, data, size - 1, input[6]) != Outcome::kRefused) {
      Fail("a stream decoded to one byte less than it holds");
    }
  } else if (extra_check == 2) {
    const std::vector<uint8_t> cut(stream.begin(), stream.end() - 1);
    if (Decode(cut, needed, data, size, input[5]) != Outcome::kRefused) {
      Fail("a stream cut by its last byte is accepted");
    }
  } else if (extra_check == 3) {
    std::vector<uint8_t> longer(stream);
    longer.push_back(input[4]);
    if (Decode(longer, needed, data, size, input[6]) != Outcome::kRefused) {
      Fail("a stream with a byte after its end is accepted");
    }
  }
  return 0;
}
