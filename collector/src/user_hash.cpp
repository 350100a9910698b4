/*
 * Hashes user ids to 64 bits and packs sorted hash lists as little-endian 8-byte records, with a
 * reader for one record.
 */
#include "user_hash.h"

namespace collector {

std::uint64_t UserHash(std::string_view id) noexcept {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : id) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  hash ^= hash >> 30;
  hash *= 0xbf58476d1ce4e5b9ull;
  hash ^= hash >> 27;
  hash *= 0x94d049bb133111ebull;
  hash ^= hash >> 31;
  return hash;
}

std::string EncodeUserHashes(const std::vector<std::uint64_t>& sorted) {
  std::string bytes(sorted.size() * 8, '\0');
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    for (int b = 0; b < 8; ++b) bytes[i * 8 + b] = static_cast<char>(sorted[i] >> (8 * b));
  }
  return bytes;
}

std::uint64_t DecodeUserHash(const unsigned char* bytes, std::size_t i) noexcept {
  std::uint64_t value = 0;
  // Walks from byte 7 down to 0, shifting each in below the last, so byte 0 lands lowest, undoing
  // EncodeUserHashes; i counts 8-byte records.
  for (int b = 7; b >= 0; --b) value = value << 8 | bytes[i * 8 + b];
  return value;
}

}  // namespace collector
