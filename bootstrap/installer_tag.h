#pragma once

#include <windows.h>

#include <string>

#include "bootstrap/tag_block.h"
#include "common/scoped_handle.h"

// The installer tag: a short text of extra installation arguments that a release
// step stamps into the signed executable, after the signature data in its
// certificate table, so one signed image can be handed out with many tags. The
// block's layout and its reader are in tag_block.h; the text is 8-bit in the
// thread's ANSI code page, with no terminating zero; a zero byte inside it ends it.

// Reads the tag block of the file at file_path. Returns S_OK whenever the file could
// be opened and mapped, tag or not; only a found block changes *tag (a block of
// length 0 empties it). A file whose offsets or lengths point past its end counts
// as a file without a tag. Returns 0x8007007B for a null path and 0x8007006E when
// the file cannot be opened, mapped or viewed.
[[nodiscard]] HRESULT ReadInstallerTag(const wchar_t* file_path, std::wstring* tag) noexcept;

// For a tag that begins with "{ESC}": replaces it by the URL-unescaped rest (percent
// escapes become the character with that code) and returns S_OK. Any other tag is
// left alone (S_OK). When the unescaped text would not fit 2,084 characters the tag
// stays as it was and S_FALSE comes back: its length then tells the caller it is too
// long to pass on. When the unescaping function cannot be bound, or fails otherwise,
// the tag stays and the failure comes back (0x8007007E for the binding), so that a
// still-escaped tag never reaches a program as if it were the real one.
[[nodiscard]] HRESULT UnescapeTag(std::wstring* tag) noexcept;

// A whole file mapped read-only, released in the reverse order of opening.
class MappedFile {
 public:
  MappedFile() noexcept = default;
  ~MappedFile() { Close(); }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Shares the file for reading only: a file that someone is writing is refused.
  // Fails for an empty file, which cannot be mapped. Closes what was open first.
  [[nodiscard]] bool Open(const wchar_t* path) noexcept;
  void Close() noexcept;

  [[nodiscard]] const BYTE* data() const noexcept { return static_cast<const BYTE*>(view_.get()); }
  // The file's size when it was opened; every read of data() stays below it.
  [[nodiscard]] DWORD size() const noexcept { return size_; }

 private:
  ScopedFileHandle file_;
  ScopedHandle mapping_;
  ScopedMappedView view_;
  DWORD size_ = 0;
};
