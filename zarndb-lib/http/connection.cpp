/*
 * Holds helpers for connections: a cached HTTP date, a count of held body bytes that triggers a
 * memory trim after a burst, and a stop hook. The byte count is shared by the whole process, the
 * date is cached per thread, and each ConnectionControl guards its hook with its own mutex.
 */
#include "zarndb-lib/http/connection.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <cstdio>
#include <ctime>

#include <boost/asio/post.hpp>

#include "zarndb-lib/http/blocking.h"

namespace zarndb::http {

// The view points into this thread's buffer, which a call in a later second overwrites.
std::string_view http_date() {
  struct Cache {
    std::time_t second = -1;
    char text[32] = {};
    std::size_t size = 0;
  };
  thread_local Cache cache;
  std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    int n = std::snprintf(cache.text, sizeof cache.text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                          tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cache.size = n > 0 ? std::size_t(n) : 0;
    cache.second = now;
  }
  return {cache.text, cache.size};
}

namespace {

// A burst worth trimming after: this much held at once.
constexpr std::int64_t kTrimBurst = 16 << 20;

std::atomic<std::int64_t> g_held{0};
std::atomic<std::int64_t> g_peak{0};  // since the last trim
std::atomic<bool> g_trimming{false};

}  // namespace

void body_bytes_held(std::int64_t delta) {
  const std::int64_t now = g_held.fetch_add(delta, std::memory_order_relaxed) + delta;
  if (delta >= 0) {
    std::int64_t peak = g_peak.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop also ends once another thread has stored a
    // higher value.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    return;
  }
#if defined(__GLIBC__)
  // Most of the burst is gone: give it back, off the connection threads.
  if (g_peak.load(std::memory_order_relaxed) >= kTrimBurst && now <= kTrimBurst / 4 &&
      !g_trimming.exchange(true)) {
    // A burst of 20 MiB is trimmed once 4 MiB or less is held; restarting the peak here makes the
    // next trim wait for a new burst.
    g_peak.store(now, std::memory_order_relaxed);
    boost::asio::post(blocking_pool(), [] {
      ::malloc_trim(0);
      g_trimming.store(false);
    });
  }
#endif
}

void ConnectionControl::on_stop(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!stopped_) {
      on_stop_ = std::move(fn);
      return;
    }
  }
  if (fn) fn();
}

void ConnectionControl::stop() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    fn = std::move(on_stop_);
  }
  // Called after the mutex is released, so the hook may use this object without deadlocking.
  if (fn) fn();
}

}  // namespace zarndb::http
