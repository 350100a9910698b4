#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "net/pattern_matcher.h"

// A second matcher for the same syntax, written to be obviously right rather than
// fast: plain recursive backtracking over tokens, every repetition count tried
// from the most to the fewest, captures saved and restored around each try. The
// fuzz targets compare the real matcher against it. It gives up (and the
// comparison is skipped) once a run takes more than its step budget, since on
// hostile inputs it can take exponential time.
namespace fuzz {

inline wchar_t ReferenceLower(wchar_t c) {
  if (c >= L'A' && c <= L'Z') {
    return static_cast<wchar_t>(c + (L'a' - L'A'));
  }
  return c < 128 ? c : velmo::LowerCaseCharacter(c);
}

class ReferenceMatcher {
 public:
  enum class Outcome { kNoMatch, kMatch, kGaveUp };

  explicit ReferenceMatcher(const std::wstring& pattern) { valid_ = Parse(pattern); }

  bool valid() const { return valid_; }
  size_t group_count() const { return group_count_; }

  // On kMatch, end() and group(i) describe the leftmost match.
  Outcome Run(const std::wstring& input, size_t budget) {
    text_.clear();
    for (wchar_t c : input) {
      text_ += ReferenceLower(c);
    }
    steps_ = 0;
    budget_ = budget;
    gave_up_ = false;
    ends_stack_.clear();
    starts_.assign(group_count_, kUnset);
    ends_.assign(group_count_, kUnset);
    if (!valid_) {
      return Outcome::kNoMatch;
    }
    const size_t last_start = anchored_ ? 0 : text_.size();
    for (size_t start = 0; start <= last_start; ++start) {
      if (Try(0, start)) {
        return Outcome::kMatch;
      }
      if (gave_up_) {
        return Outcome::kGaveUp;
      }
    }
    return Outcome::kNoMatch;
  }

  size_t end() const { return end_; }
  size_t group_start(size_t i) const { return starts_[i]; }
  size_t group_end(size_t i) const { return ends_[i]; }

 private:
  static constexpr size_t kUnset = static_cast<size_t>(-1);
  enum class Kind { kChar, kBlank, kDigit, kQuoted, kOpen, kClose };
  struct Token {
    Kind kind;
    wchar_t c;
    size_t group;
    bool star;
    bool plus;
  };

  bool Parse(const std::wstring& raw) {
    std::wstring p;
    for (wchar_t c : raw) {
      p += ReferenceLower(c);
    }
    size_t i = 0;
    if (!p.empty() && p[0] == L'^') {
      anchored_ = true;
      i = 1;
    }
    std::vector<size_t> open;
    for (; i < p.size(); ++i) {
      const wchar_t c = p[i];
      if (c == L'*' || c == L'+') {
        if (tokens_.empty()) {
          return false;
        }
        Token& last = tokens_.back();
        if (last.kind == Kind::kOpen || last.kind == Kind::kClose || last.star || last.plus) {
          return false;
        }
        (c == L'*' ? last.star : last.plus) = true;
        continue;
      }
      if (c == L'{') {
        open.push_back(group_count_);
        tokens_.push_back({Kind::kOpen, 0, group_count_++, false, false});
      } else if (c == L'}') {
        if (open.empty()) {
          return false;
        }
        tokens_.push_back({Kind::kClose, 0, open.back(), false, false});
        open.pop_back();
      } else if (c == L'\\') {
        if (i + 1 == p.size()) {
          return false;
        }
        const wchar_t e = p[++i];
        const Kind kind = e == L'b'   ? Kind::kBlank
                          : e == L'd' ? Kind::kDigit
                          : e == L'q' ? Kind::kQuoted
                                      : Kind::kChar;
        tokens_.push_back({kind, e, 0, false, false});
      } else {
        tokens_.push_back({Kind::kChar, c, 0, false, false});
      }
    }
    return open.empty();
  }

  // Where one occurrence of the token starting at p ends, or kUnset.
  size_t One(const Token& t, size_t p) const {
    if (p >= text_.size()) {
      return kUnset;
    }
    const wchar_t c = text_[p];
    switch (t.kind) {
      case Kind::kChar:
        return c == t.c ? p + 1 : kUnset;
      case Kind::kBlank:
        return c == L' ' || c == L'\t' ? p + 1 : kUnset;
      case Kind::kDigit:
        return c >= L'0' && c <= L'9' ? p + 1 : kUnset;
      case Kind::kQuoted: {
        if (c != L'"' && c != L'\'') {
          return kUnset;
        }
        const size_t close = text_.find(c, p + 1);
        return close == std::wstring::npos ? kUnset : close + 1;
      }
      default:
        return kUnset;
    }
  }

  bool Try(size_t t, size_t p) {
    if (gave_up_ || ++steps_ > budget_) {
      gave_up_ = true;
      return false;
    }
    if (t == tokens_.size()) {
      end_ = p;
      return true;
    }
    const Token& token = tokens_[t];
    if (token.kind == Kind::kOpen || token.kind == Kind::kClose) {
      std::vector<size_t>& slots = token.kind == Kind::kOpen ? starts_ : ends_;
      const size_t saved = slots[token.group];
      slots[token.group] = p;
      if (Try(t + 1, p)) {
        return true;
      }
      slots[token.group] = saved;
      return false;
    }
    // The end after each count of occurrences, on a stack shared by all levels.
    const size_t base = ends_stack_.size();
    ends_stack_.push_back(p);
    const bool repeats = token.star || token.plus;
    for (size_t next = One(token, p); next != kUnset; next = One(token, next)) {
      ends_stack_.push_back(next);
      if (!repeats) {
        break;
      }
    }
    const size_t fewest = token.star ? 0 : 1;
    bool matched = false;
    for (size_t count = ends_stack_.size() - base; !matched && count-- > fewest;) {
      matched = Try(t + 1, ends_stack_[base + count]);
    }
    ends_stack_.resize(base);
    return matched;
  }

  std::vector<Token> tokens_;
  size_t group_count_ = 0;
  bool anchored_ = false;
  bool valid_ = false;

  std::wstring text_;
  std::vector<size_t> starts_;
  std::vector<size_t> ends_;
  std::vector<size_t> ends_stack_;
  size_t end_ = 0;
  size_t steps_ = 0;
  size_t budget_ = 0;
  bool gave_up_ = false;
};

}  // namespace fuzz
