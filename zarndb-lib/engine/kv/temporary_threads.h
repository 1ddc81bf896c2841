#pragma once
// Work split over a few threads that live only for one call: the engine owns
// no long-lived threads, but a large rebuild or block read may use the cores
// while it runs.

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace zarndb::kv {

// Threads for `items` pieces of work, at least `per_thread` each, at most 8.
inline std::size_t temporary_thread_count(std::size_t items, std::size_t per_thread) {
  const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(items / std::max<std::size_t>(1, per_thread), 1, std::min<std::size_t>(hw, 8));
}

// Runs part(t) for every t in [0, parts): part 0 on the calling thread, the
// others on temporary threads (inline when a thread cannot be started); all
// have finished when this returns. `part` must not throw.
template <class Part>
void run_parts(std::size_t parts, Part&& part) {
  std::vector<std::jthread> workers;
  workers.reserve(parts > 0 ? parts - 1 : 0);
  for (std::size_t t = 1; t < parts; ++t) {
    try {
      workers.emplace_back([&part, t] { part(t); });
    } catch (const std::system_error&) {
      part(t);
    }
  }
  if (parts > 0) part(0);
}

}  // namespace zarndb::kv
