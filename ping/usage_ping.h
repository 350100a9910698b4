#pragma once

#include <windows.h>

#include <string>

// The kind of a usage ping; the value picks the event name the server sees.
enum class PingEvent : int {
  Plain = 0,
  Start = 1,
  End = 2,
  ServiceErr = 3,
};

// Composes and sends one usage ping. The answer is read and thrown away: nothing in
// the run depends on a ping, and callers ignore the result.
HRESULT SendUsagePing(const std::wstring& command_text, HRESULT result, bool au,
                      const std::wstring& error_info, PingEvent event) noexcept;
