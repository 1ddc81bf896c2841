#pragma once
// A read-write lock that lets a waiting writer in before new readers.
//
// std::shared_mutex on glibc is a default pthread rwlock, which prefers readers:
// a steady stream of entry reads could keep every writer out for good. This lock
// uses glibc's writer-preferring kind instead. Shared locking is not recursive:
// a thread that holds the lock shared and asks for it shared again may wait
// behind a queued writer forever, so callers never nest shared holds.
//
// A capability for the thread-safety analysis: take it through WriterLock and
// ReaderLock (or their try forms) so that the fields it guards are checked.

#include <pthread.h>

#include <mutex>

#include "zarndb-lib/core/thread_annotations.h"

namespace zarndb::storage {

class CAPABILITY("rwlock") WriterPreferringRwLock {
 public:
  WriterPreferringRwLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~WriterPreferringRwLock() { pthread_rwlock_destroy(&lock_); }
  WriterPreferringRwLock(const WriterPreferringRwLock&) = delete;
  WriterPreferringRwLock& operator=(const WriterPreferringRwLock&) = delete;

  void lock() ACQUIRE() { pthread_rwlock_wrlock(&lock_); }
  [[nodiscard]] bool try_lock() TRY_ACQUIRE(true) { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() RELEASE() { pthread_rwlock_unlock(&lock_); }

  void lock_shared() ACQUIRE_SHARED() { pthread_rwlock_rdlock(&lock_); }
  [[nodiscard]] bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() RELEASE_SHARED() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// Holds the lock exclusively for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(WriterPreferringRwLock& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  // Takes over a hold made with a successful try_lock.
  WriterLock(WriterPreferringRwLock& mu, std::adopt_lock_t) REQUIRES(mu) : mu_(mu) {}
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  WriterPreferringRwLock& mu_;
};

// Holds the lock shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(WriterPreferringRwLock& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  WriterPreferringRwLock& mu_;
};

}  // namespace zarndb::storage
