#pragma once

#include <cstddef>
#include <memory>
#include <string>

// The small matcher behind the Firefox preference reader. It knows exactly the
// syntax the reader's patterns use, nothing more:
//   ^ (first character only)  the match starts at the first character of the input
//   \b   one blank (space or tab)        \d   one decimal digit
//   \q   one quoted string, its quotes included: "..." or '...'
//   *, + after an element: zero/one or more, greedy, giving back as needed
//   { }  a capturing group, numbered from 0 by its opening brace
//   \x   any other escaped character x stands for itself; anything else is itself.
// Letters match ignoring case; captures come from the input in its own case. There
// is no end anchor. A pattern outside this syntax matches nothing.
//
// The code is free of platform calls (only LowerCaseCharacter below is not), so the
// same source builds natively for the fuzzer.
namespace velmo {

class RE {
 public:
  // captures points to capture_count output strings, filled from group 0 on. With
  // stop given, it receives the position just past the matched text, or null when
  // the match reached the end of the input. A null input, no match, or fewer groups
  // than captures asked for gives false and leaves every output untouched.
  [[nodiscard]] virtual bool Match(const wchar_t* input, std::wstring* const* captures,
                                   int capture_count, const wchar_t** stop) const noexcept = 0;

 protected:
  // Matchers are automatic objects of their concrete type, never deleted through RE.
  RE() noexcept = default;
  ~RE() = default;
  RE(const RE&) = default;
  RE& operator=(const RE&) = default;
};

class AtlRE final : public RE {
 public:
  // Compiles the pattern, ignoring case.
  explicit AtlRE(const wchar_t* pattern) noexcept;
  ~AtlRE();
  AtlRE(const AtlRE&) = delete;
  AtlRE& operator=(const AtlRE&) = delete;

  [[nodiscard]] bool Match(const wchar_t* input, std::wstring* const* captures, int capture_count,
                           const wchar_t** stop) const noexcept override;

 private:
  enum class Atom : unsigned char { kLiteral, kBlank, kDigit, kQuoted, kGroupOpen, kGroupClose };
  struct Element {
    Atom atom = Atom::kLiteral;
    bool repeats = false;  // * or +: as many more as possible after the first min_count
    unsigned char min_count = 1;
    wchar_t literal = 0;  // kLiteral: the lowered character
    size_t group = 0;     // kGroupOpen, kGroupClose: the group's number
  };
  class Search;

  [[nodiscard]] bool Compile(const wchar_t* pattern) noexcept;

  std::unique_ptr<Element[]> elements_;
  size_t element_count_ = 0;
  size_t group_count_ = 0;
  bool anchored_ = false;
  // False for a pattern outside the syntax (or one that could not be stored): it
  // matches nothing.
  bool valid_ = false;
};

// One capture (into *capture when it is not null, else none) and no stop position.
[[nodiscard]] bool MatchCapture(const RE& re, const wchar_t* input, std::wstring* capture) noexcept;

// For tests: the steps all matchers in the process have taken since the last
// reset. A step is one element tried at one input position, or one input
// character examined. The count depends only on the patterns and inputs, so a
// test can bound a matcher's work without timing it.
[[nodiscard]] size_t MatcherStepCount() noexcept;
void ResetMatcherStepCount() noexcept;

// Lower-cases one character the way the system does. The matcher uses it for
// characters from 128 up (below that the ASCII rule applies); each platform the
// matcher builds for defines it once.
[[nodiscard]] wchar_t LowerCaseCharacter(wchar_t c) noexcept;

}  // namespace velmo
