/*
 * Keeps the process-wide request count and lets kernels poll it.
 */
#include "interrupt.h"

namespace trel {

std::atomic<uint64_t> interruptRequests{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "a signal handler must not take a lock");

void stopPoint() {
  // Null outside any StopScope: returns without throwing.
  if (const StopPoll* poll = StopScope::current()) poll->check();
}

}  // namespace trel
