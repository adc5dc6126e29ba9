#include "touched_allocator.h"

#include <omp.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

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

struct KeptScratch {
  std::mutex lock;
  std::vector<std::pair<void*, size_t>> buffers;  // (storage, bytes)
  size_t bytes = 0;
};

// Never destroyed: a buffer given back while the process exits finds it still there.
KeptScratch& kept() {
  static KeptScratch* const scratch = new KeptScratch();
  return *scratch;
}

}  // namespace

// Neither call waits for the lock: a buffer goes by the kept ones when another thread holds
// it, and in a child forked while a thread of the parent held it, the lock is never free.
// Buffers below a megabyte are the allocator's alone: they fault in little.
constexpr size_t kKeptFrom = size_t{1} << 20;

void* takeScratch(size_t& bytes) {
  if (bytes >= kKeptFrom) {
    KeptScratch& k = kept();
    const std::unique_lock<std::mutex> hold(k.lock, std::try_to_lock);
    if (hold.owns_lock()) {
      // The smallest kept buffer large enough.
      size_t best = k.buffers.size();
      for (size_t i = 0; i < k.buffers.size(); ++i) {
        const size_t size = k.buffers[i].second;
        if (size >= bytes && (best == k.buffers.size() || size < k.buffers[best].second)) best = i;
      }
      if (best != k.buffers.size()) {
        const std::pair<void*, size_t> taken = k.buffers[best];
        k.buffers.erase(k.buffers.begin() + static_cast<std::ptrdiff_t>(best));
        k.bytes -= taken.second;
        bytes = taken.second;
        return taken.first;
      }
    }
  }
  return ::operator new(bytes);
}

void giveScratch(void* data, size_t bytes) noexcept {
  if (bytes >= kKeptFrom) {
    KeptScratch& k = kept();
    const std::unique_lock<std::mutex> hold(k.lock, std::try_to_lock);
    if (hold.owns_lock() && k.bytes + bytes <= kKeptScratch) {
      try {
        k.buffers.emplace_back(data, bytes);
        k.bytes += bytes;
        return;
      } catch (...) {  // no room to note it: freed instead
      }
    }
  }
  ::operator delete(data);
}

}  // namespace trel
