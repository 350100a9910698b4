#pragma once

#include <windows.h>

#include <utility>

namespace velmo {

// A counted reference to a heap object that several threads hold at once; the last
// reference to go deletes it. The object keeps its own count, a `volatile LONG
// references` that starts at 1 for the reference that adopts it. std::shared_ptr
// does the same with a separate control block, a virtual deleter and a run-time
// test for threads, about a kilobyte of the installer image for one use.
template <typename T>
class CountedRef {
 public:
  CountedRef() noexcept = default;
  // Takes over the reference a new object starts with; null is allowed.
  explicit CountedRef(T* adopted) noexcept : object_(adopted) {}
  CountedRef(const CountedRef& other) noexcept : object_(other.object_) {
    if (object_ != nullptr) {
      ::InterlockedIncrement(&object_->references);
    }
  }
  CountedRef(CountedRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  CountedRef& operator=(CountedRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~CountedRef() { reset(); }

  void reset() noexcept {
    T* const object = std::exchange(object_, nullptr);
    if (object != nullptr && ::InterlockedDecrement(&object->references) == 0) {
      delete object;
    }
  }

  [[nodiscard]] T* get() const noexcept { return object_; }
  T* operator->() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

}  // namespace velmo
