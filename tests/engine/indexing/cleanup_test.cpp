/*
 * Checks that paths handed to the cleanup disappear from the index files of the directory whose
 * configuration governs them, by a direct call and through the background worker, and that
 * cleanups can run beside whole-directory indexing. The fixture indexes three small files under
 * /docs; the tests then clean, delete or index again and read the index files back. index_view
 * turns a directory's indexes into text that can be compared, and names tells whether a path still
 * occurs in one. The last test kills a forked child during a run and reopens the database.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "tests/engine/indexing/indexing_fixture.h"
#include "zarndb-lib/engine/indexing/cleanup.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::indexing::testing {
namespace {

constexpr const char* kDocsConfig =
    R"({"glob": "**/*", "indexes": [{"name": "title", "type": ["string", "trigram"]}, {"name": "@size", "type": "u64"}]})";

// Every index file of a directory as (stem -> its files' values and its sorted entries).
std::map<std::string, std::string> index_view(tree::TreeHandle tree, const std::string& dir) {
  std::map<std::string, std::string> out;
  const IndexStore store(tree);
  for (const std::string& stem : must(store.list_index_files(dir))) {
    // A load error is recorded as text instead of going through must, so that the kill test can
    // report each damaged file by its stem.
    auto index = store.load_path(index_folder_path(dir) + "/" + stem + ".idx");
    if (!index || !*index) {
      out[stem] = "unreadable";
      continue;
    }
    std::vector<std::string> entries;
    for (const FieldIndexEntry& e : (*index)->entries()) entries.push_back(core::to_hex(e.hash) + fmt::format("{}", e.scalar));
    // Sorted because two databases that indexed the same files in a different order must still
    // give equal text.
    std::sort(entries.begin(), entries.end());
    std::vector<std::string> values;
    for (const auto& [hash, list] : (*index)->raw_values()) {
      std::string one = core::to_hex(hash) + "=";
      for (const core::Bytes& v : list) one += core::to_hex(v) + ",";
      values.push_back(std::move(one));
    }
    std::sort(values.begin(), values.end());
    std::string text;
    for (const std::string& v : values) text += v + ";";
    for (const std::string& e : entries) text += e + ";";
    out[stem] = text;
  }
  return out;
}

class CleanupTest : public IndexingTest {
 protected:
  void SetUp() override {
    IndexingTest::SetUp();
    configure("/docs", kDocsConfig);
    for (const char* path : {"/docs/a.txt", "/docs/c.txt", "/docs/sub/b.txt"}) {
      index(path, fmt::format(R"({{"title": "{}"}})", path));
    }
  }
  // True as soon as one index holds the path, as an entry or as a key of its value table. Both are
  // checked because a cleanup that cleared just one would leave traces of the file.
  bool names(const std::string& dir, const std::string& path) {
    for (const std::string& stem : must(IndexStore(tree()).list_index_files(dir))) {
      auto index = must(IndexStore(tree()).load_path(index_folder_path(dir) + "/" + stem + ".idx"));
      if (index && entries_of(*index, path) > 0) return true;
      if (index && index->raw_values().contains(key_of(path))) return true;
    }
    return false;
  }
  std::uint64_t updated_at(const std::string& path) { return must(ops().get_file_record(path))->updated_at; }
};

TEST_F(CleanupTest, DeletedFilesLeaveEveryIndexOfTheirConfiguration) {
  must(ops().delete_file(ctx_, "/docs/a.txt"));
  must(ops().delete_file(ctx_, "/docs/sub/b.txt"));
  cleanup_indexes_for_paths(sys(), *locks_, {"/docs/a.txt", "/docs/sub/b.txt"});
  EXPECT_FALSE(names("/docs", "/docs/a.txt"));
  EXPECT_FALSE(names("/docs", "/docs/sub/b.txt")) << "the governing directory above the parent is cleaned too";
  EXPECT_TRUE(names("/docs", "/docs/c.txt"));
  EXPECT_EQ(index_view(tree(), "/docs").size(), 3u);
}

TEST_F(CleanupTest, UnchangedIndexesAreNotWrittenAndLegacyFilesStayLegacy) {
  const std::string idx = "/docs/.zarndb-indexes/title.string.idx";
  const auto before = must(ops().get_file_record(idx));
  cleanup_indexes_for_paths(sys(), *locks_, {"/docs/never.txt"});
  // The whole record is compared, so saving the same content again would show in any field it
  // changes, such as updated_at.
  EXPECT_EQ(*must(ops().get_file_record(idx)), *before) << "nothing to remove: not saved";

  // A legacy name carries no type: old.idx, where the current naming would give old.string.idx.
  FieldIndex legacy("old", kv::ValueConverter::string(0));
  legacy.insert(core::as_bytes("v"), key_of("/docs/c.txt"));
  must(IndexStore(tree()).save_index_to("/docs/.zarndb-indexes/old.idx", legacy));
  // c.txt still exists in the tree. The cleanup goes by the path it is given and removes the file
  // from the indexes all the same.
  cleanup_indexes_for_paths(sys(), *locks_, {"/docs/c.txt"});
  auto old = must(IndexStore(tree()).load_path("/docs/.zarndb-indexes/old.idx"));
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->raw_values().empty());
  EXPECT_FALSE(must(ops().path_exists("/docs/.zarndb-indexes/old.string.idx")));
  EXPECT_FALSE(names("/docs", "/docs/c.txt"));
}

TEST_F(CleanupTest, TheWorkerCutsBatchesOfAHundred) {
  logging::Capture capture;
  {
    auto worker = spawn_index_cleanup(sys(), locks_, nullptr);
    const IndexCleanupSender sender = worker->sender();
    // These 149 paths and the one below make 150, so batches of 100 and 50 are due. The path that
    // is really indexed goes last and falls into the second batch.
    for (int i = 0; i < 149; ++i) sender.notify(fmt::format("/docs/gone{}.txt", i));
    sender.notify("/docs/a.txt");
    // Bounded wait for the background batches to be reported.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!capture.contains("Index cleanup: processed 50 paths") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  }
  std::vector<std::string> summaries;
  for (const logging::Record& r : capture.records()) {
    if (r.target == "zarndb::engine::index_cleanup" && r.level == logging::Level::Debug) summaries.push_back(r.message);
  }
  EXPECT_EQ(summaries, std::vector<std::string>({"Index cleanup: processed 100 paths",
                                                  "Index cleanup: processed 50 paths"}));
  EXPECT_FALSE(names("/docs", "/docs/a.txt"));
  EXPECT_TRUE(names("/docs", "/docs/c.txt"));
}

// Clients delete and re-create files while runs go on; once they stop, one
// more run leaves the indexes as a fresh database's run over the same files.
TEST_F(CleanupTest, RunsAndCleanupsTogetherEndLikeAFreshRun) {
  constexpr int kFiles = 40;
  auto content = [](int i) { return fmt::format(R"({{"title": "doc {} {}"}})", i, i % 5); };
  for (int i = 0; i < kFiles; ++i) put(fmt::format("/docs/f{:02}.json", i), content(i));
  ASSERT_TRUE(index_directory(context(), "/docs"));

  std::atomic<bool> stop = false;
  std::vector<std::thread> clients;
  std::array<std::atomic<bool>, kFiles> present;
  for (auto& p : present) p = true;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 random(c);
      tree::DirectoryOps ops(tree());
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      for (int n = 0; n < 100000 && std::chrono::steady_clock::now() < end; ++n) {
        // A draw from 0 to 9, times 4, plus the client number: client 1 drawing 3 gets file 13.
        // Since no two clients share a file, nobody else can change present[i] between its test
        // and its update.
        const int i = int(random() % (kFiles / 4)) * 4 + c;  // each client owns its files
        const std::string path = fmt::format("/docs/f{:02}.json", i);
        if (present[i]) {
          ASSERT_TRUE(ops.delete_file(events::RequestContext::system(), path));
          // The delete has to come first: with the cleanup before it, a run could still see the
          // file and index it again.
          cleanup_indexes_for_paths(sys(), *locks_, {path});
          present[i] = false;
        } else {
          ASSERT_TRUE(ops.store_file(events::RequestContext::system(), path, bytes_of(content(i)),
                                     std::string("application/json")));
          present[i] = true;
        }
      }
    });
  }
  int runs = 0;
  std::thread runner([&] {
    while (!stop) {
      ASSERT_TRUE(index_directory(context(), "/docs"));
      ++runs;
    }
  });
  // Clients finish before stop is set, so runs go on while files change. Joining the runner also
  // lets this thread read runs, a plain int.
  for (auto& t : clients) t.join();
  stop = true;
  runner.join();
  ASSERT_GT(runs, 0);
  ASSERT_TRUE(index_directory(context(), "/docs"));

  TempDir other;
  auto fresh = must(database::Database::create(other.file("fresh.zarndb")));
  tree::DirectoryOps fresh_ops(fresh->tree());
  must(fresh_ops.store_file(ctx_, "/docs/.zarndb-config/indexes.json", bytes_of(kDocsConfig),
                            std::string("application/json")));
  for (const char* path : {"/docs/c.txt", "/docs/sub/b.txt", "/docs/a.txt"}) {
    must(fresh_ops.store_file(ctx_, path, bytes_of(fmt::format(R"({{"title": "{}"}})", path)),
                              std::string("application/json")));
  }
  for (int i = 0; i < kFiles; ++i) {
    if (!present[i]) continue;
    must(fresh_ops.store_file(ctx_, fmt::format("/docs/f{:02}.json", i), bytes_of(content(i)),
                              std::string("application/json")));
  }
  ASSERT_TRUE(index_directory(IndexingContext{fresh->system(), std::make_shared<IndexLocks>()}, "/docs"));
  EXPECT_EQ(index_view(tree(), "/docs"), index_view(fresh->tree(), "/docs"));
}

// A run killed at a random point leaves every index file readable.
TEST_F(CleanupTest, KilledMidRunEveryIndexFileReads) {
  for (int i = 0; i < 300; ++i) put(fmt::format("/docs/k{:03}.json", i), fmt::format(R"({{"title": "k {}"}})", i));
  // The parent lets go of the database before the fork and opens it again once the child is dead.
  ops_.reset();
  db_.reset();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto db = database::Database::open(path_);
    // _exit ends the forked copy without the exit handlers it inherited. After a failed open
    // nothing is written, so the parent's read meets end of file and its assertion fails.
    if (!db) ::_exit(3);
    DirectoryRunOptions options;
    options.after_batch = [&](const BatchProgress&) {
      const char b = 1;
      (void)!::write(ready[1], &b, 1);
      return AfterBatch::Continue;
    };
    (void)index_directory(IndexingContext{(*db)->system(), std::make_shared<IndexLocks>()}, "/docs", options);
    ::_exit(0);
  }
  ::close(ready[1]);
  char b = 0;
  // Blocks until the child's first byte. The parent has closed its own write end; otherwise a
  // child that died early would leave this read waiting forever.
  ASSERT_EQ(::read(ready[0], &b, 1), 1);  // one batch saved: the next one is under way
  ::kill(child, SIGKILL);
  // The status is not checked, as a quick child may have ended before the signal. The wait
  // matters, because the child must be gone before reopen.
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  reopen();
  const auto view = index_view(tree(), "/docs");
  ASSERT_FALSE(view.empty());
  for (const auto& [stem, text] : view) EXPECT_NE(text, "unreadable") << stem;
  ASSERT_TRUE(index_directory(context(), "/docs"));
  // The 300 files of this test and the three from SetUp make 303; the run above adds whatever the
  // child had not reached.
  EXPECT_EQ(load("/docs", "title", "string")->raw_values().size(), 303u);
}

}  // namespace
}  // namespace zarndb::indexing::testing
