#include "touched_allocator.h"

#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include <sys/mman.h>

#include "parallel.h"

namespace trel {

void touchPages(void* data, size_t bytes) {
  // Below a few megabytes a team costs more than the faults it spreads; within a
  // region (a piece's own table) the other threads fault their own pages already.
  constexpr size_t kPage = 4096, kTouchedFrom = size_t{4} << 20, kBytesPerTask = size_t{1} << 20;
  if (bytes < kTouchedFrom || omp_in_parallel()) return;
  char* const first = static_cast<char*>(data);
  inParallel((bytes + kBytesPerTask - 1) / kBytesPerTask, teamSize(), [&](size_t task) {
    const size_t end = std::min(bytes, (task + 1) * kBytesPerTask);
    for (size_t at = task * kBytesPerTask; at < end; at += kPage) first[at] = 0;
  });
}

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kHugeFrom = size_t{8} << 20;
}  // namespace

void* allocateScratch(size_t bytes) {
  if (bytes < kHugeFrom) return ::operator new(bytes);
  const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, rounded);
  if (p == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  madvise(p, rounded, MADV_HUGEPAGE);  // advice only: a refusal leaves small pages
#endif
  return p;
}

void freeScratch(void* p, size_t bytes) noexcept {
  if (bytes < kHugeFrom) {
    ::operator delete(p);
  } else {
    std::free(p);
  }
}

}  // namespace trel
