// A request to stop long work, made from outside it (a signal handler, another thread)
// and polled by the kernels between small pieces of their work.
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>

namespace trel {

// What a kernel throws on seeing a request; its caller decides what the request meant.
class Interrupted : public std::runtime_error {
 public:
  Interrupted() : std::runtime_error("interrupted") {}
};

// The requests made so far in the process; each adds one.
extern std::atomic<uint64_t> interruptRequests;

// Safe in a signal handler: one lock-free atomic add.
inline void requestInterrupt() noexcept {
  interruptRequests.fetch_add(1, std::memory_order_relaxed);
}

// One piece of work's view of the requests: those made after it began stop it.
class StopPoll {
 public:
  StopPoll() : seen_(interruptRequests.load(std::memory_order_relaxed)) {}
  bool requested() const { return interruptRequests.load(std::memory_order_relaxed) != seen_; }
  void check() const {
    if (requested()) throw Interrupted();
  }

 private:
  uint64_t seen_;
};

}  // namespace trel
