#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bootstrap/split_command_line.h"

// The input, read as 16-bit units two bytes at a time (as on Windows), is a command
// line for the splitter. The words must be the text cut at some spaces and nowhere
// else: each word is a non-empty run of the text, in order, and only spaces lie
// between, before and after them (at least one between two words). Within a word no
// space is a separator: replaying the quote and backslash rules from the word's start
// finds no unquoted, unescaped space, and the word does not end inside a quote or
// right after an escaping backslash unless the text ends there. Where the text has
// no quote and no backslash, the words joined by single spaces are the text with its
// runs of spaces collapsed and trimmed.

namespace {

[[noreturn]] void Fail(const char* what, size_t word) {
  std::fprintf(stderr, "command line check failed at word %zu: %s\n", word, what);
  std::abort();
}

// What the rules leave open at a word's end.
struct WordEnd {
  bool quoted = false;
  bool escaping = false;  // the last character is a backslash that escapes the next
};

WordEnd Replay(const std::wstring& word, size_t index) {
  WordEnd end;
  for (size_t i = 0; i < word.size(); ++i) {
    const wchar_t c = word[i];
    if (c == L'\\') {
      if (i + 1 == word.size()) {
        end.escaping = true;
      }
      ++i;  // the escaped character is taken as it is
      continue;
    }
    if (c == L'"') {
      end.quoted = !end.quoted;
    } else if (c == L' ' && !end.quoted) {
      Fail("an unquoted, unescaped space inside a word", index);
    }
  }
  return end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::wstring text;
  for (size_t i = 0; i + 1 < size; i += 2) {
    text += static_cast<wchar_t>(data[i] | data[i + 1] << 8);
  }

  // The splitter appends: whatever the list held stays in front.
  std::vector<std::wstring> words = {L"kept"};
  SplitCommandLine(text, &words);
  if (words.empty() || words[0] != L"kept") {
    Fail("the list's earlier content was not kept", 0);
  }

  size_t position = 0;
  for (size_t index = 1; index < words.size(); ++index) {
    const std::wstring& word = words[index];
    if (word.empty()) {
      Fail("an empty word", index);
    }
    const size_t start = text.find_first_not_of(L' ', position);
    if (start == std::wstring::npos) {
      Fail("a word after the text's last non-space", index);
    }
    if (index > 1 && start == position) {
      Fail("two words with no space between them", index);
    }
    if (text.compare(start, word.size(), word) != 0) {
      Fail("a word that is not the next run of the text", index);
    }
    position = start + word.size();
    const WordEnd end = Replay(word, index);
    if (position < text.size() && (end.quoted || end.escaping)) {
      Fail("a word that ends at a quoted or escaped space", index);
    }
  }
  if (text.find_first_not_of(L' ', position) != std::wstring::npos) {
    Fail("text after the last word that is not spaces", words.size());
  }

  if (text.find_first_of(L"\"\\") == std::wstring::npos) {
    std::wstring collapsed;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != L' ') {
        if (i > 0 && text[i - 1] == L' ' && !collapsed.empty()) {
          collapsed += L' ';
        }
        collapsed += text[i];
      }
    }
    std::wstring joined;
    for (size_t index = 1; index < words.size(); ++index) {
      joined += (index > 1 ? L" " : L"") + words[index];
    }
    if (joined != collapsed) {
      Fail("the words joined are not the text with its spaces collapsed", words.size());
    }
  }
  return 0;
}
