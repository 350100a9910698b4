#pragma once

#include <string>

// The setup program may leave a short failure text for the end pings; this picks it
// up once and removes it. Empty when there is none.
[[nodiscard]] std::wstring CollectErrorInfo() noexcept;
