// What every parallel region of trel shares: whether this process may start one.
#pragma once

#include <atomic>

namespace trel {

// libgomp cannot start a parallel region in a child forked from a process that
// already ran one; such a child runs its work on the calling thread instead.
extern std::atomic<bool> forkedChild;

}  // namespace trel
