// The user hash is stored in every summary: a change to it would silently merge old and
// new summaries wrong, so its values are pinned here (worked out by a separate
// implementation of FNV-1a 64 and the splitmix64 finish), as is the column's byte order.
#include <doctest/doctest.h>

#include <string>
#include <vector>

#include "distinct_hashes.h"
#include "user_hash.h"

TEST_CASE("the user hash gives its fixed values, on any bytes") {
  struct Case {
    std::string id;
    std::uint64_t hash;
  } cases[] = {
      {"", 0xf52a15e9a9b5e89bull},
      {"u1", 0x715fdd7b59a9a19full},
      {"{3F2504E0-4F89-11D3-9A0C-0305E82C3301}", 0x7403407116b9b53full},
      {std::string("\xff\0a", 3), 0xe93d6dc088e72469ull},
  };
  for (const Case& c : cases) {
    INFO(c.id);
    CHECK(collector::UserHash(c.id) == c.hash);
  }
}

TEST_CASE("user_hashes is 8 bytes a hash, least significant first, and reads back") {
  const std::vector<std::uint64_t> hashes = {0x0102030405060708ull, 0xf0e0d0c0b0a09080ull};
  const std::string bytes = collector::EncodeUserHashes(hashes);
  CHECK(bytes == std::string("\x08\x07\x06\x05\x04\x03\x02\x01\x80\x90\xa0\xb0\xc0\xd0\xe0\xf0", 16));
  const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
  CHECK(collector::DecodeUserHash(raw, 0) == hashes[0]);
  CHECK(collector::DecodeUserHash(raw, 1) == hashes[1]);
  CHECK(collector::EncodeUserHashes({}).empty());
}

TEST_CASE("distinct hashes are counted once, whichever bucket and however often they come") {
  collector::DistinctHashes distinct;
  CHECK(distinct.Count() == 0);
  // The same top bits (one bucket) and different ones, each value added three times.
  const std::vector<std::uint64_t> values = {0, 1, 0xfff0000000000000ull, 0xfff0000000000001ull,
                                             0x8000000000000000ull, ~0ull};
  for (int round = 0; round < 3; ++round) {
    for (std::uint64_t value : values) distinct.Add(value);
  }
  CHECK(distinct.Count() == 6);
  distinct.Add(42);
  distinct.Add(1);
  CHECK(distinct.Count() == 7);
}
