// Task queue benchmark: ZARNDB_BENCH_TASKS (10,000 by default) no-op tasks
// queued into a fresh database, then taken and finished one by one through the
// worker (dequeue, the two status writes, the prune after each task). Reports
// the rates and the bytes one enqueue writes (the record plus the rewritten
// registry segment, and the head when a segment begins) at the 100th and at
// the last task, beside what a registry written as one array of every id
// would rewrite at the same points.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "bench/bench_util.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tasks/task_queue.h"
#include "zarndb-lib/engine/tasks/task_worker.h"
#include "zarndb-lib/engine/versions/gc.h"

using namespace zarndb;

namespace {

using bench::check;

std::size_t stored_size(storage::StorageEngine& engine, const core::Bytes& key) {
  auto entry = engine.get_entry(key);
  return entry && *entry ? (*entry)->value.size() : 0;
}

}  // namespace

int main() {
  const std::uint64_t n = bench::env_u64("ZARNDB_BENCH_TASKS", 10'000);
  const auto dir = bench::temp_dir("tasks");
  auto opened = database::Database::create(dir / "tasks.zarndb");
  if (!opened) {
    std::fprintf(stderr, "create failed: %s\n", opened.error().message().c_str());
    return 1;
  }
  std::shared_ptr<database::Database> db = std::move(*opened);
  auto queue = std::make_shared<tasks::TaskQueue>(db->shared_engine());

  std::size_t segments = 0;
  std::uint64_t bytes_at_100 = 0, bytes_at_last = 0, array_at_100 = 0, array_at_last = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::uint64_t i = 1; i <= n; ++i) {
    auto task = queue->enqueue("noop", "{}");
    check(task, "enqueue");
    if (i == 100 || i == n) {
      const std::uint64_t segment = (i - 1) / tasks::kRegistrySegmentIds;
      std::uint64_t bytes = stored_size(db->engine(), versions::task_record_key(task->id)) +
                            stored_size(db->engine(), versions::task_registry_segment_key(segment));
      if ((i - 1) % tasks::kRegistrySegmentIds == 0) bytes += stored_size(db->engine(), versions::task_registry_key());
      (i == 100 ? bytes_at_100 : bytes_at_last) = bytes;
      // One array of i quoted ids with commas and brackets, plus the record.
      (i == 100 ? array_at_100 : array_at_last) =
          stored_size(db->engine(), versions::task_record_key(task->id)) + i * 39 + 1;
    }
    segments = (i + tasks::kRegistrySegmentIds - 1) / tasks::kRegistrySegmentIds;
  }
  const double enqueue_s = bench::seconds_since(t0);

  auto kinds = std::make_shared<tasks::TaskKinds>();
  kinds->add("noop", [](tasks::TaskRun&) { return tasks::TaskOutcome::completed("done"); });
  tasks::TaskWorker worker(queue, kinds, nullptr);
  const auto t1 = std::chrono::steady_clock::now();
  std::uint64_t ran = 0;
  while (true) {
    auto next = worker.run_next_task({});
    check(next, "run_next_task");
    if (!*next) break;
    ++ran;
  }
  const double run_s = bench::seconds_since(t1);

  std::printf("tasks                                 %12llu (%zu registry segments)\n",
              static_cast<unsigned long long>(n), segments);
  std::printf("enqueue                               %12.0f tasks/s\n", n / enqueue_s);
  std::printf("dequeue + run + finish + prune        %12.0f tasks/s (%llu run)\n", ran / run_s,
              static_cast<unsigned long long>(ran));
  std::printf("bytes written by enqueue #100         %12llu (one-array registry: %llu)\n",
              static_cast<unsigned long long>(bytes_at_100), static_cast<unsigned long long>(array_at_100));
  std::printf("bytes written by enqueue #%-6llu      %12llu (one-array registry: %llu)\n",
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(bytes_at_last),
              static_cast<unsigned long long>(array_at_last));
  std::printf("growth of that cost, #%llu / #100     %12.2f (one-array registry: %.2f)\n",
              static_cast<unsigned long long>(n), double(bytes_at_last) / double(bytes_at_100),
              double(array_at_last) / double(array_at_100));
  queue.reset();
  db.reset();
  bench::remove_temp_dirs();
  return ran == n ? 0 : 1;
}
