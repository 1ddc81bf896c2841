// Restoring deleted files, storing from a record, copying, and the existence
// test.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/tree/mutation_test_util.h"
#include "tests/engine/tree/tree_fixture.h"
#include "zarndb-lib/engine/tree/keys.h"

namespace zarndb::tree::testing {
namespace {

using core::EngineError;
using storage::Counter;

// Holds the helpers for tests that compare three views of a file: its record, its entry in the
// parent's listing, and the engine's counters.
class RestoreCopyTest : public TreeTest {
 protected:
  core::Bytes file_key(const std::string& p) { return key_or_die(file_path_key(p, engine().hash_algorithm())); }
  storage::CounterValues counts() { return engine().counters()->values(); }
  // A missing record is noted as a failure and an empty one is returned, so the test goes on to
  // its other checks instead of reading an empty optional.
  FileRecord record_of(const std::string& p) {
    auto r = must(ops().get_file_record(p));
    EXPECT_TRUE(r.has_value()) << p;
    return r.value_or(FileRecord{});
  }
  // Returns a copy of the entry, or nothing if the directory does not list the name.
  std::optional<ChildEntry> child_named(const std::string& dir, const std::string& name) {
    for (auto& c : must(ops().list_directory(dir))) {
      if (c.name == name) return c;
    }
    return std::nullopt;
  }
  // Records what is done through events_.ctx(); tests pass ctx_ for steps whose events they don't
  // want to count.
  EventRecorder events_;
};

// --- restore ---

TEST_F(RestoreCopyTest, RestoringAPathThatNeverHeldAFileNamesTheNormalizedPath) {
  // Four spellings of one path, including one without a leading slash. The message must name
  // /a/b.txt for each of them.
  for (const char* path : {"a//b.txt", "/a/b.txt", "/a/./b.txt/", "/x/../a/b.txt"}) {
    SCOPED_TRACE(path);
    const LogMark before = mark(engine());
    auto s = ops().restore_deleted_file(events_.ctx(), path);
    EXPECT_EQ(error_kind(s), EngineError::Kind::NotFound);
    EXPECT_EQ(error_text(s), "Not found: No record found for deleted file: /a/b.txt");
    EXPECT_EQ(mark(engine()), before);
  }
  EXPECT_TRUE(events_.take().empty());
}

TEST_F(RestoreCopyTest, RestoredFileIsListedWithItsOldFields) {
  FileRecord r = put("/d/a.txt", "hello", "text/plain");
  // The two waits keep the times of storing, deleting and restoring apart, so the bounds taken
  // below can match the restore alone.
  next_millisecond();
  must(ops().delete_file(ctx_, "/d/a.txt"));
  next_millisecond();
  // Taken after the deletion, so the checks below measure the restore by itself: one file more,
  // and the 5 bytes of hello.
  const auto before = counts();
  const std::uint64_t t0 = clock_.now_ms();
  must(ops().restore_deleted_file(events_.ctx(), "/d/a.txt"));
  const std::uint64_t t1 = clock_.now_ms();

  EXPECT_EQ(get("/d/a.txt"), "hello");
  EXPECT_EQ(record_of("/d/a.txt"), r);  // the record itself, updated_at included
  auto c = child_named("/d", "a.txt");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->entry_type, kChildFile);
  EXPECT_EQ(c->total_size, 5u);
  EXPECT_EQ(c->content_type, "text/plain");
  EXPECT_EQ(c->created_at, r.created_at);
  // The listing shows the time of the restore, although the record keeps its old updated_at.
  EXPECT_GE(c->updated_at, t0);
  EXPECT_LE(c->updated_at, t1);
  EXPECT_EQ(c->hash, must(file_identity_key("/d/a.txt", r.content_type, r.chunk_hashes, 1)));

  const auto after = counts();
  EXPECT_EQ(after.writes, before.writes + 1);
  EXPECT_EQ(after.files, before.files + 1);
  EXPECT_EQ(after.logical_data, before.logical_data + 5);

  auto evs = events_.take();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].type, "entries_created");
  // The payload is compared as a whole, so a field added to this event, such as a hash or a time,
  // would fail the test.
  EXPECT_EQ(evs[0].payload.dump(),
            R"({"entries":[{"content_type":"text/plain","entry_type":"file","path":"/d/a.txt","size":5}]})");
}

TEST_F(RestoreCopyTest, RestoreOfAFileWhoseChunksWereCollectedIsAnError) {
  FileRecord r = put("/a.txt", "xyz");
  must(ops().delete_file(ctx_, "/a.txt"));
  // What the garbage collector leaves of an unreachable chunk.
  must(engine().mark_deleted(r.chunk_hashes.at(0)));
  const LogMark before = mark(engine());
  auto s = ops().restore_deleted_file(events_.ctx(), "/a.txt");
  EXPECT_EQ(error_kind(s), EngineError::Kind::NotFound);
  EXPECT_EQ(error_text(s), "Not found: Chunks of deleted file were collected: /a.txt");
  EXPECT_EQ(mark(engine()), before);
  // The refused restore must not bring the record back, or the path would name a file whose
  // content can't be read.
  EXPECT_FALSE(engine().has_entry(file_key("/a.txt")));
  EXPECT_TRUE(events_.take().empty());
}

// The chunk's key holds an entry again, yet the restore must still fail. A check for the key's
// presence would therefore not be enough; the kind of entry matters.
TEST_F(RestoreCopyTest, AChunkKeyHoldingAnotherKindOfEntryDoesNotCount) {
  FileRecord r = put("/a.txt", "xyz");
  must(ops().delete_file(ctx_, "/a.txt"));
  must(engine().mark_deleted(r.chunk_hashes.at(0)));
  // Something else stored under the chunk's key is not the chunk.
  must(engine().store_entry(storage::code_of(storage::EntryType::FileRecord), r.chunk_hashes[0], core::Bytes{1, 2}));
  EXPECT_EQ(error_text(ops().restore_deleted_file(ctx_, "/a.txt")),
            "Not found: Chunks of deleted file were collected: /a.txt");
}

TEST_F(RestoreCopyTest, RestoreOfAnOccupiedPathWritesNothing) {
  put("/live.txt", "l");
  put("/gone", "g");
  must(ops().delete_file(ctx_, "/gone"));
  // The path of the deleted file is now taken by a directory, which makes the restore a conflict.
  must(ops().create_directory(ctx_, "/gone"));
  struct Case {
    const char* path;
    const char* error;  // empty: succeeds
  };
  // Restoring a path that holds a live file succeeds but does nothing: no write, no counter change
  // and no event.
  for (const auto& c : {Case{"/live.txt", ""}, Case{"/gone", "Already exists: /gone"}}) {
    SCOPED_TRACE(c.path);
    const LogMark before = mark(engine());
    const auto counts_before = counts();
    auto s = ops().restore_deleted_file(events_.ctx(), c.path);
    // A success is turned into an empty string, so both outcomes can be compared with the expected
    // text.
    EXPECT_EQ(s.has_value() ? std::string() : error_text(s), c.error);
    EXPECT_EQ(mark(engine()), before);
    EXPECT_EQ(counts(), counts_before);
  }
  EXPECT_TRUE(events_.take().empty());
  EXPECT_EQ(ls("/"), (std::vector<std::string>{"live.txt", "gone"}));
  EXPECT_EQ(get("/live.txt"), "l");
}

// --- store from a record ---

TEST_F(RestoreCopyTest, StoreFromRecordOntoAnExistingFileKeepsItsCreationTime) {
  FileRecord ten = put("/a.txt", std::string(10, 'a'));
  // Keeps the creation times of the two files apart. Otherwise the test could not tell whether
  // /a.txt kept its own or took the one from the given record.
  next_millisecond();
  FileRecord four = put("/b.txt", "bbbb", "text/x-b");
  const auto before = counts();
  must(ops().store_file_from_record(events_.ctx(), "/a.txt", four));

  FileRecord now = record_of("/a.txt");
  EXPECT_EQ(now.created_at, ten.created_at);
  // Equality is allowed because there is no wait between storing /b.txt and this call.
  EXPECT_GE(now.updated_at, four.updated_at);
  EXPECT_EQ(now.chunk_hashes, four.chunk_hashes);
  EXPECT_EQ(now.content_type, "text/x-b");
  EXPECT_EQ(get("/a.txt"), "bbbb");
  const auto after = counts();
  // Replacing 10 bytes with 4 lowers the logical size by 6. The chunk count stays the same because
  // the record's chunks are already stored.
  EXPECT_EQ(after.logical_data, before.logical_data - 6);
  EXPECT_EQ(after.files, before.files);
  EXPECT_EQ(after.writes, before.writes + 1);
  EXPECT_EQ(after.chunks, before.chunks);
}

TEST_F(RestoreCopyTest, StoreFromRecordOntoAFreePath) {
  FileRecord src = put("/src", "data");
  const auto before = counts();
  // The parent /dst does not exist yet and is created along with the file.
  must(ops().store_file_from_record(ctx_, "/dst/copy", src));
  FileRecord r = record_of("/dst/copy");
  // A file that is new at its path gets one time for both fields, and the listing must show the
  // same pair.
  EXPECT_EQ(r.created_at, r.updated_at);
  EXPECT_EQ(r.path, "/dst/copy");
  EXPECT_TRUE(r.metadata.empty());
  const auto after = counts();
  EXPECT_EQ(after.files, before.files + 1);
  EXPECT_EQ(after.logical_data, before.logical_data + 4);
  auto c = child_named("/dst", "copy");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->created_at, r.created_at);
  EXPECT_EQ(c->updated_at, r.updated_at);
  EXPECT_EQ(c->total_size, 4u);
}

TEST_F(RestoreCopyTest, RecordWithoutContentTypeIsStoredAsOctetStream) {
  FileRecord src = put("/src", "data");
  // These edits touch the copy in memory, not the stored file. They show that a missing content
  // type gets a default, and that the given record's metadata is not carried over.
  src.content_type.reset();
  src.metadata = {9, 9};
  must(ops().store_file_from_record(events_.ctx(), "/dst", src));
  FileRecord r = record_of("/dst");
  EXPECT_EQ(r.content_type, "application/octet-stream");
  EXPECT_TRUE(r.metadata.empty());
  // The default must reach the listing and the event too, not just the record.
  EXPECT_EQ(child_named("/", "dst")->content_type, "application/octet-stream");
  auto evs = events_.take();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].payload["entries"][0]["content_type"], "application/octet-stream");
  EXPECT_EQ(evs[0].payload["entries"][0]["size"], 4);
}

TEST_F(RestoreCopyTest, StoreFromRecordLogicalDataStopsAtZero) {
  put("/a", std::string(10, 'a'));
  FileRecord small = put("/b", "bbbb");
  // Sets the counter below what the replacement takes off. Going from 10 bytes to 4 subtracts 6,
  // and 3 less 6 would fall below zero, so the result must stop at 0.
  engine().counters()->set(Counter::LogicalData, 3);
  must(ops().store_file_from_record(ctx_, "/a", small));
  EXPECT_EQ(counts().logical_data, 0u);
}

TEST_F(RestoreCopyTest, StoreFromRecordRefusals) {
  FileRecord src = put("/src", "data");
  must(ops().create_directory(ctx_, "/dir"));
  // The link points to a real file, but storing at the link's path is refused rather than
  // redirected to that file.
  must(ops().create_symlink(ctx_, "/l", "/src"));
  struct Case {
    const char* path;
    const char* message;
  } cases[] = {
      {"/", "Invalid input: Cannot store at root path"},
      {"/dir", "Already exists: /dir"},
      {"/l", "Already exists: /l"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const LogMark before = mark(engine());
    EXPECT_EQ(error_text(ops().store_file_from_record(ctx_, c.path, src)), c.message);
    EXPECT_EQ(mark(engine()), before);
  }
}

// --- existence ---

TEST_F(RestoreCopyTest, PathExists) {
  put("/f.txt", "f");
  put("/d/inner", "i");
  must(ops().create_directory(ctx_, "/empty"));
  must(ops().create_symlink(ctx_, "/l", "/f.txt"));
  put("/gone", "g");
  must(ops().delete_file(ctx_, "/gone"));
  // Files and directories count as existing, and so does the root. A symlink does not, even though
  // its target is there, and neither does a path below a file.
  struct Case {
    const char* path;
    bool exists;
  } cases[] = {
      {"/f.txt", true}, {"f.txt", true},  {"/d", true},     {"/d/", true},     {"/empty", true},
      {"/", true},      {"/l", false},    {"/gone", false}, {"/never", false}, {"/d/inner/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A path that isn't there is a normal answer of false, not an error, so must passes in each
    // case.
    EXPECT_EQ(must(ops().path_exists(c.path)), c.exists);
  }
}

// --- copy ---

TEST_F(RestoreCopyTest, FileCopyNamesTheSameChunks) {
  FileRecord a = put("/docs/a.txt", "content", "text/plain");
  const auto before = counts();
  auto written = must(ops().copy_path(events_.ctx(), "/docs/a.txt", "/docs/b.txt"));
  // The result lists the paths that were written, in this case just the new file.
  EXPECT_EQ(written, std::vector<std::string>{"/docs/b.txt"});
  FileRecord b = record_of("/docs/b.txt");
  EXPECT_EQ(b.chunk_hashes, a.chunk_hashes);
  EXPECT_EQ(b.total_size, a.total_size);
  EXPECT_EQ(b.content_type, a.content_type);
  EXPECT_EQ(get("/docs/b.txt"), "content");
  EXPECT_EQ(ls("/docs"), (std::vector<std::string>{"a.txt", "b.txt"}));
  // A copy writes a new record that names the existing chunks, so the chunk count does not move.
  EXPECT_EQ(counts().chunks, before.chunks);

  FileRecord c = must(ops().copy_file_entry(ctx_, "/docs/a.txt", "/docs/c.txt"));
  // The returned record must equal the one read back, times included.
  EXPECT_EQ(c, record_of("/docs/c.txt"));
}

TEST_F(RestoreCopyTest, CopyRefusalsWriteNothing) {
  put("/a.txt", "a");
  put("/.zarndb-config/cors.json", "{}");
  // The order of the checks shows in the third case: a missing file copied onto itself is refused
  // for the equal paths before it is looked up. System paths are refused on either side.
  struct Case {
    const char* from;
    const char* to;
    const char* message;
  } cases[] = {
      {"/a.txt", "/a.txt", "Invalid input: Source and destination are the same"},
      {"/a.txt", "/a.txt/", "Invalid input: Source and destination are the same"},
      {"/nope.txt", "/nope.txt", "Invalid input: Source and destination are the same"},
      {"/a.txt", "/", "Invalid input: Cannot copy root path"},
      {"/.zarndb-config/cors.json", "/b.json", "Invalid input: Cannot copy system paths"},
      {"/a.txt", "/.zarndb-system/x", "Invalid input: Cannot copy system paths"},
      {"/nope.txt", "/x", "Not found: /nope.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    const LogMark before = mark(engine());
    EXPECT_EQ(error_text(ops().copy_path(events_.ctx(), c.from, c.to)), c.message);
    // The single-file call has to give the same messages as the general one, and neither may write
    // before refusing.
    EXPECT_EQ(error_text(ops().copy_file_entry(events_.ctx(), c.from, c.to)), c.message);
    EXPECT_EQ(mark(engine()), before);
  }
  EXPECT_TRUE(events_.take().empty());
}

TEST_F(RestoreCopyTest, DirectoryCopyWritesDirectoriesFilesAndSymlinksInOrder) {
  put("/d/x.txt", "x");
  put("/d/e/y.txt", "y");
  must(ops().create_directory(ctx_, "/d/e/empty"));
  must(ops().create_symlink(ctx_, "/d/l", "/d/x.txt"));
  const auto before = counts();

  auto written = must(ops().copy_path(events_.ctx(), "/d", "/f"));
  // Each directory comes before its contents, and children follow in listing order. The contents
  // of e are finished before the link l is reached.
  EXPECT_EQ(written, (std::vector<std::string>{"/f", "/f/x.txt", "/f/e", "/f/e/y.txt", "/f/e/empty", "/f/l"}));
  EXPECT_EQ(ls("/f"), (std::vector<std::string>{"x.txt", "e", "l"}));
  EXPECT_EQ(ls("/f/e"), (std::vector<std::string>{"y.txt", "empty"}));
  EXPECT_TRUE(ls("/f/e/empty").empty());
  EXPECT_EQ(get("/f/e/y.txt"), "y");
  auto link = must(ops().get_symlink("/f/l"));
  ASSERT_TRUE(link.has_value());
  // The target is copied as it stands. It still points into the source tree and is not rewritten
  // to /f/x.txt.
  EXPECT_EQ(link->target, "/d/x.txt");
  // The source is untouched.
  EXPECT_EQ(ls("/d"), (std::vector<std::string>{"x.txt", "e", "l"}));

  const auto after = counts();
  // Two files (x.txt, y.txt), three directories (/f, /f/e, /f/e/empty) and one symlink make six
  // new entries, which matches the six events below.
  EXPECT_EQ(after.files, before.files + 2);
  EXPECT_EQ(after.directories, before.directories + 3);
  EXPECT_EQ(after.symlinks, before.symlinks + 1);
  EXPECT_EQ(after.chunks, before.chunks);
  EXPECT_EQ(events_.take().size(), 6u);
}

TEST_F(RestoreCopyTest, EmptyDirectoryCopyMakesAnEmptyDirectory) {
  must(ops().create_directory(ctx_, "/src"));
  // With no children to copy, the directory itself must still be created and reported.
  EXPECT_EQ(must(ops().copy_path(ctx_, "/src", "/dst")), std::vector<std::string>{"/dst"});
  EXPECT_TRUE(ls("/dst").empty());
}

TEST_F(RestoreCopyTest, CopyOntoAnExistingDirectoryMerges) {
  put("/d/x.txt", "new x");
  put("/d/w.txt", "w");
  FileRecord old_x = put("/f/x.txt", "old x");
  put("/f/z.txt", "z");
  // Makes sure the overwritten file gets a strictly later updated_at.
  next_millisecond();

  auto written = must(ops().copy_path(ctx_, "/d", "/f"));
  // The directory /f existed already, so it is not among the written paths.
  EXPECT_EQ(written, (std::vector<std::string>{"/f/x.txt", "/f/w.txt"}));
  // The overwritten x.txt keeps its place, z.txt is left alone although the source has no such
  // file, and w.txt is added at the end.
  EXPECT_EQ(ls("/f"), (std::vector<std::string>{"x.txt", "z.txt", "w.txt"}));
  EXPECT_EQ(get("/f/x.txt"), "new x");
  EXPECT_EQ(get("/f/z.txt"), "z");
  FileRecord x = record_of("/f/x.txt");
  // Overwriting through a copy keeps the creation time of the file that was there before.
  EXPECT_EQ(x.created_at, old_x.created_at);
  EXPECT_GT(x.updated_at, old_x.updated_at);
}

TEST_F(RestoreCopyTest, DirectoryCopyRefusals) {
  put("/d/x.txt", "x");
  put("/file", "f");
  put("/.zarndb-system/u/a", "a");
  // For a directory, equal paths fall under the rule against copying into itself, so the message
  // differs from the one for files. The root contains each possible destination and can't be
  // copied at all.
  struct Case {
    const char* from;
    const char* to;
    const char* message;
  } cases[] = {
      {"/d", "/d", "Invalid input: Cannot copy a directory into itself"},
      {"/d", "/d/", "Invalid input: Cannot copy a directory into itself"},
      {"/d", "/d/sub", "Invalid input: Cannot copy a directory into itself"},
      {"/d", "/d/a/b/c", "Invalid input: Cannot copy a directory into itself"},
      {"/", "/copy", "Invalid input: Cannot copy a directory into itself"},
      {"/.zarndb-system/u", "/u", "Invalid input: Cannot copy system paths"},
      {"/d", "/.zarndb-system/d", "Invalid input: Cannot copy system paths"},
      {"/d", "/file", "Already exists: /file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    const LogMark before = mark(engine());
    EXPECT_EQ(error_text(ops().copy_path(ctx_, c.from, c.to)), c.message);
    EXPECT_EQ(mark(engine()), before);
  }
  EXPECT_EQ(ls("/d"), std::vector<std::string>{"x.txt"});
}

// As a string /dd begins with /d, but it is a sibling. The test for being inside must therefore
// compare up to a slash, not just a bare prefix.
TEST_F(RestoreCopyTest, ASiblingWithTheSourceAsPrefixIsNotInside) {
  put("/d/x.txt", "x");
  EXPECT_EQ(must(ops().copy_path(ctx_, "/d", "/dd")), (std::vector<std::string>{"/dd", "/dd/x.txt"}));
}

TEST_F(RestoreCopyTest, SymlinkSourceIsCopiedAsASymlink) {
  // Nothing exists at the target, which shows that the copy does not follow the link.
  must(ops().create_symlink(ctx_, "/l", "/somewhere"));
  EXPECT_EQ(must(ops().copy_path(ctx_, "/l", "/m")), std::vector<std::string>{"/m"});
  EXPECT_EQ(must(ops().get_symlink("/m"))->target, "/somewhere");
  // A symlink copied onto itself gets the wording used for files, not the one for directories.
  EXPECT_EQ(error_text(ops().copy_path(ctx_, "/l", "/l")), "Invalid input: Source and destination are the same");
}

}  // namespace
}  // namespace zarndb::tree::testing
