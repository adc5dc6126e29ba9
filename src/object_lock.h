// One Python-facing call at a time on an object: a call that finds the object in
// use by another thread waits for it, with the interpreter lock released while it
// waits, so that the holder can take the interpreter lock again and finish.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

namespace trel {

// Taken and given back with the interpreter lock held (every Python-facing call
// starts and ends with it), which orders them; only a waiter reads the flag
// without it. So the uncontended path costs no atomic read-modify-write.
class ObjectLock {
 public:
  ObjectLock() = default;
  // A copied or moved-to object is a new object: its lock starts free.
  ObjectLock(const ObjectLock&) noexcept {}
  ObjectLock& operator=(const ObjectLock&) noexcept { return *this; }

  // Run in every forked child (installed when the module loads): counts the fork and
  // makes the waiters' mutex afresh.
  static void forked();

  // Holds one or more locks for its lifetime, taking them all at once when all are
  // free, so that no call holds one lock while it waits for another: two calls over
  // the same objects in any order never deadlock. A call from inside a call on the
  // same object and thread is refused (RuntimeError): it would wait for itself. So is,
  // in a forked child, a call on an object that a call of the parent held at the
  // fork: no thread of the child will give it back, and its state may be half-changed.
  class Guard {
   public:
    // Inline: a free lock is taken with two plain stores.
    explicit Guard(const ObjectLock& lock) : one_(&lock), count_(1) {
      if (lock.held_.load(std::memory_order_relaxed)) {
        acquire();
      } else {
        lock.held_.store(true, std::memory_order_relaxed);
        lock.owner_ = std::this_thread::get_id();
        lock.generation_ = forks_;
      }
    }
    // Each distinct lock once, in address order.
    explicit Guard(std::vector<const ObjectLock*> locks);
    ~Guard() {
      for (size_t i = count_; i > 0; --i) locks_[i - 1]->give();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    void acquire();
    // The locks: one_ alone, or many_ (no allocation for one lock).
    const ObjectLock* one_ = nullptr;
    std::vector<const ObjectLock*> many_;
    const ObjectLock* const* locks_ = &one_;
    size_t count_ = 0;
  };

 private:
  // Returns with the lock free or held by another thread; waits without the
  // interpreter lock, and takes it back before returning.
  void waitUntilFree() const;
  void give() const {
    owner_ = std::thread::id();
    held_.store(false, std::memory_order_release);
    if (waiters_ > 0) wakeWaiters();
  }
  static void wakeWaiters();
  static unsigned forks_;  // the forks between the first process and this one

  // The lock is state of the calls, not of the object's value: const objects lock too.
  mutable std::atomic<bool> held_{false};
  mutable std::thread::id owner_;
  mutable int waiters_ = 0;
  mutable unsigned generation_ = 0;  // forks_ when the lock was taken
};

}  // namespace trel
