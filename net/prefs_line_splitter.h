#pragma once

#include <cstddef>

// Cuts 8-bit text into lines the way the Firefox preference reader needs: a line
// ends at a line feed or at a carriage return (so CR LF gives an extra empty
// line), the terminator is consumed and not stored, and only the first
// line_capacity - 1 bytes of a line are stored; the rest of it is read and dropped.
// Free of platform calls, so the same source builds natively for the fuzzer.
namespace velmo {

// Where the bytes come from, one block at a time.
class ByteSource {
 public:
  // Fills up to capacity bytes; 0 means the end (a failed read counts as the end).
  [[nodiscard]] virtual size_t Read(unsigned char* buffer, size_t capacity) noexcept = 0;

 protected:
  ByteSource() noexcept = default;
  ~ByteSource() = default;
  ByteSource(const ByteSource&) = default;
  ByteSource& operator=(const ByteSource&) = default;
};

class LineSplitter {
 public:
  // Neither the source nor the read buffer is owned; the buffer holds capacity bytes.
  LineSplitter(ByteSource* source, unsigned char* buffer, size_t capacity) noexcept
      : source_(source), buffer_(buffer), capacity_(capacity) {}

  // Stores the next line and a terminating zero in line (line_capacity >= 1).
  // False only when nothing was stored and the end has been reached; an empty line
  // is true.
  [[nodiscard]] bool ReadLine(char* line, size_t line_capacity) noexcept {
    size_t stored = 0;
    bool consumed_any = false;
    for (;;) {
      if (position_ == filled_) {
        filled_ = at_end_ ? 0 : source_->Read(buffer_, capacity_);
        position_ = 0;
        if (filled_ == 0) {
          at_end_ = true;
          break;
        }
      }
      const unsigned char byte = buffer_[position_++];
      consumed_any = true;
      if (byte == '\n' || byte == '\r') {
        break;
      }
      if (stored + 1 < line_capacity) {
        line[stored++] = static_cast<char>(byte);
      }
    }
    line[stored] = '\0';
    return stored != 0 || consumed_any;
  }

 private:
  ByteSource* source_;
  unsigned char* buffer_;
  size_t capacity_;
  size_t filled_ = 0;
  size_t position_ = 0;
  bool at_end_ = false;
};

}  // namespace velmo
