// What each installer exit code means, as the README's "Exit codes" table says, so the
// report can print it beside each code.
#pragma once

#include <cstdint>
#include <string>

namespace collector {

// "1223 (0x4C7)" for a Win32 error, "0x80070002" for a failure HRESULT (the high bit
// set), "0" for success.
std::string ExitCodeText(std::uint32_t code);

// The meaning in words; never empty.
std::string ExitCodeMeaning(std::uint32_t code);

}  // namespace collector
