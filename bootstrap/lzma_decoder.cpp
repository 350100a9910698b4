#include "bootstrap/lzma_decoder.h"

#include <cstring>

// The image is built for size, but this runs once for every byte of the payload:
// built for speed it unpacks twice as fast (measured under emulation, where the
// installer's tests run) for under a kilobyte more code. Function by function, so
// that it holds through link-time optimisation too.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O2")
#endif

namespace {

// Where each group of probabilities starts in the caller's table. The literal coders
// come last because only their count depends on the properties.
constexpr uint32_t kStates = 12;
constexpr uint32_t kIsMatch = 0;                                // [state][position state]
constexpr uint32_t kIsRep = kIsMatch + kStates * 16;            // [state]
constexpr uint32_t kIsRepG0 = kIsRep + kStates;                 // [state]
constexpr uint32_t kIsRepG1 = kIsRepG0 + kStates;               // [state]
constexpr uint32_t kIsRepG2 = kIsRepG1 + kStates;               // [state]
constexpr uint32_t kIsRep0Long = kIsRepG2 + kStates;            // [state][position state]
constexpr uint32_t kDistanceSlot = kIsRep0Long + kStates * 16;  // [length state][64]
// The middle distance bits of slots 4..13, a reversed tree of 1, 1, 2, 2, ... 5, 5
// bits each: 2 * (1 + 3 + 7 + 15 + 31) = 114 nodes.
constexpr uint32_t kDistanceMiddle = kDistanceSlot + 4 * 64;
constexpr uint32_t kDistanceAlign = kDistanceMiddle + 114;  // low 4 bits of far ones, reversed
// A length coder: two choice bits, 8 three-bit trees of short lengths and 8 of
// middle ones (one per position state), one eight-bit tree of long lengths.
constexpr uint32_t kLengthChoice2 = 1;
constexpr uint32_t kLengthShort = 2;
constexpr uint32_t kLengthMiddle = kLengthShort + 16 * 8;
constexpr uint32_t kLengthLong = kLengthMiddle + 16 * 8;
constexpr uint32_t kLengthCoderSize = kLengthLong + 256;
constexpr uint32_t kMatchLength = kDistanceAlign + 16;
constexpr uint32_t kRepLength = kMatchLength + kLengthCoderSize;
constexpr uint32_t kLiterals = kRepLength + kLengthCoderSize;
constexpr uint32_t kLiteralCoderSize = 0x300;
static_assert(kLzmaProbabilityCount == kLiterals + (kLiteralCoderSize << kLzmaMaxLiteralBits),
              "the table the caller provides holds every coder");

// The first state after a match or repeat; literals after it are coded against the
// byte the last distance points at.
constexpr uint32_t kFirstStateAfterMatch = 7;

constexpr uint32_t kProbabilityBits = 11;
constexpr uint32_t kProbabilityOne = 1u << kProbabilityBits;
constexpr uint32_t kAdaptShift = 5;
constexpr uint32_t kRangeTop = 1u << 24;

// What one coded symbol turned out to be, besides a literal's byte value. LZMA2
// knows each chunk's size, so the end marker (a match at distance 2^32) has no place
// in it: it is broken like any distance past the history.
constexpr uint32_t kMatch = 0x100;
constexpr uint32_t kBroken = 0x101;

// What the current chunk is.
constexpr uint32_t kNoChunk = 0;
constexpr uint32_t kStoredChunk = 1;
constexpr uint32_t kCodedChunk = 2;

// A coded chunk's first input bytes start its range coder: a zero, then the code.
constexpr uint32_t kRangeCoderStart = 5;

}  // namespace

namespace {

using Coder = LzmaDecoderState;

void Normalize(Coder& c) noexcept {
  if (c.range < kRangeTop) {
    c.range <<= 8;
    // A stream cut short reads as zeros here; the symbol it belongs to is then
    // refused as a whole, so nothing decoded from them is ever handed out.
    uint32_t next = 0;
    if (c.in != c.end) {
      next = *c.in++;
    } else {
      c.overrun = true;
    }
    c.code = c.code << 8 | next;
  }
}

uint32_t Bit(Coder& c, uint16_t* probability) noexcept {
  const uint32_t p = *probability;
  const uint32_t bound = (c.range >> kProbabilityBits) * p;
  uint32_t bit;
  if (c.code < bound) {
    c.range = bound;
    *probability = static_cast<uint16_t>(p + ((kProbabilityOne - p) >> kAdaptShift));
    bit = 0;
  } else {
    c.range -= bound;
    c.code -= bound;
    *probability = static_cast<uint16_t>(p - (p >> kAdaptShift));
    bit = 1;
  }
  Normalize(c);
  return bit;
}

uint32_t Tree(Coder& c, uint16_t* probabilities, uint32_t bits) noexcept {
  uint32_t node = 1;
  for (uint32_t i = 0; i < bits; ++i) {
    node = node << 1 | Bit(c, probabilities + node);
  }
  return node - (1u << bits);
}

uint32_t ReverseTree(Coder& c, uint16_t* probabilities, uint32_t bits) noexcept {
  uint32_t node = 1;
  uint32_t value = 0;
  for (uint32_t i = 0; i < bits; ++i) {
    const uint32_t bit = Bit(c, probabilities + node);
    node = node << 1 | bit;
    value |= bit << i;
  }
  return value;
}

// A match length minus 2.
uint32_t Length(Coder& c, uint32_t coder, uint32_t position_state) noexcept {
  uint16_t* const probabilities = c.probabilities + coder;
  if (Bit(c, probabilities) == 0) {
    return Tree(c, probabilities + kLengthShort + position_state * 8, 3);
  }
  if (Bit(c, probabilities + kLengthChoice2) == 0) {
    return 8 + Tree(c, probabilities + kLengthMiddle + position_state * 8, 3);
  }
  return 16 + Tree(c, probabilities + kLengthLong, 8);
}

// A match distance minus 1; short matches have distance coders of their own.
uint32_t Distance(Coder& c, uint32_t length) noexcept {
  const uint32_t length_state = length < 3 ? length : 3;
  const uint32_t slot = Tree(c, c.probabilities + kDistanceSlot + length_state * 64, 6);
  if (slot < 4) {
    return slot;
  }
  const uint32_t bits = (slot >> 1) - 1;
  const uint32_t distance = (2 | (slot & 1)) << bits;
  if (slot < 14) {
    // Each of these slots has its own small reversed tree; the offset makes the
    // tree's node 1 the slot's first probability.
    return distance + ReverseTree(c, c.probabilities + kDistanceMiddle + distance - slot - 1, bits);
  }
  uint32_t direct = 0;
  for (uint32_t i = bits - 4; i > 0; --i) {
    c.range >>= 1;
    const uint32_t bit = c.code >= c.range ? 1 : 0;
    c.code -= c.range & (0u - bit);
    direct = direct << 1 | bit;
    Normalize(c);
  }
  return distance + (direct << 4) + ReverseTree(c, c.probabilities + kDistanceAlign, 4);
}

// The window index distance bytes back from the write position (1..window_size).
size_t Back(const Coder& c, size_t distance) noexcept {
  return c.position >= distance ? c.position - distance : c.position + c.window_size - distance;
}

// The next symbol: a literal's byte value (below kMatch), a match set up in
// distances[0] and pending, or a broken stream.
uint32_t Symbol(Coder& c) noexcept {
  // Positions count from the last dictionary reset, as the encoder counted them.
  const uint64_t since_reset = c.decoded - c.dictionary_start;
  const uint32_t position_state = static_cast<uint32_t>(since_reset) & c.position_mask;
  const uint32_t state = c.state;
  uint16_t* const probabilities = c.probabilities;
  if (Bit(c, probabilities + kIsMatch + state * 16 + position_state) == 0) {
    const uint32_t previous = since_reset == 0 ? 0 : c.window[Back(c, 1)];
    const uint32_t context = (static_cast<uint32_t>(since_reset) & c.literal_position_mask)
                                 << c.literal_context_bits |
                             previous >> (8 - c.literal_context_bits);
    uint16_t* const literal = probabilities + kLiterals + context * kLiteralCoderSize;
    uint32_t symbol = 1;
    if (state < kFirstStateAfterMatch) {
      // The common case has a loop of its own, which makes decoding a tenth faster.
      do {
        symbol = symbol << 1 | Bit(c, literal + symbol);
      } while (symbol < 0x100);
    } else {
      // After a match the literal is coded against the byte at the last distance,
      // bit by bit, until the first bit that differs; from there on it is coded
      // plainly. offset is 0x100 while they agree and 0 once they differ.
      uint32_t offset = 0x100;
      uint32_t matched = c.window[Back(c, size_t{c.distances[0]} + 1)];
      do {
        matched <<= 1;
        const uint32_t matched_bit = matched & offset;
        const uint32_t bit = Bit(c, literal + offset + matched_bit + symbol);
        symbol = symbol << 1 | bit;
        offset &= bit != 0 ? matched_bit : ~matched_bit;
      } while (symbol < 0x100);
    }
    c.state = state < 4 ? 0 : state < 10 ? state - 3 : state - 6;
    return symbol & 0xFF;
  }
  const bool after_literal = state < kFirstStateAfterMatch;
  uint32_t* const distances = c.distances;
  uint32_t length;
  if (Bit(c, probabilities + kIsRep + state) == 0) {
    length = Length(c, kMatchLength, position_state);
    c.state = after_literal ? 7 : 10;
    distances[3] = distances[2];
    distances[2] = distances[1];
    distances[1] = distances[0];
    distances[0] = Distance(c, length);
    length += 2;
  } else {
    bool single_byte = false;
    if (Bit(c, probabilities + kIsRepG0 + state) == 0) {
      single_byte = Bit(c, probabilities + kIsRep0Long + state * 16 + position_state) == 0;
    } else {
      // Repeats of older distances move the one used to the front.
      uint32_t used = 1;
      if (Bit(c, probabilities + kIsRepG1 + state) != 0) {
        used = 2 + Bit(c, probabilities + kIsRepG2 + state);
      }
      const uint32_t distance = distances[used];
      for (; used > 0; --used) {
        distances[used] = distances[used - 1];
      }
      distances[0] = distance;
    }
    if (single_byte) {
      c.state = after_literal ? 9 : 11;
      length = 1;
    } else {
      c.state = after_literal ? 8 : 11;
      length = Length(c, kRepLength, position_state) + 2;
    }
  }
  const uint64_t history = since_reset < c.window_size ? since_reset : c.window_size;
  if (distances[0] >= history) {
    return kBroken;
  }
  c.pending = length;
  return kMatch;
}

}  // namespace

namespace {

// Probabilities back to even, the state and the distances back to a stream's start.
void ResetState(Coder& c) noexcept {
  const size_t count = kLiterals + (size_t{kLiteralCoderSize} << c.literal_bits);
  for (size_t i = 0; i < count; ++i) {
    c.probabilities[i] = kProbabilityOne / 2;
  }
  c.state = 0;
  c.distances[0] = c.distances[1] = c.distances[2] = c.distances[3] = 0;
}

// Reads the next chunk's header (c.in at its control byte, pending zero, the last
// chunk done) and prepares its content. Returns false for a header that breaks the
// format or does not fit the input or the output still to come; true at the end
// byte as well, with chunk_left zero and the input past it.
bool ReadChunk(Coder& c, uint64_t output_left) noexcept {
  const size_t available = static_cast<size_t>(c.stream_end - c.in);
  if (available == 0) {
    return false;
  }
  const uint32_t control = *c.in;
  if (control == 0) {
    ++c.in;
    c.chunk_kind = kNoChunk;
    return true;
  }
  // 1 and 0xE0 upward reset the dictionary; the first chunk must, and a coded chunk
  // after a reset must bring its properties.
  if (control == 1 || control >= 0xE0) {
    c.need_dictionary_reset = false;
    c.need_properties = true;
    c.dictionary_start = c.decoded;
  } else if (c.need_dictionary_reset) {
    return false;
  }
  if (control < 0x80) {
    if (control > 2 || available < 3) {
      return false;
    }
    const uint32_t size = (uint32_t{c.in[1]} << 8 | c.in[2]) + 1;
    if (available - 3 < size || size > output_left) {
      return false;
    }
    c.in += 3;
    c.end = c.in + size;
    c.chunk_left = size;
    c.chunk_kind = kStoredChunk;
    return true;
  }
  const bool new_properties = control >= 0xC0;
  const size_t header_size = new_properties ? 6 : 5;
  if (available < header_size) {
    return false;
  }
  const uint32_t size = ((control & 0x1F) << 16 | uint32_t{c.in[1]} << 8 | c.in[2]) + 1;
  const size_t packed = (size_t{c.in[3]} << 8 | c.in[4]) + 1;
  if (available - header_size < packed || size > output_left || packed < kRangeCoderStart) {
    return false;
  }
  if (new_properties) {
    const uint32_t byte = c.in[5];
    const uint32_t lc = byte % 9u;
    const uint32_t lp = byte / 9u % 5u;
    if (byte >= 9 * 5 * 5 || lc + lp > kLzmaMaxLiteralBits) {
      return false;
    }
    c.literal_context_bits = lc;
    c.literal_bits = lc + lp;
    c.literal_position_mask = (1u << lp) - 1;
    c.position_mask = (1u << (byte / 45u)) - 1;
    c.need_properties = false;
  } else if (c.need_properties) {
    return false;
  }
  if (control >= 0xA0) {
    ResetState(c);
  }
  const uint8_t* const coded = c.in + header_size;
  const uint32_t code =
      uint32_t{coded[1]} << 24 | uint32_t{coded[2]} << 16 | uint32_t{coded[3]} << 8 | coded[4];
  // The code always lies below the range, which starts at its largest.
  if (coded[0] != 0 || code == 0xFFFFFFFF) {
    return false;
  }
  c.in = coded + kRangeCoderStart;
  c.end = coded + packed;
  c.range = 0xFFFFFFFF;
  c.code = code;
  c.overrun = false;
  c.chunk_left = size;
  c.chunk_kind = kCodedChunk;
  return true;
}

}  // namespace

bool LzmaDecoder::Start(const uint8_t* input, size_t input_size, uint8_t* window,
                        size_t window_size, uint16_t* probabilities,
                        uint64_t output_size) noexcept {
  status_ = LzmaStatus::kDataError;
  begin_ = input;
  state_ = LzmaDecoderState{};
  state_.in = input;
  if (input == nullptr || window == nullptr || probabilities == nullptr || window_size == 0) {
    return false;
  }
  state_.end = input;
  state_.stream_end = input + input_size;
  state_.window = window;
  state_.probabilities = probabilities;
  state_.window_size = window_size;
  output_size_ = output_size;
  status_ = LzmaStatus::kOutput;
  return true;
}

LzmaStatus LzmaDecoder::Decode(size_t max_output, const uint8_t** output,
                               size_t* output_size) noexcept {
  if (output == nullptr || output_size == nullptr) {
    status_ = LzmaStatus::kDataError;
    return status_;
  }
  *output = nullptr;
  *output_size = 0;
  if (status_ != LzmaStatus::kOutput) {
    return status_;
  }
  status_ = LzmaStatus::kDataError;
  if (max_output == 0) {
    return status_;
  }
  Coder c = state_;
  if (c.position == c.window_size) {
    c.position = 0;
  }
  size_t limit = c.window_size - c.position;
  if (max_output < limit) {
    limit = max_output;
  }
  const size_t start = c.position;
  const size_t stop = start + limit;
  LzmaStatus result = LzmaStatus::kDataError;
  for (;;) {
    if (c.pending != 0) {
      // A match in progress: chunk_left already excludes it.
      if (c.position == stop) {
        result = LzmaStatus::kOutput;
        break;
      }
      size_t count = stop - c.position;
      if (c.pending < count) {
        count = c.pending;
      }
      c.pending -= static_cast<uint32_t>(count);
      c.decoded += count;
      uint8_t* const window = c.window;
      size_t from = Back(c, size_t{c.distances[0]} + 1);
      do {
        window[c.position++] = window[from];
        if (++from == c.window_size) {
          from = 0;
        }
      } while (--count != 0);
      continue;
    }
    if (c.chunk_left == 0) {
      // A coded chunk ends where its input ends, with the coder flushed to zero.
      if (c.chunk_kind == kCodedChunk && (c.in != c.end || c.code != 0)) {
        break;
      }
      c.chunk_kind = kNoChunk;
      // What this call decoded goes out before the next header is read, so that an
      // end or an error is only ever reported with nothing in hand.
      if (c.position != start) {
        result = LzmaStatus::kOutput;
        break;
      }
      if (!ReadChunk(c, output_size_ - c.decoded)) {
        break;
      }
      if (c.chunk_kind == kNoChunk) {
        if (c.decoded == output_size_ && c.in == c.stream_end) {
          result = LzmaStatus::kFinished;
        }
        break;
      }
      continue;
    }
    if (c.position == stop) {
      result = LzmaStatus::kOutput;
      break;
    }
    if (c.chunk_kind == kStoredChunk) {
      size_t count = stop - c.position;
      if (c.chunk_left < count) {
        count = c.chunk_left;
      }
      std::memcpy(c.window + c.position, c.in, count);
      c.in += count;
      c.position += count;
      c.decoded += count;
      c.chunk_left -= static_cast<uint32_t>(count);
      continue;
    }
    const uint32_t symbol = Symbol(c);
    if (c.overrun || symbol > kMatch) {
      break;
    }
    if (symbol < kMatch) {
      c.window[c.position++] = static_cast<uint8_t>(symbol);
      ++c.decoded;
      --c.chunk_left;
      continue;
    }
    // A match may not run on into the next chunk.
    if (c.pending > c.chunk_left) {
      break;
    }
    c.chunk_left -= c.pending;
  }
  state_ = c;
  status_ = result;
  if (result == LzmaStatus::kOutput) {
    *output = c.window + start;
    *output_size = c.position - start;
  }
  return result;
}
