#include <lzma.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bootstrap/compressed_payload.h"
#include "bootstrap/crc32.h"

// The compressed payload reader: the header, the decoding and the splitting of the
// decoded bytes into records, as the extraction runs them. The first input byte
// chooses the mode; the rest is either the decoded bytes, which liblzma's LZMA2
// encoder (the oracle, never built into the installer) turns into a well-formed
// stream, or, in the damaged mode, a whole resource taken as it is.
//
// With a well-formed stream, the files handed to the sink and the result must be
// those of a plain reference that walks the decoded bytes: records in order, each
// checked as a stored record is (count, magic, path length, size, path rules), the
// size, count and CRC-32 at the end. A header with a reserved byte set is refused
// before any record; a stream without its end byte, or with a byte after it, gives
// every record the walk finds and then fails. In every mode the sink's calls must
// keep their order (Begin, Write up to the announced size, End or Abandon), never
// more bytes than announced, nothing left open, and a result of 0, 13 or 161; a
// record the walk refuses in a stream that then fails its own checks (the CRC-32,
// its end) is damage, 13. When the window holds the whole payload, decoding it
// ahead and then splitting it must give the same result, and the same records when
// it succeeds, none at all when it fails.

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "compressed payload check failed: %s\n", what);
  std::abort();
}

struct Record {
  std::string path;
  std::string content;
  bool operator==(const Record& other) const {
    return path == other.path && content == other.content;
  }
};

class CheckingSink final : public RecordSink {
 public:
  uint32_t Begin(const char* path, size_t path_length, uint32_t data_size) noexcept override {
    if (open_) {
      Fail("Begin while a record is open");
    }
    open_ = true;
    current_ = Record{std::string(path, path_length), std::string()};
    announced_ = data_size;
    return 0;
  }
  uint32_t Write(const uint8_t* data, size_t size) noexcept override {
    if (!open_ || size == 0 || current_.content.size() + size > announced_) {
      Fail("a Write outside a record, empty, or past the announced size");
    }
    current_.content.append(reinterpret_cast<const char*>(data), size);
    total_ += size;
    return 0;
  }
  uint32_t End() noexcept override {
    if (!open_ || current_.content.size() != announced_) {
      Fail("End outside a record or before its announced size");
    }
    open_ = false;
    completed.push_back(current_);
    return 0;
  }
  void Abandon() noexcept override {
    if (!open_) {
      Fail("Abandon outside a record");
    }
    open_ = false;
    ++abandoned;
  }
  bool open() const { return open_; }
  uint64_t total() const { return total_; }

  std::vector<Record> completed;
  size_t abandoned = 0;

 private:
  bool open_ = false;
  Record current_;
  uint64_t announced_ = 0;
  uint64_t total_ = 0;
};

uint64_t Little(const uint8_t* p, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    value |= uint64_t{p[i]} << (8 * i);
  }
  return value;
}

// The records a plain walk of the decoded bytes finds, and the result it expects.
uint32_t Reference(const std::vector<uint8_t>& decoded, uint32_t count, uint32_t crc,
                   std::vector<Record>* records) {
  size_t offset = 0;
  while (offset < decoded.size()) {
    if (decoded.size() - offset < kRecordHeaderSize) {
      return 13;  // the bytes end inside a header
    }
    if (records->size() == count) {
      return 13;  // more records than counted
    }
    const uint8_t* header = decoded.data() + offset;
    const uint64_t data_size = Little(header + 18, 4);
    const uint64_t path_length = Little(header + 22, 2);
    if (std::memcmp(header, "tRES", 4) != 0 || path_length == 0 ||
        path_length > kMaxRecordPathLength) {
      return 13;
    }
    if (kRecordHeaderSize + path_length + data_size > decoded.size() - offset) {
      return 13;
    }
    const char* path = reinterpret_cast<const char*>(header + kRecordHeaderSize);
    if (!IsPlainRelativePath(path, path_length)) {
      return 161;
    }
    records->push_back(Record{std::string(path, path_length),
                              std::string(path + path_length, path + path_length + data_size)});
    offset += kRecordHeaderSize + path_length + data_size;
  }
  return records->size() == count && UpdateCrc32(0, decoded.data(), decoded.size()) == crc ? 0 : 13;
}

void Put(std::vector<uint8_t>* bytes, size_t offset, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) {
    (*bytes)[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// Runs the reader on a resource; returns its result after the sink's checks.
uint32_t Run(const std::vector<uint8_t>& resource, CheckingSink* sink) {
  CompressedPayload payload;
  const RecordCheck header =
      ReadCompressedPayloadHeader(resource.data(), resource.size(), &payload);
  if (header == RecordCheck::kNotARecord) {
    return 0xFFFFFFFF;
  }
  if (header != RecordCheck::kRecord) {
    return 13;
  }
  if (payload.window_size == 0 || payload.window_size > kMaxPayloadDictionary) {
    Fail("a window outside 1 byte to 8 MB");
  }
  // Uninitialised, as the installer's pages are to the decoder: it must write
  // before it reads.
  std::unique_ptr<uint8_t[]> window(new uint8_t[payload.window_size]);
  std::unique_ptr<uint16_t[]> probabilities(new uint16_t[payload.probability_count]);
  const uint32_t result =
      ExtractCompressedRecords(payload, window.get(), probabilities.get(), sink);
  if (result != 0 && result != 13 && result != 161) {
    Fail("a result other than 0, 13 or 161");
  }
  if (sink->open()) {
    Fail("a record left open");
  }
  if (sink->total() > payload.decoded_size) {
    Fail("more bytes written than the decoded size");
  }

  // Decoded ahead, as a run does when the window holds the whole payload: a payload
  // that passes the checks gives the same records and result as decoding on the way;
  // one that fails them gives 13 and nothing, where decoding on the way fails too.
  if (payload.window_size >= payload.decoded_size) {
    std::unique_ptr<uint8_t[]> whole(new uint8_t[payload.window_size]);
    std::atomic<bool> stop{true};
    if (DecodeWholePayload(payload, whole.get(), probabilities.get(), &stop) != 1223) {
      Fail("a decoding told to stop does not stop");
    }
    const uint32_t decoded = DecodeWholePayload(payload, whole.get(), probabilities.get(), nullptr);
    if (decoded == 0) {
      CheckingSink ahead;
      const uint32_t split = SplitDecodedRecords(payload, whole.get(), &ahead);
      if (split != result || ahead.open()) {
        Fail("decoded ahead, the result differs from the one decoded on the way");
      }
      if (result == 0 ? !(ahead.completed == sink->completed) || ahead.abandoned != 0
                      : !ahead.completed.empty() || ahead.abandoned != 0) {
        Fail("decoded ahead, a failing payload wrote records, or a good one others than "
             "on the way");
      }
    } else if (decoded != 13 || result == 0) {
      Fail("a payload refused when decoded ahead is accepted on the way, or refused with "
           "something other than 13");
    }
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  const uint8_t mode = data[0];
  std::vector<uint8_t> rest(data + 1, data + size);

  if (mode & 0x80) {
    // Damaged: the input after the mode byte is the resource, header and all.
    if (rest.size() >= 4) {
      std::memcpy(rest.data(), "tPAK", 4);
    }
    CheckingSink sink;
    Run(rest, &sink);
    return 0;
  }

  // Well-formed: the input is the decoded bytes; the header tells the truth unless
  // the mode says to bend the CRC-32 or the count (bits 0-2), set a reserved byte
  // (bit 4), or take the stream's end byte away (bit 5) or add a byte after it (bit
  // 6). Bit 3 chooses a 4 KB dictionary instead of 64 KB.
  std::vector<Record> expected;
  const uint32_t crc = UpdateCrc32(0, rest.data(), rest.size());
  uint32_t count = 0;
  {
    std::vector<Record> walked;
    Reference(rest, 0xFFFFFFFF, crc, &walked);
    count = static_cast<uint32_t>(walked.size());
  }
  if (mode & 0x01) {
    ++count;
  }
  if ((mode & 0x02) && count > 0) {
    --count;
  }
  const uint32_t header_crc = (mode & 0x04) ? crc ^ 1u : crc;
  const uint32_t dictionary = (mode & 0x08) ? 4096 : 65536;
  const bool reserved_set = (mode & 0x10) != 0;
  const bool end_cut = (mode & 0x20) != 0;
  const bool byte_after_end = (mode & 0x40) != 0;

  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 0) != 0) {
    Fail("liblzma refused its own preset");
  }
  options.dict_size = dictionary;
  options.lc = 3;
  options.lp = 0;
  options.pb = 2;
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::vector<uint8_t> resource(32 + rest.size() + rest.size() / 2 + 4096);
  size_t written = 0;
  if (lzma_raw_buffer_encode(filters, nullptr, rest.data(), rest.size(), resource.data() + 32,
                             &written, resource.size() - 32) != LZMA_OK) {
    Fail("liblzma could not encode the data");
  }
  resource.resize(32 + written);
  if (resource.back() != 0) {
    Fail("liblzma's stream does not end with the end byte");
  }
  if (end_cut) {
    resource.pop_back();
  }
  if (byte_after_end) {
    resource.push_back(0);
  }
  std::memcpy(resource.data(), "tPAK", 4);
  Put(&resource, 4, 2, 4);
  Put(&resource, 8, rest.size(), 8);
  Put(&resource, 16, header_crc, 4);
  Put(&resource, 20, count, 4);
  Put(&resource, 24, 0, 4);
  if (reserved_set) {
    resource[24 + count % 4] = static_cast<uint8_t>(1 + rest.size() % 255);
  }
  Put(&resource, 28, dictionary, 4);

  CheckingSink sink;
  const uint32_t result = Run(resource, &sink);
  // The header's own checks come first: a reserved byte set, no record counted, or
  // more than the decoded size can hold.
  uint32_t wanted = 13;
  if (!reserved_set && count != 0 && rest.size() / (kRecordHeaderSize + 1) >= count) {
    wanted = Reference(rest, count, header_crc, &expected);
    // The stream's end is checked after its last bytes have gone to the records; a
    // stream that fails it, or its CRC-32, is damaged whatever the walk met first.
    if (end_cut || byte_after_end || header_crc != crc) {
      wanted = 13;
    }
  }
  if (result != wanted) {
    Fail("the result differs from the reference walk's");
  }
  // A well-formed stream completes exactly the records the reference finds before it
  // stops, in order, and never abandons one part-way.
  if (!(sink.completed == expected)) {
    Fail("the completed records differ from the reference's");
  }
  if (sink.abandoned != 0) {
    Fail("a well-formed stream abandoned a record");
  }
  return 0;
}
