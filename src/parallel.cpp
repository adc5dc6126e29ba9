#include "parallel.h"

#include <pthread.h>

namespace trel {

std::atomic<bool> forkedChild{false};

namespace {
void markForkedChild() { forkedChild.store(true); }
// Installed when the module loads: every fork after that marks its child.
[[maybe_unused]] const bool forkHandlerInstalled =
    pthread_atfork(nullptr, nullptr, markForkedChild) == 0;
}  // namespace

}  // namespace trel
