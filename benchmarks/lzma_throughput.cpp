// Decoding throughput of the installer's LZMA2 decoder against liblzma's raw decoder,
// natively, on one stream (benchmarks/compare_decoding.sh makes it and runs this).
//
//   lzma_throughput DATA STREAM DICTIONARY_SIZE [ROUNDS]
//
// DATA is the uncompressed content, STREAM the raw LZMA2 stream of it. Each round
// decodes the stream once with each decoder, the order turning from round to round,
// into an output buffer of the data's size: liblzma writes there itself; the
// installer's decoder writes into a window of min(dictionary, data) bytes, and each
// span it hands out is copied on, as the installer hands its spans on to the file
// being written. Every decode's output is compared with DATA outside the timed part.
// Printed: each round's MB/s (of uncompressed data) of both, each side's median, and
// the median of the rounds' ratios (ours / liblzma) with the lowest and highest.

#include <lzma.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bootstrap/lzma_decoder.h"

namespace {

std::vector<uint8_t> ReadFile(const char* path) {
  std::vector<uint8_t> bytes;
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "lzma_throughput: cannot open %s\n", path);
    std::exit(1);
  }
  uint8_t chunk[1 << 16];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  std::fclose(file);
  return bytes;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "lzma_throughput: %s\n", what);
  std::exit(1);
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The installer's decoder; seconds taken.
double DecodeOurs(const std::vector<uint8_t>& stream, std::vector<uint8_t>& window,
                  std::vector<uint16_t>& probabilities, std::vector<uint8_t>& out) {
  const auto started = std::chrono::steady_clock::now();
  LzmaDecoder decoder;
  if (!decoder.Start(stream.data(), stream.size(), window.data(), window.size(),
                     probabilities.data(), out.size())) {
    Fail("our decoder does not start");
  }
  size_t written = 0;
  for (;;) {
    const uint8_t* span = nullptr;
    size_t length = 0;
    const LzmaStatus status = decoder.Decode(SIZE_MAX, &span, &length);
    if (status == LzmaStatus::kFinished) {
      break;
    }
    if (status != LzmaStatus::kOutput) {
      Fail("our decoder reports a data error");
    }
    std::memcpy(out.data() + written, span, length);
    written += length;
  }
  const double seconds = Seconds(started);
  if (written != out.size()) {
    Fail("our decoder finished early");
  }
  return seconds;
}

// liblzma's raw decoder; seconds taken.
double DecodeLiblzma(uint32_t dictionary_size, const std::vector<uint8_t>& stream,
                     std::vector<uint8_t>& out) {
  lzma_options_lzma options{};
  options.dict_size = dictionary_size;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  const auto started = std::chrono::steady_clock::now();
  size_t in_position = 0;
  size_t out_position = 0;
  const lzma_ret result = lzma_raw_buffer_decode(filters, nullptr, stream.data(), &in_position,
                                                 stream.size(), out.data(), &out_position,
                                                 out.size());
  const double seconds = Seconds(started);
  if (result != LZMA_OK || out_position != out.size() || in_position != stream.size()) {
    Fail("liblzma fails to decode the stream");
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: lzma_throughput DATA STREAM DICTIONARY_SIZE [ROUNDS]\n");
    return 2;
  }
  const std::vector<uint8_t> data = ReadFile(argv[1]);
  const std::vector<uint8_t> stream = ReadFile(argv[2]);
  const uint32_t dictionary_size = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  if (dictionary_size < LZMA_DICT_SIZE_MIN) {
    Fail("a dictionary below 4 KB");
  }
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 9;

  std::vector<uint8_t> window(std::max<size_t>(
      1, std::min<size_t>(dictionary_size, data.size())));
  std::vector<uint16_t> probabilities(kLzmaProbabilityCount);
  std::vector<uint8_t> out(data.size());
  std::vector<double> ours;
  std::vector<double> theirs;
  std::vector<double> ratios;
  const double megabytes = static_cast<double>(data.size()) / 1e6;
  std::printf("%.2f MB of data in a stream of %.2f MB; window %zu bytes\n", megabytes,
              static_cast<double>(stream.size()) / 1e6, window.size());
  // A round that is not counted first: page faults of the buffers, and the
  // library's own set-up.
  for (int round = -1; round < rounds; ++round) {
    double our_seconds;
    double their_seconds;
    if (round % 2 == 0) {
      our_seconds = DecodeOurs(stream, window, probabilities, out);
      if (out != data) {
        Fail("our decoder's output differs from the data");
      }
      std::fill(out.begin(), out.end(), uint8_t{0});
      their_seconds = DecodeLiblzma(dictionary_size, stream, out);
    } else {
      their_seconds = DecodeLiblzma(dictionary_size, stream, out);
      if (out != data) {
        Fail("liblzma's output differs from the data");
      }
      std::fill(out.begin(), out.end(), uint8_t{0});
      our_seconds = DecodeOurs(stream, window, probabilities, out);
    }
    if (out != data) {
      Fail("a decoder's output differs from the data");
    }
    std::fill(out.begin(), out.end(), uint8_t{0});
    if (round < 0) {
      continue;
    }
    ours.push_back(megabytes / our_seconds);
    theirs.push_back(megabytes / their_seconds);
    ratios.push_back(ours.back() / theirs.back());
    std::printf("round %d: ours %.1f MB/s, liblzma %.1f MB/s, ratio %.2f\n", round + 1,
                ours.back(), theirs.back(), ratios.back());
  }
  std::printf("median: ours %.1f MB/s, liblzma %.1f MB/s; ratio (ours / liblzma) %.2f "
              "(rounds %.2f..%.2f)\n",
              Median(ours), Median(theirs), Median(ratios),
              *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()));
  return 0;
}
