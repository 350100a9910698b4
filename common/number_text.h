#pragma once

#include <cstdint>
#include <string>

// Integers as text, for the few places that put a number into a string. The C
// library's formatted printing would do it too, but linked into the installer it
// brings its whole floating-point and locale machinery, some 25 KB, for a handful
// of integers.

// "%u"
[[nodiscard]] std::wstring DecimalText(uint32_t value) noexcept;
// "%d"
[[nodiscard]] std::wstring SignedDecimalText(int32_t value) noexcept;
// "%x" with at least min_digits digits, zero-padded ("%08x" with 8); lower case.
[[nodiscard]] std::wstring HexText(uint32_t value, int min_digits = 1) noexcept;
