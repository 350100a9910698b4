#include "net/pattern_matcher.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <new>

namespace velmo {

namespace {

// Every Match adds the steps it took, once, at its end; matchers may run on two
// threads at a time.
std::atomic<size_t> g_step_count{0};

struct WorkspaceDeleter {
  void operator()(void* memory) const noexcept { ::operator delete(memory); }
};

wchar_t Lower(wchar_t c) noexcept {
  if (c < 128) {
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
  }
  return LowerCaseCharacter(c);
}

}  // namespace

// One run of the compiled pattern over one lowered input. Positions are indexes
// into the input. The search backtracks, but every (element, position) pair it
// has seen fail is remembered for the rest of the run and never explored again:
// with no back-references, whether the rest of the pattern matches from a place
// does not depend on how it was reached, nor on the start position. Together
// with what a repetition learns about its whole run (see Repeat), each element
// takes a bounded number of steps per input position, so the cost grows
// linearly with the input whatever it holds, and the recursion goes one level
// per repeating element, never per input character. The steps are counted for
// tests (MatcherStepCount).
class AtlRE::Search {
 public:
  Search(const AtlRE& re, const wchar_t* text, size_t length, unsigned char* failed,
         size_t* group_starts, size_t* group_ends) noexcept
      : re_(re), text_(text), length_(length), failed_(failed), group_starts_(group_starts),
        group_ends_(group_ends) {}

  // True when the elements from first on match at position; end() is then set.
  [[nodiscard]] bool Run(size_t first, size_t position) noexcept {
    ++steps_;
    if (HasFailed(first, position)) {
      return false;
    }
    if (RunUnmemoized(first, position)) {
      return true;
    }
    MarkFailed(first, position);
    return false;
  }

  [[nodiscard]] size_t end() const noexcept { return end_; }
  [[nodiscard]] size_t steps() const noexcept { return steps_; }

 private:
  [[nodiscard]] bool RunUnmemoized(size_t element_index, size_t position) noexcept {
    for (;;) {
      if (element_index == re_.element_count_) {
        end_ = position;
        return true;
      }
      const Element& element = re_.elements_[element_index];
      switch (element.atom) {
        case Atom::kGroupOpen:
          group_starts_[element.group] = position;
          ++element_index;
          continue;
        case Atom::kGroupClose:
          group_ends_[element.group] = position;
          ++element_index;
          continue;
        default:
          break;
      }
      if (!element.repeats) {
        size_t next = 0;
        if (!Step(element, position, &next)) {
          return false;
        }
        position = next;
        ++element_index;
        continue;
      }
      return Repeat(element_index, position);
    }
  }

  // A repeating element: take as many as possible, then give back one at a time
  // until the rest of the pattern matches.
  //
  // Every place the taking passes through starts the same run, only shorter, so
  // failures carry over between the places of one run: taking stops at a place
  // already known to fail, since every longer take was tried from there; and
  // once giving back reaches a place, all that a repetition starting there could
  // take has been tried, so that place is marked as failed as well. However
  // often and in whatever order a run is entered, each of its places is thus
  // taken over and tried once per element.
  [[nodiscard]] bool Repeat(size_t element_index, size_t position) noexcept {
    ++steps_;
    if (HasFailed(element_index, position)) {
      return false;
    }
    const Element& element = re_.elements_[element_index];
    size_t end = position;
    size_t taken = 0;
    size_t next = 0;
    while (Step(element, end, &next)) {
      end = next;
      ++taken;
      if (HasFailed(element_index, end)) {
        // Every take from there failed, down to the fewest the element allows:
        // for a * that includes none, the rest of the pattern right there.
        if (element.min_count == 0) {
          end = StepBack(element, end);
          --taken;
        }
        break;
      }
    }
    if (taken >= element.min_count) {
      for (;;) {
        if (Run(element_index + 1, end)) {
          return true;
        }
        MarkFailed(element_index, end);
        if (taken == element.min_count) {
          break;
        }
        end = StepBack(element, end);
        --taken;
      }
    }
    MarkFailed(element_index, position);
    return false;
  }

  // One occurrence of an atom at position; next receives the position after it.
  [[nodiscard]] bool Step(const Element& element, size_t position, size_t* next) noexcept {
    ++steps_;
    if (position >= length_) {
      return false;
    }
    const wchar_t c = text_[position];
    bool matched = false;
    switch (element.atom) {
      case Atom::kLiteral:
        matched = c == element.literal;
        break;
      case Atom::kBlank:
        matched = c == L' ' || c == L'\t';
        break;
      case Atom::kDigit:
        matched = c >= L'0' && c <= L'9';
        break;
      case Atom::kQuoted:
        if (c == L'"' || c == L'\'') {
          // The string ends at the first quote of its own kind, escaped or not.
          for (size_t close = position + 1; close < length_; ++close) {
            ++steps_;
            if (text_[close] == c) {
              *next = close + 1;
              return true;
            }
          }
        }
        return false;
      default:
        return false;
    }
    if (matched) {
      *next = position + 1;
    }
    return matched;
  }

  // Where the last of a run of occurrences that ends at end began. A quoted
  // string holds no quote of its own kind, so its opening quote is the last one
  // before its closing quote.
  [[nodiscard]] size_t StepBack(const Element& element, size_t end) const noexcept {
    if (element.atom != Atom::kQuoted) {
      return end - 1;
    }
    const wchar_t quote = text_[end - 1];
    size_t open = end - 2;
    while (text_[open] != quote) {
      --open;
    }
    return open;
  }

  [[nodiscard]] size_t BitIndex(size_t element_index, size_t position) const noexcept {
    return element_index * (length_ + 1) + position;
  }
  [[nodiscard]] bool HasFailed(size_t element_index, size_t position) const noexcept {
    const size_t bit = BitIndex(element_index, position);
    return (failed_[bit / 8] & (1u << (bit % 8))) != 0;
  }
  void MarkFailed(size_t element_index, size_t position) noexcept {
    const size_t bit = BitIndex(element_index, position);
    failed_[bit / 8] = static_cast<unsigned char>(failed_[bit / 8] | (1u << (bit % 8)));
  }

  const AtlRE& re_;
  const wchar_t* text_;
  size_t length_;
  unsigned char* failed_;
  size_t* group_starts_;
  size_t* group_ends_;
  size_t end_ = 0;
  size_t steps_ = 0;
};

AtlRE::AtlRE(const wchar_t* pattern) noexcept {
  valid_ = Compile(pattern);
  if (!valid_) {
    elements_.reset();
    element_count_ = 0;
    group_count_ = 0;
  }
}

AtlRE::~AtlRE() = default;

// A pattern outside the syntax compiles to nothing and matches no input: a * or
// + with no single element before it (at the start, after ^, after { or }, or
// after another * or +), a } without its {, a { never closed, a lone backslash
// at the end. Every pattern the program uses is valid; this only keeps a bad one
// from matching something by accident.
bool AtlRE::Compile(const wchar_t* pattern) noexcept {
  if (pattern == nullptr) {
    return false;
  }
  const size_t length = std::wcslen(pattern);
  // Each pattern character makes at most one element, and at most one group.
  elements_.reset(new (std::nothrow) Element[length + 1]);
  std::unique_ptr<size_t[]> open_groups(new (std::nothrow) size_t[length + 1]);
  if (!elements_ || !open_groups) {
    return false;
  }
  size_t open_count = 0;
  size_t index = 0;
  if (length > 0 && pattern[0] == L'^') {
    anchored_ = true;
    index = 1;
  }
  bool can_repeat = false;
  for (; index < length; ++index) {
    // Lowered before it is read, as the input will be before it is compared.
    const wchar_t c = Lower(pattern[index]);
    if (c == L'*' || c == L'+') {
      if (!can_repeat) {
        return false;
      }
      Element& last = elements_[element_count_ - 1];
      last.repeats = true;
      last.min_count = c == L'+' ? 1 : 0;
      can_repeat = false;
      continue;
    }
    Element element;
    can_repeat = true;
    if (c == L'{') {
      element.atom = Atom::kGroupOpen;
      element.group = group_count_;
      open_groups[open_count++] = group_count_++;
      can_repeat = false;
    } else if (c == L'}') {
      if (open_count == 0) {
        return false;
      }
      element.atom = Atom::kGroupClose;
      element.group = open_groups[--open_count];
      can_repeat = false;
    } else if (c == L'\\') {
      if (++index == length) {
        return false;
      }
      const wchar_t escaped = Lower(pattern[index]);
      if (escaped == L'b') {
        element.atom = Atom::kBlank;
      } else if (escaped == L'd') {
        element.atom = Atom::kDigit;
      } else if (escaped == L'q') {
        element.atom = Atom::kQuoted;
      } else {
        element.literal = escaped;
      }
    } else {
      element.literal = c;
    }
    elements_[element_count_++] = element;
  }
  return open_count == 0;
}

bool AtlRE::Match(const wchar_t* input, std::wstring* const* captures, int capture_count,
                  const wchar_t** stop) const noexcept {
  if (input == nullptr || !valid_ || capture_count < 0 ||
      static_cast<size_t>(capture_count) > group_count_) {
    return false;
  }
  const size_t length = std::wcslen(input);
  // One bit per (element, position) pair, the end of the pattern included. An
  // input too long to count them is treated like any allocation that fails here.
  if (length + 1 > (SIZE_MAX - 8) / (element_count_ + 1)) {
    return false;
  }
  const size_t bits = (element_count_ + 1) * (length + 1);
  const size_t bitmap_bytes = bits / 8 + 1;

  // One block per Match holds all the run needs: the groups' bounds, the lowered
  // input and the failure bitmap, in that order, so each part stays aligned. The
  // bounds take less room than the compiled elements already do, and the bitmap
  // at most an eighth of the address space, so only the text needs a check.
  const size_t bounds_bytes = 2 * group_count_ * sizeof(size_t);
  if (length > (SIZE_MAX - bounds_bytes - bitmap_bytes) / sizeof(wchar_t)) {
    return false;
  }
  const size_t text_bytes = length * sizeof(wchar_t);
  const std::unique_ptr<void, WorkspaceDeleter> workspace(
      ::operator new(bounds_bytes + text_bytes + bitmap_bytes, std::nothrow));
  if (!workspace) {
    return false;
  }
  unsigned char* const block = static_cast<unsigned char*>(workspace.get());
  size_t* const group_starts = static_cast<size_t*>(workspace.get());
  size_t* const group_ends = group_starts + group_count_;
  wchar_t* const lowered = reinterpret_cast<wchar_t*>(block + bounds_bytes);
  unsigned char* const failed = block + bounds_bytes + text_bytes;
  std::memset(failed, 0, bitmap_bytes);
  for (size_t i = 0; i < length; ++i) {
    lowered[i] = Lower(input[i]);
  }

  Search search(*this, lowered, length, failed, group_starts, group_ends);
  // Leftmost match: the first start position from which the pattern matches.
  const size_t last_start = anchored_ ? 0 : length;
  bool found = false;
  for (size_t start = 0; start <= last_start && !found; ++start) {
    found = search.Run(0, start);
  }
  g_step_count.fetch_add(search.steps(), std::memory_order_relaxed);
  if (!found) {
    return false;
  }

  if (stop != nullptr) {
    *stop = search.end() == length ? nullptr : input + search.end();
  }
  for (int i = 0; i < capture_count; ++i) {
    const size_t group = static_cast<size_t>(i);
    captures[i]->assign(input + group_starts[group], group_ends[group] - group_starts[group]);
  }
  return true;
}

size_t MatcherStepCount() noexcept {
  return g_step_count.load(std::memory_order_relaxed);
}

void ResetMatcherStepCount() noexcept {
  g_step_count.store(0, std::memory_order_relaxed);
}

bool MatchCapture(const RE& re, const wchar_t* input, std::wstring* capture) noexcept {
  std::wstring* const captures[1] = {capture};
  return re.Match(input, capture != nullptr ? captures : nullptr, capture != nullptr ? 1 : 0,
                  nullptr);
}

}  // namespace velmo
