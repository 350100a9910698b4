// The 64-bit hash a user id is kept as in the day summaries, the same in both stores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace collector {

// FNV-1a (64-bit) over the id's bytes, then the 64-bit finalizing mix of splitmix64
// (xor-shift 30, multiply 0xbf58476d1ce4e5b9, xor-shift 27, multiply
// 0x94d049bb133111eb, xor-shift 31), so that every bit of the result depends on every
// byte and the high bits can pick a bucket. Fixed forever: summaries written by one
// collector are read by another.
std::uint64_t UserHash(std::string_view id) noexcept;

// A summary's user_hashes column: the hashes in ascending order, 8 bytes each,
// least significant byte first.
std::string EncodeUserHashes(const std::vector<std::uint64_t>& sorted);
// Reads the hash at index i of such a column (the caller checks size % 8 == 0).
std::uint64_t DecodeUserHash(const unsigned char* bytes, std::size_t i) noexcept;

}  // namespace collector
