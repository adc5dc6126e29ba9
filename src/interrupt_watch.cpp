#include "interrupt_watch.h"

#include <csignal>

namespace trel {

#ifdef _WIN32

InterruptWatch::InterruptWatch() {}
InterruptWatch::~InterruptWatch() {}

#else

namespace {

// Guarded by the interpreter lock, which every watch is opened and closed under.
struct sigaction previous {};
int openWatches = 0;
bool chained = false;

// A request, then the handler found on opening: the interpreter's trips its flag.
void onInterrupt(int signal, siginfo_t* info, void* context) {
  requestInterrupt();
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    if (previous.sa_sigaction != nullptr) previous.sa_sigaction(signal, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
  }
}

bool isOurs(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == &onInterrupt;
}

}  // namespace

InterruptWatch::InterruptWatch() {
  if (openWatches++ > 0) return;
  struct sigaction found {};
  if (sigaction(SIGINT, nullptr, &found) != 0) return;
  // Ignored or default SIGINT: nothing would handle the signal after the work stopped.
  const bool handled = (found.sa_flags & SA_SIGINFO) != 0
                           ? found.sa_sigaction != nullptr
                           : found.sa_handler != SIG_DFL && found.sa_handler != SIG_IGN;
  if (!handled || isOurs(found)) return;
  struct sigaction ours {};
  ours.sa_sigaction = &onInterrupt;
  ours.sa_flags = SA_SIGINFO | (found.sa_flags & SA_ONSTACK);
  ours.sa_mask = found.sa_mask;
  previous = found;
  chained = sigaction(SIGINT, &ours, nullptr) == 0;
}

InterruptWatch::~InterruptWatch() {
  if (--openWatches > 0 || !chained) return;
  chained = false;
  struct sigaction now {};
  // A handler installed while the watch was open (signal.signal) stays.
  if (sigaction(SIGINT, nullptr, &now) == 0 && isOurs(now)) sigaction(SIGINT, &previous, nullptr);
}

#endif

}  // namespace trel
