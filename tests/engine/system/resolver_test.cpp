/*
 * Checks how a question of user, path and operation turns into a yes or no. The path is cut into
 * its ancestor directories, the permission file of each yields allowed and denied letters for the
 * user's groups, and deeper levels override shallower ones. ResolverTest feeds this from a
 * membership table behind a real group cache and from permission files in a fresh database. Both
 * sources are cached, so a test fills the table before a user's first check and invalidates after
 * a raw put over a file already read. A randomised test holds the compiled form of a file against
 * a simple reference, and the last fixture uses stored users and groups.
 */
#include "zarndb-lib/engine/system/permission_resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/system/records_fixture.h"
#include "zarndb-lib/engine/system/group.h"
#include "zarndb-lib/engine/system/single_flight_cache.h"
#include "zarndb-lib/engine/system/user.h"

namespace zarndb::system {
namespace {

using testing::error_text;
using testing::must;

// The last piece of a path is the thing asked about and is left out, unless a trailing slash marks
// it as a directory: "/a/b" stops at "/a", while "/a/b/" goes on to "/a/b". Runs of slashes at
// either end collapse, those in the middle do not. The list runs from the root down, the order in
// which levels override each other.
TEST(AncestorDirs, Table) {
  struct Case {
    const char* path;
    std::vector<std::string> dirs;
  };
  const Case cases[] = {
      {"/a/b/c.txt", {"/", "/a", "/a/b"}},
      {"/a/b/", {"/", "/a", "/a/b"}},
      {"/a/b", {"/", "/a"}},
      {"/a", {"/"}},
      {"/", {"/"}},
      {"", {"/"}},
      {"a/b/c", {"/", "/a", "/a/b"}},
      {"/a//b/c", {"/", "/a", "/a/", "/a//b"}},  // empty pieces stay
      {"///a/b///", {"/", "/a", "/a/b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ancestor_dirs(c.path), c.dirs) << c.path;
}

// A letter pattern with the given letters at their own positions.
std::string letters(const std::string& which) {
  // Eight dashes, one for each letter position; letters("rl") gives "-r--l---". Every character
  // passed in must occur in kCrudlifyLetters, because the position found is used as an index
  // without a check.
  std::string out = "--------";
  for (char c : which) out[kCrudlifyLetters.find(c)] = c;
  return out;
}

// The three empty fields at the end are others_allow, others_deny and path_pattern, so such a link
// speaks to members of its group alone and governs everything below its directory.
PermissionLink link(std::string group, std::string allow, std::string deny = "--------") {
  return PermissionLink{std::move(group), std::move(allow), std::move(deny), {}, {}, {}};
}

class ResolverTest : public testing::RecordsTest {
 protected:
  // Group memberships come from this table, not from stored records.
  std::map<Uuid, std::vector<std::string>> memberships_;
  // Read when a load runs, so it has no effect on a user whose groups are already cached.
  bool groups_fail_ = false;
  // The loader looks at the fixture's fields on a miss, not at construction. A later change to the
  // table is therefore not seen for a user already loaded. The 16 is the cache's capacity.
  GroupsOfUserCache groups_{[this](tree::TreeHandle, const Uuid& id) -> core::Result<GroupNames> {
                              if (groups_fail_) return core::fail(core::EngineError::io("groups unavailable"));
                              auto it = memberships_.find(id);
                              // A user who is not in the table loads as a member of no group,
                              // which is a success and not an error.
                              return std::make_shared<const UserGroups>(
                                  it == memberships_.end() ? std::vector<std::string>{} : it->second);
                            },
                            16};

  Uuid member_ = Uuid::new_v4();    // in group G
  Uuid outsider_ = Uuid::new_v4();  // in no group

  void SetUp() override {
    RecordsTest::SetUp();
    memberships_[member_] = {"user:" + member_.to_string(), "G"};
  }

  // Goes through SystemStore, and later checks see the new file without an explicit invalidation.
  // A test that wants stale cache entries uses put instead.
  void grant(const std::string& dir, std::vector<PermissionLink> links) {
    must(SystemStore::store_path_permissions(sys(), ctx_, dir, PathPermissions{std::move(links)}));
  }
  // Asks about the path exactly as spelled. Tests use it where the retry made by check would hide
  // which directory's file gave the answer.
  bool resolve(const Uuid& user, const std::string& path, CrudlifyOp op) {
    return must(resolve_permission(sys(), groups_, user, path, op));
  }
  bool check(const Uuid& user, const std::string& path, CrudlifyOp op) {
    return must(check_permission(sys(), groups_, user, path, op));
  }
  // Gives all eight letters at once, so a test also notices a letter that was granted or lost by
  // mistake.
  std::string flags(const Uuid& user, const std::string& path) {
    return must(resolve_flags(sys(), groups_, user, path)).to_pattern();
  }
};

// With no permission file on the way nothing sets a letter, and an unset letter means no. The
// member is refused like the outsider, as being in G counts only where a link names G.
TEST_F(ResolverTest, NoFilesDeniesEveryoneButRoot) {
  for (CrudlifyOp op : kAllCrudlifyOps) {
    for (const char* path : {"/", "/a", "/a/b.txt", "/a/"}) {
      EXPECT_FALSE(check(member_, path, op)) << path;
      EXPECT_FALSE(check(outsider_, path, op)) << path;
    }
  }
}

TEST_F(ResolverTest, RootIsAllowedEverythingWithoutLookingAnythingUp) {
  groups_fail_ = true;  // would fail any check that asked for groups
  // The root directory is an ancestor of every path, so this broken file would turn a check into
  // an error as soon as any permission file was read. The nil id must be recognised before that.
  put("/.zarndb-permissions", "corrupt");
  for (CrudlifyOp op : kAllCrudlifyOps) {
    for (const char* path : {"/", "/a/b", "/.zarndb-system/users/x", "relative"}) {
      EXPECT_TRUE(must(check_permission(sys(), groups_, Uuid::nil(), path, op))) << path;
      EXPECT_TRUE(must(resolve_permission(sys(), groups_, Uuid::nil(), path, op))) << path;
    }
  }
  EXPECT_EQ(must(resolve_flags(sys(), groups_, Uuid::nil(), "/x")).to_pattern(), "crudlify");
}

// Within one directory the letters of all links are gathered first and deny is applied to the sum,
// so the order of links cannot matter.
TEST_F(ResolverTest, AllowAndDenyOfOneLetterInOneDirectoryDenies) {
  // Either order, and whether the letter comes from a member or an others part.
  grant("/a", {link("G", letters("r")), link("G", "--------", letters("r"))});
  grant("/b", {link("G", "--------", letters("r")), link("G", letters("r"))});
  // The member is not in H, so this link's others part applies to them. In /c that makes allow {r,
  // l} and deny {r}, which leaves l.
  PermissionLink others_deny{"H", "--------", "--------", {}, letters("r"), {}};
  grant("/c", {link("G", letters("rl")), others_deny});
  for (const char* path : {"/a/x", "/b/x", "/c/x"}) EXPECT_FALSE(resolve(member_, path, CrudlifyOp::Read)) << path;
  EXPECT_TRUE(resolve(member_, "/c/x", CrudlifyOp::List));
}

// Across levels the nearest directory that mentions a letter decides, so here an allow can beat a
// deny. The letter d is allowed at "/", denied at "/a" and allowed again at "/a/b"; the other
// seven letters keep the root's answer throughout.
TEST_F(ResolverTest, DeeperDirectoriesOverrideLetterByLetter) {
  grant("/", {link("G", "crudlify")});
  grant("/a", {link("G", "--------", letters("d"))});
  grant("/a/b", {link("G", letters("d"))});
  grant("/c", {link("G", "--------", "--------")});
  EXPECT_EQ(flags(member_, "/a/x"), "cru-lify");
  EXPECT_EQ(flags(member_, "/a/b/x"), "crudlify");
  EXPECT_EQ(flags(member_, "/b/x"), "crudlify");
  // A link that mentions no letter keeps everything from above.
  EXPECT_EQ(flags(member_, "/c/x"), "crudlify");
  EXPECT_FALSE(resolve(member_, "/a/x", CrudlifyOp::Delete));
  EXPECT_TRUE(resolve(member_, "/b/x", CrudlifyOp::Delete));
  // None of these links has an others part, so for a user outside G no level says anything.
  EXPECT_EQ(flags(outsider_, "/a/b/x"), "--------");
}

TEST_F(ResolverTest, OthersPartsAddressNonMembersOfTheLink) {
  grant("/", {PermissionLink{"G", letters("l"), "--------", letters("r"), {}, {}}});
  // Not in G: the others part; read everywhere, list nothing.
  EXPECT_TRUE(check(outsider_, "/any/file", CrudlifyOp::Read));
  // A link with others_allow "r" gives strangers that one letter; the l in its plain allow stays
  // with the members of G.
  EXPECT_FALSE(check(outsider_, "/any/", CrudlifyOp::List));
  // A member gets only the link's own allow.
  EXPECT_FALSE(check(member_, "/any/file", CrudlifyOp::Read));
  EXPECT_TRUE(check(member_, "/any/", CrudlifyOp::List));
  // Others parts are per link: membership of other groups does not matter.
  const Uuid other = Uuid::new_v4();
  // Must be entered before the first check of this user, because the cache would otherwise keep
  // the empty membership.
  memberships_[other] = {"H"};
  EXPECT_TRUE(check(other, "/any/file", CrudlifyOp::Read));
}

// The pattern is compared with the whole remainder of the path below the file's directory, after
// trailing slashes are cut. With "b" in /a's file, "/a/b/" matches, "/a/b/c" is too deep and
// "/a/bb" merely begins alike.
TEST_F(ResolverTest, PathPatternGovernsOnlyThatDirectChild) {
  grant("/a", {PermissionLink{"G", letters("r"), "--------", {}, {}, "b"}});
  struct Case {
    const char* path;
    bool allowed;
  };
  const Case cases[] = {{"/a/b", true}, {"/a/b/", true}, {"/a/b/c", false}, {"/a/c", false},
                        {"/a/bb", false}, {"/a", false},  {"/x/b", false}};
  for (const Case& c : cases) EXPECT_EQ(resolve(member_, c.path, CrudlifyOp::Read), c.allowed) << c.path;

  // In the root's file the pattern names a top-level entry.
  grant("/", {PermissionLink{"G", letters("u"), "--------", {}, {}, "top"}});
  EXPECT_TRUE(resolve(member_, "/top", CrudlifyOp::Update));
  EXPECT_TRUE(resolve(member_, "/top/", CrudlifyOp::Update));
  EXPECT_FALSE(resolve(member_, "/top/x", CrudlifyOp::Update));
  EXPECT_FALSE(resolve(member_, "/other", CrudlifyOp::Update));
}

// The file in /a/b governs what lies in the directory. Asked as "/a/b" the ancestors end at "/a"
// and it is not read; with the slash it is. After a refusal check asks again with the slash added,
// which is how a directory's own file can open the directory.
TEST_F(ResolverTest, CheckRetriesADirectoryWithItsTrailingSlash) {
  grant("/a/b", {link("G", letters("r"))});
  EXPECT_FALSE(resolve(member_, "/a/b", CrudlifyOp::Read));
  EXPECT_TRUE(resolve(member_, "/a/b/", CrudlifyOp::Read));
  EXPECT_TRUE(check(member_, "/a/b", CrudlifyOp::Read));
  // The retry as "/a/" reads the files of "/" and "/a" but none further down, so a grant does not
  // travel upwards.
  EXPECT_FALSE(check(member_, "/a", CrudlifyOp::Read));
  EXPECT_FALSE(check(member_, "/a/", CrudlifyOp::Read));
}

TEST_F(ResolverTest, LeadingSlashIsOptional) {
  grant("/a", {link("G", letters("r"))});
  EXPECT_TRUE(resolve(member_, "a/b", CrudlifyOp::Read));
  EXPECT_TRUE(resolve(member_, "/a/b", CrudlifyOp::Read));
  // Swapping the pieces shows that the directory is matched by its place in the path: the
  // ancestors here are "/" and "/b".
  EXPECT_FALSE(resolve(member_, "b/a", CrudlifyOp::Read));
}

// The root grants r, so a resolver that skipped the unreadable file would say yes below /a. The
// error has to come through instead, for exactly those paths that have /a among their ancestors.
TEST_F(ResolverTest, CorruptPermissionFileErrorsBelowItOnly) {
  grant("/", {link("G", letters("r"))});
  put("/a/.zarndb-permissions", "{\"links\":[{\"group\":\"G\"}]}");
  for (const char* path : {"/a/x", "/a/b/c", "/a/"}) {
    auto r = check_permission(sys(), groups_, member_, path, CrudlifyOp::Read);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().message(), "JSON parse error: Failed to deserialize PathPermissions: missing field `allow`");
  }
  EXPECT_TRUE(check(member_, "/b/x", CrudlifyOp::Read));
  EXPECT_TRUE(resolve(member_, "/a", CrudlifyOp::Read));  // /a's own file does not govern /a
  // Never read as allow or deny: also the root user is unaffected, and the
  // error repeats on every check (failed loads are not cached).
  EXPECT_FALSE(check_permission(sys(), groups_, member_, "/a/x", CrudlifyOp::Read).has_value());
  // A well-formed file with an unsupported version is refused as well, with a different text, so
  // it is not taken for an empty list of links that would let the root's grant through.
  put("/a/.zarndb-permissions", "{\"$v\":3,\"links\":[]}");
  sys().caches().path_permissions->invalidate_path_permissions("/a");
  EXPECT_EQ(error_text(check_permission(sys(), groups_, member_, "/a/x", CrudlifyOp::Read)),
            "Invalid entry version: 3");
}

TEST_F(ResolverTest, GroupLookupErrorFailsTheCheck) {
  grant("/", {link("G", "crudlify")});
  // Set before any check has run: had member_'s groups been cached already, the loader would not
  // be called and its failure would not show.
  groups_fail_ = true;
  EXPECT_EQ(error_text(check_permission(sys(), groups_, member_, "/x", CrudlifyOp::Read)),
            "IO error: groups unavailable");
}

// A letter counts only at its own position, f at index 6 and y at index 7. In /y6 the y stands in
// the place of f and grants neither operation.
TEST_F(ResolverTest, ConfigureIsYAndDeployIsF) {
  grant("/y6", {link("G", "------y-")});
  grant("/y7", {link("G", "-------y")});
  grant("/f6", {link("G", "------f-")});
  EXPECT_FALSE(resolve(member_, "/y6/x", CrudlifyOp::Configure));
  EXPECT_FALSE(resolve(member_, "/y6/x", CrudlifyOp::Deploy));
  EXPECT_TRUE(resolve(member_, "/y7/x", CrudlifyOp::Configure));
  EXPECT_FALSE(resolve(member_, "/y7/x", CrudlifyOp::Deploy));
  EXPECT_TRUE(resolve(member_, "/f6/x", CrudlifyOp::Deploy));
  EXPECT_FALSE(resolve(member_, "/f6/x", CrudlifyOp::Configure));
}

// The member is in "G". Neither a change of case nor a trailing space is forgiven, so both full
// grants pass the member by.
TEST_F(ResolverTest, GroupNamesCompareExactly) {
  grant("/", {link("g", "crudlify"), link("G ", "crudlify")});
  EXPECT_EQ(flags(member_, "/x"), "--------");
}

// The ancestors of "/a//b/c" are spelled "/a/" and "/a//b", yet they lead to the files and cache
// entries of "/a" and "/a/b". If each spelling had an entry of its own, the deny stored below
// would reach one and leave the old allow in the other.
TEST_F(ResolverTest, NonNormalPathsReadTheSameFiles) {
  grant("/a/b", {link("G", letters("r"))});
  EXPECT_TRUE(resolve(member_, "/a//b/c", CrudlifyOp::Read));
  EXPECT_TRUE(resolve(member_, "/a/./b/c", CrudlifyOp::Read));
  // A later change of /a/b is seen through either spelling.
  grant("/a/b", {link("G", "--------", letters("r"))});
  EXPECT_FALSE(resolve(member_, "/a//b/c", CrudlifyOp::Read));
  EXPECT_FALSE(resolve(member_, "/a/b/c", CrudlifyOp::Read));
}

TEST_F(ResolverTest, ChecksGoThroughTheCaches) {
  grant("/a", {link("G", letters("r"))});
  EXPECT_TRUE(resolve(member_, "/a/x", CrudlifyOp::Read));
  // Written behind the caches' back: not seen until its directory is dropped.
  put("/a/.zarndb-permissions", "{\"links\":[]}");
  EXPECT_TRUE(resolve(member_, "/a/x", CrudlifyOp::Read));
  // Takes the path of the changed file, not of its directory. A null pointer stands for a cache
  // the caller does not have, here the one for API keys.
  invalidate_after_file_change(sys(), &groups_, nullptr, "/a/.zarndb-permissions");
  EXPECT_FALSE(resolve(member_, "/a/x", CrudlifyOp::Read));
}

// While the groups of member_ are being loaded for the outer check, the loader runs a complete
// check for another user and path on the same cache. Any working state shared between the two
// would be overwritten halfway through the outer one.
TEST_F(ResolverTest, ACheckInsideALoaderDoesNotDisturbTheOuterCheck) {
  grant("/a/b", {link("G", letters("r"))});
  grant("/x", {PermissionLink{"H", "--------", "--------", letters("l"), {}, {}}});
  GroupsOfUserCache* self = nullptr;
  std::optional<bool> inner;
  GroupsOfUserCache nested([&](tree::TreeHandle, const Uuid& id) -> core::Result<GroupNames> {
    // The test on inner keeps this to one nested check. That check loads outsider_ through this
    // same loader, which takes the return at the bottom and so does not recurse further.
    if (id == member_ && !inner) {
      // Warm the directories of another path first, from inside the load.
      inner = must(check_permission(sys(), *self, outsider_, "/x/y/z/", CrudlifyOp::List));
      return std::make_shared<const UserGroups>(std::vector<std::string>{"G"});
    }
    return std::make_shared<const UserGroups>(std::vector<std::string>{});
  }, 16);
  // Set before the first lookup, which is the earliest moment the loader can follow the pointer.
  self = &nested;
  // Exactly r from /a/b. The nested check saw l granted by the others part in /x, so an l here
  // would mean that its levels leaked into this answer.
  EXPECT_EQ(must(resolve_flags(sys(), nested, member_, "/a/b/c.txt")).to_pattern(), letters("r"));
  ASSERT_TRUE(inner.has_value());
  EXPECT_TRUE(*inner);
}

// The compiled form of a file against a plain reading of every link in turn,
// over random files (few and many links) and random callers.
TEST(CompiledPermissions, AgreesWithLinkByLinkReading) {
  // A fixed seed gives the same files in each run, so the round number in a failure message is
  // enough to find the case again.
  std::mt19937 rng(20240611);
  const std::vector<std::string> group_pool = {"a", "b", "c", "d", "e", "user:x"};
  const std::vector<std::string> pattern_pool = {"crudlify", "-r--l---", "--------", "c-u-----", "------fy", "r"};
  const std::vector<std::string> child_pool = {"x", "y"};
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  auto maybe = [&](const std::vector<std::string>& v) -> std::optional<std::string> {
    if (rng() % 3 == 0) return pick(v);
    return std::nullopt;
  };
  for (int round = 0; round < 400; ++round) {
    PathPermissions record;
    // Gives either 0 to 5 links or 9 to 28, so that both short and long files are covered.
    const std::size_t links = rng() % 2 ? rng() % 6 : 9 + rng() % 20;
    // The draws for one link sit in a braced initialiser, which evaluates from left to right; the
    // sequence of random numbers is thus the same with every compiler.
    for (std::size_t i = 0; i < links; ++i)
      record.links.push_back(PermissionLink{pick(group_pool), pick(pattern_pool), pick(pattern_pool),
                                            maybe(pattern_pool), maybe(pattern_pool), maybe(child_pool)});
    std::vector<std::string> mine;
    // Each group is taken with a chance of one in three, so the caller may also belong to none.
    for (const std::string& g : group_pool)
      if (rng() % 3 == 0) mine.push_back(g);
    const UserGroups groups(mine);
    const CompiledPermissions compiled(record);
    // Every link in file order, as the rules read.
    auto reference = [&](const std::vector<std::string>& member_of, std::string_view path) {
      LevelSets sets;
      std::string_view t = path;
      while (!t.empty() && t.back() == '/') t.remove_suffix(1);
      for (const PermissionLink& l : record.links) {
        // The trimmed path must equal the directory plus the pattern: "/d/x/" becomes "/d/x" and
        // matches "x", while "/d/x/deeper" does not.
        if (l.path_pattern && t != "/d/" + *l.path_pattern) continue;
        // A link speaks through either its member part or its others part, never both. The sets
        // grow by OR and deny is not yet subtracted, since level reports both sets as they are.
        if (std::find(member_of.begin(), member_of.end(), l.group) != member_of.end()) {
          sets.allow |= parse_crudlify(l.allow).bits;
          sets.deny |= parse_crudlify(l.deny).bits;
        } else {
          if (l.others_allow) sets.allow |= parse_crudlify(*l.others_allow).bits;
          if (l.others_deny) sets.deny |= parse_crudlify(*l.others_deny).bits;
        }
      }
      return sets;
    };
    for (const char* path : {"/d/x", "/d/x/", "/d/y", "/d/z", "/d/x/deeper"}) {
      const LevelSets want = reference(mine, path);
      const LevelSets got = compiled.level("/d", path, &groups);
      ASSERT_EQ(got.allow, want.allow) << "round " << round << " " << path;
      ASSERT_EQ(got.deny, want.deny) << "round " << round << " " << path;
      // Without a group list only the others parts speak.
      const LevelSets none = compiled.level("/d", path, nullptr);
      // A null group list must give the same result as a caller who belongs to nothing.
      ASSERT_EQ(none.allow, reference({}, path).allow) << "round " << round << " " << path;
      ASSERT_EQ(none.deny, reference({}, path).deny) << "round " << round << " " << path;
    }
  }
}

// With the stored records: membership comes from group queries on the user.
class StoredAccountsResolverTest : public testing::RecordsTest {};

TEST_F(StoredAccountsResolverTest, MembershipFromGroupQueries) {
  // Built without a loader argument, so the groups come from the stored records created below and
  // not from a table.
  GroupsOfUserCache groups;
  User alice = User::make("alice", std::nullopt);
  alice.tags = {"staff"};
  must(SystemStore::create_user(tree(), ctx_, alice));
  must(SystemStore::store_group(tree(), ctx_, "staff",
                                must(Group::make("staff", "crudlify", "........", "tags", "has", "staff"))));
  must(SystemStore::store_path_permissions(
      sys(), ctx_, "/team", PathPermissions{{PermissionLink{"staff", "-r--l---", "--------", {}, {}, {}}}}));
  must(SystemStore::store_path_permissions(
      sys(), ctx_, "/home",
      PathPermissions{{PermissionLink{personal_group_name(alice.user_id), "crudlify", "--------", {}, {}, "alice"}}}));

  EXPECT_TRUE(must(check_permission(sys(), groups, alice.user_id, "/team/doc", CrudlifyOp::Read)));
  EXPECT_FALSE(must(check_permission(sys(), groups, alice.user_id, "/team/doc", CrudlifyOp::Update)));
  // The link in /home names alice's personal group and carries the child pattern "alice". Access
  // to /home/alice thus needs no group record, only her user id.
  EXPECT_TRUE(must(check_permission(sys(), groups, alice.user_id, "/home/alice", CrudlifyOp::Delete)));
  // A user without a record has no groups.
  EXPECT_FALSE(must(check_permission(sys(), groups, Uuid::new_v4(), "/team/doc", CrudlifyOp::Read)));
}

}  // namespace
}  // namespace zarndb::system
