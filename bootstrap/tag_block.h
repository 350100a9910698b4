#pragma once

#include <cstdint>

// The installer tag block, found in a file's bytes. Anyone can rewrite it without
// breaking the file's signature, so everything here reads attacker-controlled bytes;
// it is plain C++ without the platform, so that it can also be fuzzed natively.
//
// Tag block, at the first 8-byte boundary (counted from the certificate entry's
// start) at or after the end of the signature's DER data:
//   "Tvak", a big-endian 16-bit length N, then N bytes of text; or, when N is 0,
//   a big-endian 16-bit length M and M bytes of text.
// The certificate entry is found through the PE32 header: e_lfanew at 0x3C, "PE\0\0"
// there, the certificate table's file offset at PE + 0x98 (0: not signed). Its DER
// data starts 8 bytes in with 0x30 0x82 and a big-endian 16-bit length L.

// The block reader in two calls. Asked with a null buffer it puts the buffer size
// the text needs (length + 1) into *buffer_size; asked with a buffer of at least
// that size it copies the text and a terminating zero byte. Returns false when
// there is no complete block inside the view_size bytes, or the buffer is too small.
// Every offset and length is checked against view_size: a file whose offsets or
// lengths point past its end has no tag.
[[nodiscard]] bool ReadTagBlock(const uint8_t* view, uint32_t view_size, char* buffer,
                                uint32_t* buffer_size) noexcept;
