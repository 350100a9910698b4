#pragma once

#include <windows.h>

#include <string>

#include "common/scoped_handle.h"

// The installer tag: a short text of extra installation arguments that a release
// step stamps into the signed executable, after the signature data in its
// certificate table, so one signed image can be handed out with many tags.
//
// Tag block, at the first 8-byte boundary (counted from the certificate entry's
// start) at or after the end of the signature's DER data:
//   "Tvak", a big-endian 16-bit length N, then N bytes of text; or, when N is 0,
//   a big-endian 16-bit length M and M bytes of text.
// The text is 8-bit in the thread's ANSI code page, with no terminating zero; a
// zero byte inside it ends it.

// Reads the tag block of the file at file_path. Returns S_OK whenever the file could
// be opened and mapped, tag or not; only a found block changes *tag (a block of
// length 0 empties it). A file whose offsets or lengths point past its end counts
// as a file without a tag. Returns 0x8007007B for a null path and 0x8007006E when
// the file cannot be opened, mapped or viewed.
[[nodiscard]] HRESULT ReadInstallerTag(const wchar_t* file_path, std::wstring* tag) noexcept;

// For a tag that begins with "{ESC}": replaces it by the URL-unescaped rest (percent
// escapes become the character with that code). When the unescaped text would not
// fit 2,084 characters, or the unescaping function is unavailable, the tag stays as
// it was, so its length still tells the caller it is too long to pass on. Any other
// tag is left alone.
void UnescapeTag(std::wstring* tag) noexcept;

// The block reader, on a file's bytes. Asked with a null buffer it puts the buffer
// size the text needs (length + 1) into *buffer_size; asked with a buffer of at least
// that size it copies the text and a terminating zero byte. Returns false when there
// is no complete block inside the view_size bytes, or the buffer is too small.
[[nodiscard]] bool ReadTagBlock(const BYTE* view, DWORD view_size, char* buffer,
                                DWORD* buffer_size) noexcept;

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
