// Snapshots and forks through the version manager: their lifecycle, name
// resolution, events, damaged records and the automatic snapshot.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/versions/versions_fixture.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/storage/engine_counters.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/versions/version_access.h"

namespace zarndb::versions::testing {
namespace {

using Kind = core::EngineError::Kind;
using storage::Counter;

// Keeps the order of the list, so callers can check sorting as well as content.
std::vector<std::string> names(const std::vector<SnapshotInfo>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.name);
  return out;
}
std::vector<std::string> names(const std::vector<ForkInfo>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.name);
  return out;
}

// Drops the value and keeps success or error, so that calls with different result types fit into
// one table of cases. The result is taken by value so its error can be moved out.
template <class T>
core::Status status_of(core::Result<T> r) {
  if (!r) return core::fail(std::move(r).error());
  return {};
}

class SnapshotLifecycleTest : public VersionsTest {};

TEST_F(SnapshotLifecycleTest, CreateListRenameDelete) {
  VersionManager m = vm();
  put("/a.txt", "1");
  CreatedSnapshot a = must(m.create_snapshot(ctx_, "a", {}));
  EXPECT_TRUE(a.created);
  EXPECT_EQ(a.info.root_hash, engine().head_hash());
  // Distinct creation times, so the listing order is fixed.
  next_millisecond();
  // Empty metadata is filled in with type "manual"; a type given by the caller is kept, as the
  // next snapshot shows.
  EXPECT_EQ(a.info.metadata, (std::map<std::string, std::string>{{"type", "manual"}}));

  // HEAD has to move before the second snapshot, since creating one on an unchanged HEAD hands
  // back the existing snapshot.
  put("/b.txt", "2");
  CreatedSnapshot b = must(m.create_snapshot(ctx_, "b", {{"type", "auto"}, {"k", "v"}}));
  EXPECT_TRUE(b.created);
  EXPECT_EQ(b.info.metadata.at("type"), "auto");
  EXPECT_NE(a.info.root_hash, b.info.root_hash);
  EXPECT_EQ(names(must(m.list_snapshots())), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(counter(Counter::Snapshots), 2u);

  // Rename keeps root and time, makes the record manual, and leaves a tombstone.
  SnapshotInfo c = must(m.rename_snapshot(ctx_, "a", "c"));
  EXPECT_EQ(c.name, "c");
  EXPECT_EQ(c.root_hash, a.info.root_hash);
  EXPECT_EQ(c.created_at, a.info.created_at);
  EXPECT_EQ(must(m.get_snapshot("c")), c);
  auto gone = m.get_snapshot("a");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "Not found: Snapshot not found: a");
  EXPECT_TRUE(contains(deletion_paths(), "snap:a"));
  EXPECT_EQ(counter(Counter::Snapshots), 2u);
  // "c" still comes before "b" because it kept the creation time of "a"; the order follows time,
  // not name.
  EXPECT_EQ(names(must(m.list_snapshots())), (std::vector<std::string>{"c", "b"}));

  SnapshotInfo d = must(m.rename_snapshot(ctx_, "b", "d"));
  // Only the type is replaced, from "auto" to "manual"; the caller's own key k survives the
  // rename.
  EXPECT_EQ(d.metadata, (std::map<std::string, std::string>{{"k", "v"}, {"type", "manual"}}));

  must(m.delete_snapshot(ctx_, "c"));
  EXPECT_EQ(names(must(m.list_snapshots())), (std::vector<std::string>{"d"}));
  auto deleted = m.get_snapshot("c");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind(), Kind::NotFound);
  EXPECT_TRUE(contains(deletion_paths(), "snap:c"));
  EXPECT_EQ(counter(Counter::Snapshots), 1u);
  // The stored entries are counted apart from the counter: tombstones left by the renames and the
  // deletion must not count as live snapshots.
  EXPECT_EQ(live_of_kind(kv::KvKind::Snapshot), 1u);
}

TEST_F(SnapshotLifecycleTest, RefusalsChangeNothing) {
  VersionManager m = vm();
  must(m.create_snapshot(ctx_, "x", {}));
  put("/f", "1");
  must(m.create_snapshot(ctx_, "y", {}));
  // Taken after the setup, so an equal count at the end proves that none of the refused calls
  // wrote anything.
  const std::uint64_t writes = counter(Counter::Writes);

  struct Case {
    std::string what;
    core::Status result;
    std::string message;
  };
  // The calls run while the table is being filled, so all the refusals have happened before the
  // first result is checked.
  std::vector<Case> cases;
  // HEAD is already pinned by "y" here, so this also fixes the order of the checks: a taken name
  // is refused before an unchanged HEAD could hand back "y".
  cases.push_back({"create taken name", status_of(m.create_snapshot(ctx_, "x", {})),
                   "Already exists: Snapshot already exists: x"});
  cases.push_back({"rename onto a live name", status_of(m.rename_snapshot(ctx_, "x", "y")),
                   "Already exists: Snapshot already exists: y"});
  // Renaming to the same name is not treated as a harmless no-op; the name counts as taken by the
  // snapshot itself.
  cases.push_back({"rename to itself", status_of(m.rename_snapshot(ctx_, "x", "x")),
                   "Already exists: Snapshot already exists: x"});
  cases.push_back({"rename missing", status_of(m.rename_snapshot(ctx_, "nope", "z")),
                   "Not found: Snapshot not found: nope"});
  cases.push_back({"delete missing", m.delete_snapshot(ctx_, "nope"), "Not found: Snapshot not found: nope"});
  cases.push_back({"restore missing", m.restore_snapshot(ctx_, "nope"), "Not found: Snapshot not found: nope"});
  cases.push_back({"root of missing", status_of(m.snapshot_root_hash("nope")),
                   "Not found: Snapshot not found: nope"});
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_EQ(c.result.error().message(), c.message) << c.what;
  }
  EXPECT_EQ(counter(Counter::Writes), writes);
  EXPECT_EQ(names(must(m.list_snapshots())), (std::vector<std::string>{"x", "y"}));
  // A refused rename must not have removed its source first, which would have left a tombstone for
  // "x".
  EXPECT_FALSE(contains(deletion_paths(), "snap:x"));
}

TEST_F(SnapshotLifecycleTest, UnchangedHeadHandsBackTheExistingSnapshot) {
  VersionManager m = vm();
  put("/a", "1");
  auto bus = std::make_shared<events::EventBus>();
  auto sub = bus->subscribe();
  events::RequestContext ctx{"alice", bus};

  CreatedSnapshot first = must(m.create_snapshot(ctx, "first", {}));
  ASSERT_TRUE(first.created);
  // Takes the first creation's event off the queue, so that the empty queue checked later speaks
  // for the second call alone.
  ASSERT_TRUE(sub->try_recv());
  const std::uint64_t writes = counter(Counter::Writes);

  CreatedSnapshot second = must(m.create_snapshot(ctx, "second", {{"type", "auto"}}));
  EXPECT_FALSE(second.created);
  // The caller gets the first snapshot's record unchanged: the requested name "second" and type
  // "auto" are dropped. Callers must look at created to tell this from a new snapshot.
  EXPECT_EQ(second.info, first.info);
  EXPECT_FALSE(m.get_snapshot("second"));
  EXPECT_EQ(live_of_kind(kv::KvKind::Snapshot), 1u);
  EXPECT_EQ(counter(Counter::Snapshots), 1u);
  EXPECT_EQ(counter(Counter::Writes), writes);
  EXPECT_FALSE(sub->try_recv());

  // A removed name may be created again once nothing pins HEAD.
  must(m.delete_snapshot(ctx, "first"));
  CreatedSnapshot again = must(m.create_snapshot(ctx, "first", {}));
  EXPECT_TRUE(again.created);
  EXPECT_EQ(names(must(m.list_snapshots())), (std::vector<std::string>{"first"}));

  put("/b", "2");
  // The put moved HEAD, so the name that was passed over before now gets a snapshot of its own.
  EXPECT_TRUE(must(m.create_snapshot(ctx, "second", {})).created);
}

TEST_F(SnapshotLifecycleTest, ListingIsByCreationTimeAndStable) {
  const std::size_t H = storage::hash_length(engine().hash_algorithm());
  const core::Bytes head = engine().head_hash();
  // Writes records directly with chosen times. All five share one root, which create_snapshot()
  // would not allow, since it hands back the existing snapshot while HEAD is unchanged.
  auto store = [&](const std::string& name, std::int64_t t) {
    SnapshotInfo info{name, head, {{"type", "manual"}}, t};
    core::Bytes key = must(tree::snapshot_key(name, engine().hash_algorithm()));
    must(engine().store_entry_with_kind(storage::code_of(storage::EntryType::Snapshot), key, must(info.serialize(H)),
                                        static_cast<std::uint8_t>(kv::KvKind::Snapshot)));
  };
  store("late", 300);
  // Creation times are signed, so a negative one must sort before the positive ones instead of
  // wrapping to the end.
  store("early", -5);
  store("mid", 200);
  store("tie1", 100);
  store("tie2", 100);
  auto list = must(vm().list_snapshots());
  ASSERT_EQ(list.size(), 5u);
  std::vector<std::int64_t> times;
  for (const auto& s : list) times.push_back(s.created_at);
  // Only the times are compared here, so the test does not fix which of tie1 and tie2 comes first.
  EXPECT_EQ(times, (std::vector<std::int64_t>{-5, 100, 100, 200, 300}));
  EXPECT_EQ(list.front().name, "early");
  EXPECT_EQ(list.back().name, "late");
  // The oldest snapshot of a root answers for it.
  auto found = must(vm().find_snapshot_by_root_hash(core::to_hex(head)));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "early");
}

TEST_F(SnapshotLifecycleTest, OneOfManyConcurrentCreatorsOfANameWins) {
  put("/a", "1");
  constexpr int kThreads = 8;
  std::atomic<int> created{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // Each thread has its own manager over the same tree, so the exclusion between creators
      // cannot rest on state inside one manager.
      VersionManager m(tree());
      auto r = m.create_snapshot(ctx_, "same", {});
      if (r && r->created) ++created;
      // A loser that was handed the existing snapshot would raise neither count. One created plus
      // seven refused accounts for all eight threads, so that outcome is ruled out too.
      if (!r && r.error().is(Kind::AlreadyExists)) ++refused;
    });
  }
  // The threads use the counters and the fixture by reference, so they are joined before anything
  // is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(refused.load(), kThreads - 1);
  EXPECT_EQ(counter(Counter::Snapshots), 1u);
  EXPECT_EQ(live_of_kind(kv::KvKind::Snapshot), 1u);
}

TEST_F(SnapshotLifecycleTest, LookupByRootHashOrName) {
  VersionManager m = vm();
  put("/a", "1");
  const core::Bytes h1 = engine().head_hash();
  must(m.create_snapshot(ctx_, "one", {}));
  std::string upper = core::to_hex(h1);
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The lookup accepts upper-case digits as well, so a root hash matches by value and not by its
  // spelling.
  EXPECT_EQ(must(m.get_snapshot(upper)).name, "one");
  EXPECT_EQ(must(m.get_snapshot("one")).root_hash, h1);

  // 64 hex digits that are no root: looked up as a name.
  const std::string hex_name(64, 'a');
  put("/b", "2");
  must(m.create_snapshot(ctx_, hex_name, {}));
  // The string is a well-formed hash, but no snapshot has that root, so the lookup has to fall
  // back to the name instead of stopping at "not found".
  EXPECT_EQ(must(m.get_snapshot(hex_name)).name, hex_name);

  // Three ways to be malformed: no hex digits at all, an odd number of them, and a bad second
  // digit.
  for (const std::string bad : {"xyz", "abc", "0g"}) {
    auto r = m.find_snapshot_by_root_hash(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "Invalid input: Invalid snapshot ID: " + bad);
  }
  // A well-formed ID that no snapshot has gives an empty result, not an error; callers have to
  // handle the two apart.
  EXPECT_FALSE(must(m.find_snapshot_by_root_hash(std::string(64, '0'))));
}

TEST_F(SnapshotLifecycleTest, ResolveVersionRoot) {
  VersionManager m = vm();
  const core::Bytes h0 = engine().head_hash();
  // No version given and "HEAD" both mean the current head. The match is exact, so "head" below is
  // looked up as a name and fails until a snapshot is called that.
  EXPECT_EQ(must(m.resolve_version_root(std::nullopt)), h0);
  EXPECT_EQ(must(m.resolve_version_root("HEAD")), h0);
  auto none = m.resolve_version_root("head");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Not found: Snapshot not found: head");

  // "head" is an ordinary name.
  put("/z", "0");
  const core::Bytes h_snap = engine().head_hash();
  must(m.create_snapshot(ctx_, "head", {}));
  put("/a", "1");
  const core::Bytes h1 = engine().head_hash();
  // HEAD has moved on since the snapshot, so the two roots differ and show which meaning was used.
  EXPECT_EQ(must(m.resolve_version_root("head")), h_snap);
  EXPECT_EQ(must(m.resolve_version_root("HEAD")), h1);

  // A fork shadows a snapshot of the same name.
  must(m.create_fork(ctx_, "x", std::nullopt));
  // Moves HEAD between the fork and the snapshot named "x". The fork stays at h1 and the snapshot
  // gets h2, so the root that comes back tells which of them answered.
  put("/b", "2");
  const core::Bytes h2 = engine().head_hash();
  must(m.create_snapshot(ctx_, "x", {}));
  // snapshot_root_hash() returns the snapshot's root even while the fork exists; the shadowing
  // applies to resolve_version_root().
  EXPECT_EQ(must(m.snapshot_root_hash("x")), h2);
  EXPECT_EQ(must(m.resolve_version_root("x")), h1);
  must(m.abandon_fork(ctx_, "x"));
  // With the fork gone the same name resolves to the snapshot, so the meaning of a version name
  // can change when a fork is abandoned.
  EXPECT_EQ(must(m.resolve_version_root("x")), h2);
}

TEST_F(SnapshotLifecycleTest, ForkLifecycle) {
  VersionManager m = vm();
  put("/a", "1");
  const core::Bytes h1 = engine().head_hash();
  must(m.create_snapshot(ctx_, "snap", {}));
  put("/b", "2");
  const core::Bytes h2 = engine().head_hash();

  EXPECT_EQ(must(m.create_fork(ctx_, "f", std::nullopt)).root_hash, h2);
  EXPECT_EQ(must(m.create_fork(ctx_, "g", std::string("HEAD"))).root_hash, h2);
  EXPECT_EQ(must(m.create_fork(ctx_, "h", std::string("snap"))).root_hash, h1);
  // Fork "f" exists, but the source of a fork is looked up among snapshots, so the error speaks of
  // a missing snapshot.
  auto from_fork = m.create_fork(ctx_, "k", std::string("f"));
  ASSERT_FALSE(from_fork);
  EXPECT_EQ(from_fork.error().message(), "Not found: Snapshot not found: f");
  auto dup = m.create_fork(ctx_, "f", std::nullopt);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "Already exists: Fork already exists: f");
  // Three forks were made and two calls refused; the refusals must not raise the counter.
  EXPECT_EQ(counter(Counter::Forks), 3u);

  auto forks = must(m.list_forks());
  ASSERT_EQ(names(forks), (std::vector<std::string>{"f", "g", "h"}));
  EXPECT_EQ(must(m.get_fork("h")), std::optional<core::Bytes>(h1));
  // An unknown fork is an empty result here, while abandon_fork() and promote_fork() report it as
  // an error.
  EXPECT_EQ(must(m.get_fork("nope")), std::nullopt);

  must(m.abandon_fork(ctx_, "g"));
  EXPECT_EQ(names(must(m.list_forks())), (std::vector<std::string>{"f", "h"}));
  EXPECT_EQ(must(m.get_fork("g")), std::nullopt);
  EXPECT_TRUE(contains(deletion_paths(), "::zarndb:fork:g"));
  EXPECT_EQ(counter(Counter::Forks), 2u);
  auto again = m.abandon_fork(ctx_, "g");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Not found: Fork not found: g");
  auto promote_missing = m.promote_fork(ctx_, "g");
  ASSERT_FALSE(promote_missing);
  EXPECT_EQ(promote_missing.error().message(), "Not found: Fork not found: g");
  // The failed promotion must not have touched HEAD, which still has the root it had before the
  // forks were made.
  EXPECT_EQ(engine().head_hash(), h2);

  // A removed fork name can be used again.
  EXPECT_EQ(must(m.create_fork(ctx_, "g", std::string("snap"))).root_hash, h1);

  // Promote: HEAD takes the fork's root, the fork is gone.
  must(m.promote_fork(ctx_, "h"));
  // "h" was forked from "snap", so promoting it takes HEAD back from h2 to h1 and leaves /b out of
  // the live tree.
  EXPECT_EQ(engine().head_hash(), h1);
  // The "g" listed here is the second one, made after the first was abandoned.
  EXPECT_EQ(names(must(m.list_forks())), (std::vector<std::string>{"f", "g"}));
  EXPECT_TRUE(contains(deletion_paths(), "::zarndb:fork:h"));
}

TEST_F(SnapshotLifecycleTest, EventsCarryOneVersionEntry) {
  VersionManager m = vm();
  auto bus = std::make_shared<events::EventBus>();
  auto sub = bus->subscribe();
  events::RequestContext ctx{"alice", bus};
  // The subscription is already open, yet the first event received below is the snapshot's, so
  // this put sends nothing to that bus.
  put("/a", "1");
  const std::string head = core::to_hex(engine().head_hash());

  CreatedSnapshot s = must(m.create_snapshot(ctx, "s", {}));
  auto created = sub->try_recv();
  ASSERT_TRUE(created);
  EXPECT_EQ(created->event_type, "versions_created");
  EXPECT_EQ(created->user_id, "alice");
  // The payload is compared as exact text, so the order of the keys, which is alphabetical, is
  // part of what is fixed, along with the lack of spaces.
  EXPECT_EQ(created->payload_json, "{\"versions\":[{\"created_at\":" + std::to_string(s.info.created_at) +
                                       ",\"name\":\"s\",\"root_hash\":\"" + head +
                                       "\",\"version_type\":\"snapshot\"}]}");

  // HEAD already has this root, but a restore that moves nothing is still announced. Its payload
  // has no created_at.
  must(m.restore_snapshot(ctx, "s"));
  auto restored = sub->try_recv();
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->event_type, "versions_restored");
  EXPECT_EQ(restored->payload_json,
            "{\"versions\":[{\"name\":\"s\",\"root_hash\":\"" + head + "\",\"version_type\":\"snapshot\"}]}");

  must(m.delete_snapshot(ctx, "s"));
  auto deleted = sub->try_recv();
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->event_type, "versions_deleted");
  // For a deletion the root_hash field carries the key of the removed record, not the root of its
  // tree; the fork's deletion below does the same.
  const std::string key = core::to_hex(must(tree::snapshot_key("s", engine().hash_algorithm())));
  EXPECT_EQ(deleted->payload_json,
            "{\"versions\":[{\"name\":\"s\",\"root_hash\":\"" + key + "\",\"version_type\":\"snapshot\"}]}");

  ForkInfo f = must(m.create_fork(ctx, "f", std::nullopt));
  auto fork_created = sub->try_recv();
  ASSERT_TRUE(fork_created);
  EXPECT_EQ(fork_created->payload_json, "{\"versions\":[{\"created_at\":" + std::to_string(f.created_at) +
                                            ",\"name\":\"f\",\"root_hash\":\"" + head +
                                            "\",\"version_type\":\"fork\"}]}");
  // One promotion sends two events, and in this order: the promotion first, then the deletion of
  // the fork it used up.
  must(m.promote_fork(ctx, "f"));
  auto promoted = sub->try_recv();
  ASSERT_TRUE(promoted);
  EXPECT_EQ(promoted->event_type, "versions_promoted");
  auto fork_deleted = sub->try_recv();
  ASSERT_TRUE(fork_deleted);
  EXPECT_EQ(fork_deleted->event_type, "versions_deleted");
  const std::string fkey = core::to_hex(must(tree::fork_key("f", engine().hash_algorithm())));
  EXPECT_EQ(fork_deleted->payload_json,
            "{\"versions\":[{\"name\":\"f\",\"root_hash\":\"" + fkey + "\",\"version_type\":\"fork\"}]}");
  // Nothing is left over, so the five calls sent six events in all, two of them from the
  // promotion.
  EXPECT_FALSE(sub->try_recv());
}

TEST_F(SnapshotLifecycleTest, ADamagedRecordFailsTheListingButNotOtherLookups) {
  VersionManager m = vm();
  put("/a", "1");
  must(m.create_snapshot(ctx_, "good", {}));
  core::Bytes key = must(tree::snapshot_key("bad", engine().hash_algorithm()));
  // One byte stored under a proper snapshot key: the entry is found like any other and fails only
  // when its record is decoded.
  must(engine().store_entry_with_kind(storage::code_of(storage::EntryType::Snapshot), key, core::Bytes{0x05},
                                      static_cast<std::uint8_t>(kv::KvKind::Snapshot)));
  auto listed = m.list_snapshots();
  ASSERT_FALSE(listed);
  // The listing reports the damage instead of leaving the entry out, so a caller cannot mistake a
  // partial list for a full one.
  EXPECT_EQ(listed.error().kind(), Kind::CorruptEntry);
  EXPECT_FALSE(m.get_snapshot("bad"));
  EXPECT_EQ(must(m.get_snapshot("good")).name, "good");
  // Creation lists every snapshot, so it fails too rather than write blindly.
  put("/b", "2");
  // The name is free and HEAD has moved, so neither rule that normally stops a creation applies;
  // the damaged record is what makes it fail.
  EXPECT_FALSE(m.create_snapshot(ctx_, "new", {}));
}

// The open installed the snapshot function: nothing else is needed.
TEST_F(SnapshotLifecycleTest, AutomaticSnapshotBeforeDelete) {
  put("/keep/x.txt", "before");
  // Taken before the deletion, so the match with the snapshot's root below proves that the
  // snapshot was made before the tree changed.
  const core::Bytes before = engine().head_hash();
  must(ops().delete_file(ctx_, "/keep/x.txt"));

  auto list = must(vm().list_snapshots());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].name.starts_with("auto-pre-delete ")) << list[0].name;
  // The name ends in the time of the deletion, which the test cannot know, so only the prefix and
  // the length are checked: 16 characters of prefix and 23 of time make 39.
  EXPECT_EQ(list[0].name.size(), std::string("auto-pre-delete 2024-03-05 07:08:09.042").size());
  EXPECT_EQ(list[0].metadata, (std::map<std::string, std::string>{{"type", "auto"}}));
  EXPECT_EQ(list[0].root_hash, before);
  // The deleted file can still be read through the snapshot's root, which is what the automatic
  // snapshot has to provide.
  EXPECT_EQ(text_of(must(read_file_at_version(versions(), list[0].root_hash, "/keep/x.txt"))), "before");
  EXPECT_NE(engine().head_hash(), before);
}

}  // namespace
}  // namespace zarndb::versions::testing
