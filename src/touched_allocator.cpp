#include "touched_allocator.h"

#include <omp.h>

#include <algorithm>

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

}  // namespace trel
