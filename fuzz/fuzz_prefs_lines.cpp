#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/match_checks.h"
#include "net/prefs_line_splitter.h"

// Feeds bytes through LineSplitter the way the preference reader does, with the
// reader's 1,024-byte line buffer but a small read buffer and a source that hands
// out blocks of varying sizes, so that lines straddle refills in every way. The
// first input byte picks the read buffer's size (1 to 64 bytes), the next eight
// the cycle of block sizes; the rest is the file. The lines must be exactly the
// file cut at each CR and LF and cut to 1,023 bytes; each line that holds
// "network.proxy." then goes through the six preference patterns.

namespace {

constexpr size_t kLineSize = 1024;
constexpr size_t kHeaderSize = 9;

[[noreturn]] void Fail(const char* what, size_t line_number) {
  std::fprintf(stderr, "line splitter check failed at line %zu: %s\n", line_number, what);
  std::abort();
}

class BlockSource final : public velmo::ByteSource {
 public:
  BlockSource(const unsigned char* data, size_t size, const unsigned char* block_sizes)
      : data_(data), size_(size), block_sizes_(block_sizes) {}

  size_t Read(unsigned char* buffer, size_t capacity) noexcept override {
    if (ended_) {
      Fail("read again after the end was reported", 0);
    }
    // A block size of 0 stands for a read that fails part-way through the file,
    // which counts as the end: nothing after it may be read.
    size_t block = block_sizes_[reads_++ % (kHeaderSize - 1)];
    if (block > capacity) {
      block = capacity;
    }
    if (block > size_ - handed_out_) {
      block = size_ - handed_out_;
    }
    std::memcpy(buffer, data_ + handed_out_, block);
    handed_out_ += block;
    ended_ = block == 0;
    return block;
  }

  size_t handed_out() const { return handed_out_; }

 private:
  const unsigned char* data_;
  size_t size_;
  const unsigned char* block_sizes_;
  size_t handed_out_ = 0;
  size_t reads_ = 0;
  bool ended_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SelectCharacterType();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderSize) {
    return 0;
  }
  const size_t capacity = 1 + data[0] % 64;
  const unsigned char* const file = data + kHeaderSize;
  const size_t file_size = size - kHeaderSize;

  // Exact-size heap buffers, so that the address sanitizer sees any overrun.
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[capacity]);
  std::unique_ptr<char[]> line(new char[kLineSize]);
  BlockSource source(file, file_size, data + 1);
  velmo::LineSplitter splitter(&source, buffer.get(), capacity);

  size_t offset = 0;  // where the next line starts in the file
  size_t line_number = 0;
  while (splitter.ReadLine(line.get(), kLineSize)) {
    ++line_number;
    // Only what the source handed out can have been read.
    const size_t available = source.handed_out();
    if (offset >= available) {
      Fail("a line beyond the bytes read", line_number);
    }
    size_t end = offset;
    while (end < available && file[end] != '\n' && file[end] != '\r') {
      ++end;
    }
    const size_t length = end - offset;
    const size_t stored = length < kLineSize - 1 ? length : kLineSize - 1;
    if (std::memcmp(line.get(), file + offset, stored) != 0 || line[stored] != '\0') {
      Fail("the line is not the file's bytes up to CR or LF, cut to 1,023", line_number);
    }
    offset = end < available ? end + 1 : end;

    if (std::strstr(line.get(), "network.proxy.") != nullptr) {
      std::wstring wide;
      for (size_t i = 0; line[i] != '\0'; ++i) {
        wide += static_cast<wchar_t>(static_cast<unsigned char>(line[i]));
      }
      fuzz::CheckPrefsLine(wide, false);
    }
    if (line_number > file_size + 1) {
      Fail("more lines than the file can hold", line_number);
    }
  }
  // The end: every byte handed out was consumed, and the end stays the end.
  if (offset != source.handed_out()) {
    Fail("bytes read but never returned in a line", line_number);
  }
  if (splitter.ReadLine(line.get(), kLineSize) || line[0] != '\0') {
    Fail("a line after the end", line_number);
  }
  return 0;
}
