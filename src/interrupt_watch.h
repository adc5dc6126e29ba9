// Ctrl-C during a call that runs without the interpreter lock. While a watch is open,
// SIGINT also requests an interrupt of the kernels (interrupt.h) and then reaches the
// handler that was there before (the interpreter's). A kernel that sees the request
// throws Interrupted; the call then ends in the interpreter's signal handling, with
// nothing of the call's left behind.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <utility>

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

// Runs `work` without the interpreter lock under a watch, its kernels polling
// (stopPoint) through this thread's stop scope. A signal during it runs the
// interpreter's handlers once the work has stopped and `undo()` has put back what it
// changed: the exception they raise (KeyboardInterrupt) leaves the call; when they
// raise none, the work runs again from its start. Any other failure of the work is
// undone too.
template <typename Work, typename Undo>
auto interruptible(Work&& work, Undo&& undo) {
  const InterruptWatch watch;
  for (;;) {
    try {
      const StopPoll poll;
      // A signal that came before the watch (or the poll) is handled before the work.
      if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
      const StopScope scope(&poll);
      pybind11::gil_scoped_release unlocked;
      auto result = work();
      // A signal that came too late for the kernels to see is handled before the result.
      poll.check();
      return result;
    } catch (const Interrupted&) {
      undo();
      if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
    } catch (...) {
      undo();
      throw;
    }
  }
}

// The same for work that changes nothing it does not return.
template <typename Work>
auto interruptible(Work&& work) {
  return interruptible(std::forward<Work>(work), [] {});
}

}  // namespace trel
