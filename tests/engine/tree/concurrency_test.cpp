// Concurrent tree writers never lose a sibling: the tree HEAD names and the
// path keys agree once they are done, and readers running beside them see
// only whole listings.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/tree/tree_fixture.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/tree/paths.h"

namespace zarndb::tree::testing {
namespace {

using storage::Counter;

class ConcurrencyTest : public TreeTest {
 protected:
  // The children of `path` in the tree under HEAD, walked through content keys only.
  std::vector<ChildEntry> children_from_head(const std::string& path) {
    core::Bytes current = engine().head_hash();
    std::string p = normalize_path(path);
    std::size_t pos = 1;
    while (pos < p.size()) {
      std::size_t next = p.find('/', pos);
      if (next == std::string::npos) next = p.size();
      std::string segment = p.substr(pos, next - pos);
      pos = next + 1;
      auto entry = must(engine().get_entry(current));
      EXPECT_TRUE(entry.has_value()) << "missing listing on the way to " << path;
      if (!entry) return {};
      auto children = must(ops().decode_listing(entry->value, entry->header.entry_version, false));
      auto it = std::find_if(children.begin(), children.end(), [&](const ChildEntry& c) { return c.name == segment; });
      EXPECT_NE(it, children.end()) << segment << " not under HEAD";
      if (it == children.end()) return {};
      current = it->hash;
    }
    auto entry = must(engine().get_entry(current));
    EXPECT_TRUE(entry.has_value());
    if (!entry) return {};
    return must(ops().decode_listing(entry->value, entry->header.entry_version, false));
  }
  struct QueuedWrite {
    std::string path;
    std::optional<core::EngineError::Kind> refusal;
  };
  // Stores each write's file ("v" and its index) from a thread of its own,
  // queued in the list's order while the tree-writer mutex is held, then
  // lets them go; returns each one's answer.
  std::vector<std::optional<core::Result<FileRecord>>> store_queued(const std::vector<QueuedWrite>& writes) {
    std::vector<std::optional<core::Result<FileRecord>>> results(writes.size());
    std::vector<std::thread> threads;
    std::atomic<std::size_t> answered_early{0};  // refused before queueing
    {
      TreeWriterLock hold(tree().state().writer_mutex);
      for (std::size_t i = 0; i < writes.size(); ++i) {
        threads.emplace_back([&, i] {
          DirectoryOps own(tree());
          results[i] = own.store_file(ctx_, writes[i].path, bytes_of("v" + std::to_string(i)), std::nullopt);
          answered_early.fetch_add(1);
        });
        // Queued in this order: each waits behind the others.
        for (;;) {
          core::MutexLock lock(tree().state().version_queue_mu);
          if (tree().state().version_queue.size() + answered_early.load() == i + 1) break;
        }
      }
    }
    for (auto& t : threads) t.join();
    return results;
  }
  core::Bytes link_of(const std::string& path) {
    auto e = must(engine().get_entry(must(dir_path_key(path, 1))));
    return e ? e->value : core::Bytes{};
  }
};

TEST_F(ConcurrencyTest, SixteenWritersIntoOneDirectoryLoseNoFile) {
  constexpr int kThreads = 16;
  constexpr int kFiles = 500;
  const std::uint64_t files_before = engine().counters()->get(Counter::Files);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      DirectoryOps own(tree());
      for (int i = 0; i < kFiles; ++i) {
        std::string name = "t" + std::to_string(t) + "_f" + std::to_string(i);
        auto r = own.store_file(ctx_, "/many/" + name, bytes_of(name), std::nullopt);
        if (!r) failures.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0);

  std::vector<ChildEntry> listed = must(ops().list_directory("/many"));
  ASSERT_EQ(listed.size(), std::size_t(kThreads * kFiles));
  std::set<std::string> names;
  for (const auto& c : listed) names.insert(c.name);
  EXPECT_EQ(names.size(), std::size_t(kThreads * kFiles));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(names.count("t" + std::to_string(t) + "_f0"));
    EXPECT_TRUE(names.count("t" + std::to_string(t) + "_f" + std::to_string(kFiles - 1)));
  }

  // HEAD's tree and the path-key view are the same tree.
  EXPECT_EQ(children_from_head("/many"), listed);
  EXPECT_EQ(link_of("/"), engine().head_hash());
  auto root = children_from_head("/");
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0].hash, link_of("/many"));
  EXPECT_EQ(engine().counters()->get(Counter::Files), files_before + kThreads * kFiles);
  for (const auto& c : listed) ASSERT_EQ(get("/many/" + c.name), c.name);
}

TEST_F(ConcurrencyTest, WritersReadersAndSamePathStoresTogether) {
  constexpr int kWriters = 8;
  constexpr int kFiles = 150;
  constexpr int kOverwriters = 4;
  const std::uint64_t files_before = engine().counters()->get(Counter::Files);
  std::atomic<int> failures{0};
  std::atomic<int> writers_left{kWriters + kOverwriters};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      DirectoryOps own(tree());
      for (int i = 0; i < kFiles; ++i) {
        std::string p = "/w" + std::to_string(t) + "/d" + std::to_string(i % 3) + "/f" + std::to_string(i);
        if (!own.store_file(ctx_, p, bytes_of(p), std::nullopt)) failures.fetch_add(1);
      }
      writers_left.fetch_sub(1);
    });
  }
  for (int t = 0; t < kOverwriters; ++t) {
    threads.emplace_back([&, t] {
      DirectoryOps own(tree());
      for (int i = 0; i < 50; ++i) {
        if (!own.store_file(ctx_, "/shared/same", bytes_of("v" + std::to_string(t)), std::nullopt))
          failures.fetch_add(1);
      }
      writers_left.fetch_sub(1);
    });
  }
  std::atomic<int> read_failures{0};
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      DirectoryOps own(tree());
      for (int n = 0; n < 100000 && writers_left.load() > 0; ++n) {
        if (!own.list_directory("/")) read_failures.fetch_add(1);
        auto w = own.list_directory("/w0");
        if (!w && w.error().kind() != core::EngineError::Kind::NotFound) read_failures.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0);
  EXPECT_EQ(read_failures.load(), 0);

  std::vector<std::string> dirs = {"/", "/shared"};
  for (int t = 0; t < kWriters; ++t) {
    std::string w = "/w" + std::to_string(t);
    dirs.push_back(w);
    std::size_t total = 0;
    for (int d = 0; d < 3; ++d) {
      std::string dir = w + "/d" + std::to_string(d);
      dirs.push_back(dir);
      total += ls(dir).size();
    }
    EXPECT_EQ(total, std::size_t(kFiles)) << w;
  }
  EXPECT_EQ(ls("/shared"), std::vector<std::string>{"same"});
  // Each same-path store after the first replaced a file: one new file in all.
  EXPECT_EQ(engine().counters()->get(Counter::Files), files_before + kWriters * kFiles + 1);
  // No path key was left behind (or set back) by the readers' heals.
  for (const auto& dir : dirs) EXPECT_EQ(link_of(dir), *must(ops().canonical_dir_hash(dir))) << dir;
}

// Random tree operations from 8 threads, each in a directory of its own, all
// sharing the root and every flush: the tree equals the one each thread's
// acknowledged operations give when replayed in order, under HEAD and through
// the path keys alike, and again after a reopen.
TEST_F(ConcurrencyTest, RandomOperationsEqualTheirReplayAndSurviveAReopen) {
  constexpr int kThreads = 8;
  constexpr int kOps = 60;
  struct Model {
    std::map<std::string, std::string> files;  // path -> content
    std::set<std::string> dirs;
  };
  std::vector<Model> models(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      DirectoryOps own(tree());
      Model& m = models[t];
      const std::string home = "/p" + std::to_string(t);
      std::mt19937 rng(1234 + t);
      auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
      auto any_file = [&]() {
        auto it = m.files.begin();
        std::advance(it, pick(static_cast<int>(m.files.size())));
        return it->first;
      };
      for (int i = 0; i < kOps; ++i) {
        const int op = m.files.empty() ? 0 : pick(4);
        const std::string dir = home + (m.dirs.empty() || pick(2) == 0 ? "" : "/" + *m.dirs.begin());
        const std::string name = dir + "/f" + std::to_string(pick(6));
        if (op == 0 || (op == 2 && m.files.contains(name))) {
          const std::string content = name + " v" + std::to_string(i);
          if (!own.store_file(ctx_, name, bytes_of(content), std::nullopt)) failures.fetch_add(1);
          m.files[name] = content;
        } else if (op == 1) {
          const std::string victim = any_file();
          if (!own.delete_file(ctx_, victim)) failures.fetch_add(1);
          m.files.erase(victim);
        } else if (op == 2) {
          const std::string from = any_file();
          if (!own.rename_file(ctx_, from, name)) failures.fetch_add(1);
          m.files[name] = m.files[from];
          m.files.erase(from);
        } else {
          const std::string sub = "d" + std::to_string(pick(3));
          if (m.dirs.contains(sub)) continue;
          if (!own.create_directory(ctx_, home + "/" + sub)) failures.fetch_add(1);
          m.dirs.insert(sub);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0);

  auto check = [&] {
    for (int t = 0; t < kThreads; ++t) {
      const std::string home = "/p" + std::to_string(t);
      std::map<std::string, std::string> found;
      std::vector<std::string> dirs = {home};
      for (const std::string& d : models[t].dirs) dirs.push_back(home + "/" + d);
      for (const std::string& dir : dirs) {
        const std::vector<ChildEntry> listed = must(ops().list_directory(dir));
        EXPECT_EQ(children_from_head(dir), listed) << dir;
        for (const ChildEntry& c : listed) {
          if (c.entry_type == kChildDirectory) continue;
          found[dir + "/" + c.name] = get(dir + "/" + c.name);
        }
      }
      EXPECT_EQ(found, models[t].files) << home;
    }
  };
  check();
  reopen();
  check();
}

}  // namespace
// Versions queued while one writer holds the tree-writer mutex are written
// together by whoever takes it next; each still gets its own answer, and a
// refused one leaves no trace.
TEST_F(ConcurrencyTest, VersionsWrittenTogetherAnswerEachForItself) {
  put("/clash/f", "a file");
  // A directory whose listing cannot be read: linking below it fails.
  const core::Bytes missing(32, 0xAB);
  ASSERT_TRUE(engine().store_entry(storage::code_of(storage::EntryType::DirectoryIndex),
                                   must(dir_path_key("/broken", 1)), missing, 0, 0));
  const std::vector<QueuedWrite> writes = {
      {"/ok/a", std::nullopt},
      {"/clash/f/below", core::EngineError::Kind::AlreadyExists},
      {"/ok/b", std::nullopt},
      {"/broken/x", core::EngineError::Kind::CorruptEntry},
      {"/ok/deep/c", std::nullopt},
      {"/ok/a", std::nullopt},  // the same path again: the later version wins
  };
  const auto results = store_queued(writes);
  for (std::size_t i = 0; i < writes.size(); ++i) {
    ASSERT_TRUE(results[i].has_value());
    const auto& r = *results[i];
    if (writes[i].refusal) {
      ASSERT_FALSE(r.has_value()) << writes[i].path;
      EXPECT_TRUE(r.error().is(*writes[i].refusal)) << writes[i].path << ": " << r.error().message();
      EXPECT_EQ(must(ops().get_file_record(writes[i].path)), std::nullopt) << writes[i].path;
    } else {
      ASSERT_TRUE(r.has_value()) << writes[i].path << ": " << r.error().message();
    }
  }
  EXPECT_EQ(get("/ok/a"), "v5");
  EXPECT_EQ(get("/ok/b"), "v2");
  EXPECT_EQ(get("/ok/deep/c"), "v4");
  EXPECT_EQ(ls("/ok"), (std::vector<std::string>{"a", "b", "deep"}));
  EXPECT_EQ(get("/clash/f"), "a file");
  // HEAD's tree says the same after a reopen.
  reopen();
  EXPECT_EQ(names_of(children_from_head("/ok")), (std::vector<std::string>{"a", "b", "deep"}));
  EXPECT_EQ(get("/ok/a"), "v5");
  EXPECT_EQ(names_of(children_from_head("/clash")), (std::vector<std::string>{"f"}));
}

// A version below a file of the run stops the run; the writer first in the
// queue then writes the rest, and each answer is its own.
TEST_F(ConcurrencyTest, AVersionBelowAFileOfTheRunWaitsForTheNextRun) {
  const std::vector<QueuedWrite> writes = {
      {"/split/f", std::nullopt},
      {"/split/f/below", core::EngineError::Kind::AlreadyExists},
      {"/split/g", std::nullopt},
      {"/split/h", std::nullopt},
  };
  const auto results = store_queued(writes);
  for (std::size_t i = 0; i < writes.size(); ++i) {
    ASSERT_TRUE(results[i].has_value()) << writes[i].path;
    EXPECT_EQ(results[i]->has_value(), !writes[i].refusal) << writes[i].path;
    if (writes[i].refusal && !*results[i]) {
      EXPECT_TRUE(results[i]->error().is(*writes[i].refusal)) << results[i]->error().message();
    }
  }
  EXPECT_EQ(get("/split/f"), "v0");
  EXPECT_EQ(get("/split/g"), "v2");
  EXPECT_EQ(ls("/split"), (std::vector<std::string>{"f", "g", "h"}));
  reopen();
  EXPECT_EQ(names_of(children_from_head("/split")), (std::vector<std::string>{"f", "g", "h"}));
}

}  // namespace zarndb::tree::testing
