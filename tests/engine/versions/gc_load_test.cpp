// Garbage collection while four writers store, overwrite, rename and delete
// files and take snapshots: afterwards every write a writer saw succeed reads
// back, at HEAD and at every snapshot it took that is still listed, and every
// listing decodes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/versions/versions_fixture.h"
#include "zarndb-lib/engine/versions/gc.h"
#include "zarndb-lib/engine/versions/version_access.h"

namespace zarndb::versions::testing {
namespace {

using namespace std::chrono_literals;
using Files = std::map<std::string, std::string>;  // path -> content

constexpr int kWriters = 4;
constexpr int kGcRuns = 20;
constexpr auto kTimeLimit = 60s;
constexpr int kMaxOpsPerWriter = 5000;
constexpr int kWritesBetweenRuns = 10;

// A snapshot a writer was handed back: its name (another's when HEAD was
// already pinned), its root and the writer's files then.
struct TakenSnapshot {
  std::string name;
  core::Bytes root;
  Files files;
};

// What one writer knows it wrote: its directory's files now, and at each of
// its snapshots.
struct WriterModel {
  Files files;
  std::vector<TakenSnapshot> snapshots;
  std::vector<std::string> failures;
  int acknowledged = 0;
};

class GcLoadTest : public VersionsTest {
 protected:
  void write_loop(int w, WriterModel& model) {
    std::mt19937 rng(1234 + w);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const std::string dir = "/w" + std::to_string(w);
    VersionManager manager(tree());
    auto fail = [&](const std::string& what, const core::EngineError& e) {
      model.failures.push_back(what + ": " + e.message());
    };
    for (int op = 0; op < kMaxOpsPerWriter && !stop_.load(); ++op) {
      const int roll = pick(100);
      if (roll < 55 || model.files.empty()) {
        // A small pool of contents: stores often find their chunk present,
        // sometimes one that only garbage still holds.
        const std::string path = dir + (pick(4) == 0 ? "/sub/f" : "/f") + std::to_string(pick(12));
        std::string content = "w" + std::to_string(w) + "-content-" + std::to_string(pick(25));
        if (pick(20) == 0) content += std::string(300'000, static_cast<char>('a' + pick(3)));
        auto r = ops().store_file(ctx_, path, bytes_of(content), std::nullopt);
        if (!r) {
          fail("store " + path, r.error());
          continue;
        }
        model.files[path] = content;
      } else if (roll < 70) {
        auto it = std::next(model.files.begin(), pick(static_cast<int>(model.files.size())));
        const std::string to = dir + "/r" + std::to_string(op);
        auto r = ops().rename_file(ctx_, it->first, to);
        if (!r) {
          fail("rename " + it->first, r.error());
          continue;
        }
        model.files[to] = it->second;
        model.files.erase(it);
      } else if (roll < 97) {
        auto it = std::next(model.files.begin(), pick(static_cast<int>(model.files.size())));
        if (auto r = ops().delete_file(ctx_, it->first); !r) {
          fail("delete " + it->first, r.error());
          continue;
        }
        model.files.erase(it);
      } else {
        const std::string name = "w" + std::to_string(w) + "-snap-" + std::to_string(op);
        auto r = manager.create_snapshot(ctx_, name, {});
        if (!r) {
          fail("snapshot " + name, r.error());
          continue;
        }
        // Unchanged HEAD: the snapshot handed back pins the same tree, for as
        // long as it lives.
        model.snapshots.push_back(TakenSnapshot{r->info.name, r->info.root_hash, model.files});
      }
      ++model.acknowledged;
      ++progress_;
    }
    ++writers_done_;
  }

  // Every listing from `dir` down decodes; returns the file paths under it.
  void walk(const std::string& dir, std::vector<std::string>& files) {
    auto children = ops().list_directory(dir);
    ASSERT_TRUE(children) << dir << ": " << children.error().message();
    for (const auto& c : *children) {
      const std::string p = dir == "/" ? "/" + c.name : dir + "/" + c.name;
      if (c.entry_type == tree::kChildDirectory) walk(p, files);
      else if (c.entry_type == tree::kChildFile) files.push_back(p);
    }
  }

  void verify(const std::vector<WriterModel>& models) {
    auto listed_snapshots = VersionManager(tree()).list_snapshots();
    ASSERT_TRUE(listed_snapshots) << listed_snapshots.error().message();
    std::map<std::string, core::Bytes> live_snapshots;  // name -> root
    for (const SnapshotInfo& s : *listed_snapshots) live_snapshots.emplace(s.name, s.root_hash);
    std::size_t live_files = 0;
    for (int w = 0; w < kWriters; ++w) {
      SCOPED_TRACE("writer " + std::to_string(w));
      const WriterModel& m = models[w];
      for (const auto& [path, content] : m.files) {
        auto read = ops().read_file(path);
        ASSERT_TRUE(read) << path << ": " << read.error().message();
        EXPECT_EQ(text_of(*read), content) << path;
      }
      live_files += m.files.size();
      for (std::size_t s = 0; s < m.snapshots.size(); ++s) {
        const auto& [name, root, files] = m.snapshots[s];
        SCOPED_TRACE("snapshot " + name);
        auto live = live_snapshots.find(name);
        if (live == live_snapshots.end()) {
          // A pre-GC snapshot handed back for an unchanged HEAD is retired by
          // a later collection like any other, and its tree with it. Nothing
          // here removes the writers' own.
          EXPECT_TRUE(name.starts_with(kPreGcSnapshotPrefix)) << "snapshot " << s << " is no longer listed";
          continue;
        }
        EXPECT_EQ(core::to_hex(live->second), core::to_hex(root)) << "snapshot " << s;
        for (const auto& [path, content] : files) {
          auto read = read_file_at_version(versions(), root, path);
          ASSERT_TRUE(read) << "snapshot " << s << " " << path << ": " << read.error().message();
          EXPECT_EQ(text_of(*read), content) << "snapshot " << s << " " << path;
        }
        const std::string dir = "/w" + std::to_string(w);
        if (!files.empty()) {
          auto listed = list_directory_at_version(versions(), root, dir);
          EXPECT_TRUE(listed) << "snapshot " << s << ": " << listed.error().message();
        }
      }
    }
    std::vector<std::string> all;
    walk("/", all);
    EXPECT_EQ(all.size(), live_files);
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> progress_{0};      // acknowledged operations of all writers
  std::atomic<int> writers_done_{0};  // writers that ran out of operations
};

TEST_F(GcLoadTest, AcknowledgedWritesSurviveTwentyCollections) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<WriterModel> models(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) writers.emplace_back([&, w] { write_loop(w, models[w]); });

  int runs = 0;
  std::uint64_t freed = 0;
  std::vector<std::string> gc_failures;
  while (runs < kGcRuns && std::chrono::steady_clock::now() - start < kTimeLimit) {
    // Each collection comes after some more writes (or once none can come).
    const int wanted = progress_.load() + kWritesBetweenRuns;
    while (progress_.load() < wanted && writers_done_.load() < kWriters &&
           std::chrono::steady_clock::now() - start < kTimeLimit) {
      std::this_thread::sleep_for(1ms);  // a poll of the count, not a pace
    }
    auto r = run_gc(tree(), ctx_, runs % 7 == 3);
    if (!r) {
      gc_failures.push_back(r.error().message());
    } else if (!r->dry_run) {
      freed += r->garbage_entries;
    }
    ++runs;
  }
  stop_ = true;
  for (auto& t : writers) t.join();

  EXPECT_EQ(runs, kGcRuns) << "time limit reached";
  EXPECT_TRUE(gc_failures.empty()) << gc_failures.front();
  int acknowledged = 0;
  for (const auto& m : models) {
    EXPECT_TRUE(m.failures.empty()) << m.failures.front();
    acknowledged += m.acknowledged;
  }
  // The writers did run beside the collections, and there was garbage.
  EXPECT_GT(acknowledged, 100);
  EXPECT_GT(freed, 0u);
  RecordProperty("acknowledged_writes", acknowledged);
  RecordProperty("entries_freed", static_cast<int>(freed));

  verify(models);
  // A quiet collection afterwards, and a restart, change nothing of it.
  auto last = run_gc(tree(), ctx_, false);
  ASSERT_TRUE(last) << last.error().message();
  verify(models);
  reopen();
  verify(models);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kTimeLimit + 30s);
}

}  // namespace
}  // namespace zarndb::versions::testing
