// Mutexes that say what they guard. State is declared `GUARDED_BY(mu_)` beside
// its mutex, functions that expect a lock held `REQUIRES(mu_)`, and clang's
// thread-safety analysis (-Wthread-safety, on in the clang build) rejects an
// access without the lock, a lock taken twice and one left held. The standard
// mutexes carry no such attributes, so the types here wrap them; other
// compilers see the plain types, the macros expanding to nothing.
//
// Thread-safety: a Mutex or SharedMutex may be taken from any thread; a lock
// object (MutexLock, ReaderLock, WriterLock) belongs to the thread that made
// it. A CondVar may be notified from any thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define LOCKS_ATTRIBUTE_(x) __attribute__((x))
#else
#define LOCKS_ATTRIBUTE_(x)
#endif

// A type that is a lock (of `kind`, as the analysis names it in warnings).
#define CAPABILITY(kind) LOCKS_ATTRIBUTE_(capability(kind))
// A type whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY LOCKS_ATTRIBUTE_(scoped_lockable)
// A member read and written only with `mu` held (read with it held shared).
#define GUARDED_BY(mu) LOCKS_ATTRIBUTE_(guarded_by(mu))
// A function called with the locks held.
#define REQUIRES(...) LOCKS_ATTRIBUTE_(requires_capability(__VA_ARGS__))
// A function called without the locks, which it takes itself.
#define EXCLUDES(...) LOCKS_ATTRIBUTE_(locks_excluded(__VA_ARGS__))
// A function that takes the locks and returns holding them (`this` when none is named).
#define ACQUIRE(...) LOCKS_ATTRIBUTE_(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) LOCKS_ATTRIBUTE_(acquire_shared_capability(__VA_ARGS__))
// A function that releases locks held on entry.
#define RELEASE(...) LOCKS_ATTRIBUTE_(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) LOCKS_ATTRIBUTE_(release_shared_capability(__VA_ARGS__))
// A function that holds the locks on return exactly when it returns the first argument.
#define TRY_ACQUIRE(...) LOCKS_ATTRIBUTE_(try_acquire_capability(__VA_ARGS__))
// A function that returns only when the locks are held, telling the analysis so.
#define ASSERT_CAPABILITY(...) LOCKS_ATTRIBUTE_(assert_capability(__VA_ARGS__))
// A function that the analysis leaves out; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS LOCKS_ATTRIBUTE_(no_thread_safety_analysis)

namespace locks {

class CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis that the calling thread holds the lock, where it
  // cannot follow how it was taken; checks nothing.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Readers share it; a writer holds it alone.
class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Marks a MutexLock that takes over a lock that the calling thread holds.
struct AdoptLock {};
inline constexpr AdoptLock kAdoptLock{};

// Holds a Mutex until it ends; in between it may be released and taken again.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  MutexLock(Mutex& mu, AdoptLock) REQUIRES(mu) : mu_(mu) {}
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }
  void Unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Holds a SharedMutex alone until it ends.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared until it ends.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Waits for a change that another thread makes under a Mutex. Wake-ups may
// be spurious: wait in a loop over the condition, which the analysis then
// sees read under the lock.
class CondVar {
 public:
  // Releases `mu` while it waits, and takes it again before it returns.
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace locks
