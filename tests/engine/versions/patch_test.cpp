// Patch files: header fields and HEAD, what a patch carries for each kind of
// change (deletion records under path keys, changed listings with their
// B-tree nodes, every empty directory, deleted directories), the refusals,
// and that a failed write leaves no file behind.

#include "zarndb-lib/engine/versions/patch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/engine/versions/versions_fixture.h"
#include "zarndb-lib/core/file.h"
#include "zarndb-lib/engine/kv/kv_kind.h"
#include "zarndb-lib/engine/storage/deletion_record.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/btree.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/versions/version_tree.h"

namespace zarndb::versions {
namespace {

using storage::StorageEngine;
using testing::VersionsTest;
using tree::testing::bytes_of;
using tree::testing::must;

// Sorted because directory iteration has no fixed order. Temporary files are listed too, so
// comparing with an exact list also catches leftovers.
std::vector<std::string> files_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Passes every call through and runs `on_sync` before the first sync.
class HookedFile final : public core::File {
 public:
  // The hook is shared between a file and its duplicates, so it runs once for all of them,
  // whichever is synced first.
  HookedFile(std::unique_ptr<core::File> inner, std::shared_ptr<std::function<void()>> on_sync)
      : inner_(std::move(inner)), on_sync_(std::move(on_sync)) {}
  core::Result<std::size_t> read_at(core::MutableByteView buf, std::uint64_t offset) override {
    return inner_->read_at(buf, offset);
  }
  core::Status write_all_at(core::ByteView data, std::uint64_t offset) override {
    return inner_->write_all_at(data, offset);
  }
  core::Status sync() override {
    // The exchange clears the shared hook before running it, so it cannot run twice, and an empty
    // hook afterwards proves that a sync took place.
    if (*on_sync_) std::exchange(*on_sync_, nullptr)();
    return inner_->sync();
  }
  core::Result<std::uint64_t> size() override { return inner_->size(); }
  core::Status truncate(std::uint64_t length) override { return inner_->truncate(length); }
  // The duplicate is wrapped as well; a bare one could sync without running the hook.
  core::Result<std::unique_ptr<core::File>> duplicate() override {
    std::unique_ptr<core::File> d = ZARN_TRY(inner_->duplicate());
    return std::unique_ptr<core::File>(std::make_unique<HookedFile>(std::move(d), on_sync_));
  }

 private:
  std::unique_ptr<core::File> inner_;
  std::shared_ptr<std::function<void()>> on_sync_;
};

class PatchTest : public VersionsTest {
 protected:
  // The base fixture is set up first, as dir_ is needed here. Output gets its own directory, so
  // the fixture's database file does not appear in files_in.
  void SetUp() override {
    VersionsTest::SetUp();
    out_dir_ = dir_.path() / "out";
    std::filesystem::create_directory(out_dir_);
  }
  std::filesystem::path out(const std::string& name) { return out_dir_ / name; }
  // Returns HEAD as the snapshot's root, which holds because taking a snapshot leaves HEAD in
  // place. Call it before making further changes.
  core::Bytes snapshot(const std::string& name) {
    must(vm().create_snapshot(ctx_, name, {}));
    return engine().head_hash();
  }
  std::uint16_t alg() { return engine().hash_algorithm(); }
  // A second snapshot record of a root (create_snapshot would answer with the first).
  void pin_again(const std::string& name, const core::Bytes& root) {
    // Built by hand with the given root and stored directly under the snapshot key for the new
    // name.
    SnapshotInfo info{name, root, {}, 1};
    must(engine().store_entry(storage::code_of(storage::EntryType::Snapshot), must(tree::snapshot_key(name, alg())),
                              must(info.serialize(32))));
  }

  // The deletion records of a patch: path -> the key they are stored under.
  static std::map<std::string, core::Bytes> deletions(StorageEngine& patch) {
    // The result is keyed by path, so two records for the same path would show up as one entry.
    std::map<std::string, core::Bytes> out;
    for (const auto& [key, value] :
         must(patch.entries_by_type(static_cast<std::uint8_t>(kv::KvKind::DeletionRecord)))) {
      auto record = must(storage::DeletionRecord::deserialize(value, 0));
      // Checked for every record read, so each test that calls this helper also verifies the
      // reason.
      EXPECT_EQ(record.reason, std::optional<std::string>("patch-deletion")) << record.path;
      out[record.path] = key;
    }
    return out;
  }

  std::filesystem::path out_dir_;
};

TEST_F(PatchTest, HeaderNamesBothVersionsAndOnlyTheImportMayOpenIt) {
  put("/a.txt", "a");
  const core::Bytes from = snapshot("A");
  put("/b.txt", "b");
  // The target is plain HEAD with no snapshot of its own; write_patch works from root hashes and
  // needs no names.
  const core::Bytes to = engine().head_hash();

  PatchResult result = must(write_patch(engine(), from, to, out("p.zarndb")));
  EXPECT_EQ(result.base_hash, from);
  EXPECT_EQ(result.target_hash, to);
  EXPECT_EQ(result.files_added, 1u);
  // The finished patch is the only file left, so any temporary file is gone after success too.
  EXPECT_EQ(files_in(out_dir_), std::vector<std::string>{"p.zarndb"});

  // The ordinary open must refuse a patch, and the error has to name both versions in hex so that
  // a user can tell which ones it joins.
  auto refused = StorageEngine::open(out("p.zarndb"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), core::EngineError::Kind::PatchDatabase);
  EXPECT_NE(refused.error().text().find(core::to_hex(from)), std::string::npos);
  EXPECT_NE(refused.error().text().find(core::to_hex(to)), std::string::npos);

  auto patch = must(StorageEngine::open_allowing_patch(out("p.zarndb")));
  EXPECT_EQ(patch->backup_info(), (storage::BackupInfo{2, from, to}));
  // The patch file already carries the target root as its own HEAD.
  EXPECT_EQ(patch->head_hash(), to);
}

TEST_F(PatchTest, DeletionOnlyPatchHoldsOneRecordAndTheChangedListings) {
  put("/d/keep.txt", "keep");
  put("/d/gone.txt", "gone");
  const core::Bytes from = snapshot("A");
  must(ops().delete_file(ctx_, "/d/gone.txt"));
  const core::Bytes to = engine().head_hash();

  PatchResult result = must(write_patch(engine(), from, to, out("p.zarndb")));
  EXPECT_EQ(result.files_deleted, 1u);
  EXPECT_EQ(result.chunks, 0u);
  EXPECT_EQ(result.files_added + result.files_modified, 0u);
  // Deleting the file changes the listing of /d, and that in turn changes the listing of the root
  // above it.
  EXPECT_EQ(result.directories, 2u);  // "/" and "/d"

  auto patch = must(StorageEngine::open_allowing_patch(out("p.zarndb")));
  auto dels = deletions(*patch);
  ASSERT_EQ(dels.size(), 1u);
  EXPECT_EQ(dels.begin()->first, "/d/gone.txt");
  // The record takes the path key that the file itself had, not a key of its own.
  EXPECT_EQ(dels.begin()->second, must(tree::file_path_key("/d/gone.txt", alg())));
  EXPECT_EQ(must(patch->entries_by_type(static_cast<std::uint8_t>(kv::KvKind::Chunk))).size(), 0u);
  // The target's root listing is found under its content hash, and the listing of /d under its
  // path key.
  EXPECT_TRUE(patch->has_entry(to));
  EXPECT_TRUE(patch->has_entry(must(tree::dir_path_key("/d", alg()))));
}

TEST_F(PatchTest, CarriesEveryKindOfChange) {
  put("/mod.txt", "old content");
  put("/ct.txt", "same bytes", "text/plain");
  put("/del.txt", "to delete");
  put("/old/x.txt", "x");
  put("/grow/seed", "s");
  put("/static/s.txt", "unchanged");
  must(ops().create_symlink(ctx_, "/ln", "/mod.txt"));
  must(ops().create_symlink(ctx_, "/ln-gone", "/mod.txt"));
  must(ops().create_directory(ctx_, "/already-empty"));
  const core::Bytes from = snapshot("A");
  // Both trees are collected from the same engine: the listing of A stays readable by its root
  // hash after HEAD has moved on.
  const VersionTree before = must(collect_tree(engine(), from));

  put("/new.txt", "brand new");
  put("/mod.txt", "new content");
  put("/ct.txt", "same bytes", "text/markdown");
  must(ops().delete_file(ctx_, "/del.txt"));
  // Deleted and then created again with another target. Between the two versions this is one
  // change, so no deletion record for /ln may appear below.
  must(ops().delete_symlink(ctx_, "/ln"));
  must(ops().create_symlink(ctx_, "/ln", "/new.txt"));
  must(ops().delete_symlink(ctx_, "/ln-gone"));
  must(ops().create_directory(ctx_, "/e1"));
  // Creates the parent /sub on the way, but only /sub/e2 is empty.
  must(ops().create_directory(ctx_, "/sub/e2"));
  must(ops().delete_file(ctx_, "/old/x.txt"));
  must(ops().delete_directory(ctx_, "/old"));
  // Grows /grow from one entry to 301, enough for its listing to become a B-tree.
  for (int i = 0; i < 300; ++i) put("/grow/f" + std::to_string(i), "g" + std::to_string(i));
  const core::Bytes to = engine().head_hash();
  const VersionTree after = must(collect_tree(engine(), to));

  // Without a second name the target is HEAD, as the next line confirms.
  PatchResult result = must(diff_versions(engine(), "A", std::nullopt, out("p.zarndb")));
  EXPECT_EQ(result.target_hash, to);
  // The 300 files in /grow and /new.txt.
  EXPECT_EQ(result.files_added, 301u);
  EXPECT_EQ(result.files_modified, 2u);  // new bytes, and a new content type alone
  // These are /del.txt and /old/x.txt; the removed link /ln-gone gets a record but is not part of
  // this number.
  EXPECT_EQ(result.files_deleted, 2u);   // symlinks are not counted
  EXPECT_EQ(result.directories_deleted, 1u);

  auto patch = must(StorageEngine::open_allowing_patch(out("p.zarndb")));
  // Compares values, not just presence. The two keys may differ, because a path key in the patch
  // holds the same value as the file's identity key in the source. An entry missing on either side
  // gives false.
  auto has_value_of = [&](core::ByteView key, core::ByteView source_key) {
    auto in_patch = must(patch->get_entry_including_deleted(key));
    auto in_source = must(engine().get_entry_including_deleted(source_key));
    return in_patch && in_source && in_patch->value == in_source->value;
  };

  // Files under their identity and path keys; the content-type change too.
  for (const char* path : {"/new.txt", "/mod.txt", "/ct.txt", "/grow/f0", "/grow/f299"}) {
    const TreeFile& f = after.files.at(path);
    EXPECT_TRUE(has_value_of(f.hash, f.hash)) << path;
    EXPECT_TRUE(has_value_of(must(tree::file_path_key(path, alg())), f.hash)) << path;
  }
  // The listing of /grow changed but this file did not, so its record stays out of the patch.
  EXPECT_FALSE(patch->has_entry(after.files.at("/grow/seed").hash));
  // Only chunks "from" lacks: the retyped file's chunk is already there.
  for (const auto& chunk : after.files.at("/ct.txt").record.chunk_hashes) EXPECT_FALSE(patch->has_entry(chunk));
  for (const auto& chunk : after.files.at("/mod.txt").record.chunk_hashes) EXPECT_TRUE(patch->has_entry(chunk));
  // One chunk for each of the 300 new files in /grow, one for /new.txt and one for /mod.txt;
  // /ct.txt adds none.
  EXPECT_EQ(result.chunks, 302u);

  // The retargeted symlink; deletion records for the rest.
  const TreeSymlink& ln = after.symlinks.at("/ln");
  EXPECT_TRUE(has_value_of(must(tree::symlink_path_key("/ln", alg())), ln.hash));
  auto dels = deletions(*patch);
  // Compares the whole map, so an extra record fails as well. The key follows the kind of what was
  // removed: file, symlink or directory.
  EXPECT_EQ(dels, (std::map<std::string, core::Bytes>{
                      {"/del.txt", must(tree::file_path_key("/del.txt", alg()))},
                      {"/old/x.txt", must(tree::file_path_key("/old/x.txt", alg()))},
                      {"/ln-gone", must(tree::symlink_path_key("/ln-gone", alg()))},
                      {"/old", must(tree::dir_path_key("/old", alg()))},
                  }));

  // Every empty directory of "to" has its path key, the unchanged one too.
  for (const char* dir : {"/e1", "/sub/e2", "/already-empty"}) {
    // An empty directory is stored with an empty value, so the entry must exist and hold nothing.
    // Looking only for non-empty values would miss it.
    auto entry = must(patch->get_entry(must(tree::dir_path_key(dir, alg()))));
    ASSERT_TRUE(entry) << dir;
    EXPECT_TRUE(entry->value.empty()) << dir;
  }
  EXPECT_TRUE(patch->has_entry(after.directories.at("/e1").key));

  // The grown directory with every node below its B-tree root.
  const TreeDirectory& grow = after.directories.at("/grow");
  // A first byte of 0 or 1 marks a B-tree node; the decoding below depends on it.
  ASSERT_LE(grow.listing.at(0), 1);
  EXPECT_TRUE(has_value_of(grow.key, grow.key));
  auto root = must(tree::btree_decode_node(grow.listing, 32, 0));
  auto* internal = std::get_if<tree::BTreeInternal>(&root);
  // A leaf root would have no children and the loop would check nothing, so an internal root is
  // required here.
  ASSERT_NE(internal, nullptr);
  for (const auto& child : internal->children) EXPECT_TRUE(has_value_of(child, child));
  // A listing that did not change stays out.
  EXPECT_FALSE(patch->has_entry(must(tree::dir_path_key("/static", alg()))));
  // The listing must be missing under its content key as well as under its path key.
  EXPECT_FALSE(patch->has_entry(before.directories.at("/static").key));
}

TEST_F(PatchTest, NoPathChangesMeansNoPatch) {
  put("/a.txt", "a");
  const core::Bytes a = snapshot("A");
  // Gives the same root a second name, so that two different snapshots can be compared and found
  // equal.
  pin_again("A2", a);
  struct Case {
    const char* name;
    std::function<core::Result<PatchResult>()> run;
  };
  // The lambdas capture by reference and run within this test, while the hash and the fixture are
  // still alive.
  const Case cases[] = {
      {"same root", [&] { return write_patch(engine(), a, a, out("p.zarndb")); }},
      {"two snapshots of one root", [&] { return diff_versions(engine(), "A", std::string("A2"), out("p.zarndb")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    ASSERT_FALSE(r);
    // The expected text is built with the same error factory, so the check covers the error kind's
    // wording together with the sentence.
    EXPECT_EQ(r.error().message(), core::EngineError::not_found("No changes between the two versions").message());
    EXPECT_TRUE(files_in(out_dir_).empty());
  }
  // Rewriting the same bytes changes listings (times) but no path; the clock
  // moves on first, so the rewrite cannot land in the same millisecond.
  next_millisecond();
  put("/a.txt", "a");
  // Makes sure HEAD really moved; otherwise the next call would only repeat the case of equal
  // roots.
  ASSERT_NE(engine().head_hash(), a);
  auto r = diff_versions(engine(), "A", std::nullopt, out("p.zarndb"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::EngineError::Kind::NotFound);
  // An empty directory alone is a change.
  must(ops().create_directory(ctx_, "/e"));
  // The same call that was refused a moment ago now succeeds, and the only difference is the new
  // directory, which adds no file.
  PatchResult only_dir = must(diff_versions(engine(), "A", std::nullopt, out("p.zarndb")));
  EXPECT_EQ(only_dir.files_added, 0u);
}

TEST_F(PatchTest, NamesAreExactSnapshotNames) {
  put("/a.txt", "a");
  snapshot("A");
  // HEAD is no alias here, and "a" does not match the snapshot "A", so the lookup is exact and
  // case-sensitive.
  for (const char* name : {"HEAD", "a", "missing"}) {
    auto r = diff_versions(engine(), name, std::nullopt, out("p.zarndb"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              core::EngineError::not_found(std::string("Snapshot '") + name + "' not found").message());
  }
  // The first name is valid this time, so the error must name the second one.
  auto r = diff_versions(engine(), "A", std::string("nope"), out("p.zarndb"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Snapshot 'nope' not found");
  // Holds for all four refused calls: none of them may leave even a temporary file.
  EXPECT_TRUE(files_in(out_dir_).empty());
}

TEST_F(PatchTest, ExistingOutputIsLeftAsItWas) {
  put("/a.txt", "a");
  const core::Bytes from = snapshot("A");
  put("/b.txt", "b");
  {
    // The inner block closes the stream, so the text is on disk before write_patch looks at the
    // path.
    std::ofstream f(out("p.zarndb"));
    f << "precious";
  }
  auto r = write_patch(engine(), from, engine().head_hash(), out("p.zarndb"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::EngineError::Kind::AlreadyExists);
  // The refusal leaves no temporary file beside the old one, and the old bytes are compared below.
  EXPECT_EQ(files_in(out_dir_), std::vector<std::string>{"p.zarndb"});
  std::ifstream f(out("p.zarndb"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "precious");
}

// A failure at any step leaves no file: neither the patch nor its temporary.
TEST_F(PatchTest, FailedWriteLeavesNothingBehind) {
  // Each file repeats a letter of its own, a to j here and k to t below, so the added files share
  // no content with the base.
  for (int i = 0; i < 10; ++i) put("/base" + std::to_string(i), std::string(2000, char('a' + i)));
  const core::Bytes from = snapshot("A");
  // Ten files of 3000 bytes put 30000 bytes of new content into the patch, on top of listings and
  // file structure.
  for (int i = 0; i < 10; ++i) put("/more" + std::to_string(i), std::string(3000, char('k' + i)));
  const core::Bytes to = engine().head_hash();

  struct Fault {
    const char* name;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    void (*arm)(core::FaultPlan&);
  };
  const Fault faults[] = {
      {"sync fails", [](core::FaultPlan& p) { p.fail_sync = true; }},
      {"writes fail", [](core::FaultPlan& p) { p.fail_writes = true; }},
      {"disk fills up mid-way", [](core::FaultPlan& p) { p.write_budget = 80000; }},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    // Every fault gets a fresh plan, so a flag set for one case cannot affect the next.
    auto plan = std::make_shared<core::FaultPlan>();
    fault.arm(*plan);
    // The same output name is used for each fault, so a file left by one case would show in the
    // next.
    auto r = write_patch(engine(), from, to, out("p.zarndb"), core::fault_file_opener(plan));
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(files_in(out_dir_).empty()) << ::testing::PrintToString(files_in(out_dir_));
  }

  // An output directory that is not there.
  auto missing = write_patch(engine(), from, to, dir_.path() / "no-such-dir" / "p.zarndb");
  // The write must fail without creating the missing parent directory.
  EXPECT_FALSE(missing.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "no-such-dir"));

  // An output directory that vanishes while the patch is written.
  const auto doomed = dir_.path() / "doomed";
  std::filesystem::create_directory(doomed);
  // Captures the path by value, because the shared hook may be held by file objects as well as by
  // this test.
  auto hook = std::make_shared<std::function<void()>>([doomed] { std::filesystem::remove_all(doomed); });
  // Wraps each file that the patch writer opens, so the first sync on any of them removes the
  // directory. The file is already open by then, so the failure has to be noticed at that sync or
  // later.
  core::FileOpener opener = [hook](const std::filesystem::path& p,
                                   core::OpenMode mode) -> core::Result<std::unique_ptr<core::File>> {
    std::unique_ptr<core::File> f = ZARN_TRY(core::default_file_opener()(p, mode));
    return std::unique_ptr<core::File>(std::make_unique<HookedFile>(std::move(f), hook));
  };
  auto vanished = write_patch(engine(), from, to, doomed / "p.zarndb", opener);
  EXPECT_FALSE(vanished.has_value());
  // An empty hook shows that it ran; without this check, an earlier and unrelated failure would
  // also pass.
  EXPECT_EQ(*hook, nullptr) << "the directory was never removed";
  // Cleaning up after the failure must not bring the directory back.
  EXPECT_FALSE(std::filesystem::exists(doomed));

  // Without a fault the same patch is written.
  must(write_patch(engine(), from, to, out("p.zarndb")));
  // Uses the same versions and name as the failed attempts, which shows that they left nothing in
  // the way: an existing output would be refused.
  EXPECT_EQ(files_in(out_dir_), std::vector<std::string>{"p.zarndb"});
}

TEST(PatchResultText, Form) {
  // The counts are all different, so a swapped field would show. The order is chunks, added,
  // modified, deleted, directories, while the text prints chunks after the deleted files. The last
  // count has no line in the text.
  PatchResult r{core::Bytes{0x01, 0xff}, core::Bytes{0xab}, 7, 1, 2, 3, 4, 0};
  EXPECT_EQ(r.to_string(),
            "Patch created.\n  Files added: 1\n  Files modified: 2\n  Files deleted: 3\n  Chunks: 7\n  Directories: "
            "4\n  From: 01ff\n  To:   ab");
}

}  // namespace
}  // namespace zarndb::versions
