#include "parallel.h"

#include <pthread.h>

#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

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
  std::mutex lock;
  std::set<int> seen;
  inParallel(items, teamSize(), [&](size_t) {
    // Long enough that a thread cannot take every item before the others start.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::lock_guard<std::mutex> hold(lock);
    seen.insert(omp_get_thread_num());
  });
  return static_cast<int>(seen.size());
}

namespace {
void markForkedChild() { forkedChild.store(true); }
// Installed when the module loads: every fork after that marks its child.
[[maybe_unused]] const bool forkHandlerInstalled =
    pthread_atfork(nullptr, nullptr, markForkedChild) == 0;
}  // namespace

}  // namespace trel
