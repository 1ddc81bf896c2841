#pragma once
// The one cancellation signal of a running server: the start command triggers
// it on Ctrl-C, and every background service (the engine flush ticker, later
// the sync loop, the scheduler, ...) ends once it sees it. Shared by
// shared_ptr; thread-safe; triggering is final.

#include <atomic>

namespace zarndb::server {

class ShutdownSignal {
 public:
  void trigger() { triggered_.store(true, std::memory_order_release); }
  bool triggered() const { return triggered_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> triggered_{false};
};

}  // namespace zarndb::server
