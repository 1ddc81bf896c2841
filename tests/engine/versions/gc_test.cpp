// Garbage collection on a database with HEAD, two snapshots, a fork, deleted
// and overwritten files, a symlink and system records: what a dry run leaves
// alone, what a real run keeps and frees, the reuse of the freed space, the
// safety snapshots, the result, the counters, the events and the diagnostics.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tests/engine/versions/versions_fixture.h"
#include "zarndb-lib/core/hash.h"
#include "zarndb-lib/engine/kv/kv_kind.h"
#include "zarndb-lib/engine/storage/engine_counters.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/tree/binary_utils.h"
#include "zarndb-lib/engine/tree/btree.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/tree/live_tree.h"
#include "zarndb-lib/engine/versions/gc.h"
#include "zarndb-lib/engine/versions/version_access.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::versions::testing {
namespace {

using storage::Counter;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // The third argument of 1 makes setenv replace a value that is already set. The destructor
  // unsets the variable instead of restoring that earlier value, so after the scope it is absent
  // whatever it held before.
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Keeps the pointer, not a copy, because the destructor needs the name again. The string passed
  // in must outlive the object, as a literal does.
  const char* name_;
};

// One repeated byte, so a test can rebuild the same content later, and with it the same chunk key,
// from just a letter and a length.
std::string big(char c, std::size_t n) { return std::string(n, c); }

// The key of a chunk holding `content`.
core::Bytes chunk_of(const std::string& content) { return must(tree::chunk_key(core::as_bytes(content), 1)); }

// Reads in binary mode so the bytes compare exactly. A file that cannot be opened yields an empty
// result, not an error.
core::Bytes whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return core::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Shared helpers for running the collector and asking about versions. Each run uses the fixture's
// tree and request context, unless a test calls run_gc itself with its own.
class GcTest : public VersionsTest {
 protected:
  // Hands back the raw result, so tests that expect a refused or failed run can look at the error.
  core::Result<GcResult> gc(bool dry_run, const GcOptions& options = {}) {
    return run_gc(tree(), ctx_, dry_run, options);
  }
  // For runs that should succeed. A failure is recorded but does not stop the test: the caller
  // gets a default GcResult and its own checks go on.
  GcResult must_gc(bool dry_run) {
    auto r = gc(dry_run);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : GcResult{};
  }
  // The hash length of the engine's algorithm, which the listing and B-tree functions need to
  // split child hashes from the bytes around them.
  std::size_t digest() const { return storage::hash_length(db_->engine().hash_algorithm()); }
  // Takes HEAD as well as snapshot and fork names, so one loop over version names can cover them
  // together.
  core::Bytes root_of(const std::string& version) { return must(vm().resolve_version_root(version)); }
  std::vector<std::string> snapshot_names() {
    std::vector<std::string> out;
    for (const auto& s : must(vm().list_snapshots())) out.push_back(s.name);
    return out;
  }
};

// HEAD, snapshots s1 and s2, fork f1, deleted and overwritten files, a
// symlink, a large directory and records in both system trees.
class GcFixtureTest : public GcTest {
 protected:
  using Tree = std::map<std::string, std::string>;  // path -> content

  // Above 255 children: /many is a B-tree.
  static constexpr int kMany = 260;

  // The order of steps decides what is garbage. Content replaced or deleted before the next
  // snapshot ends up in no version, while content present at s1 or s2 stays reachable from there.
  void SetUp() override {
    GcTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the writes below would run on a database that never opened properly.
    if (HasFatalFailure()) return;
    // The versions are exactly the ones made here: no automatic snapshot
    // before the fixture's deletes.
    tree().state().auto_snapshot.install(nullptr);
    put("/docs/a.txt", "alpha v1");
    put("/docs/b.txt", "bravo");
    put("/keep/x.bin", big('x', 600'000));  // three chunks
    put("/old.txt", "old content");
    put("/big/overwritten.bin", big('o', 200'000));
    for (int i = 0; i < kMany; ++i) put("/many/f" + std::to_string(i), "file " + std::to_string(i));
    must(vm().create_snapshot(ctx_, "s1", {}));
    // A sample of s1, not its full listing. It includes /old.txt and /many/f7, which are deleted
    // right after, so they read back only if the collector follows s1's own root.
    expected_["s1"] = {{"/docs/a.txt", "alpha v1"},
                       {"/docs/b.txt", "bravo"},
                       {"/keep/x.bin", big('x', 600'000)},
                       {"/old.txt", "old content"},
                       {"/big/overwritten.bin", big('o', 200'000)},
                       {"/many/f7", "file 7"},
                       {"/many/f259", "file 259"}};

    // The changes between s1 and s2. From here on "alpha v1", "old content" and "file 7" are
    // reachable through s1 but not through HEAD.
    put("/docs/a.txt", "alpha v2");
    must(ops().delete_file(ctx_, "/old.txt"));
    put("/docs/c.txt", "charlie");
    // Leaves 259 of the 260 files, still above 255, so /many remains a B-tree in the later
    // versions too.
    must(ops().delete_file(ctx_, "/many/f7"));
    must(vm().create_snapshot(ctx_, "s2", {}));
    // No base version is given and nothing was written since s2, so the fork starts from the same
    // root as s2. The timing test relies on this when it counts duplicate roots.
    must(vm().create_fork(ctx_, "f1", std::nullopt));
    expected_["s2"] = {{"/docs/a.txt", "alpha v2"}, {"/docs/b.txt", "bravo"}, {"/docs/c.txt", "charlie"},
                       {"/keep/x.bin", big('x', 600'000)}, {"/many/f8", "file 8"}};
    expected_["f1"] = expected_["s2"];

    // Versions no root keeps: garbage.
    put("/docs/a.txt", "alpha v3");
    // Replaced on the next line with no snapshot between, so this 200,000-byte chunk belongs to no
    // version. It is the bulk of the garbage, and the source of the 200,000-byte thresholds in the
    // tests.
    put("/tmp/huge.bin", big('g', 200'000));
    put("/tmp/huge.bin", "small now");
    put("/tmp/scratch.txt", "scratch only");
    put("/tmp/scratch.txt", "scratch again");
    must(ops().delete_file(ctx_, "/tmp/scratch.txt"));
    // Gone from HEAD, but s1, s2 and f1 still list it, so "bravo" has to survive a collection.
    must(ops().delete_file(ctx_, "/docs/b.txt"));
    // The 'o' content it replaces was there when s1, s2 and f1 were made, so those three still
    // hold it. Compare /tmp/huge.bin, whose first content no version holds.
    put("/big/overwritten.bin", big('n', 200'000));
    must(ops().create_symlink(ctx_, "/link", "/docs/a.txt"));
    // These two records lie in the system trees, which no version root leads to. They survive only
    // because marking also walks those trees separately.
    put("/.zarndb-system/users/u1.json", R"({"name":"u1"})");
    put("/.zarndb-config/cors.json", R"({"origins":[]})");
    // Holds each regular file of HEAD outside /many and the system trees, because the counter test
    // adds up these sizes. /many is only sampled here, and /link is checked on its own.
    expected_["HEAD"] = {{"/docs/a.txt", "alpha v3"}, {"/docs/c.txt", "charlie"}, {"/tmp/huge.bin", "small now"},
                         {"/keep/x.bin", big('x', 600'000)}, {"/big/overwritten.bin", big('n', 200'000)},
                         {"/many/f0", "file 0"}, {"/many/f259", "file 259"}};
    system_ = {{"/.zarndb-system/users/u1.json", R"({"name":"u1"})"},
               {"/.zarndb-config/cors.json", R"({"origins":[]})"}};
  }

  // Every expected file of every version reads back (chunks hash-verified),
  // every listing of every version decodes, the live tree and the system files
  // read through their paths.
  void expect_everything_readable() {
    // Reads through the version's root hash, so a missing node or chunk anywhere between the root
    // and the file shows up, even if the live path entries are intact.
    for (const auto& [version, files] : expected_) {
      SCOPED_TRACE(version);
      const core::Bytes root = root_of(version);
      for (const auto& [path, content] : files) {
        auto read = read_file_at_version(versions(), root, path);
        // Stops this helper at the first unreadable file, but the calling test carries on after it
        // returns.
        ASSERT_TRUE(read) << path << ": " << read.error().message();
        EXPECT_EQ(text_of(*read), content) << path;
      }
      // These directories exist in all four versions. /tmp is not among them because it was first
      // created after s2 and f1.
      for (const char* dir : {"/", "/docs", "/keep", "/many", "/big"}) {
        auto listed = list_directory_at_version(versions(), root, dir);
        EXPECT_TRUE(listed) << dir << ": " << listed.error().message();
      }
    }
    // The same HEAD files again, now by path. This is a separate way in from the root hash above,
    // and the collector must keep both working.
    for (const auto& [path, content] : expected_["HEAD"]) EXPECT_EQ(get(path), content) << path;
    for (const auto& [path, content] : system_) EXPECT_EQ(get(path), content) << path;
    // 260 files were written and f7 was deleted, which leaves 259.
    EXPECT_EQ(ls("/many").size(), static_cast<std::size_t>(kMany - 1));
    auto link = must(ops().get_symlink("/link"));
    ASSERT_TRUE(link);
    EXPECT_EQ(link->target, "/docs/a.txt");
  }

  // Version name to the files that must read back from it, filled in by SetUp. The name is passed
  // to root_of as it stands.
  std::map<std::string, Tree> expected_;
  Tree system_;
};

TEST_F(GcFixtureTest, DryRunChangesNoByteOfTheFile) {
  // After a clean shutdown everything is on disk; the engine stays usable.
  ASSERT_TRUE(engine().shutdown());
  const core::Bytes before = whole_file(path_);
  // Header, counters and snapshot names are compared along with the bytes, because a change held
  // only in memory would not show in the file yet.
  const storage::FileHeader header = engine().current_header();
  const storage::CounterValues counters = engine().counters()->values();
  const std::vector<std::string> snapshots = snapshot_names();

  GcResult r = must_gc(true);
  EXPECT_TRUE(r.dry_run);
  EXPECT_GT(r.garbage_entries, 0u);
  // The first content of /tmp/huge.bin alone accounts for 200,000 bytes, and its entry adds a
  // header and a key.
  EXPECT_GT(r.reclaimed_bytes, 200'000u);
  EXPECT_EQ(r.versions_scanned, 4u);  // s1, s2, f1, HEAD: no safety snapshot

  EXPECT_EQ(whole_file(path_), before);
  EXPECT_EQ(engine().current_header(), header);
  EXPECT_EQ(engine().counters()->values(), counters);
  EXPECT_EQ(snapshot_names(), snapshots);
  // With nothing waiting in the write buffer, the equal file bytes above cannot be hiding an
  // update that is still to be flushed.
  EXPECT_EQ(engine().kv_status().write_buffer_size, 0u);
  EXPECT_EQ(engine().stats().void_space_bytes, 0u);
  EXPECT_FALSE(engine().is_gc_tracked(chunk_of("alpha v3")));
  // The dry run's count is what a real run then frees.
  GcResult real = must_gc(false);
  // Not an equality: a dry run also counts keys already marked deleted, which a real run leaves
  // alone, so its number can be higher.
  EXPECT_GE(r.garbage_entries, real.garbage_entries);
  EXPECT_GT(real.garbage_entries, 0u);
}

TEST_F(GcFixtureTest, RealRunKeepsEveryVersionReadableAndFreesWhatNoRootReaches) {
  const core::Bytes scratch_v1 = chunk_of("scratch only");
  // Keys the content as one chunk, which matches the stored file because 200,000 bytes fit in a
  // single chunk.
  const core::Bytes overwritten = chunk_of(big('o', 200'000));
  // Shows that the entry exists before the run. Without this, its absence afterwards would prove
  // nothing.
  ASSERT_TRUE(engine().has_entry(scratch_v1));
  const std::size_t deletions_before = deletion_paths().size();

  GcResult r = must_gc(false);
  EXPECT_FALSE(r.dry_run);
  EXPECT_EQ(r.versions_scanned, 5u);  // s1, s2, the safety snapshot, f1, HEAD
  EXPECT_GT(r.garbage_entries, 0u);
  EXPECT_GT(r.reclaimed_bytes, 200'000u);
  // The 260 files s1 holds in /many have different contents, so their chunks alone come to 260
  // entries, before any listing or file record.
  EXPECT_GT(r.live_entries, static_cast<std::uint64_t>(kMany));

  expect_everything_readable();
  // Only in versions no root holds: freed.
  EXPECT_FALSE(engine().has_entry(scratch_v1));
  EXPECT_FALSE(engine().has_entry(chunk_of("scratch again")));
  // Kept by s1 alone.
  EXPECT_TRUE(engine().has_entry(chunk_of("old content")));
  // Replaced in HEAD after s2 and f1 were made, so s1, s2 and f1 each still reach this chunk.
  EXPECT_TRUE(engine().has_entry(overwritten));
  // Deletion records all stay.
  EXPECT_EQ(deletion_paths().size(), deletions_before);

  // Checks the state on disk as well, since the reads above could have been served from what the
  // running engine held in memory.
  reopen();
  expect_everything_readable();
  // Nothing new to collect: the safety snapshot of an unchanged HEAD is the
  // one already there, and no garbage is left.
  const auto names = snapshot_names();
  GcResult again = must_gc(false);
  EXPECT_EQ(again.garbage_entries, 0u);
  EXPECT_EQ(again.reclaimed_bytes, 0u);
  EXPECT_EQ(snapshot_names(), names);
  expect_everything_readable();
}

TEST_F(GcFixtureTest, FreedSpaceIsReusedByLaterWrites) {
  must_gc(false);
  const std::uint64_t voids = engine().stats().void_space_bytes;
  // A precondition for the rest: the freed chunk has to leave room for the 150,000 bytes written
  // below.
  ASSERT_GT(voids, 200'000u);
  EXPECT_EQ(engine().counters()->get(Counter::VoidSpace), voids);

  // A new file whose chunk fits the freed range of the overwritten one: the
  // log grows by the listings only, not by the content.
  EXPECT_FALSE(engine().has_entry(chunk_of(big('g', 200'000))));
  const std::uint64_t end = engine().stats().file_size;
  put("/big/new.bin", big('q', 150'000));
  // Appending the content would add at least 150,000 bytes, so growth below 20,000 shows that it
  // went into a free range.
  EXPECT_LT(engine().stats().file_size - end, 20'000u);
  EXPECT_LT(engine().stats().void_space_bytes, voids);
  EXPECT_EQ(get("/big/new.bin"), big('q', 150'000));

  // An entry that fits a free range lands in it: the log does not grow.
  const std::uint64_t end2 = engine().stats().file_size;
  // Each range is a pair of offset and length, so the search below compares the second members.
  // The list is read again because the write above has used up part of the space.
  const auto ranges = engine().kv_status().voids;
  ASSERT_FALSE(ranges.empty());
  auto largest = std::max_element(ranges.begin(), ranges.end(),
                                  [](const auto& a, const auto& b) { return a.second < b.second; });
  // Header and key share the range with the content, so the content is made shorter than the range
  // by the header size and 32 bytes.
  const std::size_t fits = largest->second - storage::entry_header_size(1) - 32;
  // The key is that of another content, which is harmless here because the test never reads this
  // entry back. What counts is where it lands.
  auto offset = engine().store_entry(1, chunk_of("fits"), core::Bytes(fits, 'f'));
  ASSERT_TRUE(offset);
  EXPECT_EQ(*offset, largest->first);
  EXPECT_EQ(engine().stats().file_size, end2);

  // Entries now sit in reused ranges. Had one overlapped live data, a version would fail to read
  // back or to verify here.
  reopen();
  EXPECT_EQ(get("/big/new.bin"), big('q', 150'000));
  expect_everything_readable();
}

TEST_F(GcFixtureTest, CountersAreRecountedWithTheEngineMeanings) {
  // Spoil the counters; the run puts the meanings back.
  for (Counter c : {Counter::Files, Counter::Directories, Counter::Symlinks, Counter::Chunks, Counter::Snapshots,
                    Counter::Forks, Counter::LogicalData, Counter::ChunkData}) {
    // Any value far from the real ones will do. If the run only adjusted the counters by what it
    // freed, the wrong base would remain and the checks below would fail.
    engine().counters()->set(c, 123456789);
  }
  must_gc(false);
  // A separate count of the live tree, taken after the run, to compare with the stored counters.
  const tree::LiveTreeCount live = must(tree::count_live_tree(tree()));
  auto counters = engine().counters();
  EXPECT_EQ(counters->get(Counter::Files), live.files);
  EXPECT_EQ(counters->get(Counter::Directories), live.directories);
  // /docs/a.txt, /docs/c.txt, /keep/x.bin, /big/overwritten.bin,
  // /tmp/huge.bin and 259 in /many; the system trees hang below no root.
  EXPECT_EQ(live.files, 5u + kMany - 1);
  EXPECT_EQ(counters->get(Counter::Symlinks), 1u);
  // Compared with the list and not with a fixed 2, because the run adds its safety snapshot to s1
  // and s2.
  EXPECT_EQ(counters->get(Counter::Snapshots), must(vm().list_snapshots()).size());
  EXPECT_EQ(counters->get(Counter::Forks), 1u);
  EXPECT_EQ(counters->get(Counter::Chunks), live_of_kind(kv::KvKind::Chunk));
  std::uint64_t chunk_bytes = 0;
  // Adds up value sizes alone, so the expected ChunkData leaves out entry headers and keys.
  for (const auto& [key, value] : must(engine().entries_by_type(0))) chunk_bytes += value.size();
  EXPECT_EQ(counters->get(Counter::ChunkData), chunk_bytes);
  std::uint64_t logical = 0;
  // The five files outside /many come to 600,000 + 200,000 + 8 + 7 + 9 = 800,024 bytes. The /many
  // samples are skipped here because the next loop adds that directory in full.
  for (const auto& [path, content] : expected_["HEAD"]) {
    if (!path.starts_with("/many/")) logical += content.size();
  }
  for (int i = 0; i < kMany; ++i) {
    // f7 was deleted. The other names give 9 texts of 6 bytes, 90 of 7 and 160 of 8, so 1,964
    // bytes, and 801,988 with the files above. The symlink and the system files add nothing.
    if (i != 7) logical += ("file " + std::to_string(i)).size();
  }
  EXPECT_EQ(counters->get(Counter::LogicalData), logical);
  EXPECT_EQ(counters->get(Counter::VoidSpace), engine().stats().void_space_bytes);
}

TEST_F(GcFixtureTest, ResultAndEvents) {
  auto bus = std::make_shared<events::EventBus>();
  // Subscribes before the run, so that gc_started is already received when it is sent.
  auto sub = bus->subscribe();
  RequestContext ctx{"alice", bus};
  auto r = run_gc(tree(), ctx, false);
  ASSERT_TRUE(r) << r.error().message();

  const nlohmann::json j = nlohmann::json::parse(r->serialize());
  // The parsed object iterates in key order, so this compares the set of field names and says
  // nothing of their order in the text.
  const std::vector<std::string> keys = {"dry_run",      "duration_ms",     "garbage_entries",
                                         "live_entries", "reclaimed_bytes", "versions_scanned"};
  std::vector<std::string> got;
  for (auto it = j.begin(); it != j.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, keys);
  EXPECT_EQ(j["dry_run"], false);
  EXPECT_EQ(j["garbage_entries"], r->garbage_entries);
  EXPECT_EQ(j["live_entries"], r->live_entries);
  EXPECT_EQ(j["reclaimed_bytes"], r->reclaimed_bytes);
  EXPECT_EQ(j["versions_scanned"], r->versions_scanned);
  EXPECT_EQ(j["duration_ms"], r->duration_ms);
  EXPECT_EQ(r->serialize().find(' '), std::string::npos);

  std::vector<events::EngineEvent> seen;
  while (auto e = sub->try_recv()) seen.push_back(*e);
  // Returns the first event of the type as a pointer into seen, so seen must not grow while these
  // pointers are in use.
  auto find = [&](const std::string& type) -> const events::EngineEvent* {
    for (const auto& e : seen) {
      if (e.event_type == type) return &e;
    }
    return nullptr;
  };
  const events::EngineEvent* started = find("gc_started");
  const events::EngineEvent* completed = find("gc_completed");
  ASSERT_TRUE(started && completed);
  EXPECT_EQ(started->user_id, "alice");
  EXPECT_EQ(started->payload_json, R"({"dry_run":false})");
  EXPECT_EQ(completed->payload_json, r->serialize());
  // Both pointers lie in the same vector, so each difference is an index, and the smaller one was
  // received first.
  EXPECT_LT(started - seen.data(), completed - seen.data());
}

TEST_F(GcFixtureTest, TimingLinesWithTheSwitchOn) {
  // Stays set until the test ends and so covers both runs. The missing sweep lines of the second
  // run are therefore due to the lack of garbage, not to the switch.
  ScopedEnv timing("ZARNDB_GC_TIMING", "");
  ::testing::internal::CaptureStderr();
  must_gc(false);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The five roots are s1, s2 and the safety snapshot, then f1, then HEAD.
  for (const char* line : {"[gc-timing] prune: ", "[gc-timing] mark: 5 roots (3 snapshots + 1 forks + HEAD)",
                           "[gc-timing]   level 0: frontier=5 → dedup ", "[gc-timing]   bfs summary: ",
                           "[gc-timing] mark.bfs: ", "[gc-timing] mark.system: ", "[gc-timing] mark.tasks: ",
                           "[gc-timing] mark.deletion-pass: ", "[gc-timing] mark TOTAL: ",
                           "[gc-timing]   sweep.reverify: ", "[gc-timing]   sweep.kv_remove: ",
                           "[gc-timing]   sweep.void_register: ", "[gc-timing]   sweep.hot_tail_flush: ",
                           "[gc-timing] sweep: "}) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  }
  // HEAD equals the safety snapshot's root and f1 s2's: two duplicates at level 0.
  EXPECT_NE(err.find("(dups=2 leaves_skip=0 miss=0)"), std::string::npos) << err;

  // Nothing left to free: no sweep sub-phase lines.
  ::testing::internal::CaptureStderr();
  must_gc(false);
  const std::string quiet = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(quiet.find("[gc-timing] sweep: "), std::string::npos);
  EXPECT_EQ(quiet.find("sweep.reverify"), std::string::npos) << quiet;
}

TEST_F(GcFixtureTest, SwitchesOffPrintNothing) {
  ::unsetenv("ZARNDB_GC_TIMING");
  ::unsetenv("ZARNDB_GC_DEBUG_SYSTEM");
  ::unsetenv("ZARNDB_GC_MEM_PROFILE");
  ::testing::internal::CaptureStderr();
  // The variables are unset first because they may have been set in the environment the tests were
  // started from.
  must_gc(false);
  const std::string err = ::testing::internal::GetCapturedStderr();
  for (const char* prefix : {"[gc-timing]", "[gc-rec]", "[gc-mem]"}) {
    EXPECT_EQ(err.find(prefix), std::string::npos) << prefix << "\n" << err;
  }
}

TEST_F(GcFixtureTest, DebugLinesForEveryEntryOfTheSystemTrees) {
  ScopedEnv debug("ZARNDB_GC_DEBUG_SYSTEM", "");
  ::testing::internal::CaptureStderr();
  // A dry run is enough, because these lines come from marking, which a dry run does as well.
  must_gc(true);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const core::Bytes sys_key = must(tree::dir_path_key("/.zarndb-system", 1));
  // The line shows the first 8 bytes of the key, which is 16 hex digits.
  EXPECT_NE(err.find("[gc-rec]   hash=" + core::to_hex(core::ByteView(sys_key).first(8)) +
                     " path=/.zarndb-system type=DirectoryIndex value_len="),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("path=/.zarndb-system/users/u1.json type=FileRecord"), std::string::npos) << err;
  EXPECT_NE(err.find("path=/.zarndb-config/cors.json type=FileRecord"), std::string::npos) << err;
}

TEST_F(GcFixtureTest, MemoryProfileLinesPerPhase) {
  ScopedEnv profile("ZARNDB_GC_MEM_PROFILE", "1");
  ::testing::internal::CaptureStderr();
  // Must be a real run, because the expected labels include the sweep and the creation of the
  // safety snapshot.
  must_gc(false);
  const std::string err = ::testing::internal::GetCapturedStderr();
  for (const char* label : {"mark", "mark.bfs", "mark.deletion-pass", "recheck-drain", "sweep", "create_snapshot"}) {
    EXPECT_NE(err.find(std::string("[gc-mem] ") + label + ": baseline_rss="), std::string::npos) << label << err;
  }
}

// --- runs on small databases ---

TEST_F(GcTest, FreshDatabaseCountsHeadAndTheSafetySnapshot) {
  // A dry run takes no safety snapshot, so HEAD is the one version. The real run below adds that
  // snapshot and counts 2.
  EXPECT_EQ(must_gc(true).versions_scanned, 1u);
  EXPECT_TRUE(snapshot_names().empty());
  GcResult real = must_gc(false);
  EXPECT_EQ(real.versions_scanned, 2u);
  ASSERT_EQ(snapshot_names().size(), 1u);
  EXPECT_TRUE(snapshot_names()[0].starts_with("_zarndb_pre_gc_"));
  EXPECT_EQ(real.garbage_entries, 0u);
}

TEST_F(GcTest, SafetySnapshotsKeepTheThreeGreatestNames) {
  // Older safety snapshots, each of its own HEAD (names of ten digits, as
  // the current ones have).
  for (const char* name : {"_zarndb_pre_gc_1000000003", "_zarndb_pre_gc_1000000001", "_zarndb_pre_gc_1000000002"}) {
    // A snapshot of an unchanged HEAD hands back the existing one, so each name needs a write
    // first. They are made in the order 3, 1, 2, so keeping the greatest names differs from
    // keeping the newest.
    put("/f.txt", name);
    ASSERT_TRUE(must(vm().create_snapshot(ctx_, name, {})).created);
  }
  put("/f.txt", "mine");
  ASSERT_TRUE(must(vm().create_snapshot(ctx_, "mine", {})).created);  // not a safety snapshot: stays
  // Moves HEAD away from the root that "mine" pins. Otherwise the run would get "mine" back and
  // make no safety snapshot of its own.
  put("/f.txt", "changed");
  must_gc(false);
  std::vector<std::string> pre = filter_pre_gc_snapshots(must(vm().list_snapshots()));
  std::sort(pre.begin(), pre.end());
  ASSERT_EQ(pre.size(), 3u);
  // The run's own snapshot makes four, so the smallest name, ending in 1, is removed although it
  // was not the first one created.
  EXPECT_EQ(pre[0], "_zarndb_pre_gc_1000000002");
  EXPECT_EQ(pre[1], "_zarndb_pre_gc_1000000003");
  EXPECT_GT(pre[2], "_zarndb_pre_gc_1000000003");
  EXPECT_TRUE(contains(snapshot_names(), "mine"));
  // The deleted one leaves a tombstone.
  EXPECT_TRUE(contains(deletion_paths(), "snap:_zarndb_pre_gc_1000000001"));

  // HEAD unchanged: no new safety snapshot is written.
  const std::uint64_t end = engine().stats().file_size;
  must_gc(false);
  EXPECT_EQ(filter_pre_gc_snapshots(must(vm().list_snapshots())).size(), 3u);
  EXPECT_EQ(engine().stats().file_size, end);
}

TEST(GcFilter, PreGcNamesInListOrder) {
  // Covers the edges of the match: the bare prefix counts, a name one character short of it does
  // not, nor does one with the prefix further in. The result keeps the input order, so 2 stays
  // before 1.
  std::vector<SnapshotInfo> list = {{"_zarndb_pre_gc_2", {}, {}, 0}, {"other", {}, {}, 0},
                                    {"_zarndb_pre_gc_", {}, {}, 0},  {"_zarndb_pre_g", {}, {}, 0},
                                    {"_zarndb_pre_gc_1", {}, {}, 0}, {"x_zarndb_pre_gc_1", {}, {}, 0}};
  EXPECT_EQ(filter_pre_gc_snapshots(list),
            (std::vector<std::string>{"_zarndb_pre_gc_2", "_zarndb_pre_gc_", "_zarndb_pre_gc_1"}));
}

TEST_F(GcTest, ASecondCallerIsRefusedWhileARunIsGoing) {
  // Stays empty if the hook never runs, which tells that case apart from an inner run that was
  // refused.
  std::optional<core::Result<GcResult>> inner;
  GcOptions options;
  options.prune_expired_snapshots = [&](tree::TreeHandle e,
                                        const RequestContext& c) -> core::Result<std::vector<std::string>> {
    // Called from inside the outer run on the same thread, so the overlap is certain without any
    // timing. The second call has to return an error, since waiting for the first to end would
    // hang. Even a dry run is refused.
    inner = run_gc(e, c, true);
    return std::vector<std::string>{};
  };
  auto outer = gc(false, options);
  ASSERT_TRUE(outer) << outer.error().message();
  ASSERT_TRUE(inner.has_value());
  ASSERT_FALSE(*inner);
  EXPECT_EQ(inner->error().message(), "Invalid input: Garbage collection is already running");
  // Once it ended, the next run goes ahead.
  EXPECT_TRUE(gc(true));
}

TEST_F(GcTest, RetentionFailureIsLoggedAndTheRunGoesOn) {
  logging::Capture logs;
  GcOptions failing;
  failing.prune_expired_snapshots = [](tree::TreeHandle,
                                       const RequestContext&) -> core::Result<std::vector<std::string>> {
    return core::fail(core::EngineError::invalid_input("no config"));
  };
  EXPECT_TRUE(gc(false, failing));
  EXPECT_TRUE(logs.contains("Lifecycle retention pruning failed: Invalid input: no config"));

  put("/a", "1");
  // Pins the content "1", which the next write takes out of HEAD. Once the hook deletes this
  // snapshot, nothing holds that chunk.
  must(vm().create_snapshot(ctx_, "old", {}));
  put("/a", "2");
  GcOptions pruning;
  pruning.prune_expired_snapshots = [](tree::TreeHandle e,
                                       const RequestContext& c) -> core::Result<std::vector<std::string>> {
    // Runs before marking, so what the deleted snapshot held is freed in this same run. A failed
    // delete would be passed on as the hook's own error.
    ZARN_TRY(VersionManager(e).delete_snapshot(c, "old"));
    return std::vector<std::string>{"old"};
  };
  auto r = gc(false, pruning);
  ASSERT_TRUE(r);
  EXPECT_TRUE(logs.contains("Lifecycle retention pruned snapshots"));
  EXPECT_FALSE(contains(snapshot_names(), "old"));
  EXPECT_FALSE(engine().has_entry(chunk_of("1")));  // only the pruned snapshot held it
  EXPECT_EQ(get("/a"), "2");
  // Counted after the retention.
  EXPECT_EQ(r->versions_scanned, must(vm().list_snapshots()).size() + 1);
}

TEST_F(GcTest, TasksAndDeletionRecordsStayLive) {
  const std::uint8_t type = storage::code_of(storage::EntryType::FileRecord);
  // The registry lists segments 0 and 3, and these name t1 and t2. Marking follows that chain of
  // keys, so segment 1 and its task "gone", stored below, are reached by nothing.
  ASSERT_TRUE(engine().store_entry(type, task_registry_key(), bytes_of("[0,3]")));
  ASSERT_TRUE(engine().store_entry(type, task_registry_segment_key(0), bytes_of(R"(["t1"])")));
  ASSERT_TRUE(engine().store_entry(type, task_registry_segment_key(3), bytes_of(R"(["t2"])")));
  ASSERT_TRUE(engine().store_entry(type, task_registry_segment_key(1), bytes_of(R"(["gone"])")));
  ASSERT_TRUE(engine().store_entry(type, task_record_key("t1"), bytes_of(R"({"id":"t1"})")));
  ASSERT_TRUE(engine().store_entry(type, task_record_key("t2"), bytes_of(R"({"id":"t2"})")));
  ASSERT_TRUE(engine().store_entry(type, task_record_key("gone"), bytes_of(R"({"id":"gone"})")));
  put("/d.txt", "deleted");
  must(ops().delete_file(ctx_, "/d.txt"));
  const std::size_t deletions = deletion_paths().size();
  ASSERT_GE(deletions, 1u);

  must_gc(false);
  EXPECT_TRUE(engine().has_entry(task_registry_key()));
  EXPECT_TRUE(engine().has_entry(task_record_key("t1")));
  EXPECT_TRUE(engine().has_entry(task_record_key("t2")));
  EXPECT_TRUE(engine().has_entry(task_registry_segment_key(0)));
  EXPECT_TRUE(engine().has_entry(task_registry_segment_key(3)));
  // A segment the registry does not list, and the ids only it names, go.
  EXPECT_FALSE(engine().has_entry(task_registry_segment_key(1)));
  EXPECT_FALSE(engine().has_entry(task_record_key("gone")));
  EXPECT_EQ(deletion_paths().size(), deletions);
  EXPECT_TRUE(contains(deletion_paths(), "/d.txt"));

  // A registry that is not a list of segments keeps only itself.
  ASSERT_TRUE(engine().store_entry(type, task_registry_key(), bytes_of("not json")));
  must_gc(false);
  EXPECT_TRUE(engine().has_entry(task_registry_key()));
  // With the registry unreadable, segment 0 is no longer reached, and so neither is the task it
  // names.
  EXPECT_FALSE(engine().has_entry(task_record_key("t1")));
}

TEST_F(GcTest, MarkReachesEveryNodeOfALargeDirectoryAtEveryVersion) {
  // 400 children is well above the 255 limit. The deletes below take away 57 (1, 8, 15 and so on),
  // which leaves 343, so HEAD's directory is still a B-tree.
  for (int i = 0; i < 400; ++i) put("/wide/n" + std::to_string(i), "v1-" + std::to_string(i));
  must(vm().create_snapshot(ctx_, "wide1", {}));
  for (int i = 0; i < 400; i += 3) put("/wide/n" + std::to_string(i), "v2-" + std::to_string(i));
  for (int i = 1; i < 400; i += 7) must(ops().delete_file(ctx_, "/wide/n" + std::to_string(i)));

  // Calls the marking step on its own, so the set can be checked before anything is freed.
  LiveSet live = must(gc_mark(engine()));
  // Every node of both B-trees and every file below them.
  for (const std::string& version : {std::string("HEAD"), std::string("wide1")}) {
    const core::Bytes root = root_of(version);
    auto root_children = must(list_directory_at_version(versions(), root, "/"));
    ASSERT_EQ(root_children.size(), 1u);
    const core::Bytes wide = root_children[0].hash;
    EXPECT_TRUE(live.contains(wide));
    auto node = must(engine().get_entry(wide));
    ASSERT_TRUE(node);
    ASSERT_LT(node->value[0], 2) << "not a B-tree";
    auto internal = must(tree::btree_decode_node(node->value, digest(), 0));
    // std::get throws if the root node is a leaf, so the check also requires a tree of more than
    // one level. It looks at the nodes directly below the root.
    for (const auto& child : std::get<tree::BTreeInternal>(internal).children) EXPECT_TRUE(live.contains(child));
  }
  must_gc(false);
  for (int i = 0; i < 400; ++i) {
    const std::string p = "/wide/n" + std::to_string(i);
    EXPECT_EQ(text_of(must(read_file_at_version(versions(), root_of("wide1"), p))), "v1-" + std::to_string(i));
    if (i % 7 == 1) continue;
    // For example, 9 was rewritten and reads "v2-9", and 10 was left as "v1-10". 8 was deleted and
    // is skipped for HEAD, but wide1 still returns "v1-8".
    EXPECT_EQ(get(p), (i % 3 == 0 ? "v2-" : "v1-") + std::to_string(i));
  }
}

TEST_F(GcTest, AChildOfAnInvalidTypeEndsTheWalkButNotTheRecursivePass) {
  tree::ChildEntry child;
  child.entry_type = 9;
  child.hash = chunk_of("anything");
  child.name = "odd";
  // Builds the listing by hand and points HEAD straight at it, because the file operations would
  // not write a child of type 9.
  const core::Bytes listing = must(tree::serialize_child_entries({child}, digest()));
  const core::Bytes key = must(tree::dir_content_key(listing, 1));
  ASSERT_TRUE(engine().store_entry(storage::code_of(storage::EntryType::DirectoryIndex), key, listing));
  must(engine().set_head_hash(key));

  auto marked = gc_mark(engine());
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().message(), core::EngineError::invalid_entry_type(9).message());
  auto r = gc(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), core::EngineError::invalid_entry_type(9).message());
  // Tracking is off again after the failed run.
  ASSERT_TRUE(engine().store_entry(1, chunk_of("after"), bytes_of("after")));
  // A key stored while tracking is on would be recorded, so this shows that the failed run
  // switched tracking off on its way out.
  EXPECT_FALSE(engine().is_gc_tracked(chunk_of("after")));

  LiveSet live;
  ASSERT_TRUE(gc_mark_recursive(engine(), key, "", digest(), live));
  // The recursive pass adds the child's hash without judging its type, and although no entry was
  // ever stored under that hash.
  EXPECT_TRUE(live.contains(child.hash));
}

TEST_F(GcTest, DeletedKeysAreCountedByADryRunAndNeverFreed) {
  put("/a", "one");
  must(vm().create_snapshot(ctx_, "gone", {}));
  put("/a", "two");
  must(vm().delete_snapshot(ctx_, "gone"));
  const core::Bytes record = must(tree::snapshot_key("gone", 1));
  // An ordinary lookup would not return a deleted key, so this variant is needed to see its
  // offset.
  const auto entry = engine().kv_view()->get_including_deleted(record);
  ASSERT_TRUE(entry && entry->deleted());

  // Nothing but the deleted keys is garbage once a run has collected.
  must_gc(false);
  const GcResult dry = must_gc(true);
  // Works out the expected numbers independently: keys marked deleted that marking does not reach,
  // with their whole entry lengths.
  std::uint64_t deleted_keys = 0, deleted_bytes = 0;
  LiveSet live = must(gc_mark(engine()));
  for (const auto& e : engine().list_kv_entries()) {
    if (e.deleted() && !live.contains(e.key)) {
      ++deleted_keys;
      deleted_bytes += e.total_length;
    }
  }
  EXPECT_GT(deleted_keys, 0u);
  EXPECT_EQ(dry.garbage_entries, deleted_keys);
  EXPECT_EQ(dry.reclaimed_bytes, deleted_bytes);
  const GcResult real = must_gc(false);
  EXPECT_EQ(real.garbage_entries, 0u);
  const auto still = engine().kv_view()->get_including_deleted(record);
  ASSERT_TRUE(still && still->deleted());
  // The same offset as before the runs, so the record was neither moved nor given up as free
  // space.
  EXPECT_EQ(still->offset, entry->offset);
}

TEST_F(GcTest, SweepKeepsWhatWasWrittenOrFoundAfterMarking) {
  put("/a", "first");
  put("/a", "second");  // "first" is garbage now
  // Tracking has to start before marking. A write that falls between the two would otherwise be in
  // neither the live set nor the tracked keys, and the sweep would free it.
  engine().begin_gc_tracking();
  LiveSet live = must(gc_mark(engine()));
  // After the mark: a new file, and one whose content the store finds present
  // (the garbage chunk) and links instead of writing it again.
  put("/new", "brand new");
  // Nothing new is written for this chunk, so the sweep can learn that it is in use again only
  // from the tracking of keys that a store finds present.
  put("/again", "first");
  auto swept = gc_sweep(engine(), live, false);
  // Ended before the result is checked, because a fatal assertion would leave the test with
  // tracking still on.
  engine().end_gc_tracking();
  ASSERT_TRUE(swept) << swept.error().message();
  EXPECT_EQ(get("/new"), "brand new");
  EXPECT_EQ(get("/again"), "first");
  EXPECT_EQ(get("/a"), "second");
  reopen();
  EXPECT_EQ(get("/again"), "first");
}

TEST_F(GcTest, LiveSetHoldsKeysOfEveryLength) {
  LiveSet set;
  EXPECT_EQ(set.size(), 0u);
  for (int i = 0; i < 20'000; ++i) EXPECT_TRUE(set.insert(chunk_of(std::to_string(i))));
  // The second pass inserts the same 20,000 keys and must get false for each, also after the set
  // has grown.
  for (int i = 0; i < 20'000; ++i) EXPECT_FALSE(set.insert(chunk_of(std::to_string(i))));
  const core::Bytes short_key = bytes_of("abc"), long_key(64, 7), zero(32, 0);
  EXPECT_TRUE(set.insert(short_key));
  EXPECT_TRUE(set.insert(long_key));
  EXPECT_TRUE(set.insert(zero));
  EXPECT_FALSE(set.insert(zero));
  // 20,000 chunk keys plus the three keys of 3, 64 and 32 bytes. The repeated insert adds nothing.
  EXPECT_EQ(set.size(), 20'003u);
  EXPECT_TRUE(set.contains(chunk_of("19999")));
  EXPECT_FALSE(set.contains(chunk_of("20000")));
  EXPECT_TRUE(set.contains(long_key));
  // As long as the stored 64-byte key but different in content, so a match on length is not
  // enough.
  EXPECT_FALSE(set.contains(core::Bytes(64, 8)));
}

}  // namespace
}  // namespace zarndb::versions::testing
