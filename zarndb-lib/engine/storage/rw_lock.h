#pragma once
// A read-write lock that lets a waiting writer in before new readers.
//
// std::shared_mutex on glibc is a default pthread rwlock, which prefers readers:
// a steady stream of entry reads could keep every writer out for good. This lock
// uses glibc's writer-preferring kind instead. Shared locking is not recursive:
// a thread that holds the lock shared and asks for it shared again may wait
// behind a queued writer forever, so callers never nest shared holds.
//
// Meets the SharedLockable requirements: use std::unique_lock / std::shared_lock.

#include <pthread.h>

namespace zarndb::storage {

class WriterPreferringRwLock {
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

  void lock() { pthread_rwlock_wrlock(&lock_); }
  bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() { pthread_rwlock_unlock(&lock_); }

  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

}  // namespace zarndb::storage
