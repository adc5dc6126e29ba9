// Storage of many megabytes whose pages are first touched on every core: the kernel
// then faults them in side by side, not one after the other on the thread that asked.
#pragma once

#include <cstddef>
#include <new>

namespace trel {

// Writes a byte of every page of [data, data + bytes) on up to teamSize() threads when
// the range is large; small ranges are left to fault in as they are used.
void touchPages(void* data, size_t bytes);

// An allocator of touched storage: for the per-key lists of a million keys (64 MB of
// lean digests, 32 MB of slots), whose faults took tens of milliseconds on one thread.
template <typename T>
struct TouchedAllocator {
  using value_type = T;
  TouchedAllocator() noexcept = default;
  template <typename U>
  TouchedAllocator(const TouchedAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    void* p = ::operator new(n * sizeof(T), std::align_val_t(alignof(T)));
    touchPages(p, n * sizeof(T));
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { ::operator delete(p, std::align_val_t(alignof(T))); }
  template <typename U>
  bool operator==(const TouchedAllocator<U>&) const noexcept { return true; }
  template <typename U>
  bool operator!=(const TouchedAllocator<U>&) const noexcept { return false; }
};

}  // namespace trel
