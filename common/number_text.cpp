/*
 * Each function peels off the lowest digit into a local array, then appends the digits in reverse
 * so the most significant comes first.
 */
#include "common/number_text.h"

std::wstring DecimalText(uint32_t value) noexcept {
  // Ten places hold the largest 32-bit value, 4294967295.
  wchar_t digits[10];
  int count = 0;
  // A do-while, so zero still yields one digit, "0".
  do {
    digits[count++] = static_cast<wchar_t>(L'0' + value % 10);
    value /= 10;
  } while (value != 0);
  std::wstring text;
  while (count > 0) {
    text += digits[--count];
  }
  return text;
}

std::wstring SignedDecimalText(int32_t value) noexcept {
  if (value >= 0) {
    return DecimalText(static_cast<uint32_t>(value));
  }
  // The magnitude of the most negative value does not fit the signed type.
  return L"-" + DecimalText(0u - static_cast<uint32_t>(value));
}

std::wstring HexText(uint32_t value, int min_digits) noexcept {
  constexpr wchar_t kDigits[] = L"0123456789abcdef";
  wchar_t digits[8];
  int count = 0;
  do {
    digits[count++] = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  std::wstring text;
  // Padding stops at eight digits in all: HexText(0x1f, 4) gives "001f".
  for (int pad = count; pad < min_digits && pad < 8; ++pad) {
    text += L'0';
  }
  while (count > 0) {
    text += digits[--count];
  }
  return text;
}
