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

// The poll of the interruptible call running on this thread, if any; parallel regions
// hand it to their threads. Work outside such a call never stops.
class StopScope {
 public:
  explicit StopScope(const StopPoll* poll) : outer_(current_) { current_ = poll; }
  ~StopScope() { current_ = outer_; }
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;
  static const StopPoll* current() { return current_; }

 private:
  static inline thread_local const StopPoll* current_ = nullptr;
  const StopPoll* outer_;
};

// The poll of the interruptible call running on this thread, else a fresh one: work
// that starts a poll of its own part way through a call still stops for a request
// made since the call began (one made while an earlier step ran without polling).
inline StopPoll callPoll() {
  const StopPoll* poll = StopScope::current();
  return poll != nullptr ? *poll : StopPoll();
}

// Where long kernels may stop: between pieces of about a millisecond of work or less.
// Interrupted once a request came after the call on this thread began. Out of line:
// a hot loop that polls now and then keeps its registers.
void stopPoint();

}  // namespace trel
