// One Python-facing call at a time on an object: a call that finds the object in
// use by another thread waits for it, with the interpreter lock released while it
// waits, so that the holder can take the interpreter lock again and finish.
#pragma once

#include <atomic>
#include <utility>
#include <mutex>
#include <thread>
#include <vector>

namespace trel {

class ObjectLock {
 public:
  ObjectLock() = default;
  // A copied or moved-to object is a new object: its lock starts free.
  ObjectLock(const ObjectLock&) noexcept {}
  ObjectLock& operator=(const ObjectLock&) noexcept { return *this; }

  // Holds one or more locks for its lifetime. Several locks are taken in one global
  // order (by address, each once), so two calls over the same objects never deadlock.
  // A call from inside a call on the same object and thread is refused (RuntimeError):
  // it would wait for itself.
  class Guard {
   public:
    explicit Guard(const ObjectLock& lock);
    explicit Guard(std::vector<const ObjectLock*> locks);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    void acquire();
    std::vector<const ObjectLock*> held_;
  };

 private:
  // The lock is state of the calls, not of the object's value: const objects lock too.
  bool ownedHere() const { return owner_.load() == std::this_thread::get_id(); }
  bool tryTake() const;
  void take() const;
  void give() const;

  mutable std::mutex mutex_;
  mutable std::atomic<std::thread::id> owner_{};
};

}  // namespace trel
