#include "bootstrap/compressed_payload.h"

#include <cstring>

#include "bootstrap/crc32.h"

namespace {

constexpr uint8_t kMagic[4] = {'t', 'P', 'A', 'K'};
constexpr uint32_t kInvalidData = 13;   // ERROR_INVALID_DATA
constexpr uint32_t kBadPathname = 161;  // ERROR_BAD_PATHNAME
constexpr uint32_t kCancelled = 1223;   // ERROR_CANCELLED
// The smallest dictionary an LZMA stream has: smaller sizes in a header mean this.
constexpr uint32_t kMinDictionary = 4096;
// Decoded bytes handed on at a time: each piece is one write of a file at most.
constexpr size_t kPiece = 64 * 1024;

// Splits the decoded bytes into records and hands them on, checking each as the
// stored form checks it, and the whole against the header's sizes and count.
class RecordSplitter {
 public:
  RecordSplitter(const CompressedPayload& payload, RecordSink* sink) noexcept
      : sink_(sink), left_(payload.decoded_size), records_left_(payload.record_count) {}

  // Takes the next decoded bytes; returns 0 or the error to stop with.
  [[nodiscard]] uint32_t Take(const uint8_t* data, size_t size) noexcept {
    while (size > 0) {
      if (phase_ == Phase::kContent) {
        const size_t part = size < content_left_ ? size : static_cast<size_t>(content_left_);
        const uint32_t written = sink_->Write(data, part);
        if (written != 0) {
          return written;
        }
        data += part;
        size -= part;
        content_left_ -= static_cast<uint32_t>(part);
        if (content_left_ == 0) {
          const uint32_t ended = EndRecord();
          if (ended != 0) {
            return ended;
          }
        }
        continue;
      }
      // The header, then the path, are gathered whole before they are read.
      const size_t want =
          (phase_ == Phase::kHeader ? kRecordHeaderSize : kRecordHeaderSize + path_length_) -
          gathered_;
      const size_t part = size < want ? size : want;
      std::memcpy(head_ + gathered_, data, part);
      gathered_ += part;
      data += part;
      size -= part;
      if (part == want) {
        const uint32_t read = phase_ == Phase::kHeader ? ReadHeader() : ReadPath();
        if (read != 0) {
          return read;
        }
      }
    }
    return 0;
  }

  // Whether the bytes ended where a record ends, with every record counted.
  [[nodiscard]] bool Complete() const noexcept {
    return phase_ == Phase::kHeader && gathered_ == 0 && records_left_ == 0;
  }

  // A record begun and not ended leaves no file behind.
  void AbandonOpenRecord() noexcept {
    if (open_) {
      sink_->Abandon();
      open_ = false;
    }
  }

 private:
  enum class Phase { kHeader, kPath, kContent };

  [[nodiscard]] uint32_t ReadHeader() noexcept {
    if (records_left_ == 0) {
      return kInvalidData;  // more records than the header counts
    }
    // Inside a compressed payload every byte belongs to a record: a missing magic is
    // damage, not some other resource to pass over.
    if (ReadRecordHeader(head_, &content_left_, &path_length_) != RecordCheck::kRecord) {
      return kInvalidData;
    }
    const uint64_t record_size = uint64_t{kRecordHeaderSize} + path_length_ + content_left_;
    if (record_size > left_) {
      return kInvalidData;  // the record claims more than the decoded size holds
    }
    left_ -= record_size;
    phase_ = Phase::kPath;
    return 0;
  }

  [[nodiscard]] uint32_t ReadPath() noexcept {
    const char* path = reinterpret_cast<const char*>(head_ + kRecordHeaderSize);
    if (!IsPlainRelativePath(path, path_length_)) {
      return kBadPathname;
    }
    const uint32_t begun = sink_->Begin(path, path_length_, content_left_);
    if (begun != 0) {
      return begun;
    }
    open_ = true;
    phase_ = Phase::kContent;
    return content_left_ == 0 ? EndRecord() : 0;
  }

  [[nodiscard]] uint32_t EndRecord() noexcept {
    open_ = false;
    phase_ = Phase::kHeader;
    gathered_ = 0;
    --records_left_;
    return sink_->End();
  }

  RecordSink* sink_;
  uint64_t left_;  // decoded bytes not yet claimed by a record header
  uint32_t records_left_;
  Phase phase_ = Phase::kHeader;
  uint8_t head_[kRecordHeaderSize + kMaxRecordPathLength] = {};
  size_t gathered_ = 0;
  size_t path_length_ = 0;
  uint32_t content_left_ = 0;
  bool open_ = false;
};

}  // namespace

RecordCheck ReadCompressedPayloadHeader(const uint8_t* resource, size_t size,
                                        CompressedPayload* payload) noexcept {
  if (resource == nullptr || size < sizeof(kMagic) ||
      std::memcmp(resource, kMagic, sizeof(kMagic)) != 0) {
    return RecordCheck::kNotARecord;
  }
  CompressedPayloadHeader header;
  if (size < sizeof(header)) {
    return RecordCheck::kBrokenLayout;
  }
  std::memcpy(&header, resource, sizeof(header));
  if (header.format_version != kCompressedPayloadFormat || header.reserved[0] != 0 ||
      header.reserved[1] != 0 || header.reserved[2] != 0 || header.reserved[3] != 0 ||
      header.dictionary_size > kMaxPayloadDictionary || header.record_count == 0 ||
      header.decoded_size < uint64_t{header.record_count} * (kRecordHeaderSize + 1)) {
    return RecordCheck::kBrokenLayout;
  }
  const uint32_t dictionary =
      header.dictionary_size < kMinDictionary ? kMinDictionary : header.dictionary_size;
  payload->decoded_size = header.decoded_size;
  payload->crc32 = header.crc32;
  payload->record_count = header.record_count;
  payload->stream = resource + sizeof(header);
  payload->stream_size = size - sizeof(header);
  payload->window_size = header.decoded_size < dictionary ? static_cast<size_t>(header.decoded_size)
                                                          : static_cast<size_t>(dictionary);
  payload->probability_count = kLzmaProbabilityCount;
  return RecordCheck::kRecord;
}

namespace {

// Decodes the whole stream, checking it against the header's size and CRC-32, and
// hands the bytes to splitter as they come when there is one (which must then end
// complete); stops with 1223 once *cancel is true.
//
// A failure while the records are handed on (a path refused, a record that breaks
// its layout, a file that cannot be created or written) may be the first sign of a
// damaged stream: one flipped bit in a path turns a folder name into a device name
// or a separator into a character no file name may hold. The decoding then goes on
// to the end, writing nothing more, so that damage is reported as damage (13),
// whatever it happened to break first.
uint32_t DecodeStream(const CompressedPayload& payload, uint8_t* window, uint16_t* probabilities,
                      const std::atomic<bool>* cancel, RecordSplitter* splitter) noexcept {
  LzmaDecoder decoder;
  if (!decoder.Start(payload.stream, payload.stream_size, window, payload.window_size,
                     probabilities, payload.decoded_size)) {
    return kInvalidData;
  }
  uint32_t crc = 0;
  uint32_t handing_failure = 0;
  for (;;) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
      return kCancelled;
    }
    const uint8_t* output = nullptr;
    size_t output_size = 0;
    const LzmaStatus status = decoder.Decode(kPiece, &output, &output_size);
    if (status == LzmaStatus::kFinished) {
      if (crc != payload.crc32) {
        return kInvalidData;
      }
      if (handing_failure != 0) {
        return handing_failure;
      }
      return splitter == nullptr || splitter->Complete() ? 0 : kInvalidData;
    }
    if (status != LzmaStatus::kOutput) {
      return kInvalidData;
    }
    crc = UpdateCrc32(crc, output, output_size);
    if (splitter != nullptr && handing_failure == 0) {
      handing_failure = splitter->Take(output, output_size);
      if (handing_failure != 0) {
        // No partial file stays open, or behind, while the rest is checked.
        splitter->AbandonOpenRecord();
      }
    }
  }
}

// Accepts every record: for walking the decoded bytes once through the splitter's
// checks before anything is written.
class CheckingSink final : public RecordSink {
 public:
  uint32_t Begin(const char*, size_t, uint32_t) noexcept override { return 0; }
  uint32_t Write(const uint8_t*, size_t) noexcept override { return 0; }
  uint32_t End() noexcept override { return 0; }
  void Abandon() noexcept override {}
};

uint32_t SplitInto(const CompressedPayload& payload, const uint8_t* decoded,
                   RecordSink* sink) noexcept {
  RecordSplitter splitter(payload, sink);
  uint32_t result = 0;
  for (uint64_t offset = 0; offset < payload.decoded_size && result == 0;) {
    const uint64_t left = payload.decoded_size - offset;
    const size_t piece = left < kPiece ? static_cast<size_t>(left) : kPiece;
    result = splitter.Take(decoded + offset, piece);
    offset += piece;
  }
  if (result == 0 && !splitter.Complete()) {
    result = kInvalidData;
  }
  splitter.AbandonOpenRecord();
  return result;
}

}  // namespace

uint32_t ExtractCompressedRecords(const CompressedPayload& payload, uint8_t* window,
                                  uint16_t* probabilities, RecordSink* sink) noexcept {
  RecordSplitter splitter(payload, sink);
  const uint32_t result = DecodeStream(payload, window, probabilities, nullptr, &splitter);
  splitter.AbandonOpenRecord();
  return result;
}

uint32_t DecodeWholePayload(const CompressedPayload& payload, uint8_t* window,
                            uint16_t* probabilities, const std::atomic<bool>* cancel) noexcept {
  // With a smaller window the decoder would overwrite bytes not yet written out.
  if (payload.window_size < payload.decoded_size) {
    return kInvalidData;
  }
  return DecodeStream(payload, window, probabilities, cancel, nullptr);
}

uint32_t SplitDecodedRecords(const CompressedPayload& payload, const uint8_t* decoded,
                             RecordSink* sink) noexcept {
  // The CRC-32 covers the records' bytes but not the header's count, and a record
  // can break its layout or name a path no file may have: every record is known to
  // be whole, and the count right, before the first file is written.
  CheckingSink checking;
  const uint32_t checked = SplitInto(payload, decoded, &checking);
  if (checked != 0) {
    return checked;
  }
  return SplitInto(payload, decoded, sink);
}
