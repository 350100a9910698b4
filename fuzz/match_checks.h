#pragma once

#include <cstddef>
#include <string>

// Checks shared by the fuzz targets. A broken rule prints what broke and aborts,
// which libFuzzer reports as a crash and saves the input for.
namespace fuzz {

// Non-ASCII letters fold natively as they do on Windows only under a UTF-8
// character type; called once before the first input.
void SelectCharacterType();

// Wide text from 16-bit units taken two bytes at a time, as on Windows, ending at
// the first zero unit or the end of the data. *used receives the bytes consumed,
// the zero unit included.
std::wstring WideFromUnits(const unsigned char* data, size_t size, size_t* used);

// Compiles pattern and runs it over subject, comparing every answer with the
// reference matcher's and checking the rules any answer must keep.
void CheckPattern(const std::wstring& pattern, const std::wstring& subject);

// Runs the six preference patterns over one line, the same way, and checks the
// shape of the value each captures. Each pattern is run asking for its capture;
// when thorough, also asking for none and for two.
void CheckPrefsLine(const std::wstring& line, bool thorough);

}  // namespace fuzz
