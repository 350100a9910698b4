#pragma once

#include <string>
#include <vector>

// Appends the words of text to words. Spaces (U+0020 only) outside double quotes
// separate words; quotes stay in the word; a backslash keeps the next character as
// it is; empty words are dropped. Plain C++ without the platform, so that it can
// also be fuzzed natively.
void SplitCommandLine(const std::wstring& text, std::vector<std::wstring>* words);
