/*
 * Tests the index that maps a group to the places shared with it, which lets a user browse down to
 * a shared path without rights on the directories above. The pure lookups run first on indexes
 * built by hand. The fixture then writes permission files into a tree, has the walk collect them,
 * and asks per user through the group cache. Writes through the store clear the cached index,
 * while a plain put leaves it stale; calling build_grants_index directly walks the tree afresh.
 * The last tests pin the walk's depth and file limits and its warnings.
 */
#include "zarndb-lib/engine/system/grants_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/engine/system/records_fixture.h"
#include "zarndb-lib/engine/system/single_flight_cache.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::system {
namespace {

using testing::must;

// The warnings among the captured records.
std::vector<logging::Record> warnings(const logging::Capture& capture) {
  // Records below Warn are left out, so other log lines from the walk cannot disturb the counts.
  std::vector<logging::Record> out;
  for (const logging::Record& r : capture.records())
    if (r.level >= logging::Level::Warn) out.push_back(r);
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

PermissionLink link(std::string group, std::optional<std::string> path_pattern = std::nullopt,
                    std::string allow = "-r------") {
  return PermissionLink{std::move(group), std::move(allow), "--------", {}, {}, std::move(path_pattern)};
}

// --- the pure lookups ---

GrantsIndex index_of(std::initializer_list<std::pair<std::string, Grant>> grants) {
  // Indexing with [] creates a group on first use; grants of the same group keep the order they
  // are given in.
  GrantsIndex index;
  for (const auto& [group, grant] : grants) index.by_group[group].push_back(grant);
  return index;
}

Grant at(std::string dir, std::optional<std::string> pattern = std::nullopt) {
  return Grant{std::move(dir), "-r------", "--------", {}, {}, std::move(pattern)};
}

TEST(GrantPath, Forms) {
  EXPECT_EQ(at("/a/b").grant_path(), "/a/b");
  EXPECT_EQ(at("/a/b", "c.txt").grant_path(), "/a/b/c.txt");
  // The root already ends in a slash, so joining must not produce "//top".
  EXPECT_EQ(at("/", "top").grant_path(), "/top");
  EXPECT_EQ(at("/").grant_path(), "/");
}

TEST(GrantsCoverPath, Table) {
  const GrantsIndex index = index_of({{"G", at("/a/b", "c.txt")}, {"G", at("/ab")}, {"H", at("/h")}});
  const std::vector<std::string> g = {"G"};
  struct Case {
    const char* path;
    bool covered;
  };
  // A path is covered when it is a grant's path or one of its ancestors, compared by whole
  // segments. Nothing below a grant is covered, so "/ab/deeper" is false, and "/h" belongs to H,
  // which is not asked for.
  const Case cases[] = {{"/", true},        {"/a", true},    {"/a/", true},  {"/a/b", true},
                        {"/a/b/c.txt", true}, {"/a/x", false}, {"/ab", true},  {"/ab/", true},
                        {"/ab/deeper", false}, {"/h", false},  {"/a/b/c.txt/x", false}};
  for (const Case& c : cases) EXPECT_EQ(grants_cover_path(index, g, c.path), c.covered) << c.path;
  EXPECT_FALSE(grants_cover_path(index, {}, "/"));
  EXPECT_FALSE(grants_cover_path(GrantsIndex{}, g, "/"));
  // One matching group is enough, and a group missing from the index is skipped.
  EXPECT_TRUE(grants_cover_path(index, {"nobody", "H"}, "/h"));
}

TEST(GrantChildNames, Table) {
  // A name is the segment that follows the listed directory on the way to a grant. Three grants
  // lie under "/a", yet "/" lists "a" once; for "/a/b", the grant on "/a/b/d/e" contributes "d"
  // and the one on "/a/b" itself nothing.
  const GrantsIndex index =
      index_of({{"G", at("/a/b", "c.txt")}, {"G", at("/ab")}, {"G", at("/a/b")}, {"G", at("/a/b/d/e")}});
  const std::vector<std::string> g = {"G"};
  EXPECT_EQ(sorted(grant_child_names(index, g, "/")), (std::vector<std::string>{"a", "ab"}));
  EXPECT_EQ(sorted(grant_child_names(index, g, "/a")), (std::vector<std::string>{"b"}));
  EXPECT_EQ(sorted(grant_child_names(index, g, "/a/")), (std::vector<std::string>{"b"}));
  EXPECT_EQ(sorted(grant_child_names(index, g, "/a/b")), (std::vector<std::string>{"c.txt", "d"}));
  EXPECT_TRUE(grant_child_names(index, g, "/ab").empty());  // a grant on the directory itself
  EXPECT_TRUE(grant_child_names(index, {"H"}, "/").empty());
}

// --- built from the tree ---

class GrantsIndexTest : public testing::RecordsTest {
 protected:
  // Stands in for stored group membership. The loader below reads it on a lookup and gives an
  // unknown user an empty list instead of an error. Since the results go into a cache, fill it
  // before a user is first looked up, as SetUp does.
  std::map<Uuid, std::vector<std::string>> memberships_;
  GroupsOfUserCache groups_{[this](tree::TreeHandle, const Uuid& id) -> core::Result<GroupNames> {
                              auto it = memberships_.find(id);
                              return std::make_shared<const UserGroups>(
                                  it == memberships_.end() ? std::vector<std::string>{} : it->second);
                            },
                            16};
  Uuid member_ = Uuid::new_v4();
  Uuid loner_ = Uuid::new_v4();

  void SetUp() override {
    RecordsTest::SetUp();
    memberships_[member_] = {"G"};
    memberships_[loner_] = {};
  }
  // Goes through the store, so it also clears the cached index; put in the tests below does not.
  void share(const std::string& dir, std::vector<PermissionLink> links) {
    must(SystemStore::store_path_permissions(sys(), ctx_, dir, PathPermissions{std::move(links)}));
  }
  bool has(const Uuid& user, const std::string& path) {
    return must(has_grant_at_or_below(sys(), groups_, user, path));
  }
  std::vector<std::string> names(const Uuid& user, const std::string& dir) {
    return sorted(must(filtered_listing_names(sys(), groups_, user, dir)));
  }
  using Names = std::vector<std::string>;
};

TEST_F(GrantsIndexTest, SharedFileCanBeBrowsedTo) {
  share("/a/b", {link("G", "c.txt")});
  for (const char* p : {"/", "/a", "/a/b", "/a/b/c.txt", "a/b"}) EXPECT_TRUE(has(member_, p)) << p;
  EXPECT_FALSE(has(member_, "/a/x"));
  EXPECT_FALSE(has(member_, "/a/b/other.txt"));
  EXPECT_EQ(names(member_, "/"), Names{"a"});
  EXPECT_EQ(names(member_, "/a"), Names{"b"});
  EXPECT_EQ(names(member_, "/a/b"), Names{"c.txt"});
  EXPECT_EQ(names(member_, "a/b/"), Names{"c.txt"});
}

TEST_F(GrantsIndexTest, SharedDirectoryIsNamedInItsParentOnly) {
  share("/a/b", {link("G")});
  EXPECT_EQ(names(member_, "/a"), Names{"b"});
  // The grant sits on the listed directory itself, so there is no child to name, although the
  // directory can still be reached.
  EXPECT_TRUE(names(member_, "/a/b").empty());
  EXPECT_TRUE(has(member_, "/a/b"));
}

TEST_F(GrantsIndexTest, OnlyTheCallersOwnGroupsCount) {
  // The link grants everything to H, and its fourth field is set too, but the member belongs to G
  // alone.
  share("/a", {PermissionLink{"H", "crudlify", "--------", "crudlify", {}, {}}});
  EXPECT_FALSE(has(member_, "/a"));
  EXPECT_TRUE(names(member_, "/").empty());
}

TEST_F(GrantsIndexTest, ALinkThatAllowsNothingStillCounts) {
  // Being named in a link is what counts here, not the rights the link gives.
  share("/a", {link("G", std::nullopt, "--------")});
  EXPECT_TRUE(has(member_, "/a"));
  EXPECT_EQ(names(member_, "/"), Names{"a"});
}

TEST_F(GrantsIndexTest, WholeSegmentsOnly) {
  share("/ab", {link("G")});
  EXPECT_TRUE(has(member_, "/"));
  EXPECT_TRUE(has(member_, "/ab"));
  EXPECT_FALSE(has(member_, "/a"));
  EXPECT_EQ(names(member_, "/"), Names{"ab"});
  EXPECT_TRUE(names(member_, "/a").empty());
}

TEST_F(GrantsIndexTest, NoGroupsAndRoot) {
  share("/a", {link("G")});
  EXPECT_FALSE(has(loner_, "/"));
  EXPECT_TRUE(names(loner_, "/").empty());
  // The nil id passes without any group, even for a path that has no grant, but it gets no
  // filtered names.
  EXPECT_TRUE(has(Uuid::nil(), "/nowhere"));
  EXPECT_TRUE(names(Uuid::nil(), "/").empty());
}

TEST_F(GrantsIndexTest, UnreadableFilesAreLeftOutAndTheRestIndexed) {
  put("/bad/.zarndb-permissions", "not json");
  // The cache test puts the same JSON without "$v":1 and it is indexed there, so that member is
  // what gets this file left out. It names G as well, so indexing it would raise G's count to 2.
  put("/old/.zarndb-permissions", "{\"$v\":1,\"links\":[{\"group\":\"G\",\"allow\":\"r\",\"deny\":\"-\"}]}");
  share("/good", {link("G")});
  const GrantsIndex index = build_grants_index(tree());
  ASSERT_EQ(index.by_group.size(), 1u);
  ASSERT_EQ(index.by_group.at("G").size(), 1u);
  EXPECT_EQ(index.by_group.at("G")[0].dir, "/good");
}

TEST_F(GrantsIndexTest, GrantsKeepTheLinksFieldsInFileOrder) {
  // Grants follow the walk, "/" before "/x", and the link order within a file. Fields left empty
  // in a link stay empty in the grant.
  share("/", {PermissionLink{"G", "crudlify", "---d----", "-r------", "----l---", "top"}, link("G")});
  share("/x", {link("H"), link("G", "y")});
  const GrantsIndex index = build_grants_index(tree());
  const std::vector<Grant>& g = index.by_group.at("G");
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0], (Grant{"/", "crudlify", "---d----", "-r------", "----l---", "top"}));
  EXPECT_EQ(g[1], (Grant{"/", "-r------", "--------", {}, {}, {}}));
  EXPECT_EQ(g[2], (Grant{"/x", "-r------", "--------", {}, {}, "y"}));
  EXPECT_EQ(index.by_group.at("H").size(), 1u);
}

TEST_F(GrantsIndexTest, SystemDirectoriesAreNotSearched) {
  // The same content is indexed elsewhere in the tree, so the empty result comes from the
  // location.
  put("/.zarndb-system/x/.zarndb-permissions", "{\"links\":[{\"group\":\"G\",\"allow\":\"r\",\"deny\":\"-\"}]}");
  EXPECT_TRUE(build_grants_index(tree()).empty());
}

std::string dir_at_depth(std::size_t depth) {
  std::string dir;
  // Depth 2 gives "/d1/d2"; depth 0 leaves the string empty and becomes the root.
  for (std::size_t i = 1; i <= depth; ++i) dir += "/d" + std::to_string(i);
  return dir.empty() ? "/" : dir;
}

TEST_F(GrantsIndexTest, DepthLimitIndexesTenLevelsAndWarnsOnce) {
  share(dir_at_depth(kGrantsWalkMaxDepth), {link("ten")});
  {
    logging::Capture capture;
    const GrantsIndex index = build_grants_index(tree());
    EXPECT_TRUE(index.by_group.contains("ten"));
    // Nothing lies deeper yet: no warning.
    EXPECT_TRUE(warnings(capture).empty());
  }
  share(dir_at_depth(kGrantsWalkMaxDepth + 1), {link("eleven")});
  // Two files lie beyond the limit, but the walk is expected to warn once, not once per file.
  share(dir_at_depth(kGrantsWalkMaxDepth + 3), {link("thirteen")});
  logging::Capture capture;
  const GrantsIndex index = build_grants_index(tree());
  EXPECT_TRUE(index.by_group.contains("ten"));
  EXPECT_FALSE(index.by_group.contains("eleven"));
  EXPECT_FALSE(index.by_group.contains("thirteen"));
  const auto records = warnings(capture);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::Level::Warn);
  EXPECT_EQ(records[0].target, "zarndb::engine::system_store");
  EXPECT_EQ(records[0].message,
            "Grants index walk reached its depth limit; permission files in deeper directories are not indexed");
  EXPECT_EQ(records[0].get("max_depth"), "10");
}

TEST_F(GrantsIndexTest, FileLimitIndexesTheFirstThousandAndWarns) {
  // 1000 files in 40 directories of 25, in walk order g00/d00 ... g39/d24.
  auto dir = [](std::size_t i) {
    char buf[32];
    // The numbers are padded to two digits so that name order equals number order: 26 gives
    // "/g01/d01". Without padding "g10" would sort before "g2".
    std::snprintf(buf, sizeof buf, "/g%02zu/d%02zu", i / 25, i % 25);
    return std::string(buf);
  };
  for (std::size_t i = 0; i < kGrantsWalkMaxFiles; ++i) share(dir(i), {link("G")});
  {
    logging::Capture capture;
    EXPECT_EQ(build_grants_index(tree()).by_group.at("G").size(), kGrantsWalkMaxFiles);
    EXPECT_TRUE(warnings(capture).empty());
  }
  // "/zz" sorts after "/g39", so the walk has used up its thousand files before it gets there.
  share("/zz", {link("late")});
  logging::Capture capture;
  const GrantsIndex index = build_grants_index(tree());
  EXPECT_EQ(index.by_group.at("G").size(), kGrantsWalkMaxFiles);
  EXPECT_FALSE(index.by_group.contains("late"));
  EXPECT_EQ(capture.count("Grants index walk reached its file limit; further permission files are not indexed"),
            1u);
  const auto records = warnings(capture);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].get("max_files"), "1000");
}

TEST_F(GrantsIndexTest, TheIndexIsCachedUntilAPermissionFileIsWritten) {
  share("/a", {link("G")});
  EXPECT_TRUE(has(member_, "/a"));
  // Behind the caches' back: the cached index does not see it.
  put("/b/.zarndb-permissions", "{\"links\":[{\"group\":\"G\",\"allow\":\"r\",\"deny\":\"-\"}]}");
  EXPECT_FALSE(has(member_, "/b"));
  // A write through the store clears the index; the next use rebuilds it.
  share("/c", {link("G")});
  // The write to "/c" brings "/b" into view too, because the rebuild reads the whole tree again.
  EXPECT_TRUE(has(member_, "/b"));
  EXPECT_TRUE(has(member_, "/c"));
  sys().caches().grants_index->clear_grants_index();
  // Put after the clear and still found: clearing drops the index at once, but the tree is not
  // walked until the next lookup.
  put("/d/.zarndb-permissions", "{\"links\":[{\"group\":\"G\",\"allow\":\"r\",\"deny\":\"-\"}]}");
  EXPECT_TRUE(has(member_, "/d"));
}

}  // namespace
}  // namespace zarndb::system
