#include "bootstrap/crc32.h"

// The image is built for size, but this runs once for every byte of the payload:
// built for speed it unpacks twice as fast (measured under emulation, where the
// installer's tests run) for under a kilobyte more code. Function by function, so
// that it holds through link-time optimisation too.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O2")
#endif

namespace {

// Made on first use rather than stored: 1 KB of the image for a few microseconds.
uint32_t g_table[256];
bool g_table_made = false;

void MakeTable() noexcept {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t value = i;
    for (int bit = 0; bit < 8; ++bit) {
      value = (value >> 1) ^ (0xEDB88320u & (0u - (value & 1u)));
    }
    g_table[i] = value;
  }
  g_table_made = true;
}

}  // namespace

uint32_t UpdateCrc32(uint32_t crc, const uint8_t* data, size_t size) noexcept {
  if (!g_table_made) {
    MakeTable();
  }
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) {
    crc = g_table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
  }
  return ~crc;
}
