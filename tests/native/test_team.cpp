// The team's owned items: each run exactly once whatever the team and item counts, a
// held thread's items taken by the others, and a failure rethrown with later items skipped.
// Links the kernels alone.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "expect.h"
#include "parallel.h"

using native_test::failures;

namespace {

// With `hold_first`, item 0 waits until every other item has run: the items of the thread
// running it can only run if the others take them.
void eachItemOnce(int threads, size_t n, bool hold_first) {
  std::vector<std::atomic<int>> runs(n);
  for (auto& r : runs) r.store(0);
  std::atomic<size_t> done{0};
  std::atomic<bool> released{true};
  trel::Team::run(threads, n, [&](trel::Team& team) {
    team.owned(n, [&](size_t i) {
      if (i == 0 && hold_first && omp_get_num_threads() > 1) {
        released.store(false);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (done.load() < n - 1 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        released.store(done.load() == n - 1);
      }
      runs[i].fetch_add(1);
      done.fetch_add(1);
    });
  });
  for (size_t i = 0; i < n; ++i) EXPECT(runs[i].load() == 1);
  EXPECT(released.load());
}

void failureSkipsTheRest() {
  std::atomic<int> begun{0};
  bool thrown = false;
  try {
    trel::Team::run(4, 1000, [&](trel::Team& team) {
      team.owned(1000, [&](size_t i) {
        begun.fetch_add(1);
        if (i == 0) throw std::runtime_error("item 0");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      });
    });
  } catch (const std::runtime_error& e) {
    thrown = std::string(e.what()) == "item 0";
  }
  EXPECT(thrown);
  EXPECT(begun.load() < 1000);
}

}  // namespace

int main() {
  for (int threads : {1, 2, 3, 8}) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{5}, size_t{79}, size_t{1000}}) {
      eachItemOnce(threads, n, false);
      eachItemOnce(threads, n, true);
    }
  }
  failureSkipsTheRest();
  if (failures == 0) std::puts("team: all expectations held");
  return failures == 0 ? 0 : 1;
}
