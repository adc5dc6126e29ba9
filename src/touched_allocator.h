// Large storage of the kernels: storage of many megabytes whose pages are first touched on
// every core (the kernel then faults them in side by side, not one after the other on the
// thread that asked), and a call's scratch, kept between calls.
#pragma once

#include <cstddef>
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

// Scratch kept between calls: a call's buffers of tens of megabytes (a grouped update's
// codes and regrouped rows) are faulted in once, not at every call, where the faults of
// many threads at once contend in the kernel. takeScratch gives storage of at least
// `bytes` (setting `bytes` to what it gives), from kept storage when some is large enough;
// giveScratch keeps it for the next call while the kept storage stays within
// kKeptScratch bytes, else frees it. Safe from any thread.
constexpr size_t kKeptScratch = size_t{96} << 20;
void* takeScratch(size_t& bytes);
void giveScratch(void* data, size_t bytes) noexcept;

// A move-only owner of scratch elements, left uninitialised (written before read).
template <typename T>
class ScratchBuffer {
 public:
  ScratchBuffer() = default;
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;
  ScratchBuffer(ScratchBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  ~ScratchBuffer() { release(); }

  // Room for `count` elements; what was written is lost when the room grows.
  void resize(size_t count) {
    if (count * sizeof(T) <= bytes_) return;
    release();
    size_t bytes = count * sizeof(T);
    data_ = static_cast<T*>(takeScratch(bytes));
    bytes_ = bytes;
  }
  T* data() const { return data_; }
  T& operator[](size_t i) const { return data_[i]; }

 private:
  void release() noexcept {
    if (data_ != nullptr) giveScratch(data_, bytes_);
    data_ = nullptr;
    bytes_ = 0;
  }
  T* data_ = nullptr;
  size_t bytes_ = 0;
};

}  // namespace trel
