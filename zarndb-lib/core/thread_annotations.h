#pragma once
// Clang thread-safety annotations and the annotated locks the engine uses.
//
// Under clang with -Wthread-safety the compiler checks that every access to a
// GUARDED_BY field happens with its lock held and that functions marked
// REQUIRES are only called with it; under g++ every macro is empty. The
// standard mutexes carry no annotations, so the code that wants checking
// holds a Mutex, RecursiveMutex or storage::WriterPreferringRwLock and takes
// it through the scoped locks below.

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define ZARN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZARN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ZARN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ZARN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ZARN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ZARN_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ZARN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ZARN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ZARN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ZARN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) ZARN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ZARN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ZARN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ZARN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) ZARN_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZARN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) ZARN_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) ZARN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ZARN_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) ZARN_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ZARN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace zarndb::core {

// std::mutex as a capability the analysis knows.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  [[nodiscard]] bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// std::recursive_mutex likewise. The analysis does not count recursion: a
// function that takes it while its caller holds it is not flagged, since each
// function is checked on its own.
class CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::recursive_mutex mu_;
};

// std::shared_mutex likewise: exclusive for writers, shared for readers.
class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReadLock {
 public:
  explicit ReadLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReadLock() RELEASE() { mu_.unlock_shared(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a Mutex, RecursiveMutex or SharedMutex exclusively for its scope. unlock() and lock() let a
// scope give the lock up early or take it again (also what
// std::condition_variable_any calls while it waits).
template <class M>
class SCOPED_CAPABILITY BasicLock {
 public:
  explicit BasicLock(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  // Takes over a hold made with a successful try_lock.
  BasicLock(M& mu, std::adopt_lock_t) REQUIRES(mu) : mu_(mu) {}
  ~BasicLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  BasicLock(const BasicLock&) = delete;
  BasicLock& operator=(const BasicLock&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }

 private:
  M& mu_;
  bool held_ = true;
};

using MutexLock = BasicLock<Mutex>;
using RecursiveLock = BasicLock<RecursiveMutex>;
using WriteLock = BasicLock<SharedMutex>;

}  // namespace zarndb::core
