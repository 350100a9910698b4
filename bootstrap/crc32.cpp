#include "bootstrap/crc32.h"

// The image is built for size, but this runs once for every byte of the payload:
// built for speed it unpacks twice as fast (measured under emulation, where the
// installer's tests run) for under a kilobyte more code. Function by function, so
// that it holds through link-time optimisation too.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O2")
#endif

#include <atomic>

namespace {

// Made on first use rather than stored: 1 KB of the image for a few microseconds.
// The payload is checked on the decoding thread while the main thread may check
// stored records or settings: the first caller makes the table, and any other waits
// until it is whole instead of reading it half-made.
uint32_t g_table[256];
enum TableState : int { kNotMade, kMaking, kMade };
std::atomic<int> g_table_state{kNotMade};

void MakeTable() noexcept {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t value = i;
    for (int bit = 0; bit < 8; ++bit) {
      value = (value >> 1) ^ (0xEDB88320u & (0u - (value & 1u)));
    }
    g_table[i] = value;
  }
}

void EnsureTable() noexcept {
  if (g_table_state.load(std::memory_order_acquire) == kMade) {
    return;
  }
  int expected = kNotMade;
  if (g_table_state.compare_exchange_strong(expected, kMaking, std::memory_order_acquire)) {
    MakeTable();
    g_table_state.store(kMade, std::memory_order_release);
    return;
  }
  // The other thread needs microseconds for it.
  while (g_table_state.load(std::memory_order_acquire) != kMade) {
  }
}

}  // namespace

uint32_t UpdateCrc32(uint32_t crc, const uint8_t* data, size_t size) noexcept {
  EnsureTable();
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) {
    crc = g_table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
  }
  return ~crc;
}
