#include "parallel.h"

#include <pthread.h>

#include <stdexcept>
#include <string>

namespace trel {

std::atomic<bool> forkedChild{false};
std::atomic<int> chosenThreads{0};

void setThreadCount(long long threads) {
  if (threads < 0 || threads > kMostThreads) {
    throw std::invalid_argument("the thread count must be between 1 and " + std::to_string(kMostThreads) +
                                ", or 0 or None to follow the OpenMP runtime, not " +
                                std::to_string(threads));
  }
  chosenThreads.store(static_cast<int>(threads));
}

int threadsOfRegion(size_t items) {
  // The team's size as its threads see it: counting the threads that happened to take
  // an item undercounts on a busy machine, where one may not be scheduled in time.
  std::atomic<int> team{0};
  inParallel(items, teamSize(), [&](size_t) { team.store(omp_get_num_threads(), std::memory_order_relaxed); });
  return team.load();
}

namespace {
void markForkedChild() { forkedChild.store(true); }
// Installed when the module loads: every fork after that marks its child.
[[maybe_unused]] const bool forkHandlerInstalled =
    pthread_atfork(nullptr, nullptr, markForkedChild) == 0;
}  // namespace

}  // namespace trel
