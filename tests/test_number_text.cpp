// Integers as text, against what the C library's formatting gives for the same.
#include <cstdint>
#include <cwchar>

#include "common/number_text.h"
#include "tests/support/test_support.h"

TEST_CASE("integers come out as the C library would print them") {
  // The list straddles digit-count boundaries and 2147483647/2147483648, where the signed view
  // turns negative.
  const uint32_t values[] = {0u, 1u, 9u, 10u, 255u, 4096u, 65535u, 2147483647u, 2147483648u,
                             0x80070002u, 0xDEADBEEFu, 4294967295u};
  for (const uint32_t value : values) {
    INFO(value);
    wchar_t expected[32];
    std::swprintf(expected, 32, L"%u", static_cast<unsigned>(value));
    CHECK(DecimalText(value) == expected);
    // Going through int32_t gives the same bits as a signed value, so 4294967295 must print as -1.
    std::swprintf(expected, 32, L"%d", static_cast<int>(static_cast<int32_t>(value)));
    CHECK(SignedDecimalText(static_cast<int32_t>(value)) == expected);
    std::swprintf(expected, 32, L"%x", static_cast<unsigned>(value));
    CHECK(HexText(value) == expected);
    // With a width of 8, 255 must come out zero-padded as 000000ff, as %08x gives.
    std::swprintf(expected, 32, L"%08x", static_cast<unsigned>(value));
    CHECK(HexText(value, 8) == expected);
  }
}
