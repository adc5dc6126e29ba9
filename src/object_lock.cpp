#include "object_lock.h"

#include <Python.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

namespace trel {

namespace {
// Waiters of every object sleep here; a release with waiters wakes them all, and
// each looks at its own object again.
std::mutex waitMutex;
std::condition_variable freed;
// Installed when the module loads: every fork after that runs forked() in its child.
[[maybe_unused]] const bool forkHandlerInstalled =
    pthread_atfork(nullptr, nullptr, ObjectLock::forked) == 0;
}  // namespace

unsigned ObjectLock::forks_ = 0;

void ObjectLock::forked() {
  ++forks_;
  // A thread of the parent may have held the mutex at the fork; none of the child does.
  new (&waitMutex) std::mutex();
  new (&freed) std::condition_variable();
}

void ObjectLock::waitUntilFree() const {
  ++waiters_;
  PyThreadState* saved = Py_IsInitialized() && PyGILState_Check() ? PyEval_SaveThread() : nullptr;
  {
    std::unique_lock<std::mutex> sleeping(waitMutex);
    freed.wait(sleeping, [this] { return !held_.load(std::memory_order_acquire); });
  }
  if (saved != nullptr) PyEval_RestoreThread(saved);
  --waiters_;
}

void ObjectLock::wakeWaiters() {
  // Under the waiters' mutex: a waiter between its test and its sleep cannot miss it.
  const std::lock_guard<std::mutex> wake(waitMutex);
  freed.notify_all();
}

ObjectLock::Guard::Guard(std::vector<const ObjectLock*> locks) : many_(std::move(locks)) {
  std::sort(many_.begin(), many_.end(), std::less<const ObjectLock*>());
  many_.erase(std::unique(many_.begin(), many_.end()), many_.end());
  locks_ = many_.data();
  count_ = many_.size();
  acquire();
}

void ObjectLock::Guard::acquire() {
  const std::thread::id self = std::this_thread::get_id();
  for (;;) {
    const ObjectLock* busy = nullptr;
    for (size_t i = 0; i < count_ && busy == nullptr; ++i) {
      const ObjectLock* l = locks_[i];
      if (!l->held_.load(std::memory_order_relaxed)) continue;
      if (l->generation_ != forks_) {
        throw std::runtime_error(
            "this object was in use by another thread when the process forked: its state is "
            "unknown in this process; make it afresh here (from bytes or a new digest)");
      }
      if (l->owner_ == self) {
        throw std::runtime_error("this object is already in use by a call on the same thread");
      }
      busy = l;
    }
    if (busy == nullptr) break;
    busy->waitUntilFree();
  }
  for (size_t i = 0; i < count_; ++i) {
    locks_[i]->held_.store(true, std::memory_order_relaxed);
    locks_[i]->owner_ = self;
    locks_[i]->generation_ = forks_;
  }
}

}  // namespace trel
