/*
 * Creates two process-wide thread pools on first use and keeps one count of the jobs handed to
 * them. post_job calls job_started before queuing and job_finished as the job's last step, so
 * waiting for a zero count covers jobs in both pools.
 */
#include "zarndb-lib/http/blocking.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zarndb::http {

boost::asio::thread_pool& blocking_pool() {
  // Never destroyed: work may still be queued while static objects go away.
  static auto* pool = new boost::asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
  return *pool;
}

boost::asio::thread_pool& waiting_pool() {
  static auto* pool = new boost::asio::thread_pool(kWaitingPoolThreads);
  return *pool;
}

namespace {
struct JobCount {
  std::mutex mu;
  std::condition_variable idle;
  std::uint64_t out = 0;
};
JobCount& job_count() {
  static auto* count = new JobCount;  // outlives the pool's last job
  return *count;
}
}  // namespace

namespace detail {
void job_started() {
  std::lock_guard lock(job_count().mu);
  ++job_count().out;
}
void job_finished() {
  auto& count = job_count();
  std::lock_guard lock(count.mu);
  if (--count.out == 0) count.idle.notify_all();
}
}  // namespace detail

bool wait_for_blocking_jobs(std::chrono::milliseconds limit) {
  auto& count = job_count();
  std::unique_lock lock(count.mu);
  // The predicate is tested before sleeping, so a zero count returns true at once, even with a
  // limit of 0.
  return count.idle.wait_for(lock, limit, [&] { return count.out == 0; });
}

}  // namespace zarndb::http
