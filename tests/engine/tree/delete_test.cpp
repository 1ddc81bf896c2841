// Deleting files and directories, and the automatic snapshot taken before a
// file delete.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <stdexcept>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/tree/mutation_test_util.h"
#include "tests/engine/tree/tree_fixture.h"
#include "zarndb-lib/engine/kv/kv_kind.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::tree::testing {
namespace {

using core::EngineError;
using storage::Counter;

// Records the names the installed snapshot function is called with; fails
// while `fail` is set.
class SnapshotRecorder {
 public:
  // The installed function holds a bare pointer to this recorder, so the recorder must stay in
  // place for as long as the tree may call it.
  void install(TreeHandle tree) {
    tree.state().auto_snapshot.install([this](TreeHandle, const std::string& name) -> core::Status {
      std::scoped_lock lk(mu_);
      // The name is stored before the failure check, so names() counts failed calls as well. The
      // tests of failing snapshots rely on that.
      names_.push_back(name);
      // The callback runs with mu_ held, and the mutex is not recursive: a callback that called
      // names() or set_fail() would lock it twice. Callbacks should touch the tree only.
      if (on_call_) on_call_();
      if (fail_) return core::fail(EngineError::io("snapshot store is full"));
      return {};
    });
  }
  void set_fail(bool f) {
    std::scoped_lock lk(mu_);
    fail_ = f;
  }
  // Runs inside each call, while the snapshot would be taken.
  void on_call(std::function<void()> f) {
    std::scoped_lock lk(mu_);
    on_call_ = std::move(f);
  }
  // Returns a copy made under the lock, so a caller can index it while other threads still add
  // names.
  std::vector<std::string> names() const {
    std::scoped_lock lk(mu_);
    return names_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;
  bool fail_ = false;
  std::function<void()> on_call_;
};

// The stored deletion records of one path, with the flags of their entries.
struct StoredDeletion {
  DeletionRecord record;
  std::uint8_t flags = 0;
};
// Scans all entries of the deletion record kind and keeps those whose decoded path matches
// exactly, so the path must be given in normalised form.
std::vector<StoredDeletion> deletions_of(storage::StorageEngine& engine, const std::string& path) {
  std::vector<StoredDeletion> out;
  auto all = must(engine.entries_by_type(static_cast<std::uint8_t>(kv::KvKind::DeletionRecord)));
  for (const auto& [key, value] : all) {
    auto record = DeletionRecord::deserialize(value, 0);
    // A record that does not decode is passed over, not reported as a failure.
    if (!record || record->path != path) continue;
    // The scan yields only keys and values; the flags live in the entry header, which takes a
    // second lookup by key.
    auto entry = must(engine.get_entry(key));
    EXPECT_TRUE(entry.has_value());
    EXPECT_EQ(entry->header.entry_type, storage::code_of(storage::EntryType::DeletionRecord));
    out.push_back({*record, entry->header.flags});
  }
  return out;
}

class DeleteTest : public TreeTest {
 protected:
  // The deletes alone: the open installed the versions layer's snapshot
  // function, which the tests that want one replace with the recorder.
  void SetUp() override {
    // The base must come first: it opens the tree, which installs a snapshot function, and
    // clearing the slot before that would have no effect.
    TreeTest::SetUp();
    tree().state().auto_snapshot.install(nullptr);
  }

  // Gives the key under which the engine holds the path, so a test can look below the tree
  // operations. It must use the engine's own hash algorithm, or the lookup would miss.
  core::Bytes file_key(const std::string& p) { return key_or_die(file_path_key(p, engine().hash_algorithm())); }
  core::Bytes dir_key(const std::string& p) { return key_or_die(dir_path_key(p, engine().hash_algorithm())); }
  // Returned by value, so a reading taken before an operation stays fixed while the live counters
  // move on.
  storage::CounterValues counts() { return engine().counters()->values(); }

  EventRecorder events_;
  SnapshotRecorder snapshots_;
};

TEST_F(DeleteTest, DeletedFileReadsAsNotFoundWhileItsEntriesStayInTheLog) {
  FileRecord r = put("/d/a.txt", "hello", "text/plain");
  // Read after the put, so that the differences below come from the delete alone.
  const auto before = counts();
  const core::Bytes identity = must(file_identity_key("/d/a.txt", r.content_type, r.chunk_hashes, 1));
  const core::Bytes content = must(file_content_key(must(r.serialize(32)), 1));

  // The doubled and trailing slashes are normalised away; the error text, the stored record and
  // the event all show /d/a.txt.
  must(ops().delete_file(events_.ctx(), "/d//a.txt/"));

  auto read = ops().read_file("/d/a.txt");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "Not found: /d/a.txt");
  EXPECT_FALSE(must(ops().get_file_record("/d/a.txt")).has_value());
  EXPECT_TRUE(ls("/d").empty());
  // Nothing is erased: the chunk and the record's other keys are still live,
  // the path key is only marked deleted.
  EXPECT_TRUE(engine().has_entry(r.chunk_hashes.at(0)));
  EXPECT_TRUE(engine().has_entry(identity));
  EXPECT_TRUE(engine().has_entry(content));
  // has_entry passes over an entry marked deleted, while get_entry_including_deleted still finds
  // it. The pair shows that the key was marked and not removed.
  EXPECT_FALSE(engine().has_entry(file_key("/d/a.txt")));
  EXPECT_TRUE(must(engine().get_entry_including_deleted(file_key("/d/a.txt"))).has_value());

  const auto after = counts();
  // The whole delete counts as one write. The logical size falls by 5, the length of "hello", and
  // the directory count stays, since /d outlives its last file.
  EXPECT_EQ(after.writes, before.writes + 1);
  EXPECT_EQ(after.files, before.files - 1);
  EXPECT_EQ(after.logical_data, before.logical_data - 5);
  EXPECT_EQ(after.directories, before.directories);

  auto stored = deletions_of(engine(), "/d/a.txt");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].flags, 0);
  EXPECT_FALSE(stored[0].record.reason.has_value());

  auto evs = events_.take();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].type, "entries_deleted");
  const auto& e = evs[0].payload["entries"].at(0);
  EXPECT_EQ(evs[0].payload["entries"].size(), 1u);
  EXPECT_EQ(e["path"], "/d/a.txt");
  EXPECT_EQ(e["entry_type"], "file");
  EXPECT_EQ(e["content_type"], "text/plain");
  EXPECT_EQ(e["size"], 5);
  // The event gives the first chunk's hash in hex, which covers the whole of this 5-byte file.
  EXPECT_EQ(e["hash"], core::to_hex(r.chunk_hashes[0]));
  EXPECT_EQ(e["created_at"], r.created_at);
  EXPECT_EQ(e["updated_at"], r.updated_at);
}

TEST_F(DeleteTest, DeletingAnEmptyFileGivesAnEmptyHash) {
  put("/empty", "");
  must(ops().delete_file(events_.ctx(), "/empty"));
  auto evs = events_.take();
  ASSERT_EQ(evs.size(), 1u);
  // The field stays present as an empty string; a missing field would not compare equal to it.
  EXPECT_EQ(evs[0].payload["entries"][0]["hash"], "");
  EXPECT_EQ(evs[0].payload["entries"][0]["size"], 0);
}

TEST_F(DeleteTest, DeleteOfAPathWithoutALiveFileIsNotFoundAndWritesNothing) {
  put("/d/a.txt", "x");
  put("/d/gone.txt", "y");
  must(ops().delete_file(ctx_, "/d/gone.txt"));
  struct Case {
    const char* path;
    const char* message;
  } cases[] = {
      {"/nope", "Not found: /nope"},     {"//nope/./", "Not found: /nope"}, {"/", "Not found: /"},
      {"/d", "Not found: /d"},           {"/d/gone.txt", "Not found: /d/gone.txt"},
  };
  // Installed only after the setup delete of gone.txt, so that any name recorded would come from a
  // refused delete. The setup also uses ctx_, which keeps its event out of events_.
  snapshots_.install(tree());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The mark is taken anew for each row, so a row that writes to the log fails under its own
    // trace.
    const LogMark before = mark(engine());
    auto s = ops().delete_file(events_.ctx(), c.path);
    EXPECT_EQ(error_text(s), c.message);
    EXPECT_EQ(mark(engine()), before);
  }
  EXPECT_TRUE(snapshots_.names().empty());
  EXPECT_TRUE(events_.take().empty());
}

TEST_F(DeleteTest, AConditionalDeleteRemovesOnlyTheVersionItWasGiven) {
  // The record returned here stands for the version a caller has read. The second put makes it
  // stale, and the delete is then refused without touching the log or the newer content.
  const FileRecord read_then = put("/d/raced.txt", "before");
  put("/d/raced.txt", "written in between");
  const LogMark before = mark(engine());
  EXPECT_EQ(error_text(ops().delete_file_if(ctx_, "/d/raced.txt", read_then)),
            "Invalid input: /d/raced.txt was written while it was deleted");
  EXPECT_EQ(mark(engine()), before);
  EXPECT_EQ(get("/d/raced.txt"), "written in between");

  // With a freshly read record the same call succeeds, so the refusal came from the mismatch and
  // not from the path.
  must(ops().delete_file_if(ctx_, "/d/raced.txt", *must(ops().get_file_record("/d/raced.txt"))));
  EXPECT_FALSE(must(ops().get_file_record("/d/raced.txt")).has_value());
}

TEST_F(DeleteTest, SystemFileDeleteTakesNoSnapshotAndFlagsItsDeletionRecord) {
  snapshots_.install(tree());
  put("/.zarndb-system/users/u1", "{}");
  // Taken after the put, so the later comparison shows that deleting a system file leaves the head
  // hash unchanged.
  const core::Bytes head = engine().head_hash();
  must(ops().delete_file(ctx_, "/.zarndb-system/users/u1"));
  EXPECT_TRUE(snapshots_.names().empty());
  auto stored = deletions_of(engine(), "/.zarndb-system/users/u1");
  ASSERT_EQ(stored.size(), 1u);
  // System paths get flag 1 on the deletion record; the ordinary file and directory deletes tested
  // here get 0.
  EXPECT_EQ(stored[0].flags, 1);
  EXPECT_EQ(engine().head_hash(), head);
  EXPECT_TRUE(ls("/.zarndb-system/users").empty());
}

TEST_F(DeleteTest, TwoDeletesWithinAMinuteTakeOneSnapshotBeforeTheFirst) {
  snapshots_.install(tree());
  put("/a.txt", "a");
  put("/b.txt", "b");
  std::vector<std::string> listed_at_snapshot;
  // The callback lists the root from inside the snapshot call, so the listing has to work at that
  // point of a delete. It captures a local by reference, which outlives both deletes.
  snapshots_.on_call([&] { listed_at_snapshot = ls("/"); });
  must(ops().delete_file(ctx_, "/a.txt"));
  must(ops().delete_file(ctx_, "/b.txt"));
  // The snapshot names the tree that still holds the deleted file.
  EXPECT_EQ(listed_at_snapshot, (std::vector<std::string>{"a.txt", "b.txt"}));
  auto names = snapshots_.names();
  // The second delete comes less than 60000 ms after the first snapshot and so asks for none.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("auto-pre-delete ")) << names[0];
}

TEST_F(DeleteTest, FailingSnapshotDoesNotStopTheDelete) {
  snapshots_.install(tree());
  snapshots_.set_fail(true);
  put("/a.txt", "a");
  must(ops().delete_file(ctx_, "/a.txt"));
  // One call was made and failed, yet the path key is gone: the snapshot is attempted, but its
  // result does not decide the delete.
  EXPECT_EQ(snapshots_.names().size(), 1u);
  EXPECT_FALSE(engine().has_entry(file_key("/a.txt")));
}

TEST_F(DeleteTest, LogicalDataStopsAtZero) {
  put("/big", std::string(10, 'z'));
  // The counter is forced below the file's 10 bytes, so a plain 3 - 10 would pass below zero. The
  // delete has to clamp the result instead.
  engine().counters()->set(Counter::LogicalData, 3);
  must(ops().delete_file(ctx_, "/big"));
  EXPECT_EQ(engine().counters()->get(Counter::LogicalData), 0u);
}

TEST_F(DeleteTest, DeletedPathCanBeWrittenAgain) {
  put("/a.txt", "old");
  must(ops().delete_file(ctx_, "/a.txt"));
  put("/a.txt", "new");
  EXPECT_EQ(get("/a.txt"), "new");
  // The name appears once, so the rewrite leaves no second entry from the deleted file.
  EXPECT_EQ(ls("/"), std::vector<std::string>{"a.txt"});
}

TEST_F(DeleteTest, NonEmptyDirectoryIsRefusedWithItsChildCount) {
  put("/d/a.txt", "a");
  put("/d/b.txt", "b");
  const LogMark before = mark(engine());
  auto s = ops().delete_directory(events_.ctx(), "/d/");
  EXPECT_EQ(error_text(s), "Invalid input: Directory '/d' is not empty (2 children)");
  EXPECT_EQ(mark(engine()), before);
  EXPECT_TRUE(events_.take().empty());

  // Removing one child lowers the reported count from 2 to 1, so deleted files no longer count.
  // The wording keeps the plural for one child.
  must(ops().delete_file(ctx_, "/d/a.txt"));
  EXPECT_EQ(error_text(ops().delete_directory(ctx_, "/d")),
            "Invalid input: Directory '/d' is not empty (1 children)");
  must(ops().delete_file(ctx_, "/d/b.txt"));

  // Read only after both file deletes, so the differences belong to the directory delete: one
  // directory less, one write more, the same number of files.
  const auto counts_before = counts();
  must(ops().delete_directory(events_.ctx(), "/d"));
  EXPECT_EQ(error_text(ops().list_directory("/d")), "Not found: /d");
  EXPECT_TRUE(ls("/").empty());
  EXPECT_FALSE(engine().has_entry(dir_key("/d")));
  const auto counts_after = counts();
  EXPECT_EQ(counts_after.directories, counts_before.directories - 1);
  EXPECT_EQ(counts_after.writes, counts_before.writes + 1);
  EXPECT_EQ(counts_after.files, counts_before.files);

  auto stored = deletions_of(engine(), "/d");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].flags, 0);

  auto evs = events_.take();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].type, "entries_deleted");
  // Comparing the whole dump also shows that a directory's entry carries no size, hash, content
  // type or times, unlike that of a file.
  EXPECT_EQ(evs[0].payload.dump(), R"({"entries":[{"entry_type":"directory","path":"/d"}]})");
}

TEST_F(DeleteTest, DirectoryWhoseListedChildIsStaleCountsAsEmpty) {
  put("/d/a.txt", "a");
  // The listing still names a.txt, but its path key is no longer live.
  must(engine().mark_deleted(file_key("/d/a.txt")));
  // The capture has to exist before the delete to see its messages. A stale name must not be
  // mistaken for a child added during the delete, which is what the warning reports.
  logging::Capture logs;
  must(ops().delete_directory(ctx_, "/d"));
  EXPECT_FALSE(logs.contains(
      "TOCTOU race in delete_directory: children were added concurrently and are now orphaned"));
  EXPECT_TRUE(ls("/").empty());
}

TEST_F(DeleteTest, EmptyDirectoryMadeByMkdirIsDeleted) {
  // Creating /p/q also creates /p. The two must then be deleted child first, since a directory
  // with a live child is refused.
  must(ops().create_directory(ctx_, "/p/q"));
  must(ops().delete_directory(ctx_, "/p/q"));
  EXPECT_TRUE(ls("/p").empty());
  must(ops().delete_directory(ctx_, "/p"));
  EXPECT_TRUE(ls("/").empty());
}

TEST_F(DeleteTest, DirectoryDeleteRefusals) {
  put("/f.txt", "f");
  struct Case {
    const char* path;
    const char* message;
  } cases[] = {
      {"/", "Invalid input: Cannot delete root directory"},
      {"//", "Invalid input: Cannot delete root directory"},
      {"/x/..", "Invalid input: Cannot delete root directory"},
      {"/missing", "Not found: /missing"},
      {"/f.txt", "Not found: /f.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const LogMark before = mark(engine());
    EXPECT_EQ(error_text(ops().delete_directory(events_.ctx(), c.path)), c.message);
    EXPECT_EQ(mark(engine()), before);
  }
  EXPECT_TRUE(events_.take().empty());
}

TEST_F(DeleteTest, SystemDirectoryDeleteFlagsItsDeletionRecord) {
  must(ops().create_directory(ctx_, "/.zarndb-system/tmp"));
  must(ops().delete_directory(ctx_, "/.zarndb-system/tmp"));
  auto stored = deletions_of(engine(), "/.zarndb-system/tmp");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].flags, 1);
}

// --- automatic snapshots ---

class AutoSnapshotTest : public DeleteTest {
 protected:
  // Returns the tree's live atomic and not a copy, so a store here changes what the next
  // auto_snapshot call sees. Zero means that no snapshot has been taken.
  std::atomic<std::int64_t>& last() { return tree().state().auto_snapshot.last_taken_ms(); }

  // Calls auto_snapshot with the last time set `ago` ms before the clock's
  // reading, repeating until the clock did not move during the call, so that
  // the gap the call saw is exactly `ago`. Returns whether a snapshot was asked for.
  bool snapshot_after(std::int64_t ago) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      // Whether a snapshot was asked for is read from the growth of the recorded names, as
      // auto_snapshot's result is not used.
      const std::size_t calls = snapshots_.names().size();
      const auto t1 = static_cast<std::int64_t>(clock_.now_ms());
      last().store(t1 - ago);
      auto_snapshot(tree(), "auto-pre-delete");
      const auto t2 = static_cast<std::int64_t>(clock_.now_ms());
      const bool taken = snapshots_.names().size() > calls;
      // An attempt during which the clock moved is thrown away. With ago = 59999, one millisecond
      // passing before the call reads the clock would make the gap 60000 and wrongly allow a
      // snapshot. The next attempt stores a new last time, so nothing carries over.
      if (t1 == t2) return taken;
    }
    ADD_FAILURE() << "the clock never stood still for one call";
    return false;
  }
};

TEST_F(AutoSnapshotTest, AtMostOnePerMinute) {
  snapshots_.install(tree());
  EXPECT_FALSE(snapshot_after(1));
  // The limit is inclusive: a gap of 59999 ms is still too short, and exactly 60000 ms is enough.
  EXPECT_FALSE(snapshot_after(59999));
  EXPECT_TRUE(snapshot_after(60000));
  EXPECT_TRUE(snapshot_after(3600000));
}

TEST_F(AutoSnapshotTest, FirstCallTakesOneAndTheNextWaits) {
  snapshots_.install(tree());
  ASSERT_EQ(last().load(), 0);
  const auto t1 = static_cast<std::int64_t>(clock_.now_ms());
  auto_snapshot(tree(), "auto-pre-delete");
  const auto t2 = static_cast<std::int64_t>(clock_.now_ms());
  // The recorded time must lie between the two readings, which shows that it was taken from the
  // clock during the call.
  EXPECT_GE(last().load(), t1);
  EXPECT_LE(last().load(), t2);
  auto_snapshot(tree(), "auto-pre-delete");
  EXPECT_EQ(snapshots_.names().size(), 1u);
}

TEST_F(AutoSnapshotTest, NegativeLastTimeMeansNoneTaken) {
  snapshots_.install(tree());
  last().store(-5);
  auto_snapshot(tree(), "auto-pre-delete");
  EXPECT_EQ(snapshots_.names().size(), 1u);
}

TEST_F(AutoSnapshotTest, FailureIsLoggedAndTheNextCallTriesAtOnce) {
  snapshots_.install(tree());
  snapshots_.set_fail(true);
  logging::Capture logs;
  auto_snapshot(tree(), "auto-pre-delete");
  // The failed call puts back the value 0. If it left its own time behind, the retry below would
  // have to wait a minute.
  EXPECT_EQ(last().load(), 0);
  EXPECT_TRUE(logs.contains("Auto-snapshot (auto-pre-delete) failed: IO error: snapshot store is full"));
  snapshots_.set_fail(false);
  auto_snapshot(tree(), "auto-pre-delete");
  // Two names, because the recorder also keeps the one from the failed call.
  EXPECT_EQ(snapshots_.names().size(), 2u);
  EXPECT_GT(last().load(), 0);

  bool logged = false;
  for (const auto& r : logs.records()) {
    // The message is compared for equality, since the failure message logged earlier starts with
    // the same words.
    if (r.message == "Auto-snapshot (auto-pre-delete)" && r.level == logging::Level::Info) {
      EXPECT_EQ(r.get("snapshot"), snapshots_.names().back());
      EXPECT_EQ(r.target, "zarndb::engine::directory_ops");
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(AutoSnapshotTest, FailureRestoresAnEarlierTime) {
  snapshots_.install(tree());
  snapshots_.set_fail(true);
  // Two minutes back, which is beyond the 60000 ms gap, so the call goes ahead. After the failure
  // the time must return to this value, neither to 0 nor to the present.
  const auto old = static_cast<std::int64_t>(clock_.now_ms()) - 120000;
  last().store(old);
  auto_snapshot(tree(), "auto-pre-delete");
  EXPECT_EQ(last().load(), old);
}

TEST_F(AutoSnapshotTest, ThrowingFunctionCountsAsFailure) {
  int calls = 0;
  tree().state().auto_snapshot.install([&](TreeHandle, const std::string&) -> core::Status {
    // Counted before the throw, so calls == 2 proves that the first failure did not hold back the
    // second call. The exception must stay inside auto_snapshot and appear in the log with its
    // text.
    ++calls;
    throw std::runtime_error("boom");
  });
  logging::Capture logs;
  auto_snapshot(tree(), "auto-pre-delete");
  auto_snapshot(tree(), "auto-pre-delete");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(last().load(), 0);
  EXPECT_EQ(logs.count("Auto-snapshot (auto-pre-delete) failed: IO error: boom"), 2u);
}

TEST_F(AutoSnapshotTest, WithoutAnInstalledFunctionNothingIsClaimed) {
  logging::Capture logs;
  auto_snapshot(tree(), "auto-pre-delete");
  // No time is recorded when no function is installed; otherwise a function installed later would
  // sit idle for a minute.
  EXPECT_EQ(last().load(), 0);
  bool debug_logged = false;
  for (const auto& r : logs.records()) debug_logged |= r.level == logging::Level::Debug;
  EXPECT_TRUE(debug_logged);
  // A function installed afterwards takes the next one at once.
  snapshots_.install(tree());
  auto_snapshot(tree(), "auto-pre-delete");
  EXPECT_EQ(snapshots_.names().size(), 1u);
}

TEST_F(AutoSnapshotTest, ConcurrentCallersTakeOneSnapshot) {
  snapshots_.install(tree());
  std::vector<std::thread> threads;
  // All eight threads start from a last time of 0, so each could find a snapshot due. Exactly one
  // may win the claim, which therefore has to be made atomically before the snapshot is taken.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { auto_snapshot(tree(), "auto-pre-delete"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(snapshots_.names().size(), 1u);
}

// Sets TZ for the test's lifetime, so that a local-time name would show.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // Copied into a string at once, because the pointer from getenv may become invalid when setenv
    // changes the variable.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Tells an unset variable from a set one, so TZ ends exactly as it was found. The setting
  // belongs to the whole process and would otherwise reach later tests.
  ~ScopedTimeZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST_F(AutoSnapshotTest, NameIsTheReasonAndTheUtcTimeToTheMillisecond) {
  // Local time in this zone is hours behind UTC, so a name built from it would fall well before t1
  // and fail the range check.
  ScopedTimeZone tz("America/New_York");
  snapshots_.install(tree());
  const auto t1 = static_cast<std::int64_t>(clock_.now_ms());
  auto_snapshot(tree(), "auto-pre-delete");
  const auto t2 = static_cast<std::int64_t>(clock_.now_ms());
  auto names = snapshots_.names();
  ASSERT_EQ(names.size(), 1u);

  std::smatch m;
  const std::regex form(R"(^auto-pre-delete (\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{3})$)");
  ASSERT_TRUE(std::regex_match(names[0], m, form)) << names[0];
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // timegm reads the fields as UTC whatever TZ says, where mktime would apply the zone set above.
  // The milliseconds are needed: whole seconds alone could lie before t1.
  const std::int64_t named = static_cast<std::int64_t>(::timegm(&tm)) * 1000 + std::stoi(m[7]);
  EXPECT_GE(named, t1);
  EXPECT_LE(named, t2);
}

}  // namespace
}  // namespace zarndb::tree::testing
