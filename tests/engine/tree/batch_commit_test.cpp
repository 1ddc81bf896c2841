/*
 * Checks commits that turn a list of files, each naming chunks already uploaded, into file
 * records, directory listings and one new HEAD. The tests upload chunks first and commit by their
 * hex hashes. They then compare several views that must agree: reads by path, the raw entry under
 * a directory's path key, the tree reached from HEAD, the counters and the published event. Other
 * tests cover refusals, which must leave the database as it was, commits bound to a version read
 * earlier, and a second writer in the same directory.
 */
#include "zarndb-lib/engine/tree/batch_commit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <zstd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/tree/tree_fixture.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/tree/compress.h"
#include "zarndb-lib/engine/tree/keys.h"

namespace zarndb::tree::testing {
namespace {

using storage::Counter;

// A directory is reached in two ways: by a path key whose value is the content key of its listing,
// and from HEAD through the content keys held in parent listings. The helpers read the first way,
// so tests can compare it with the second.
class BatchCommitTest : public TreeTest {
 protected:
  // Uploads a chunk; returns its hash as hex text.
  std::string chunk(const std::string& content) { return core::to_hex(must(ops().store_chunk(bytes_of(content)))); }

  core::Bytes dir_key(const std::string& path) { return must(dir_path_key(path, engine().hash_algorithm())); }

  // The listing bytes a directory path key leads to.
  core::Bytes dir_value(const std::string& path) {
    // Follows the link to the listing itself. Reading the path key with get_entry instead gives
    // just the content key, which other checks need.
    auto entry = must(ops().resolve_hard_link(dir_key(path)));
    EXPECT_TRUE(entry.has_value()) << path;
    return entry ? entry->value : core::Bytes{};
  }

  // Where the entry of a directory's path key lies in storage. Entries written later have larger
  // offsets here, so comparing two of them gives the order of the writes.
  std::uint64_t offset_of_dir_key(const std::string& path) {
    auto e = engine().kv_get(dir_key(path));
    EXPECT_TRUE(e.has_value()) << path;
    return e ? e->offset : 0;
  }

  // Compared before and after a refused commit to show that it added no entry.
  std::uint64_t live_entries() { return engine().kv_view()->count_live(std::nullopt); }

  CommitResult commit(const std::vector<CommitFile>& files) { return must(commit_files(tree(), ctx_, files)); }

  // For commits that must fail. If one succeeds, the test is marked failed and a made-up error is
  // returned, so the caller can go on without reading an absent error.
  core::EngineError commit_error(const std::vector<CommitFile>& files) {
    auto r = commit_files(tree(), ctx_, files);
    EXPECT_FALSE(r.has_value());
    return r ? core::EngineError::io("unexpected success") : r.error();
  }

  // Files f0 to f(n-1) all share one chunk, so a big directory costs a single upload.
  std::vector<CommitFile> many(const std::string& dir, int n, const std::string& hex) {
    std::vector<CommitFile> files;
    for (int i = 0; i < n; ++i) files.push_back({dir + "/f" + std::to_string(i), std::nullopt, {hex}});
    return files;
  }
};

TEST_F(BatchCommitTest, OneFileIntoEmptyDatabase) {
  auto bus = std::make_shared<events::EventBus>();
  auto sub = bus->subscribe();
  ctx_.event_bus = bus;
  std::string h = chunk("hello world");
  // Taken after the upload, so the differences below belong to the commit alone. It only names a
  // chunk that is already stored, which is why the chunk, dedup and bytes_written counters must
  // not move.
  const auto before = engine().counters()->values();

  // The path has no leading slash and a doubled one inside; the commit stores and reports it as
  // "/a/b.txt". The size 11 is the length of "hello world".
  CommitResult r = commit({{"a//b.txt", std::nullopt, {h}}});
  EXPECT_EQ(r.committed, 1u);
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0], (CommittedFile{"/a/b.txt", 11}));

  EXPECT_EQ(ls("/"), std::vector<std::string>{"a"});
  EXPECT_EQ(ls("/a"), std::vector<std::string>{"b.txt"});
  auto root = must(ops().list_directory("/"));
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0].entry_type, kChildDirectory);

  // HEAD is the root listing's content key, and dir:/ links to it.
  core::Bytes root_listing = dir_value("/");
  EXPECT_EQ(engine().head_hash(), must(dir_content_key(root_listing, engine().hash_algorithm())));
  EXPECT_EQ(must(engine().get_entry(dir_key("/")))->value, engine().head_hash());
  // The child of the root carries /a's content key.
  EXPECT_EQ(root[0].hash, must(dir_content_key(dir_value("/a"), engine().hash_algorithm())));

  auto record = must(ops().get_file_record("/a/b.txt"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->total_size, 11u);
  // The batch gave no content type, so this one was chosen by the commit.
  EXPECT_EQ(record->content_type, "text/plain");
  EXPECT_EQ(get("/a/b.txt"), "hello world");

  const auto after = engine().counters()->values();
  EXPECT_EQ(after.files, before.files + 1);
  EXPECT_EQ(after.directories, before.directories + 1);  // /a was created
  EXPECT_EQ(after.writes, before.writes + 1);
  EXPECT_EQ(after.logical_data, before.logical_data + 11);
  EXPECT_EQ(after.bytes_written, before.bytes_written);
  EXPECT_EQ(after.chunks, before.chunks);
  EXPECT_EQ(after.chunk_data, before.chunk_data);
  EXPECT_EQ(after.dedup_hits, before.dedup_hits);

  auto event = sub->try_recv();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->event_type, "entries_created");
  auto payload = nlohmann::json::parse(event->payload_json);
  ASSERT_EQ(payload["entries"].size(), 1u);
  EXPECT_EQ(payload["entries"][0]["path"], "/a/b.txt");
  // The file has a single chunk, and the event carries that chunk's hash.
  EXPECT_EQ(payload["entries"][0]["hash"], h);
  EXPECT_EQ(payload["entries"][0]["size"], 11);
  EXPECT_FALSE(sub->try_recv().has_value());
}

TEST_F(BatchCommitTest, EventListsEveryFileInBatchOrder) {
  auto bus = std::make_shared<events::EventBus>();
  auto sub = bus->subscribe();
  ctx_.event_bus = bus;
  std::string h = chunk("x");
  // Deliberately not in path order and spread over different directories, so a result or event
  // grouped by directory would show.
  std::vector<CommitFile> files = {
      {"/z/last", std::nullopt, {h}}, {"/a/first", std::nullopt, {h}}, {"/m", std::nullopt, {}}};
  CommitResult r = commit(files);
  ASSERT_EQ(r.files.size(), 3u);
  EXPECT_EQ(r.files[0].path, "/z/last");
  EXPECT_EQ(r.files[1].path, "/a/first");
  EXPECT_EQ(r.files[2], (CommittedFile{"/m", 0}));

  auto event = sub->try_recv();
  ASSERT_TRUE(event.has_value());
  auto entries = nlohmann::json::parse(event->payload_json)["entries"];
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["path"], "/z/last");
  EXPECT_EQ(entries[1]["path"], "/a/first");
  EXPECT_EQ(entries[2]["path"], "/m");
  // A file without chunks: no hash, size 0, octet-stream.
  EXPECT_EQ(entries[2]["hash"], "");
  EXPECT_EQ(entries[2]["size"], 0);
  EXPECT_EQ(entries[2]["content_type"], "application/octet-stream");
  EXPECT_FALSE(sub->try_recv().has_value());  // one event per batch
}

TEST_F(BatchCommitTest, NewDirectoryStaysFlatExistingDirectoryConvertsToBTree) {
  std::string h = chunk("payload");
  commit(many("/fresh", 300, h));
  core::Bytes fresh = dir_value("/fresh");
  // Must hold before the first byte is read below. That byte tells the two forms apart: 0 or 1
  // marks a B-tree, anything larger a flat listing.
  ASSERT_FALSE(fresh.empty());
  EXPECT_GT(fresh[0], 1) << "a new directory is written as one flat listing";
  EXPECT_EQ(must(ops().list_directory("/fresh")).size(), 300u);

  // The directory has to exist beforehand: 10 files now and 300 more in the next commit make 310,
  // past the 255 limit. The 300 files committed to /fresh at once stayed flat because it was new.
  commit(many("/old", 10, h));
  EXPECT_GT(dir_value("/old")[0], 1);
  std::vector<CommitFile> more;
  for (int i = 0; i < 300; ++i) more.push_back({"/old/g" + std::to_string(i), std::nullopt, {h}});
  commit(more);
  core::Bytes old = dir_value("/old");
  EXPECT_LT(old[0], 2) << "an existing directory beyond 255 children becomes a B-tree";
  EXPECT_EQ(must(ops().list_directory("/old")).size(), 310u);
  // The parent's entry and HEAD's tree carry the B-tree root key.
  EXPECT_EQ(must(ops().canonical_dir_hash("/old")), must(engine().get_entry(dir_key("/old")))->value);

  // A later commit inserts into the B-tree.
  commit({{"/old/late", std::nullopt, {h}}});
  // The directory must stay a B-tree after a single insert, with 310 + 1 names.
  EXPECT_LT(dir_value("/old")[0], 2);
  auto names = ls("/old");
  EXPECT_EQ(names.size(), 311u);
  EXPECT_NE(std::find(names.begin(), names.end(), "late"), names.end());
}

TEST_F(BatchCommitTest, DirectoriesAreWrittenDeepestFirstAndHeadLast) {
  std::string h = chunk("c");
  commit({{"/x/y/z/f", std::nullopt, {h}}, {"/x/w/g", std::nullopt, {h}}});
  // A parent's listing holds the content keys of its children, so a child must be final before its
  // parent is written. /x/w and /x/y/z do not contain each other, so their order is not checked.
  EXPECT_LT(offset_of_dir_key("/x/y/z"), offset_of_dir_key("/x/y"));
  EXPECT_LT(offset_of_dir_key("/x/w"), offset_of_dir_key("/x"));
  EXPECT_LT(offset_of_dir_key("/x/y"), offset_of_dir_key("/x"));
  EXPECT_LT(offset_of_dir_key("/x"), offset_of_dir_key("/"));
  auto x = ls("/x");
  // Compared as sets, so the test does not fix the order in which y and w are listed.
  EXPECT_EQ(std::set<std::string>(x.begin(), x.end()), (std::set<std::string>{"y", "w"}));
  EXPECT_EQ(ls("/x/y"), std::vector<std::string>{"z"});
  // Every path key agrees with the tree HEAD reaches.
  for (const char* d : {"/x/y/z", "/x/y", "/x/w", "/x"}) {
    EXPECT_EQ(must(ops().canonical_dir_hash(d)), must(engine().get_entry(dir_key(d)))->value) << d;
  }
}

// A directory that only receives a subdirectory, below one that receives a
// file: the shallower one must link the final form of the deeper one.
TEST_F(BatchCommitTest, HeadTreeReachesFilesBelowDirectoriesWithoutFiles) {
  std::string h = chunk("deep");
  // Here q and y receive files, while p receives only the directory q. If y were written before p
  // was final, its listing would hold an outdated key for p, or none.
  commit({{"/x/y/p/q/f1", std::nullopt, {h}}, {"/x/y/f2", std::nullopt, {h}}});
  auto head_view = must(ops().canonical_dir_hash("/x/y/p/q"));
  ASSERT_TRUE(head_view.has_value()) << "HEAD's tree lost /x/y/p";
  // The key found by walking down from HEAD must equal the one under the path key; a stale link
  // anywhere on the way would make them differ.
  EXPECT_EQ(head_view, must(engine().get_entry(dir_key("/x/y/p/q")))->value);
  auto y = ls("/x/y");
  EXPECT_EQ(std::set<std::string>(y.begin(), y.end()), (std::set<std::string>{"p", "f2"}));
}

TEST_F(BatchCommitTest, TwoFilesInOneNewDirectoryKeepBatchOrder) {
  std::string h = chunk("o");
  commit({{"/d/second", std::nullopt, {h}}, {"/d/first", std::nullopt, {h}}});
  // New children are listed in batch order, not sorted by name.
  EXPECT_EQ(ls("/d"), (std::vector<std::string>{"second", "first"}));
}

TEST_F(BatchCommitTest, SamePathTwiceIsListedOnce) {
  std::string a = chunk("aaa");
  std::string b = chunk("bbbbb");
  const auto before = engine().counters()->values();
  // The later entry wins. The path counts as one new file, and logical data grows by the 5 bytes
  // of "bbbbb", not by 3 + 5.
  commit({{"/dup/f", std::nullopt, {a}}, {"/dup/f", std::nullopt, {b}}});
  EXPECT_EQ(ls("/dup"), std::vector<std::string>{"f"});
  EXPECT_EQ(get("/dup/f"), "bbbbb");
  const auto after = engine().counters()->values();
  EXPECT_EQ(after.files, before.files + 1);
  EXPECT_EQ(after.logical_data, before.logical_data + 5);
}

TEST_F(BatchCommitTest, ReplacingAFileKeepsCreatedAtAndMovesLogicalData) {
  put("/r/file", "0123456789");
  auto first = must(ops().get_file_record("/r/file"));
  ASSERT_TRUE(first);
  // Without a tick of the clock both versions could carry the same time, and the strict comparison
  // of updated_at would fail.
  next_millisecond();
  const auto before = engine().counters()->values();
  std::string h = chunk("abc");
  commit({{"/r/file", "text/x-custom", {h}}, {"/r/new", std::nullopt, {h}}});
  auto second = must(ops().get_file_record("/r/file"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->created_at, first->created_at);
  EXPECT_GT(second->updated_at, first->updated_at);
  EXPECT_EQ(second->content_type, "text/x-custom");
  const auto after = engine().counters()->values();
  EXPECT_EQ(after.files, before.files + 1);  // only /r/new is new
  // The replaced file gives up its 10 bytes and takes 3, and the new file adds 3, so the total
  // falls by 4.
  EXPECT_EQ(after.logical_data, before.logical_data - 10 + 3 + 3);
  // Both files count as writes, although only one of them is new.
  EXPECT_EQ(after.writes, before.writes + 2);
  EXPECT_EQ(after.directories, before.directories);
  EXPECT_EQ(get("/r/file"), "abc");
}

// The length comes from the frame header where it states one, else from
// decompressing; a stored-raw chunk counts its bytes.
TEST_F(BatchCommitTest, CompressedChunkCountsItsContentLength) {
  const std::string content(5000, 'z');
  // The key is made from the plain content, so all three stored forms below belong under the same
  // key.
  core::Bytes key = must(chunk_key(bytes_of(content), engine().hash_algorithm()));
  core::Bytes stated = must(zstd_compress(bytes_of(content), 3));
  ASSERT_EQ(zstd_content_size(stated), std::optional<std::uint64_t>(5000));
  // A frame made without its length, as other encoders may write it.
  core::Bytes unstated(ZSTD_compressBound(content.size()));
  {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    // Leaves the content length out of the frame header, so the size can only be found by
    // decompressing.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    ZSTD_outBuffer out{unstated.data(), unstated.size(), 0};
    ZSTD_inBuffer in{content.data(), content.size(), 0};
    // A return of 0 with ZSTD_e_end means that the frame is complete and fully written out; any
    // other value means data is left or an error.
    ASSERT_EQ(ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end), 0u);
    unstated.resize(out.pos);
    ZSTD_freeCCtx(cctx);
  }
  // Makes sure the frame really lacks its length; otherwise the second row would test the same
  // path as the first.
  ASSERT_EQ(zstd_content_size(unstated), std::nullopt);
  struct Case {
    const char* name;
    core::Bytes stored;
    std::uint8_t compression;
  };
  const Case cases[] = {{"length stated", stated, storage::kCompressionZstd},
                        {"length not stated", unstated, storage::kCompressionZstd},
                        {"stored raw", bytes_of(content), storage::kCompressionNone}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written straight to the engine instead of through chunk(), so that the row decides the
    // stored form and its compression mark.
    must(engine().store_entry(storage::code_of(storage::EntryType::Chunk), key, c.stored, 0, c.compression));
    CommitResult r = commit({{"/z.txt", std::nullopt, {core::to_hex(key)}}});
    EXPECT_EQ(r.files[0].size, 5000u);
    EXPECT_EQ(get("/z.txt"), content);
    // Leaves no live entry under the shared key, so the next row starts by storing its own form.
    must(engine().mark_deleted(key));
  }
}

TEST_F(BatchCommitTest, UpperCaseHexIsAccepted) {
  std::string h = chunk("UPPER");
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  commit({{"/u", std::nullopt, {h}}});
  EXPECT_EQ(get("/u"), "UPPER");
}

// Every refusal happens before anything is written.
TEST_F(BatchCommitTest, RefusalsWriteNothing) {
  std::string good = chunk("present");
  put("/existing", "e");
  // Well-formed hashes of 64 digits that name nothing stored, so they get past the hex check and
  // fail as missing.
  const std::string absent1 = std::string(64, 'a');
  const std::string absent2 = std::string(64, 'b');
  // A key that names a live entry which is not a chunk (a file record).
  const std::string record_key = core::to_hex(must(file_path_key("/existing", engine().hash_algorithm())));
  std::string deep;
  // One level more than the 1000 that are allowed.
  for (int i = 0; i < 1001; ++i) deep += "/d";

  struct Case {
    const char* name;
    std::vector<CommitFile> files;
    core::EngineError::Kind kind;
    std::string message;
  };
  // Rows with two faults fix the order of the checks. A reserved path is reported before the
  // malformed "zz" of an earlier file, and the malformed "0g" of a later file before a missing
  // chunk of an earlier one. Missing chunks are gathered over the whole batch into one message.
  // "/x/.." resolves to the root and is refused as such.
  const std::vector<Case> cases = {
      {"empty", {}, core::EngineError::Kind::InvalidInput, "No files provided for commit"},
      {"root", {{"/a", std::nullopt, {good}}, {"/x/..", std::nullopt, {good}}},
       core::EngineError::Kind::InvalidInput, "Cannot store at root path"},
      {"system path before chunks",
       {{"/a", std::nullopt, {"zz"}}, {"/.zarndb-system//users", std::nullopt, {good}}},
       core::EngineError::Kind::InvalidInput,
       "Path '/.zarndb-system//users' is reserved for internal system data and cannot be written through this "
       "endpoint"},
      {"malformed beats missing",
       {{"/a", std::nullopt, {absent1}}, {"/b", std::nullopt, {good, "0g"}}},
       core::EngineError::Kind::InvalidInput, "Invalid hex chunk hash '0g': Invalid character 'g' at position 1"},
      {"odd digits", {{"/a", std::nullopt, {"abc"}}}, core::EngineError::Kind::InvalidInput,
       "Invalid hex chunk hash 'abc': Odd number of digits"},
      {"missing across files",
       {{"/a", std::nullopt, {absent1, good}}, {"/b", std::nullopt, {absent2}}},
       core::EngineError::Kind::InvalidInput, "Missing 2 chunk(s): " + absent1 + ", " + absent2},
      {"non-chunk entry", {{"/a", std::nullopt, {record_key}}}, core::EngineError::Kind::InvalidInput,
       "Missing 1 chunk(s): " + record_key},
      {"content type", {{"/a", std::nullopt, {good}}, {"/b", "text/plain\n", {good}}},
       core::EngineError::Kind::InvalidInput, "Invalid content type: text/plain\n"},
      {"depth", {{deep + "/f", std::nullopt, {good}}}, core::EngineError::Kind::InvalidInput,
       "Directory depth exceeds maximum of 1000 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each row, so a write is charged to the row that made it.
    const core::Bytes head = engine().head_hash();
    const std::uint64_t entries = live_entries();
    const auto counters = engine().counters()->values();
    core::EngineError err = commit_error(c.files);
    EXPECT_EQ(err.kind(), c.kind);
    EXPECT_EQ(err.text(), c.message);
    EXPECT_EQ(engine().head_hash(), head);
    EXPECT_EQ(live_entries(), entries);
    EXPECT_EQ(engine().counters()->values(), counters);
  }
  // After all the rows the root still lists just the file stored at the start; in several rows
  // "/a" was valid by itself.
  EXPECT_EQ(ls("/"), std::vector<std::string>{"existing"});
}

// The records are written before the listings; the path keys land with the
// listings and HEAD, so a commit that fails between them names no record.
TEST_F(BatchCommitTest, AFailedDirectoryPhaseLeavesNoPathKey) {
  std::string h = chunk("late failure");
  put("/ok/kept", "kept");
  // A directory whose link names a listing that is not stored: the rewrite fails.
  must(engine().store_entry(storage::code_of(storage::EntryType::DirectoryIndex), dir_key("/broken"),
                            core::Bytes(32, 0xAB), 0, 0));
  // Taken after the broken link is planted, so the later comparison concerns the commit only.
  const core::Bytes head = engine().head_hash();
  // /ok/new is fine in itself; the batch fails because of /broken, and then neither file may
  // become visible.
  core::EngineError e = commit_error({{"/ok/new", std::nullopt, {h}}, {"/broken/f", std::nullopt, {h}}});
  EXPECT_TRUE(e.message().find("unreadable") != std::string::npos) << e.message();
  EXPECT_EQ(engine().head_hash(), head);
  for (const char* p : {"/ok/new", "/broken/f"}) {
    // Looks for the raw key as well as reading by path, so a key left behind would be noticed even
    // if the read ignored it.
    EXPECT_FALSE(engine().has_entry(must(file_path_key(p, engine().hash_algorithm())))) << p;
    EXPECT_FALSE(must(ops().get_file_record(p)).has_value()) << p;
  }
  EXPECT_EQ(get("/ok/kept"), "kept");
}

// A caller that read a path's version before committing over it (a pull
// deciding whether the local version loses) is refused when a writer changed
// the path in between, and the refusal writes nothing.
TEST_F(BatchCommitTest, AVersionReadBeforehandMustStillBeThere) {
  const std::string h = chunk("from the peer");
  // Keeps the record of the first version; the second put makes it out of date.
  const FileRecord read_then = put("/raced", "before");
  put("/raced", "written in between");
  put("/kept", "k");

  struct Case {
    const char* name;
    // What the caller saw when it looked, empty if the path did not exist then.
    std::optional<FileRecord> read;
    std::string path;
  };
  const std::vector<Case> refused = {
      {"changed since read", read_then, "/raced"},
      {"absent when read, present now", std::nullopt, "/kept"},
      {"present when read, gone now", read_then, "/never"},
  };
  // Each row commits /first along with the path in conflict. /first matches what was read, so its
  // absence afterwards shows that one conflict refuses the whole batch.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const core::Bytes head = engine().head_hash();
    const std::uint64_t entries = live_entries();
    // The first file still holds what was read; it must not be written either.
    auto r = commit_files_over(tree(), ctx_, {{"/first", std::nullopt, {h}}, {c.path, std::nullopt, {h}}},
                               {must(ops().get_file_record("/first")), c.read});
    ASSERT_FALSE(r.has_value());
    const core::EngineError& err = r.error();
    // The message names the path that changed, not the first one of the batch.
    EXPECT_EQ(err.text(), c.path + " was written while it was committed");
    EXPECT_EQ(engine().head_hash(), head);
    EXPECT_EQ(live_entries(), entries);
  }
  EXPECT_EQ(get("/raced"), "written in between");
  EXPECT_FALSE(must(ops().get_file_record("/first")).has_value());

  // Whatever came in between, the same content being written again loses nothing.
  put("/same", "from the peer");
  // The caller says that /same was absent, yet it exists now. The commit still goes through,
  // because the stored content is what the chunk holds.
  must(commit_files_over(tree(), ctx_, {{"/same", std::nullopt, {h}}}, {std::nullopt}));
  EXPECT_EQ(get("/same"), "from the peer");

  // Reads the version again, so it is current and the same kind of commit now succeeds. The list
  // of versions runs parallel to the list of files: this record for /raced, empty for /new.
  const FileRecord current = *must(ops().get_file_record("/raced"));
  must(commit_files_over(tree(), ctx_, {{"/raced", std::nullopt, {h}}, {"/new", std::nullopt, {h}}},
                        {current, std::nullopt}));
  EXPECT_EQ(get("/raced"), "from the peer");
  EXPECT_EQ(get("/new"), "from the peer");
}

TEST_F(BatchCommitTest, DeletedChunkIsMissing) {
  std::string h = chunk("gone");
  // A deleted chunk counts as missing although its hash is well formed and was valid before, so it
  // has to be uploaded again before a commit can name it.
  must(engine().mark_deleted(*core::from_hex(h)));
  core::EngineError err = commit_error({{"/f", std::nullopt, {h}}});
  EXPECT_EQ(err.text(), "Missing 1 chunk(s): " + h);
}

// Two threads change one directory at the same time, one in batches and one file by file. An
// update based on an old listing would drop names the other thread had added.
TEST_F(BatchCommitTest, ConcurrentStoreIntoSameDirectoryLosesNothing) {
  std::string h = chunk("shared");
  constexpr int kRounds = 20;
  constexpr int kPerBatch = 5;
  // Set by either thread and read after both have joined. An ASSERT inside a thread would only
  // leave its lambda, so failures are carried out through this flag.
  std::atomic<bool> failed{false};
  std::thread committer([&] {
    for (int r = 0; r < kRounds; ++r) {
      std::vector<CommitFile> files;
      for (int i = 0; i < kPerBatch; ++i) {
        files.push_back({"/shared/c" + std::to_string(r) + "_" + std::to_string(i), std::nullopt, {h}});
      }
      if (!commit_files(tree(), ctx_, files)) failed = true;
    }
  });
  std::thread storer([&] {
    // This thread uses its own DirectoryOps; what the two writers share is the tree.
    DirectoryOps ops(tree());
    for (int r = 0; r < kRounds * 2; ++r) {
      if (!ops.store_file(ctx_, "/shared/s" + std::to_string(r), bytes_of("s"), std::nullopt)) failed = true;
    }
  });
  committer.join();
  storer.join();
  ASSERT_FALSE(failed.load());
  auto names = ls("/shared");
  // 20 rounds of 5 files from the batches and 40 single files make 140 names.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kRounds * kPerBatch + kRounds * 2));
  // Equal sizes mean that no name is listed twice, which the count alone would not show.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  // After all the interleaved writes, the directory HEAD reaches and the one its path key names
  // must still be the same.
  EXPECT_EQ(must(ops().canonical_dir_hash("/shared")), must(engine().get_entry(dir_key("/shared")))->value);
}

}  // namespace
}  // namespace zarndb::tree::testing
