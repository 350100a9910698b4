#include "bootstrap/split_command_line.h"

void SplitCommandLine(const std::wstring& text, std::vector<std::wstring>* words) {
  bool quoted = false;
  size_t word_start = 0;
  size_t i = 0;
  const size_t length = text.size();
  while (i < length) {
    const wchar_t c = text[i];
    if (c == L'\\') {
      // The escaped character is taken as it is, whatever it is (a quote, a space).
      i += (i + 1 < length) ? 2 : 1;
      continue;
    }
    if (c == L'"') {
      quoted = !quoted;
    } else if (c == L' ' && !quoted) {
      if (i > word_start) {
        words->push_back(text.substr(word_start, i - word_start));
      }
      word_start = i + 1;
    }
    ++i;
  }
  if (length > word_start) {
    words->push_back(text.substr(word_start));
  }
}
