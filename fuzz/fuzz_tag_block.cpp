#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bootstrap/tag_block.h"

// The input is a whole file for the installer tag reader. Every answer is compared
// with a plain reference reader below, which does its arithmetic in 64 bits so that
// no bound check can wrap; then the two-call protocol must agree with itself: the
// size query gives the text length plus one, a buffer one byte short is refused,
// and the copy is exactly the input's bytes at the reference's offset, followed by
// a zero byte, in a heap buffer of exactly the size asked for.

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "tag block check failed: %s\n", what);
  std::abort();
}

struct Found {
  bool found = false;
  uint64_t offset = 0;
  uint64_t length = 0;
};

uint64_t Little32(const uint8_t* p) {
  return uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 | uint64_t{p[3]} << 24;
}

uint64_t Big16(const uint8_t* p) {
  return uint64_t{p[0]} << 8 | uint64_t{p[1]};
}

// The layout read straight from its description: "MZ"; the PE header at e_lfanew
// (0x3C) starts "PE\0\0"; the certificate entry's file offset at PE + 0x98, not 0;
// DER data at entry + 8 opening 30 82 with a big-endian length L; the block at the
// first multiple of 8 at or after entry + 12 + L (counted from the entry); "Tvak",
// N, and N bytes, or N = 0, M and M bytes.
Found Reference(const uint8_t* data, uint64_t size) {
  Found none;
  auto inside = [size](uint64_t offset, uint64_t count) { return offset + count <= size; };
  if (!inside(0, 0x40) || data[0] != 'M' || data[1] != 'Z') {
    return none;
  }
  const uint64_t pe = Little32(data + 0x3C);
  if (!inside(pe, 0x9C) || std::memcmp(data + pe, "PE\0\0", 4) != 0) {
    return none;
  }
  const uint64_t entry = Little32(data + pe + 0x98);
  if (entry == 0 || !inside(entry, 12) || data[entry + 8] != 0x30 || data[entry + 9] != 0x82) {
    return none;
  }
  const uint64_t der_end = 12 + Big16(data + entry + 10);
  const uint64_t block = entry + (der_end + 7) / 8 * 8;
  if (!inside(block, 6) || std::memcmp(data + block, "Tvak", 4) != 0) {
    return none;
  }
  Found found;
  found.found = true;
  found.offset = block + 6;
  found.length = Big16(data + block + 4);
  if (found.length == 0) {
    if (!inside(block, 8)) {
      return none;
    }
    found.offset = block + 8;
    found.length = Big16(data + block + 6);
  }
  if (!inside(found.offset, found.length)) {
    return none;
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) {
    return 0;
  }
  const auto view_size = static_cast<uint32_t>(size);
  const Found expected = Reference(data, size);

  uint32_t needed = 0xDEADBEEF;
  const bool found = ReadTagBlock(data, view_size, nullptr, &needed);
  if (found != expected.found) {
    Fail(found ? "a block where the reference finds none"
               : "no block where the reference finds one");
  }
  if (!found) {
    if (needed != 0xDEADBEEF) {
      Fail("a failed size query changed the size");
    }
    // Without a block no buffer, however large, gets a copy.
    char large[8];
    uint32_t large_size = sizeof(large);
    if (ReadTagBlock(data, view_size, large, &large_size)) {
      Fail("a copy without a block");
    }
    return 0;
  }
  if (needed != expected.length + 1) {
    Fail("the size asked for is not the text length plus one");
  }

  // Exactly the size asked for, on the heap, so that the address sanitizer sees any
  // write past it; filled so that an unwritten byte shows.
  std::unique_ptr<char[]> buffer(new char[needed]);
  std::memset(buffer.get(), 0x5A, needed);
  uint32_t short_size = needed - 1;
  if (ReadTagBlock(data, view_size, buffer.get(), &short_size)) {
    Fail("a buffer one byte short was accepted");
  }
  uint32_t buffer_size = needed;
  if (!ReadTagBlock(data, view_size, buffer.get(), &buffer_size)) {
    Fail("the size query found a block but the copy failed");
  }
  if (buffer_size != needed) {
    Fail("the copy changed the buffer size");
  }
  if (std::memcmp(buffer.get(), data + expected.offset, expected.length) != 0) {
    Fail("the copy is not the input's bytes at the block's text");
  }
  if (buffer[expected.length] != '\0') {
    Fail("the copy has no terminating zero");
  }

  // The bound is the size given, not the memory beyond it: a view that ends one byte
  // before the text does cannot hold the block.
  const auto text_end = static_cast<uint32_t>(expected.offset + expected.length);
  uint32_t cut_needed = 0;
  if (text_end > 0 && ReadTagBlock(data, text_end - 1, nullptr, &cut_needed)) {
    Fail("a view cut inside the block still holds it");
  }
  return 0;
}
