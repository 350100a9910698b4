#pragma once

#include <windows.h>

#include <string>

// The Windows a test run has Wine play. tools/in-netns writes TARVIK_WINE_VERSION
// into the run's private prefix, and the test reads the same variable to know what
// to expect; without it the prefix keeps Wine's default, Windows 7. TARVIK_WINE_ARCH
// says whether the prefix is a 64-bit one (win64), where this 32-bit test runs
// under WOW64. The expectations are literal, not taken from the code under test.
struct WindowsUnderTest {
  const char* wine_version;  // Wine's name for it: "winxp", "vista", "win7"
  DWORD major;
  DWORD minor;
  int os_code;  // what a ping reports in "os="
  bool vista_or_later;
};

const WindowsUnderTest& ExpectedWindows();

// The "os=" value of the pings of this run, as text.
std::string ExpectedOsText();

bool ExpectedWow64();
