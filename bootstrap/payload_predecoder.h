#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "bootstrap/compressed_payload.h"
#include "common/scoped_handle.h"

// The window and the probabilities a decode of payload needs, in one block of pages
// given back whole: the block in *memory, the probabilities' place returned; null
// with the last error set when the pages cannot be had.
[[nodiscard]] uint16_t* AllocateDecodingMemory(const CompressedPayload& payload,
                                               ScopedVirtualMemory* memory) noexcept;

// Decodes the image's compressed payload on a thread of its own from the start of the
// run. Under emulation decoding takes a fifth of a second for the demo payload, and
// the main thread spends longer than that making the anchor window, on which it
// waits for the system, before anything is unpacked; begun first, the decoding is
// done by the time the extraction needs it (on two processors; on one it costs what
// it did). Only a payload whose window holds all of it (the dictionary covers the
// payload: every payload up to 8 MB) is decoded ahead; the window is what the
// extraction would allocate anyway, and nothing is written before it is checked.
class PayloadPredecoder {
 public:
  PayloadPredecoder() noexcept = default;
  ~PayloadPredecoder() { Release(); }
  PayloadPredecoder(const PayloadPredecoder&) = delete;
  PayloadPredecoder& operator=(const PayloadPredecoder&) = delete;

  // Starts decoding image's RCDATA 1001 when it is a compressed payload the window
  // can hold; does nothing otherwise, or when memory or a thread cannot be had (the
  // extraction then decodes as it writes).
  void Start(HMODULE image) noexcept;

  // Whether the payload in resource (size bytes; the same image's resource, loaded
  // again) is the one started on: if so, waits for its decoding, and returns the
  // decoded bytes with *status 0, or null with *status 13 for a damaged payload. Null
  // with *status 0 when nothing was decoded ahead for it.
  [[nodiscard]] const uint8_t* Wait(const uint8_t* resource, size_t size,
                                    uint32_t* status) noexcept;

  // Stops the decoding if it still runs, waits for the thread and gives the memory
  // back; the run's end, or once the files are written.
  void Release() noexcept;

 private:
  static DWORD WINAPI Routine(void* parameter) noexcept;

  CompressedPayloadHeader header_ = {};
  size_t resource_size_ = 0;
  CompressedPayload payload_;
  ScopedVirtualMemory memory_;
  uint16_t* probabilities_ = nullptr;
  ScopedHandle started_;  // set by the thread once it runs
  ScopedHandle thread_;
  std::atomic<bool> cancel_{false};
  uint32_t status_ = 0;
};
