/*
 * Builds a small tree of nested files, a symlink and a file named .meta, then checks what the
 * recursive listing returns for different start paths, depths, patterns and limits. The fixture
 * creates the tree before each test, and its paths helper runs a listing and keeps just the path
 * strings, so the expected values also pin the order of items. The pattern matcher is tested on
 * plain strings without a database, and the limit test uses its own, much larger tree.
 */
#include "zarndb-lib/engine/tree/recursive_listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/tree/tree_fixture.h"
#include "zarndb-lib/engine/tree/batch_commit.h"

namespace zarndb::tree::testing {
namespace {

class RecursiveListingTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    // The order of these calls is part of the fixture. Children come back in the order in which
    // they were added, so /d lists a.txt, e, link, .meta, and the expected vectors below rely on
    // that.
    put("/top.txt", "t");
    put("/d/a.txt", "a");
    put("/d/e/b.txt", "b");
    put("/d/e/f/c.txt", "c");
    must(ops().create_symlink(ctx_, "/d/link", "/d/e"));
    put("/d/.meta", "m");
  }

  std::vector<std::string> paths(const std::string& start, std::int32_t depth,
                                 std::optional<std::string> pattern = std::nullopt,
                                 std::optional<std::size_t> limit = std::nullopt) {
    std::vector<std::string> out;
    for (const ListingItem& item : must(list_directory_recursive(ops(), start, depth, pattern, limit))) {
      out.push_back(item.path);
    }
    return out;
  }
};

TEST_F(RecursiveListingTest, DepthDecidesWhatIsListed) {
  struct Case {
    std::string start;
    std::int32_t depth;
    std::vector<std::string> expected;
  };
  // A depth greater than the tree, such as 5 from /d/e, simply reaches everything below the start.
  // The start // is treated as the root, so its results do not begin with two slashes.
  const std::vector<Case> cases = {
      // Depth 0: the start directory's own children, directories included.
      {"/d", 0, {"/d/a.txt", "/d/e", "/d/link", "/d/.meta"}},
      // Depth 1: one level below, no directory items; f is not read.
      {"/d", 1, {"/d/a.txt", "/d/e/b.txt", "/d/link", "/d/.meta"}},
      // Unlimited: every file and symlink, depth first, in listing order.
      {"/d", -1, {"/d/a.txt", "/d/e/b.txt", "/d/e/f/c.txt", "/d/link", "/d/.meta"}},
      {"/d/e", 5, {"/d/e/b.txt", "/d/e/f/c.txt"}},
      // From the root: one slash, never two.
      {"/", 0, {"/top.txt", "/d"}},
      {"//", -1, {"/top.txt", "/d/a.txt", "/d/e/b.txt", "/d/e/f/c.txt", "/d/link", "/d/.meta"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start + " depth " + std::to_string(c.depth));
    EXPECT_EQ(paths(c.start, c.depth), c.expected);
  }
}

// A plain listing of the same directory serves as the reference. Items are compared by index, so
// the recursive listing at depth 0 must also keep the order of list_directory.
TEST_F(RecursiveListingTest, ItemsCarryTheChildFields) {
  auto items = must(list_directory_recursive(ops(), "/d", 0, std::nullopt, std::nullopt));
  ASSERT_EQ(items.size(), 4u);
  auto children = must(ops().list_directory("/d"));
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].name, children[i].name);
    EXPECT_EQ(items[i].entry_type, children[i].entry_type);
    EXPECT_EQ(items[i].hash, children[i].hash);
    EXPECT_EQ(items[i].total_size, children[i].total_size);
    EXPECT_EQ(items[i].created_at, children[i].created_at);
    EXPECT_EQ(items[i].updated_at, children[i].updated_at);
    EXPECT_EQ(items[i].content_type, children[i].content_type);
  }
  // Index 1 is the directory e and index 0 is the file a.txt. A target belongs to symlinks, so it
  // is unset on a file.
  EXPECT_EQ(items[1].entry_type, kChildDirectory);
  EXPECT_FALSE(items[0].target.has_value());
}

TEST_F(RecursiveListingTest, SymlinkIsReportedWithTargetAndNotFollowed) {
  auto items = must(list_directory_recursive(ops(), "/d", -1, std::nullopt, std::nullopt));
  // The count is needed because the checks inside the loop would also pass if the link were
  // missing from the listing.
  int symlinks = 0;
  for (const ListingItem& item : items) {
    // The trailing slash lets the link itself through and catches just the items reached by
    // following it into /d/e.
    EXPECT_FALSE(item.path.starts_with("/d/link/")) << item.path;
    if (item.entry_type == kChildSymlink) {
      ++symlinks;
      EXPECT_EQ(item.path, "/d/link");
      EXPECT_EQ(item.target, "/d/e");
    }
  }
  EXPECT_EQ(symlinks, 1);
}

TEST_F(RecursiveListingTest, PatternMatchesNameRelativePathOrFullPath) {
  struct Case {
    std::string pattern;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"*.txt", {"/d/a.txt", "/d/e/b.txt", "/d/e/f/c.txt"}},
      {"*.meta", {"/d/.meta"}},           // a name that is only an extension
      {"e/*.txt", {"/d/e/b.txt"}},        // relative to the start
      {"/d/e/f/*", {"/d/e/f/c.txt"}},     // the full path
      {"l?nk", {"/d/link"}},
      {"nothing*", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(paths("/d", -1, c.pattern), c.expected);
  }
  // At depth 0 the pattern applies to directory items too.
  EXPECT_EQ(paths("/d", 0, "e"), std::vector<std::string>{"/d/e"});
}

// A missing start is an error, while an existing directory with nothing in it succeeds with an
// empty list, as the next test shows.
TEST_F(RecursiveListingTest, MissingStartIsNotFound) {
  auto r = list_directory_recursive(ops(), "/no/such", -1, std::nullopt, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(core::EngineError::Kind::NotFound));
}

TEST_F(RecursiveListingTest, EmptyDirectoryGivesNoItems) {
  must(ops().create_directory(ctx_, "/empty"));
  EXPECT_TRUE(paths("/empty", -1).empty());
  EXPECT_TRUE(paths("/empty", 0).empty());
}

TEST(PatternTest, MatchingRules) {
  struct Case {
    const char* pattern;
    const char* start;
    const char* path;
    const char* name;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"*.meta", "/", "/x/.meta", ".meta", true},
      {".zarndb-permissions", "/", "/a/b/.zarndb-permissions", ".zarndb-permissions", true},
      {"a/*.txt", "/", "/a/b.txt", "b.txt", true},
      {"b/*.txt", "/a/", "/a/b/c.txt", "c.txt", true},  // start's trailing slash ignored
      {"b/*.txt", "/a", "/a/b/c/d.txt", "d.txt", false},
      {"**/d.txt", "/a", "/a/b/c/d.txt", "d.txt", true},
      {"/a/b/*.txt", "/a", "/a/b/c.txt", "c.txt", true},
      {"*.txt", "/", "/a/b.bin", "b.bin", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.path);
    EXPECT_EQ(entry_matches_pattern(c.pattern, c.start, c.path, c.name), c.expected);
  }
}

class RecursiveLimitTest : public TreeTest {};

TEST_F(RecursiveLimitTest, LimitStopsTheWalk) {
  // One stored chunk serves as the content of all 1500 files (3 directories of 500), which keeps
  // the setup cheap.
  std::string h = core::to_hex(must(ops().store_chunk(bytes_of("p"))));
  std::vector<CommitFile> files;
  for (int d = 0; d < 3; ++d) {
    for (int i = 0; i < 500; ++i) {
      files.push_back({"/s" + std::to_string(d) + "/sub/.zarndb-permissions" + std::to_string(i), std::nullopt, {h}});
    }
  }
  must(commit_files(tree(), ctx_, files));
  auto all = must(list_directory_recursive(ops(), "/", -1, ".zarndb-permissions*", std::nullopt));
  EXPECT_EQ(all.size(), 1500u);
  // The files lie two directories below the root, so depth 10 reaches the same ones as the
  // unlimited walk. The limited result must be the first 1000 items of the full one, not some
  // other selection.
  auto limited = must(list_directory_recursive(ops(), "/", 10, ".zarndb-permissions*", std::size_t{1000}));
  EXPECT_EQ(limited.size(), 1000u);
  for (std::size_t i = 0; i < limited.size(); ++i) EXPECT_EQ(limited[i].path, all[i].path);
  // A limit of zero means no items; it must not be taken for an absent limit.
  EXPECT_TRUE(must(list_directory_recursive(ops(), "/", -1, std::nullopt, std::size_t{0})).empty());
}

}  // namespace
}  // namespace zarndb::tree::testing
