#include "object_lock.h"

#include <Python.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace trel {

bool ObjectLock::tryTake() const {
  if (!mutex_.try_lock()) return false;
  owner_.store(std::this_thread::get_id());
  return true;
}

void ObjectLock::take() const {
  mutex_.lock();
  owner_.store(std::this_thread::get_id());
}

void ObjectLock::give() const {
  owner_.store(std::thread::id());
  mutex_.unlock();
}

ObjectLock::Guard::Guard(const ObjectLock& lock) : held_{&lock} { acquire(); }

ObjectLock::Guard::Guard(std::vector<const ObjectLock*> locks) : held_(std::move(locks)) {
  std::sort(held_.begin(), held_.end(), std::less<const ObjectLock*>());
  held_.erase(std::unique(held_.begin(), held_.end()), held_.end());
  acquire();
}

void ObjectLock::Guard::acquire() {
  for (const ObjectLock* l : held_) {
    if (l->ownedHere()) {
      held_.clear();
      throw std::runtime_error("this object is already in use by a call on the same thread");
    }
  }
  size_t taken = 0;
  while (taken < held_.size() && held_[taken]->tryTake()) ++taken;
  if (taken == held_.size()) return;
  // Contended: wait without the interpreter lock, whose holder may be the thread
  // that must take it back to finish and free the object.
  PyThreadState* saved = Py_IsInitialized() && PyGILState_Check() ? PyEval_SaveThread() : nullptr;
  for (; taken < held_.size(); ++taken) held_[taken]->take();
  if (saved != nullptr) PyEval_RestoreThread(saved);
}

ObjectLock::Guard::~Guard() {
  for (size_t i = held_.size(); i > 0; --i) held_[i - 1]->give();
}

}  // namespace trel
