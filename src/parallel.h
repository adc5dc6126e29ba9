// What every parallel region of trel shares: whether this process may start one, and
// how many threads it takes.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>

#include "interrupt.h"

namespace trel {

// libgomp cannot start a parallel region in a child forked from a process that
// already ran one; such a child runs its work on the calling thread instead.
extern std::atomic<bool> forkedChild;

// The thread count set for every region of the process (setThreadCount), or 0 to
// follow the OpenMP runtime's controls on the calling thread.
extern std::atomic<int> chosenThreads;

// The most threads a region may be given: far beyond any machine's cores, short of
// what a runtime fails to start.
constexpr int kMostThreads = 1024;

// Every region of the process from now on takes `threads` threads (1 to
// kMostThreads), or follows the OpenMP runtime again for 0; anything else is
// invalid_argument. Safe from any thread at any time: a running region keeps its team.
void setThreadCount(long long threads);

// The threads a region may use: the count set, else the OpenMP runtime's own count
// (OMP_NUM_THREADS, omp_set_num_threads on this thread); one in a fork child.
inline int teamSize() {
  if (forkedChild.load()) return 1;
  const int chosen = chosenThreads.load(std::memory_order_relaxed);
  return chosen > 0 ? chosen : std::max(1, omp_get_max_threads());
}

// The number of distinct threads that one region of `items` work items ran on (for
// tests of the count: a region of many small items lets every thread take some).
int threadsOfRegion(size_t items);

// Runs body(i) for i in [0, n) on at most `threads` threads, each under the caller's
// stop poll; exceptions cannot leave the region, so the first is kept, the items not
// yet begun are skipped, and it is rethrown after the region.
template <typename Body>
void inParallel(size_t n, int threads, Body&& body) {
  std::exception_ptr failure;
  std::atomic<bool> failed{false};
  const StopPoll* poll = StopScope::current();
  // No more threads than work items: an idle thread still waits at the barrier.
  const int team = static_cast<int>(std::min<size_t>(static_cast<size_t>(threads), n));
#pragma omp parallel num_threads(team) if (team > 1)
  {
    const StopScope scope(poll);
#pragma omp for schedule(dynamic, 1)
    for (size_t i = 0; i < n; ++i) {
      if (failed.load(std::memory_order_relaxed)) continue;
      try {
        body(i);
      } catch (...) {
#pragma omp critical(trel_parallel_failure)
        if (!failure) failure = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace trel
