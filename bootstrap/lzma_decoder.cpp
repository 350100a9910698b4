#include "bootstrap/lzma_decoder.h"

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
constexpr uint32_t kIsMatch = 0;                          // [state][position state]
constexpr uint32_t kIsRep = kIsMatch + kStates * 16;      // [state]
constexpr uint32_t kIsRepG0 = kIsRep + kStates;           // [state]
constexpr uint32_t kIsRepG1 = kIsRepG0 + kStates;         // [state]
constexpr uint32_t kIsRepG2 = kIsRepG1 + kStates;         // [state]
constexpr uint32_t kIsRep0Long = kIsRepG2 + kStates;      // [state][position state]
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

// The first state after a match or repeat; literals after it are coded against the
// byte the last distance points at.
constexpr uint32_t kFirstStateAfterMatch = 7;

constexpr uint32_t kProbabilityBits = 11;
constexpr uint32_t kProbabilityOne = 1u << kProbabilityBits;
constexpr uint32_t kAdaptShift = 5;
constexpr uint32_t kRangeTop = 1u << 24;
constexpr uint32_t kEndMarkerDistance = 0xFFFFFFFF;

// What one coded symbol turned out to be, besides a literal's byte value.
constexpr uint32_t kMatch = 0x100;
constexpr uint32_t kEndMarker = 0x101;
constexpr uint32_t kBroken = 0x102;

}  // namespace

bool ReadLzmaProperties(uint8_t byte, uint32_t dictionary_size,
                        LzmaProperties* properties) noexcept {
  if (byte >= 9 * 5 * 5 || properties == nullptr) {
    return false;
  }
  const uint32_t lc = byte % 9u;
  const uint32_t lp = byte / 9u % 5u;
  if (lc + lp > kLzmaMaxLiteralBits) {
    return false;
  }
  properties->literal_context_bits = lc;
  properties->literal_position_bits = lp;
  properties->position_bits = byte / 45u;
  properties->dictionary_size = dictionary_size;
  return true;
}

size_t LzmaProbabilityCount(const LzmaProperties& properties) noexcept {
  // Properties Start refuses need no table; this keeps the shifts in range.
  const uint32_t lc = properties.literal_context_bits;
  const uint32_t lp = properties.literal_position_bits;
  if (lc > kLzmaMaxLiteralBits || lp > kLzmaMaxLiteralBits || lc + lp > kLzmaMaxLiteralBits) {
    return 0;
  }
  return kLiterals + (size_t{kLiteralCoderSize} << (lc + lp));
}

bool LzmaDecoder::Start(const LzmaProperties& properties, const uint8_t* input,
                        size_t input_size, uint8_t* window, size_t window_size,
                        uint16_t* probabilities, uint64_t output_size) noexcept {
  status_ = LzmaStatus::kDataError;
  begin_ = input;
  state_ = LzmaDecoderState{};
  state_.in = input;
  const size_t count = LzmaProbabilityCount(properties);
  if (input == nullptr || window == nullptr || probabilities == nullptr || window_size == 0 ||
      count == 0 || properties.position_bits > 4 || input_size < 5 || input[0] != 0) {
    return false;
  }
  const uint32_t code = static_cast<uint32_t>(input[1]) << 24 |
                        static_cast<uint32_t>(input[2]) << 16 |
                        static_cast<uint32_t>(input[3]) << 8 | input[4];
  // The code always lies below the range, which starts at its largest.
  if (code == 0xFFFFFFFF) {
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    probabilities[i] = kProbabilityOne / 2;
  }
  state_.in = input + 5;
  state_.end = input + input_size;
  state_.window = window;
  state_.probabilities = probabilities;
  state_.window_size = window_size;
  state_.range = 0xFFFFFFFF;
  state_.code = code;
  state_.literal_context_bits = properties.literal_context_bits;
  state_.literal_position_mask = (1u << properties.literal_position_bits) - 1;
  state_.position_mask = (1u << properties.position_bits) - 1;
  output_size_ = output_size;
  status_ = LzmaStatus::kOutput;
  return true;
}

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
    return distance +
           ReverseTree(c, c.probabilities + kDistanceMiddle + distance - slot - 1, bits);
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
// distances[0] and pending, the end marker, or a broken stream.
uint32_t Symbol(Coder& c) noexcept {
  const uint32_t position_state = static_cast<uint32_t>(c.decoded) & c.position_mask;
  const uint32_t state = c.state;
  uint16_t* const probabilities = c.probabilities;
  if (Bit(c, probabilities + kIsMatch + state * 16 + position_state) == 0) {
    const uint32_t previous = c.decoded == 0 ? 0 : c.window[Back(c, 1)];
    const uint32_t context =
        (static_cast<uint32_t>(c.decoded) & c.literal_position_mask) << c.literal_context_bits |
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
    if (distances[0] == kEndMarkerDistance) {
      return kEndMarker;
    }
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
  const uint64_t history = c.decoded < c.window_size ? c.decoded : c.window_size;
  if (distances[0] >= history) {
    return kBroken;
  }
  c.pending = length;
  return kMatch;
}

}  // namespace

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
  // left is 0 once all bytes are out: then the input may end, or hold the end
  // marker and end after it; either way an encoder's last flush leaves the code at
  // zero. A match still pending then would run past the promised size.
  const uint64_t left = output_size_ - c.decoded;
  size_t limit = c.window_size - c.position;
  if (max_output < limit) {
    limit = max_output;
  }
  if (left < limit) {
    limit = static_cast<size_t>(left);
  }
  const size_t start = c.position;
  const size_t stop = start + limit;
  LzmaStatus result = LzmaStatus::kDataError;
  for (;;) {
    if (c.position == stop && left != 0) {
      result = LzmaStatus::kOutput;
      break;
    }
    if (c.pending == 0) {
      if (left == 0 && c.in == c.end) {
        if (c.code == 0) {
          result = LzmaStatus::kFinished;
        }
        break;
      }
      const uint32_t symbol = Symbol(c);
      if (c.overrun || symbol > kMatch || left == 0) {
        if (left == 0 && symbol == kEndMarker && !c.overrun && c.code == 0) {
          result = LzmaStatus::kFinished;
        }
        break;
      }
      if (symbol < kMatch) {
        c.window[c.position++] = static_cast<uint8_t>(symbol);
        ++c.decoded;
        continue;
      }
    }
    if (left == 0) {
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
  }
  state_ = c;
  status_ = result;
  if (result == LzmaStatus::kOutput) {
    *output = c.window + start;
    *output_size = limit;
  }
  return result;
}
