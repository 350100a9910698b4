#include "ping/usage_ping.h"

// Pings leave the machine once the HTTP transport is in place; until then a ping
// is accepted and goes nowhere.
HRESULT SendUsagePing(const std::wstring& /*command_text*/, HRESULT /*result*/, bool /*au*/,
                      const std::wstring& /*error_info*/, PingEvent /*event*/) noexcept {
  return S_FALSE;
}
