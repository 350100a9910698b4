#pragma once

#include <cstddef>
#include <cstdint>

// A decoder of raw LZMA2 streams (the chunks alone, as Python's lzma module writes
// them with FORMAT_RAW and FILTER_LZMA2), for the installer's compressed payload.
// LZMA2 wraps LZMA in chunks of at most 2 MB of output, and stores a chunk as it is
// when coding would make it larger: bytes that do not compress (packed resources,
// images) cost no more than their size, and are copied instead of decoded bit by bit.
//
// The stream comes from the installer's own image, which anyone may have altered, so
// every bit of it is untrusted: the decoder never reads past its input or writes past
// its window, never loops without consuming input or producing output, and reports a
// stream it cannot decode as a data error.
//
// It allocates nothing: the caller owns the input, the window (the decoder's
// history, which the decoded bytes are written into) and the probability table. It
// is plain C++ without the platform, so that it can also be fuzzed natively.

// The largest literal context and literal position bits accepted together: LZMA2's
// own rule, which also bounds the probability table.
inline constexpr uint32_t kLzmaMaxLiteralBits = 4;

// The 16-bit probabilities the decoder needs, whatever properties a stream's chunks
// set: the fixed coders, and 0x300 literal coders for each of 2^(lc + lp) contexts.
inline constexpr size_t kLzmaProbabilityCount = 1846 + (size_t{0x300} << kLzmaMaxLiteralBits);

enum class LzmaStatus : uint32_t {
  kOutput = 0,     // *output_size > 0 bytes decoded; call again for more
  kFinished = 1,   // all output_size bytes have been decoded before; nothing more
  kDataError = 2,  // the stream is damaged: stop, and trust nothing decoded
};

// The decoder's working state, in one piece so that a decode works on a copy of it
// in registers. Only the decoder looks inside.
struct LzmaDecoderState {
  const uint8_t* in = nullptr;
  const uint8_t* end = nullptr;  // of the current chunk's input
  const uint8_t* stream_end = nullptr;
  uint8_t* window = nullptr;
  uint16_t* probabilities = nullptr;
  size_t window_size = 0;
  size_t position = 0;  // where the next byte goes in the window
  uint64_t decoded = 0;
  uint64_t dictionary_start = 0;  // decoded when the dictionary was last reset
  uint32_t chunk_left = 0;        // output bytes of the current chunk still to come
  uint32_t chunk_kind = 0;        // none, stored or coded
  bool need_dictionary_reset = true;
  bool need_properties = true;
  uint32_t range = 0;
  uint32_t code = 0;
  uint32_t literal_context_bits = 0;
  uint32_t literal_bits = 0;  // lc + lp: 2^this literal coders are in use
  uint32_t literal_position_mask = 0;
  uint32_t position_mask = 0;
  uint32_t state = 0;
  uint32_t distances[4] = {};  // the last four match distances, minus one
  uint32_t pending = 0;        // bytes of the current match not yet copied
  bool overrun = false;        // the range coder has asked for input past the chunk
};

class LzmaDecoder {
 public:
  // Prepares a decode of input_size bytes at input that must give exactly
  // output_size bytes and then end with LZMA2's end byte, the input's last.
  // window (window_size bytes, at least 1) receives the decoded bytes, circularly;
  // a match may reach back at most min(window_size, bytes decoded since the
  // dictionary was reset), so window_size should be at least min(dictionary size,
  // output_size). probabilities holds kLzmaProbabilityCount entries. Returns false
  // when an argument is unusable (a null pointer, a zero window); Decode then
  // reports kDataError.
  [[nodiscard]] bool Start(const uint8_t* input, size_t input_size, uint8_t* window,
                           size_t window_size, uint16_t* probabilities,
                           uint64_t output_size) noexcept;

  // Decodes up to max_output (at least 1) further bytes into the window and points
  // *output at them: one contiguous span inside the window, *output_size bytes long.
  // The span never wraps round the window's end, so a call may return fewer bytes
  // than asked for; the next call may overwrite the window from its start, so the
  // caller uses the span before calling again. A chunk that breaks LZMA2's rules
  // (an unknown control byte, a first chunk that does not reset the dictionary, a
  // coded chunk without properties, properties with lc + lp above 4), a chunk that
  // runs past the input or past output_size, a coded chunk whose bytes decode to
  // another size or leave input over, a distance past the history, an end before
  // output_size bytes or input after the end byte, or a call after a data error
  // gives kDataError.
  [[nodiscard]] LzmaStatus Decode(size_t max_output, const uint8_t** output,
                                  size_t* output_size) noexcept;

  // Bytes decoded so far, and input bytes consumed so far.
  [[nodiscard]] uint64_t decoded() const noexcept { return state_.decoded; }
  [[nodiscard]] size_t consumed() const noexcept { return static_cast<size_t>(state_.in - begin_); }

 private:
  const uint8_t* begin_ = nullptr;
  uint64_t output_size_ = 0;
  LzmaDecoderState state_;
  LzmaStatus status_ = LzmaStatus::kDataError;
};
