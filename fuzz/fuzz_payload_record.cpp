#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bootstrap/payload_record.h"

// The input is one RCDATA resource for the payload record check. The layout answer
// is compared with the record's fields read plainly in 64 bits; an accepted record's
// path and content must lie inside it, end to end; and its path, resolved the way
// Windows resolves a relative path (elements lose their trailing dots and spaces,
// "." stays, ".." climbs), must stay below the work folder, be printable ASCII
// without a drive or stream, and name no device. A path of ordinary names is never
// refused.

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "payload record check failed: %s\n", what);
  std::abort();
}

uint64_t Little(const uint8_t* p, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    value |= uint64_t{p[i]} << (8 * i);
  }
  return value;
}

std::vector<std::string> Elements(const char* path, size_t length) {
  std::vector<std::string> elements(1);
  for (size_t i = 0; i < length; ++i) {
    if (path[i] == '\\' || path[i] == '/') {
      elements.emplace_back();
    } else {
      elements.back() += path[i];
    }
  }
  return elements;
}

std::string Trimmed(std::string element) {
  while (!element.empty() && (element.back() == '.' || element.back() == ' ')) {
    element.pop_back();
  }
  return element;
}

bool IsDevice(const std::string& element) {
  std::string base = element.substr(0, element.find('.'));
  while (!base.empty() && base.back() == ' ') {
    base.pop_back();
  }
  for (char& c : base) {
    c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* device : kDevices) {
    if (base == device) {
      return true;
    }
  }
  return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
         base[3] >= '1' && base[3] <= '9';
}

void CheckAcceptedPath(const char* path, size_t length) {
  if (length == 0 || path[0] == '\\' || path[0] == '/') {
    Fail("an accepted path is empty or rooted");
  }
  for (size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(path[i]);
    if (byte < 0x20 || byte > 0x7E || byte == ':') {
      Fail("an accepted path holds a byte outside printable ASCII, or a colon");
    }
  }
  // An element made only of dots and spaces other than "." could come to mean the
  // parent folder, so it counts as one here: the depth must never go below the work
  // folder.
  long depth = 0;
  for (const std::string& element : Elements(path, length)) {
    if (IsDevice(element)) {
      Fail("an accepted path names a device");
    }
    if (element.empty() || element == ".") {
      continue;
    }
    if (Trimmed(element).empty()) {
      if (--depth < 0) {
        Fail("an accepted path climbs out of the work folder");
      }
      continue;
    }
    ++depth;
  }
}

bool IsOrdinaryName(const std::string& element) {
  // Five or more of these characters never spell a device name (those of five or
  // more characters hold a "$").
  if (element.size() < 5) {
    return false;
  }
  for (char c : element) {
    const bool ordinary = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ordinary) {
      return false;
    }
  }
  return true;
}

bool IsOrdinaryPath(const char* path, size_t length) {
  const std::vector<std::string> elements = Elements(path, length);
  for (size_t i = 0; i < elements.size(); ++i) {
    // ".\name" is how a file of the work folder itself is written.
    const bool work_folder_prefix = i == 0 && elements.size() > 1 && elements[i] == ".";
    if (!work_folder_prefix && !IsOrdinaryName(elements[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RecordView view;
  const RecordCheck check = CheckPayloadRecord(data, size, &view);

  if (size < 4 || std::memcmp(data, "tRES", 4) != 0) {
    if (check != RecordCheck::kNotARecord) {
      Fail("bytes without the magic taken for a record");
    }
    return 0;
  }
  if (check == RecordCheck::kNotARecord) {
    Fail("a record with the magic passed over");
  }
  const bool header = size >= 24;
  const uint64_t data_size = header ? Little(data + 18, 4) : 0;
  const uint64_t path_length = header ? Little(data + 22, 2) : 0;
  const bool layout_holds =
      header && path_length >= 1 && path_length <= 259 && 24 + path_length + data_size <= size;
  if (!layout_holds) {
    if (check != RecordCheck::kBrokenLayout) {
      Fail("a record that breaks its layout is not refused as broken");
    }
    return 0;
  }
  if (check == RecordCheck::kBrokenLayout) {
    Fail("a record that keeps its layout refused as broken");
  }
  const char* path = reinterpret_cast<const char*>(data + 24);
  if (check == RecordCheck::kBadPath) {
    if (IsOrdinaryPath(path, path_length)) {
      Fail("a path of ordinary names refused");
    }
    return 0;
  }
  if (check != RecordCheck::kRecord) {
    Fail("an answer outside the four kinds");
  }

  const auto* begin = reinterpret_cast<const char*>(data);
  if (view.path != path || view.path_length != path_length) {
    Fail("the path is not the bytes after the header");
  }
  if (view.data != data + 24 + path_length || view.data_size != data_size) {
    Fail("the content is not the bytes after the path");
  }
  if (view.path < begin || view.data + view.data_size > data + size) {
    Fail("the path or the content lies outside the record");
  }
  CheckAcceptedPath(view.path, view.path_length);

  // The same record in a resource one byte shorter runs past it.
  RecordView cut_view;
  if (CheckPayloadRecord(data, 24 + path_length + data_size - 1, &cut_view) !=
      RecordCheck::kBrokenLayout) {
    Fail("a record cut one byte short is not refused as broken");
  }
  return 0;
}
