#include "bootstrap/payload_predecoder.h"

#include <string.h>

namespace {

// The resource id of the first record, which a compressed payload takes.
constexpr WORD kPayloadResourceId = 1001;
constexpr uint32_t kInvalidData = 13;  // ERROR_INVALID_DATA

}  // namespace

uint16_t* AllocateDecodingMemory(const CompressedPayload& payload,
                                 ScopedVirtualMemory* memory) noexcept {
  const size_t probability_offset = (payload.window_size + 15) & ~size_t{15};
  memory->reset(::VirtualAlloc(nullptr,
                               probability_offset + payload.probability_count * sizeof(uint16_t),
                               MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (!*memory) {
    return nullptr;
  }
  return reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(memory->get()) + probability_offset);
}

void PayloadPredecoder::Start(HMODULE image) noexcept {
  Release();
  const HRSRC info = ::FindResourceW(image, MAKEINTRESOURCEW(kPayloadResourceId), RT_RCDATA);
  const HGLOBAL loaded = info != nullptr ? ::LoadResource(image, info) : nullptr;
  const auto* resource =
      static_cast<const uint8_t*>(loaded != nullptr ? ::LockResource(loaded) : nullptr);
  if (resource == nullptr) {
    return;
  }
  const size_t size = ::SizeofResource(image, info);
  CompressedPayload payload;
  if (ReadCompressedPayloadHeader(resource, size, &payload) != RecordCheck::kRecord ||
      payload.window_size < payload.decoded_size) {
    return;
  }
  probabilities_ = AllocateDecodingMemory(payload, &memory_);
  if (probabilities_ == nullptr) {
    return;
  }
  memcpy(&header_, resource, sizeof(header_));
  resource_size_ = size;
  payload_ = payload;
  cancel_.store(false);
  started_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!started_) {
    memory_.reset();
    return;
  }
  thread_.reset(::CreateThread(nullptr, 0, Routine, this, 0, nullptr));
  if (!thread_) {
    memory_.reset();
    return;
  }
  // A new thread first greets every loaded DLL under the loader's lock, which the
  // main thread is about to hold for a long while loading the anchor window's DLLs:
  // started now, the decoding would wait for all of them. It touches no DLL once
  // running.
  const HANDLE waits[] = {started_.get(), thread_.get()};
  ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
}

DWORD WINAPI PayloadPredecoder::Routine(void* parameter) noexcept {
  auto* self = static_cast<PayloadPredecoder*>(parameter);
  ::SetEvent(self->started_.get());
  self->status_ = DecodeWholePayload(self->payload_, static_cast<uint8_t*>(self->memory_.get()),
                                     self->probabilities_, &self->cancel_);
  return 0;
}

const uint8_t* PayloadPredecoder::Wait(const uint8_t* resource, size_t size,
                                       uint32_t* status) noexcept {
  *status = 0;
  // The header names the decoded bytes by their size, count and CRC-32, which the
  // decoding checked: the same header means the same payload.
  if (!thread_ || resource == nullptr || size != resource_size_ ||
      memcmp(resource, &header_, sizeof(header_)) != 0) {
    return nullptr;
  }
  ::WaitForSingleObject(thread_.get(), INFINITE);
  if (status_ != 0) {
    *status = kInvalidData;
    return nullptr;
  }
  return static_cast<const uint8_t*>(memory_.get());
}

void PayloadPredecoder::Release() noexcept {
  if (thread_) {
    cancel_.store(true);
    ::WaitForSingleObject(thread_.get(), INFINITE);
    thread_.reset();
  }
  memory_.reset();
  probabilities_ = nullptr;
  resource_size_ = 0;
}
