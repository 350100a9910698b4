#include "common/debug_ping.h"

// The setup program's failure text is not collected yet: no text means the end pings
// carry no error details.
std::wstring CollectErrorInfo() noexcept {
  return std::wstring();
}
