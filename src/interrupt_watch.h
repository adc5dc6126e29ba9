// Ctrl-C during a call that runs without the interpreter lock. While a watch is open,
// SIGINT also requests an interrupt of the kernels (interrupt.h) and then reaches the
// handler that was there before (the interpreter's). A kernel that sees the request
// throws Interrupted; the call then ends in the interpreter's signal handling, with
// nothing of the call's left behind.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "interrupt.h"

namespace trel {

// Open with the interpreter lock held; watches nest across threads, and the last one
// closed puts the handler back (unless another was installed meanwhile).
class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
};

// Runs `work` without the interpreter lock under a watch. A signal during it runs the
// interpreter's handlers once the work has stopped: the exception they raise
// (KeyboardInterrupt) leaves the call; when they raise none, interrupted work runs
// again from its start, so `work` must be repeatable.
template <typename Work>
auto interruptible(Work&& work) {
  const InterruptWatch watch;
  for (;;) {
    const uint64_t before = interruptRequests.load();
    try {
      pybind11::gil_scoped_release unlocked;
      auto result = work();
      // A signal that came too late for the kernels to see is handled before the result.
      if (interruptRequests.load() != before) throw Interrupted();
      return result;
    } catch (const Interrupted&) {
      if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
    }
  }
}

}  // namespace trel
