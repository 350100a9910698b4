/*
 * Opens a preference file, drops a leading FF FE pair, then lets a LineSplitter pull blocks
 * through FileSource into the buffer owned here. Close resets the splitter before freeing the
 * buffer it points into, and Open and the destructor both call it.
 */
#include "net/prefs_line_reader.h"

#include <new>

namespace velmo {

size_t PrefsLineReader::FileSource::Read(unsigned char* buffer, size_t capacity) noexcept {
  DWORD bytes_read = 0;
  // A failed read gives 0, which the splitter takes as the end of the file.
  if (FAILED(file_->Read(static_cast<DWORD>(capacity), buffer, &bytes_read))) {
    return 0;
  }
  return bytes_read;
}

PrefsLineReader::PrefsLineReader() noexcept = default;

PrefsLineReader::~PrefsLineReader() {
  Close();
}

HRESULT PrefsLineReader::Open(const wchar_t* path) noexcept {
  Close();
  buffer_.reset(new (std::nothrow) unsigned char[kPrefsReadBufferSize]);
  if (!buffer_) {
    return E_OUTOFMEMORY;
  }
  HRESULT hr = file_.Open(path);
  if (SUCCEEDED(hr)) {
    hr = file_.Rewind();
  }
  if (FAILED(hr)) {
    Close();
    return hr;
  }

  // A file saved as UTF-16 starts with FF FE. Skipping it is all the decoding
  // there is: the rest is still taken byte by byte.
  unsigned char mark[2] = {};
  DWORD mark_size = 0;
  // Fewer than two bytes, or any other pair, means no mark: rewinding hands those bytes back to
  // the splitter.
  if (FAILED(file_.Read(sizeof(mark), mark, &mark_size)) || mark_size != sizeof(mark) ||
      mark[0] != 0xFF || mark[1] != 0xFE) {
    hr = file_.Rewind();
    if (FAILED(hr)) {
      Close();
      return hr;
    }
  }
  splitter_.emplace(&source_, buffer_.get(), kPrefsReadBufferSize);
  return S_OK;
}

HRESULT PrefsLineReader::ReadLine(char* line) noexcept {
  if (line == nullptr) {
    return E_POINTER;
  }
  line[0] = '\0';
  if (!splitter_) {
    return E_FAIL;
  }
  return splitter_->ReadLine(line, kPrefsLineSize) ? S_OK : E_FAIL;
}

void PrefsLineReader::Close() noexcept {
  splitter_.reset();
  static_cast<void>(file_.Close());
  buffer_.reset();
}

}  // namespace velmo
