#pragma once

#include <windows.h>

#include <memory>
#include <optional>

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
  // Hands the splitter what the file gives; a failed read counts as the end.
  class FileSource final : public ByteSource {
   public:
    explicit FileSource(InputFile* file) noexcept : file_(file) {}
    [[nodiscard]] size_t Read(unsigned char* buffer, size_t capacity) noexcept override;

   private:
    InputFile* file_;
  };

  InputFile file_;
  FileSource source_{&file_};
  std::unique_ptr<unsigned char[]> buffer_;
  // Holds the byte count and read position in buffer_; present while open.
  std::optional<LineSplitter> splitter_;
};

}  // namespace velmo
