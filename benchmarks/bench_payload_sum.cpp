// What summing a stored payload costs on its own: the CRC-32 the extraction runs over
// every record resource of an installer image, timed here over the same resources
// outside a run, where a whole run's noise (Wine's start-up, the programs, the pings)
// cannot drown it. Prints the median of 11 passes.
//
//   bench_payload_sum.exe IMAGE
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bootstrap/crc32.h"
#include "common/scoped_handle.h"

namespace {

struct Resource {
  const uint8_t* bytes;
  DWORD size;
};

BOOL CALLBACK CollectRecord(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR lparam) {
  const HRSRC info = ::FindResourceW(module, name, type);
  const HGLOBAL loaded = info != nullptr ? ::LoadResource(module, info) : nullptr;
  const auto* bytes = static_cast<const uint8_t*>(loaded != nullptr ? ::LockResource(loaded) : nullptr);
  const DWORD size = info != nullptr ? ::SizeofResource(module, info) : 0;
  if (bytes != nullptr && size >= 4 && std::memcmp(bytes, "tRES", 4) == 0) {
    reinterpret_cast<std::vector<Resource>*>(lparam)->push_back({bytes, size});
  }
  return TRUE;
}

double Seconds(const LARGE_INTEGER& from, const LARGE_INTEGER& to) {
  LARGE_INTEGER frequency;
  ::QueryPerformanceFrequency(&frequency);
  return static_cast<double>(to.QuadPart - from.QuadPart) / static_cast<double>(frequency.QuadPart);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_payload_sum.exe IMAGE\n");
    return 2;
  }
  const ScopedLibrary module(::LoadLibraryExW(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE));
  if (!module) {
    std::fprintf(stderr, "cannot load the image: error %lu\n", ::GetLastError());
    return 1;
  }
  std::vector<Resource> records;
  ::EnumResourceNamesW(module.get(), RT_RCDATA, CollectRecord, reinterpret_cast<LONG_PTR>(&records));
  uint64_t total = 0;
  for (const Resource& record : records) {
    total += record.size;
  }
  if (records.empty()) {
    std::fprintf(stderr, "the image holds no stored records\n");
    return 1;
  }
  std::vector<double> times;
  uint32_t crc = 0;
  for (int pass = 0; pass < 11; ++pass) {
    LARGE_INTEGER start, end;
    ::QueryPerformanceCounter(&start);
    crc = 0;
    for (const Resource& record : records) {
      crc = UpdateCrc32(crc, record.bytes, record.size);
    }
    ::QueryPerformanceCounter(&end);
    times.push_back(Seconds(start, end));
  }
  std::sort(times.begin(), times.end());
  const double median = times[times.size() / 2];
  std::printf("summing %zu records, %llu bytes (CRC-32 %08x): median %.1f ms of 11 passes "
              "(%.1f to %.1f), %.0f MB/s\n",
              records.size(), static_cast<unsigned long long>(total), crc, median * 1000,
              times.front() * 1000, times.back() * 1000, static_cast<double>(total) / median / 1e6);
  return 0;
}
