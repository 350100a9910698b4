#pragma once

#include <cstddef>
#include <cstdint>

// The CRC-32 of zip, PNG and Python's zlib.crc32 (reflected polynomial 0xEDB88320,
// initial and final value all ones), kept as it runs: pass the previous result as crc
// to continue over more bytes, 0 to start. The packer writes it with zlib.crc32.
[[nodiscard]] uint32_t UpdateCrc32(uint32_t crc, const uint8_t* data, size_t size) noexcept;
