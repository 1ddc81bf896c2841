// The file routes and the indexes: deletes and renames reach the cleanup
// worker, and index files and logs are kept from everyone but root.

#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/server/file_manage_fixture.h"
#include "zarndb-lib/engine/indexing/index_store.h"
#include "zarndb-lib/engine/indexing/pipeline.h"
#include "zarndb-lib/engine/storage/path_keys.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::server::testing {
namespace {

// Drives the file routes of a running server with curl and opens the index files directly to see
// what became of each path. SetUp configures and indexes /docs before every test, so the paths are
// known to be present before anything is removed. Cleanup happens in the background after the
// reply, so the tests poll against a deadline instead of checking once. The burst test follows the
// worker through its log records, and the last test checks who may reach the index and log
// folders.
class IndexCleanupRoutes : public FileManageServer {
 protected:
  void SetUp() override {
    // The base setup has to come first, since storing files and app_ depend on it.
    FileManageServer::SetUp();
    // The text index has two types, and its string type lives in a file of its own,
    // text.string.idx, which the access test asks for by name.
    store("/docs/.zarndb-config/indexes.json",
          R"({"logging": true, "indexes": [{"name": "text", "type": ["string", "trigram"]}, {"name": "@size", "type": "u64"}]})");
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) store(std::string("/docs/") + name, std::string("words of ") + name);
    // Takes the lock set from the app's own state, so this direct run shares its locks with the
    // server.
    const indexing::IndexingContext context{app_->database->system(), app_->router.state.index_locks};
    ASSERT_TRUE(indexing::index_directory(context, "/docs"));
    // Without this check a later test for a path being gone could pass on indexes that never held
    // it.
    ASSERT_TRUE(named("/docs/a.txt"));
  }
  // Whether any index of /docs holds the file.
  bool named(const std::string& path) {
    const indexing::IndexStore store(tree());
    // Index entries carry a key computed from the path and not the path itself, so the lookup has
    // to compute the same key.
    const core::Bytes key = *storage::file_path_key(path, 1);
    auto stems = store.list_index_files("/docs");
    EXPECT_TRUE(stems.has_value());
    for (const std::string& stem : *stems) {
      auto index = store.load_path("/docs/.zarndb-indexes/" + stem + ".idx");
      EXPECT_TRUE(index.has_value() && index->has_value()) << stem;
      if (!index || !*index) continue;
      // A file counts as present if its key is in either the raw values or the entries, so cleanup
      // must clear both.
      if ((*index)->raw_values().contains(key)) return true;
      for (const auto& e : (*index)->entries()) {
        if (e.hash == key) return true;
      }
    }
    return false;
  }
  // Bounded wait for the background cleanup.
  bool gone_within(const std::string& path, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (named(path)) {
      // The deadline is looked at only after a lookup has found the path, so a path already gone
      // succeeds even with a limit of zero.
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
};

TEST_F(IndexCleanupRoutes, DeleteAndRenameEmptyTheIndexesInTheBackground) {
  ASSERT_EQ(del("docs/a.txt").status, 200);
  EXPECT_TRUE(gone_within("/docs/a.txt", std::chrono::milliseconds(500)));
  // The neighbours must survive: cleanup removes single paths and does not empty the whole index.
  EXPECT_TRUE(named("/docs/b.txt"));
  EXPECT_TRUE(named("/docs/c.txt"));

  const auto renamed = http::testing::run_curl("--http1.1 -X PATCH -H 'content-type: application/json' --data '{\"to\": "
                                               "\"/docs/moved.txt\"}' '" + url("/files/docs/b.txt") + "'");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  // A rename has to drop the old path just as a delete does; the new path is not checked here.
  EXPECT_TRUE(gone_within("/docs/b.txt", std::chrono::milliseconds(500)));
  EXPECT_TRUE(named("/docs/c.txt"));
}

// How deletes arriving over HTTP fall into batches depends on their pace (the
// worker's own test pins the cut at 100); here every one of them is cleaned,
// in batches of at most 100.
TEST_F(IndexCleanupRoutes, ABurstOfDeletesIsCleanedInBatchesOfAtMostAHundred) {
  // All 150 quoted URLs go to one curl command, so the deletes arrive close together.
  std::string urls;
  for (int i = 0; i < 150; ++i) {
    const std::string name = "burst" + std::to_string(i) + ".txt";
    store("/docs/" + name, "x");
    urls += " '" + url("/files/docs/" + name) + "'";
  }
  const indexing::IndexingContext context{app_->database->system(), app_->router.state.index_locks};
  // The burst files were stored after SetUp had indexed the directory, so it is indexed again.
  ASSERT_TRUE(indexing::index_directory(context, "/docs"));
  ASSERT_TRUE(named("/docs/burst149.txt"));
  // Starts before the deletes, so that no cleanup record is missed.
  logging::Capture capture;
  const auto deleted = http::testing::run_curl("--http1.1 -X DELETE" + urls, 120);
  ASSERT_EQ(deleted.status, 200) << deleted.stderr_text;
  std::size_t cleaned = 0;
  std::vector<std::string> summaries;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (cleaned < 150 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    // Every round reads all records captured so far, so the sum restarts from zero; otherwise
    // earlier batches would be added again.
    cleaned = 0;
    summaries.clear();
    for (const auto& r : capture.records()) {
      if (r.target != "zarndb::engine::index_cleanup" || r.level != logging::Level::Debug) continue;
      summaries.push_back(r.message);
      std::size_t n = 0;
      // sscanf returns 1 only if the number was read. Batches of 100 and 50, for example, add up
      // to 150.
      if (std::sscanf(r.message.c_str(), "Index cleanup: processed %zu paths", &n) == 1) cleaned += n;
    }
  }
  EXPECT_EQ(cleaned, 150u);
  for (const std::string& s : summaries) {
    std::size_t n = 0;
    // Any other debug message from the cleanup target fails here, so a change to its wording has
    // to be made in both patterns.
    ASSERT_EQ(std::sscanf(s.c_str(), "Index cleanup: processed %zu paths", &n), 1) << s;
    EXPECT_LE(n, 100u) << s;
  }
  // Samples files 0, 37, 74, 111 and 148, since each lookup loads the index files again.
  for (int i = 0; i < 150; i += 37) EXPECT_FALSE(named("/docs/burst" + std::to_string(i) + ".txt")) << i;
  EXPECT_TRUE(named("/docs/a.txt"));
}

TEST_F(IndexCleanupRoutes, IndexFilesAndLogsAreRootsOnly) {
  // The user holds all five of these rights on /docs, so the refusals below come from the special
  // folders and not from a missing grant.
  grant({{kUserSub, "/docs", {routes::Op::Read, routes::Op::List, routes::Op::Create, routes::Op::Update, routes::Op::Delete}}});
  store("/docs/.zarndb-logs/system/indexing.log", "line\n");
  for (const char* path : {"docs/.zarndb-indexes/", "docs/.zarndb-indexes/text.string.idx",
                           "docs/.zarndb-logs/system/indexing.log"}) {
    // Reading answers 404, as for a file that does not exist, while the writes further down answer
    // 403.
    EXPECT_EQ(http::testing::run_curl("--http1.1" + identity(kUserSub) + " '" + url(std::string("/files/") + path) + "'")
                  .status,
              404)
        << path;
    EXPECT_EQ(http::testing::run_curl("--http1.1 -I" + identity(kUserSub) + " '" + url(std::string("/files/") + path) + "'")
                  .status,
              404)
        << path;
  }
  const auto walked = http::testing::run_curl("--http1.1" + identity(kUserSub) + " '" + url("/files/docs/?depth=-1") + "'");
  EXPECT_EQ(walked.status, 200) << walked.body;
  // Finding a.txt proves that the walk returned entries, which gives the two absences below their
  // meaning.
  EXPECT_NE(walked.body.find("a.txt"), std::string::npos) << walked.body;
  EXPECT_EQ(walked.body.find(".zarndb-indexes/"), std::string::npos) << walked.body;
  EXPECT_EQ(walked.body.find(".zarndb-logs/"), std::string::npos) << walked.body;

  // Sent without a user identity, this request does see the index files that were hidden above.
  const auto listed = http::testing::run_curl("--http1.1 '" + url("/files/docs/.zarndb-indexes/") + "'");
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find("text.string.idx"), std::string::npos) << listed.body;
  EXPECT_EQ(http::testing::run_curl("--http1.1 '" + url("/files/docs/.zarndb-logs/system/indexing.log") + "'").body, "line\n");

  // Changing them takes Configure, which the user lacks.
  const auto put = http::testing::run_curl("--http1.1 -X PUT --data x" + identity(kUserSub) + " '" +
                                           url("/files/docs/.zarndb-indexes/text.string.idx") + "'");
  EXPECT_EQ(put.status, 403) << put.body;
  EXPECT_EQ(del("docs/.zarndb-logs/system/indexing.log", kUserSub).status, 403);
}

}  // namespace
}  // namespace zarndb::server::testing
