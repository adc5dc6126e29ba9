// What every parallel region of trel shares: whether this process may start one, and
// how many threads it takes.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>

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

// The size of the team that one region of `items` work items runs on (for tests of
// the thread count).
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

// One region whose threads run phases in turn, each ending at a barrier, so that work
// of several passes (and a step of one thread between them) needs one team. The first
// failure skips the rest of every phase and is rethrown after the region.
class Team {
 public:
  // Runs body(team) on each of at most `threads` threads (one in a fork child, none
  // more than `items`); every thread must reach the same phases.
  template <typename Body>
  static void run(int threads, size_t items, Body&& body) {
    Team team;
    const StopPoll* poll = StopScope::current();
    const int size = static_cast<int>(std::max<size_t>(
        1, std::min<size_t>(static_cast<size_t>(forkedChild.load() ? 1 : threads), items)));
    // Every thread polls as the caller does.
#pragma omp parallel num_threads(size) if (size > 1)
    {
      const StopScope scope(poll);
      body(team);
    }
    if (team.failure_) std::rethrow_exception(team.failure_);
  }

  // each(i) for i in [0, n), spread over the team as threads come free.
  template <typename Each>
  void each(size_t n, Each&& each) {
#pragma omp for schedule(dynamic, 1)
    for (size_t i = 0; i < n; ++i) {
      if (!failed()) attempt([&] { each(i); });
    }
  }

  // each(i) for i in [0, n): thread t takes first its own items, i = t (mod the team's
  // size), the same in every call of one n, then any item no thread has begun. When the
  // threads run alike an item keeps its thread (its memory, one allocator arena); a
  // thread slowed by another process on its core has its items taken by the others.
  template <typename Each>
  void owned(size_t n, Each&& each) {
#pragma omp single
    attempt([&] {
      claims_.reset(new std::atomic<bool>[n]);
      for (size_t i = 0; i < n; ++i) claims_[i].store(false, std::memory_order_relaxed);
    });
    // The single's barrier: every claim is there, or the room for them failed.
    if (!failed()) {
      const size_t t = static_cast<size_t>(omp_get_thread_num());
      const size_t k = static_cast<size_t>(omp_get_num_threads());
      const auto take = [&](size_t i) {
        if (!failed() && !claims_[i].exchange(true, std::memory_order_acq_rel)) attempt([&] { each(i); });
      };
      for (size_t i = t; i < n; i += k) take(i);
      for (size_t i = 0; i < n; ++i) {
        if (!claims_[i].load(std::memory_order_relaxed)) take(i);
      }
    }
#pragma omp barrier
  }

  // share(t, k) on thread t of the k of the team.
  template <typename Share>
  void shares(Share&& share) {
    if (!failed()) attempt([&] { share(omp_get_thread_num(), omp_get_num_threads()); });
#pragma omp barrier
  }

  // f on the thread that started the region (the caller's), the others waiting.
  template <typename F>
  void alone(F&& f) {
#pragma omp barrier
#pragma omp master
    if (!failed()) attempt(f);
#pragma omp barrier
  }

  bool failed() const { return failed_.load(std::memory_order_acquire); }

 private:
  template <typename F>
  void attempt(F&& f) {
    try {
      f();
    } catch (...) {
#pragma omp critical(trel_team_failure)
      if (!failure_) failure_ = std::current_exception();
      failed_.store(true, std::memory_order_release);
    }
  }

  std::atomic<bool> failed_{false};
  std::exception_ptr failure_;
  std::unique_ptr<std::atomic<bool>[]> claims_;  // of owned: whether an item was begun
};

}  // namespace trel
