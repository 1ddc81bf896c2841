#pragma once
// The one cancellation signal of a running server: the start command triggers
// it on Ctrl-C, and every background service (the engine flush ticker, later
// the sync loop, the scheduler, ...) ends once it sees it. Shared by
// shared_ptr; thread-safe; triggering is final.

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace zarndb::server {

class ShutdownSignal {
 public:
  void trigger() {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(mu_);
      if (triggered_.exchange(true, std::memory_order_acq_rel)) return;
      run.swap(on_trigger_);
    }
    for (auto& fn : run) fn();
  }
  bool triggered() const { return triggered_.load(std::memory_order_acquire); }

  // For services that sleep instead of polling: `fn` runs once, on the
  // triggering thread (at once, here, when already triggered). It must not
  // block for long.
  void on_trigger(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (!triggered_.load(std::memory_order_acquire)) {
        on_trigger_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

 private:
  std::atomic<bool> triggered_{false};
  std::mutex mu_;
  std::vector<std::function<void()>> on_trigger_;  // guarded by mu_
};

}  // namespace zarndb::server
