#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/match_checks.h"
#include "fuzz/reference_matcher.h"
#include "net/firefox_prefs_patterns.h"
#include "net/pattern_matcher.h"

// Built without coverage instrumentation: the fuzzer's feedback should come from
// the code under test, not from these checks or the reference matcher.
namespace fuzz {

namespace {

// Steps the reference matcher may take for one input before its answer is
// skipped; the real matcher is still run and checked on its own rules.
constexpr size_t kReferenceBudget = 20000;

[[noreturn]] void Fail(const char* what, const std::wstring& pattern, const std::wstring& input) {
  std::fprintf(stderr, "matcher check failed: %s\npattern (%zu units):", what, pattern.size());
  for (wchar_t c : pattern) {
    std::fprintf(stderr, " %04x", static_cast<unsigned>(c));
  }
  std::fprintf(stderr, "\ninput (%zu units):", input.size());
  for (wchar_t c : input) {
    std::fprintf(stderr, " %04x", static_cast<unsigned>(c));
  }
  std::fprintf(stderr, "\n");
  std::abort();
}

void Require(bool condition, const char* what, const std::wstring& pattern,
             const std::wstring& input) {
  if (!condition) {
    Fail(what, pattern, input);
  }
}

}  // namespace

void SelectCharacterType() {
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) {
    std::fprintf(stderr, "no C.UTF-8 locale: only ASCII letters will fold\n");
  }
}

std::wstring WideFromUnits(const unsigned char* data, size_t size, size_t* used) {
  std::wstring text;
  size_t i = 0;
  for (; i + 1 < size; i += 2) {
    const unsigned unit = data[i] | (static_cast<unsigned>(data[i + 1]) << 8);
    if (unit == 0) {
      i += 2;
      break;
    }
    text += static_cast<wchar_t>(unit);
  }
  *used = i;
  return text;
}

namespace {

// The answer of the call that asked for every group (at most four).
struct Answer {
  bool matched = false;
  const wchar_t* stop = nullptr;
  std::wstring first_capture;
};

// Runs one compiled pattern over input with every group (at most four) asked for
// and, when thorough, also with none and with one more than there are groups, and
// compares every answer with the reference's.
Answer CheckAgainstReference(const std::wstring& pattern, const velmo::AtlRE& re,
                             ReferenceMatcher& reference, const std::wstring& input,
                             bool thorough) {
  Answer answer;
  const wchar_t* const text = input.c_str();
  const ReferenceMatcher::Outcome expected = reference.Run(input, kReferenceBudget);
  const size_t groups = reference.group_count();
  const size_t all_asked = groups < 4 ? groups : 4;
  const size_t asked_counts[3] = {all_asked, 0, groups + 1};

  bool first_matched = false;
  const wchar_t* first_stop = nullptr;
  for (size_t round = 0; round < (thorough ? 3u : 1u); ++round) {
    const size_t asked = asked_counts[round];
    // Asking for more than five only happens where false is expected; the
    // extra pointers share the five outputs, which must all stay untouched.
    std::wstring outputs[5];
    std::vector<std::wstring*> pointers(asked > 5 ? asked : 5);
    for (size_t i = 0; i < pointers.size(); ++i) {
      pointers[i] = &outputs[i % 5];
    }
    for (std::wstring& output : outputs) {
      output = L"\x1\x2untouched";
    }
    const wchar_t* const kSentinel = L"";
    const wchar_t* stop = kSentinel;
    const bool matched = re.Match(text, pointers.data(), static_cast<int>(asked), &stop);

    if (!matched) {
      Require(stop == kSentinel, "stop written without a match", pattern, input);
      for (const std::wstring& output : outputs) {
        Require(output == L"\x1\x2untouched", "output written without a match", pattern, input);
      }
    } else {
      Require(stop == nullptr || (stop >= text && stop < text + input.size()),
              "stop outside the input", pattern, input);
      for (size_t i = asked; i < 5; ++i) {  // a match never asks for more than four
        Require(outputs[i] == L"\x1\x2untouched", "capture written beyond those asked", pattern,
                input);
      }
    }
    if (round == 0) {
      answer.matched = matched;
      answer.stop = stop;
      answer.first_capture = outputs[0];
    }
    if (round == 0) {
      first_matched = matched;
      first_stop = stop;
    } else if (asked <= groups) {
      Require(matched == first_matched, "result depends on the captures asked", pattern, input);
      Require(!matched || stop == first_stop, "stop depends on the captures asked", pattern, input);
    } else {
      Require(!matched, "more captures than groups matched", pattern, input);
    }
    if (!reference.valid()) {
      Require(!matched, "an invalid pattern matched", pattern, input);
      continue;
    }
    if (expected == ReferenceMatcher::Outcome::kGaveUp || asked > groups) {
      continue;
    }
    Require(matched == (expected == ReferenceMatcher::Outcome::kMatch),
            "match differs from the reference", pattern, input);
    if (!matched) {
      continue;
    }
    const size_t end = stop == nullptr ? input.size() : static_cast<size_t>(stop - text);
    Require(end == reference.end(), "match end differs from the reference", pattern, input);
    Require(stop != nullptr || reference.end() == input.size(), "null stop before the end", pattern,
            input);
    for (size_t i = 0; i < asked; ++i) {
      const size_t start = reference.group_start(i);
      const size_t length = reference.group_end(i) - start;
      Require(start <= end && length <= end - start, "reference group out of place", pattern,
              input);
      Require(outputs[i] == input.substr(start, length), "capture differs from the reference",
              pattern, input);
    }
  }
  return answer;
}

// The six preference patterns, tried in the reader's order, each compared with
// the reference; the first that matches must also show its value's own shape: a
// run of digits or one quoted string, right before the closing parenthesis that
// ends the match.
class PrefsPatternChecker {
 public:
  PrefsPatternChecker() {
    for (int i = 0; i < velmo::kPrefsPatternCount; ++i) {
      patterns_[i] = velmo::kPrefsPatterns[i];
    }
  }

  void Check(const std::wstring& line, bool thorough) {
    const wchar_t* const text = line.c_str();
    for (int i = 0; i < velmo::kPrefsPatternCount; ++i) {
      const Answer answer =
          CheckAgainstReference(patterns_[i], matchers_[i], references_[i], line, thorough);
      if (!answer.matched) {
        continue;
      }
      const std::wstring& capture = answer.first_capture;
      const wchar_t* const stop = answer.stop;
      const size_t end = stop == nullptr ? line.size() : static_cast<size_t>(stop - text);
      Require(end >= capture.size() + 1 && line[end - 1] == L')', "match does not end at )",
              patterns_[i], line);
      Require(line.compare(end - 1 - capture.size(), capture.size(), capture) == 0,
              "capture is not the text before )", patterns_[i], line);
      const bool quoted = i == 1 || i == 2 || i == 4;
      if (quoted) {
        const wchar_t quote = capture.empty() ? 0 : capture.front();
        Require(capture.size() >= 2 && (quote == L'"' || quote == L'\'') &&
                    capture.back() == quote && capture.find(quote, 1) == capture.size() - 1,
                "quoted capture is not one quoted string", patterns_[i], line);
      } else {
        Require(!capture.empty() && capture.find_first_not_of(L"0123456789") == std::wstring::npos,
                "number capture is not digits", patterns_[i], line);
      }
    }
  }

 private:
  std::wstring patterns_[velmo::kPrefsPatternCount];
  velmo::AtlRE matchers_[velmo::kPrefsPatternCount] = {
      velmo::AtlRE(velmo::kPrefsPatterns[0]), velmo::AtlRE(velmo::kPrefsPatterns[1]),
      velmo::AtlRE(velmo::kPrefsPatterns[2]), velmo::AtlRE(velmo::kPrefsPatterns[3]),
      velmo::AtlRE(velmo::kPrefsPatterns[4]), velmo::AtlRE(velmo::kPrefsPatterns[5])};
  ReferenceMatcher references_[velmo::kPrefsPatternCount] = {
      ReferenceMatcher(velmo::kPrefsPatterns[0]), ReferenceMatcher(velmo::kPrefsPatterns[1]),
      ReferenceMatcher(velmo::kPrefsPatterns[2]), ReferenceMatcher(velmo::kPrefsPatterns[3]),
      ReferenceMatcher(velmo::kPrefsPatterns[4]), ReferenceMatcher(velmo::kPrefsPatterns[5])};
};

}  // namespace

void CheckPattern(const std::wstring& pattern, const std::wstring& subject) {
  const velmo::AtlRE re(pattern.c_str());
  ReferenceMatcher reference(pattern);
  static_cast<void>(CheckAgainstReference(pattern, re, reference, subject, true));
}

void CheckPrefsLine(const std::wstring& line, bool thorough) {
  static PrefsPatternChecker checker;
  checker.Check(line, thorough);
}

}  // namespace fuzz
