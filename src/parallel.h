// What every parallel region of trel shares: whether this process may start one.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>

namespace trel {

// libgomp cannot start a parallel region in a child forked from a process that
// already ran one; such a child runs its work on the calling thread instead.
extern std::atomic<bool> forkedChild;

// The threads a region may use: the OpenMP runtime's own count, one in a fork child.
inline int teamSize() { return forkedChild.load() ? 1 : std::max(1, omp_get_max_threads()); }

// Runs body(i) for i in [0, n) on at most `threads` threads; exceptions cannot leave
// the region, so the first is kept and rethrown after it.
template <typename Body>
void inParallel(size_t n, int threads, Body&& body) {
  std::exception_ptr failure;
  // No more threads than work items: an idle thread still waits at the barrier.
  const int team = static_cast<int>(std::min<size_t>(static_cast<size_t>(threads), n));
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
  for (size_t i = 0; i < n; ++i) {
    try {
      body(i);
    } catch (...) {
#pragma omp critical(trel_parallel_failure)
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace trel
