#pragma once

#include <windows.h>

#include <memory>

#include "common/files.h"
#include "net/prefs_line_splitter.h"

namespace velmo {

inline constexpr DWORD kPrefsReadBufferSize = 65536;
inline constexpr DWORD kPrefsLineSize = 1024;

// Reads a preference file as 8-bit text, line by line (see LineSplitter). A file
// that starts with the bytes FF FE has them skipped; nothing else is decoded.
class PrefsLineReader {
 public:
  PrefsLineReader() noexcept;
  ~PrefsLineReader();
  PrefsLineReader(const PrefsLineReader&) = delete;
  PrefsLineReader& operator=(const PrefsLineReader&) = delete;

  [[nodiscard]] HRESULT Open(const wchar_t* path) noexcept;
  // line holds kPrefsLineSize bytes. E_FAIL only at the end of the file with
  // nothing stored; an empty line is S_OK.
  [[nodiscard]] HRESULT ReadLine(char* line) noexcept;
  void Close() noexcept;

 private:
  // Filled in by the implementation.
};

}  // namespace velmo
