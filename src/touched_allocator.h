// Allocators of the kernels' large storage: storage of many megabytes whose pages are
// first touched on every core (the kernel then faults them in side by side, not one after
// the other on the thread that asked), and uninitialised scratch.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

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

// Scratch of a call (rows regrouped, codes) that is written before it is read: elements
// are left uninitialised, and storage of many megabytes is asked for in huge pages where
// the system offers them, so that a call faults in a few pages, not thousands.
void* allocateScratch(size_t bytes);
void freeScratch(void* p, size_t bytes) noexcept;

// Where an allocator's storage comes from: the heap, or scratch (allocateScratch).
struct HeapStorage {
  static void* allocate(size_t bytes, size_t align) { return ::operator new(bytes, std::align_val_t(align)); }
  static void release(void* p, size_t, size_t align) noexcept { ::operator delete(p, std::align_val_t(align)); }
};
struct ScratchStorage {
  static void* allocate(size_t bytes, size_t) { return allocateScratch(bytes); }
  static void release(void* p, size_t bytes, size_t) noexcept { freeScratch(p, bytes); }
};

// Leaves resized-in elements uninitialised, so a buffer can grow into its reserved
// room and be written there in bulk.
template <typename T, typename Storage = HeapStorage>
struct UninitializedAllocator {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U, Storage>;
  };
  UninitializedAllocator() noexcept = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U, Storage>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(Storage::allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, size_t n) noexcept { Storage::release(p, n * sizeof(T), alignof(T)); }
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <typename U>
  bool operator==(const UninitializedAllocator<U, Storage>&) const noexcept { return true; }
  template <typename U>
  bool operator!=(const UninitializedAllocator<U, Storage>&) const noexcept { return false; }
};

// Scratch of a call, uninitialised, in huge pages when it is large.
template <typename T>
using ScratchAllocator = UninitializedAllocator<T, ScratchStorage>;

}  // namespace trel
