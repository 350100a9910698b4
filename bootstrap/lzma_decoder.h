#pragma once

#include <cstddef>
#include <cstdint>

// A decoder of raw LZMA streams (the range-coded data alone, as Python's lzma module
// writes it with FORMAT_RAW and FILTER_LZMA1), for the installer's compressed
// payload. The stream comes from the installer's own image, which anyone may have
// altered, so every bit of it is untrusted: the decoder never reads past its input
// or writes past its window, never loops without consuming input or producing
// output, and reports a stream it cannot decode as a data error.
//
// It allocates nothing: the caller owns the input, the window (the decoder's
// history, which the decoded bytes are written into) and the probability table. It
// is plain C++ without the platform, so that it can also be fuzzed natively.

// The largest literal context and literal position bits accepted together. Every
// encoder preset uses lc + lp <= 4 (the rule LZMA2 makes for all streams); more would
// multiply the probability table, and with it the memory a tampered image could
// make the installer ask for, by up to 64.
inline constexpr uint32_t kLzmaMaxLiteralBits = 4;

struct LzmaProperties {
  uint32_t literal_context_bits = 3;   // lc, 0..8
  uint32_t literal_position_bits = 0;  // lp, 0..4
  uint32_t position_bits = 2;          // pb, 0..4
  uint32_t dictionary_size = 0;        // bytes of history the encoder may refer to
};

// Reads the properties byte ((pb * 5 + lp) * 9 + lc) and the dictionary size. False
// for a byte of 225 or more, or lc + lp above kLzmaMaxLiteralBits; *properties is
// then left as it was.
[[nodiscard]] bool ReadLzmaProperties(uint8_t byte, uint32_t dictionary_size,
                                      LzmaProperties* properties) noexcept;

// How many 16-bit probabilities the decoder needs for these properties; 0 for
// literal bits Start refuses.
[[nodiscard]] size_t LzmaProbabilityCount(const LzmaProperties& properties) noexcept;

enum class LzmaStatus : uint32_t {
  kOutput = 0,     // *output_size > 0 bytes decoded; call again for more
  kFinished = 1,   // all output_size bytes have been decoded before; nothing more
  kDataError = 2,  // the stream is damaged: stop, and trust nothing decoded
};

// The decoder's working state, in one piece so that a decode works on a copy of it
// in registers. Only the decoder looks inside.
struct LzmaDecoderState {
  const uint8_t* in = nullptr;
  const uint8_t* end = nullptr;
  uint8_t* window = nullptr;
  uint16_t* probabilities = nullptr;
  size_t window_size = 0;
  size_t position = 0;  // where the next byte goes in the window
  uint64_t decoded = 0;
  uint32_t range = 0;
  uint32_t code = 0;
  uint32_t literal_context_bits = 0;
  uint32_t literal_position_mask = 0;
  uint32_t position_mask = 0;
  uint32_t state = 0;
  uint32_t distances[4] = {};  // the last four match distances, minus one
  uint32_t pending = 0;        // bytes of the current match not yet copied
  bool overrun = false;        // the range coder has asked for input past the end
};

class LzmaDecoder {
 public:
  // Prepares a decode of input_size bytes at input that must give exactly
  // output_size bytes. window (window_size bytes, at least 1) receives the decoded
  // bytes, circularly; a match may reach back at most min(window_size, bytes decoded
  // so far), so window_size should be at least min(dictionary_size, output_size).
  // probabilities holds LzmaProbabilityCount(properties) entries. Returns false when
  // an argument is unusable (null pointers, lc + lp too large, a zero window) or the
  // input does not start as a range-coded stream does (shorter than 5 bytes, a
  // first byte other than 0, a first code of 0xFFFFFFFF, which no encoder writes);
  // Decode then reports kDataError.
  [[nodiscard]] bool Start(const LzmaProperties& properties, const uint8_t* input,
                           size_t input_size, uint8_t* window, size_t window_size,
                           uint16_t* probabilities, uint64_t output_size) noexcept;

  // Decodes up to max_output (at least 1) further bytes into the window and points
  // *output at them: one contiguous span inside the window, *output_size bytes long.
  // The span never wraps round the window's end, so a call may return fewer bytes
  // than asked for; the next call may overwrite the window from its start, so the
  // caller uses the span before calling again. After output_size bytes in all, the
  // stream may hold the end-of-stream marker, which is then read; a marker earlier,
  // a distance past the history, input that ends too soon, or a call after a data
  // error gives kDataError.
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
