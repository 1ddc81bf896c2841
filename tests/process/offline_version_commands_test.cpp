// export, import, diff, promote and gc run by the real executable on real
// database files: their lines on each stream, their exit statuses, and what
// the files hold afterwards.

#include <sys/resource.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/tree/tree_fixture.h"
#include "tests/process/server_process.h"
#include "zarndb-lib/auth/api_key.h"
#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/system/auth_records.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/versions/version_manager.h"

namespace zarndb::process_testing {
namespace {

using tree::testing::bytes_of;

// A system record: it travels only with the root key.
constexpr const char* kSystemRecord = "/.zarndb-system/users/u1";

// Compares whole lines, indentation included: "  From: x" does not match "From: x", which lets the
// diff test tell the resolved hash from the echoed argument.
bool has_line(const std::string& text, const std::string& line) {
  for (const auto& l : split_lines(text))
    if (l == line) return true;
  return false;
}

// What a database holds: every live path with its content (see live_view),
// and HEAD.
struct Contents {
  // A file reads as "file:content:type", for example "file:one:text/plain", and a directory as
  // "dir".
  std::map<std::string, std::string> files;
  std::string head;
  bool system_record = false;
};

// Opens the file in the test process and closes it on return, so the child must have exited before
// the call and the next child can open the file after it. A database that does not open gives
// empty contents.
Contents contents_of(const std::filesystem::path& path) {
  auto db = tree::testing::must(database::Database::open(path));
  if (!db) return {};
  tree::DirectoryOps ops(db->tree());
  return {tree::testing::live_view(ops), core::to_hex(db->engine().head_hash()),
          ops.read_file(kSystemRecord).has_value()};
}

// Each test runs the executable on files in its own directory through one child object, and opens
// the databases itself only between those runs. out() and err() belong to the latest run, so they
// have to be checked before the next one.
class OfflineVersionCommandsTest : public ::testing::Test {
 protected:
  // db.zarndb: version s1 (/a.txt "one", /docs/b.txt), snapshot s1; then
  // /a.txt "two" and /c.txt, snapshot s2; a system record and a root key.
  void SetUp() override {
    auto db = tree::testing::must(database::Database::create(db_));
    ASSERT_TRUE(db);
    tree::DirectoryOps ops(db->tree());
    versions::VersionManager vm(db->tree());
    const auto ctx = events::RequestContext::system();
    ASSERT_TRUE(ops.store_file(ctx, "/a.txt", bytes_of("one"), "text/plain"));
    ASSERT_TRUE(ops.store_file(ctx, "/docs/b.txt", bytes_of("bee"), "text/plain"));
    ASSERT_TRUE(vm.create_snapshot(ctx, "s1", {}));
    // Read before the next store moves HEAD on; from here s1_ names the version in which /a.txt is
    // "one" and /c.txt does not exist.
    s1_ = core::to_hex(db->engine().head_hash());
    ASSERT_TRUE(ops.store_file(ctx, "/a.txt", bytes_of("two"), "text/plain"));
    ASSERT_TRUE(ops.store_file(ctx, "/c.txt", bytes_of("sea"), "text/plain"));
    ASSERT_TRUE(vm.create_snapshot(ctx, "s2", {}));
    // The system record and the root key written below do not move HEAD: the diff and promote
    // tests rely on s2_ still being HEAD after SetUp.
    s2_ = core::to_hex(db->engine().head_hash());
    ASSERT_TRUE(ops.store_file(ctx, kSystemRecord, bytes_of("sys"), "text/plain"));
    root_key_ = make_root_key(db->tree());
    auto chunk = ops.get_file_record("/c.txt");
    ASSERT_TRUE(chunk && *chunk && !(*chunk)->chunk_hashes.empty());
    // The hash of a piece of file content: it exists in the database but names no version, which
    // is the case promote has to tell apart from an unknown hash.
    chunk_hex_ = core::to_hex((*chunk)->chunk_hashes.front());
  }

  // The call can succeed and still make no key; both that and an error fail the expectation, and
  // the empty string lets the caller go on.
  static std::string make_root_key(tree::TreeHandle tree) {
    auto key = auth::bootstrap_root_key(tree);
    EXPECT_TRUE(key && *key);
    return key && *key ? **key : std::string();
  }

  // A new database holding one file and its own root key (the text).
  std::string make_target(const std::filesystem::path& path) {
    auto db = tree::testing::must(database::Database::create(path));
    if (!db) return {};
    tree::DirectoryOps ops(db->tree());
    // This file is found in no backup, so its presence after an import shows that the target's own
    // data was kept.
    EXPECT_TRUE(ops.store_file(events::RequestContext::system(), "/mine.txt", bytes_of("target"), "text/plain"));
    return make_root_key(db->tree());
  }

  std::optional<int> zarndb(const std::vector<std::string>& args, const EnvChanges& env = {}) {
    // The variable is cleared unless a test sets it, since a key in the environment of whoever
    // runs the tests would turn a plain export into a full one. Entries in env override this.
    EnvChanges all{{"ZARNDB_ROOT_KEY", std::nullopt}};
    for (const auto& [k, v] : env) all[k] = v;
    return child_.run(args, all);
  }
  std::string out() const { return child_.stdout_text(); }
  std::string err() const { return child_.stderr_text(); }

  zarndb::testing::TempDir dir_;
  std::filesystem::path db_ = dir_ / "db.zarndb";
  // Needs dir_ to be constructed already, like db_. Relative names in the arguments, such as
  // missing.zarndb, are resolved in that directory.
  ServerProcess child_{dir_.path()};
  std::string s1_, s2_, root_key_, chunk_hex_;
};

TEST_F(OfflineVersionCommandsTest, ExportChoosesTheVersionAndTheMode) {
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    bool key;
    std::string line;  // the choice printed on standard output
    std::map<std::string, std::string> files;  // user files expected
    bool system;                               // the system record travels
  };
  // /docs was never stored by itself: storing /docs/b.txt made it, and it is listed as an entry of
  // its own.
  const std::map<std::string, std::string> v1{{"/a.txt", "file:one:text/plain"},
                                              {"/docs", "dir"},
                                              {"/docs/b.txt", "file:bee:text/plain"}};
  std::map<std::string, std::string> v2 = v1;
  v2["/a.txt"] = "file:two:text/plain";
  v2["/c.txt"] = "file:sea:text/plain";
  // In "both" the hash wins over the snapshot name: s2_ is given beside s1, and the run announces
  // the hash and exports the contents of s2.
  const std::vector<Case> cases = {
      {"head", {}, false, "Exporting HEAD (user data only)", v2, false},
      {"full", {}, true, "Exporting full database (HEAD + all snapshots + system data)", v2, true},
      {"hash", {"--hash", s1_}, false, "Exporting hash: " + s1_, v1, false},
      // A version's export carries the system entries of its own tree only.
      {"snapshot", {"--snapshot", "s1"}, true, "Exporting snapshot: s1", v1, false},
      {"both", {"--hash", s2_, "--snapshot", "s1"}, false, "Exporting hash: " + s2_, v2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto output = dir_ / (c.name + ".zarndb");
    std::vector<std::string> args{"export", "-D", db_.string(), "-o", output.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // This test passes the key through the environment, while later ones use --root-key, so both
    // ways are covered.
    ASSERT_EQ(zarndb(args, {{"ZARNDB_ROOT_KEY", c.key ? std::optional(root_key_) : std::nullopt}}), 0) << err();
    const auto lines = split_lines(out());
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "ZarnDB Export");
    EXPECT_EQ(lines[1], "Source: " + db_.string());
    EXPECT_EQ(lines[2], "Output: " + output.string());
    EXPECT_TRUE(has_line(out(), c.line)) << out();
    EXPECT_TRUE(has_line(out(), "Export complete.")) << out();
    if (c.key) {
      EXPECT_EQ(err(), "");
      EXPECT_EQ(lines[3], "Root key validated — full backup mode (includes system data and all snapshots).");
    } else {
      // A missing key is no error: the note goes to standard error, the status stays 0 and the
      // export holds user data only.
      EXPECT_EQ(err(),
                "Note: no root key provided — exporting user data only (no system entries, no snapshots).\n"
                "      Provide --root-key <key> or set ZARNDB_ROOT_KEY for a full backup.\n");
    }
    // The export is written under a temporary name first, and that name must be gone once the run
    // has succeeded.
    EXPECT_FALSE(std::filesystem::exists(output.string() + ".part"));
    Contents exported = contents_of(output);
    std::map<std::string, std::string> user;
    // System paths are left out here because the system record is compared by itself below;
    // otherwise each expected map would have to list them.
    for (const auto& [path, what] : exported.files)
      if (!path.starts_with("/.zarndb")) user[path] = what;
    EXPECT_EQ(user, c.files);
    EXPECT_EQ(exported.system_record, c.system);
    // This holds even for the full backup made with the root key.
    EXPECT_FALSE(exported.files.contains("/.zarndb-system/api-keys")) << "keys never leave";
  }
}

TEST_F(OfflineVersionCommandsTest, ExportRefusals) {
  const auto output = dir_ / "out.zarndb";
  // Something at the output name stops the run before the database is opened.
  write_text(output, "keep");
  EXPECT_EQ(zarndb({"export", "-D", "missing.zarndb", "-o", output.string()}), 1);
  EXPECT_EQ(err(), "Error: output file '" + output.string() +
                       "' already exists. Remove it first or choose a different name.\n");
  EXPECT_EQ(read_text(output), "keep");
  std::filesystem::remove(output);

  struct Case {
    std::vector<std::string> extra;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--root-key", "not-a-key"}, "Error validating root key: API key missing zarn_k_ prefix\n"},
      {{"--hash", "abc"}, "Error: invalid hash 'abc': Odd number of digits\n"},
      {{"--hash", "zz"}, "Error: invalid hash 'zz': Invalid character 'z' at position 0\n"},
      {{"--snapshot", "nope"}, "Export failed: "},
  };
  // Each run must fail without leaving the output or its temporary file. The output name has to be
  // free for the next case too, or that case would stop at the "already exists" error.
  for (const Case& c : cases) {
    std::vector<std::string> args{"export", "-D", db_.string(), "-o", output.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(zarndb(args), 1) << c.error;
    const std::string e = err();
    // Searches instead of comparing the whole text, because the note about the missing root key
    // can also stand on standard error in the cases without one.
    EXPECT_NE(e.find(c.error), std::string::npos) << e;
    EXPECT_FALSE(std::filesystem::exists(output));
    EXPECT_FALSE(std::filesystem::exists(output.string() + ".part"));
  }
  EXPECT_EQ(zarndb({"export", "-D", (dir_ / "none.zarndb").string(), "-o", output.string()}), 1);
  EXPECT_TRUE(err().starts_with("Error opening source database: ")) << err();
}

// A leftover temporary file differs from an existing output file: the latter stops the export, the
// former is replaced. The root key is given so that no note is printed and standard error can be
// expected empty.
TEST_F(OfflineVersionCommandsTest, AStaleTemporaryFileIsReplacedSilently) {
  const auto output = dir_ / "out.zarndb";
  write_text(output.string() + ".part", "left over by a crash");
  ASSERT_EQ(zarndb({"export", "-D", db_.string(), "-o", output.string(), "--root-key", root_key_}), 0) << err();
  EXPECT_EQ(err(), "");
  EXPECT_FALSE(std::filesystem::exists(output.string() + ".part"));
  EXPECT_EQ(contents_of(output).files.at("/c.txt"), "file:sea:text/plain");
}

TEST_F(OfflineVersionCommandsTest, AnExportCutShortByTheFileSizeLimitLeavesNoFile) {
  {
    auto db = tree::testing::must(database::Database::open(db_));
    ASSERT_TRUE(db);
    tree::DirectoryOps ops(db->tree());
    std::string big(3 << 20, '\0');
    // Bits 13 to 20 of the product are kept, and they repeat only after 2^21 positions. So the 3
    // MiB hold 2 MiB without repetition, which alone uses up the size limit set below, even if
    // equal chunks were stored once.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    ASSERT_TRUE(ops.store_file(events::RequestContext::system(), "/big.bin", bytes_of(big), std::nullopt));
  }
  const auto output = dir_ / "out.zarndb";
  const auto before = std::filesystem::file_size(db_);
  // 2 MiB in blocks of 512 bytes: the new file cannot hold the big file.
  const int rc = shell("cd '" + dir_.path().string() + "' && trap '' XFSZ && ulimit -f 4096 && ZARNDB_ROOT_KEY= '" +
                       kExecutable + "' export -D db.zarndb -o out.zarndb > limit.out 2> limit.err");
  EXPECT_EQ(rc, 1) << read_text(dir_ / "limit.err");
  EXPECT_NE(read_text(dir_ / "limit.err").find("Export failed: "), std::string::npos) << read_text(dir_ / "limit.err");
  EXPECT_FALSE(std::filesystem::exists(output));
  EXPECT_FALSE(std::filesystem::exists(output.string() + ".part"));
  // The failed export must not have grown the source database.
  EXPECT_EQ(std::filesystem::file_size(db_), before);
}

// Checks the export through the server instead of the library: the files must be served from it
// with their latest contents, /a.txt as "two" and not "one". Authentication is disabled because an
// export carries no API keys.
TEST_F(OfflineVersionCommandsTest, AServerOnTheExportServesItsFiles) {
  const auto output = dir_ / "served.zarndb";
  ASSERT_EQ(zarndb({"export", "-D", db_.string(), "-o", output.string()}), 0) << err();
  ServerProcess server(dir_.path());
  server.spawn({"start", "--auth", "disabled", "--host", "127.0.0.1", "--port", "0", "--database", output.string()},
               {}, "served");
  ASSERT_TRUE(server.wait_until_serving());
  for (const auto& [path, body] : std::map<std::string, std::string>{
           {"/a.txt", "two"}, {"/docs/b.txt", "bee"}, {"/c.txt", "sea"}}) {
    auto reply = request("GET", server.url("/files" + path));
    EXPECT_EQ(reply.status, 200) << path << " " << reply.body;
    EXPECT_EQ(reply.body, body) << path;
  }
  server.signal(SIGINT);
  EXPECT_EQ(server.wait_exit(), 0);
}

// Two backups of one database, with and without system data, are imported with no key, the
// target's key or the source's key. The key matters only when the backup holds system data; then
// it is checked against the target, not against the database the backup came from.
TEST_F(OfflineVersionCommandsTest, ImportDecidesOnSystemDataByTheKey) {
  const auto user_only = dir_ / "user.zarndb", full = dir_ / "full.zarndb";
  ASSERT_EQ(zarndb({"export", "-D", db_.string(), "-o", user_only.string()}), 0) << err();
  ASSERT_EQ(zarndb({"export", "-D", db_.string(), "-o", full.string(), "--root-key", root_key_}), 0) << err();

  struct Case {
    std::string name;
    std::filesystem::path file;
    // Right is the key of the target, Wrong the root key of the source database, which is a
    // genuine key but unknown to the target.
    enum { None, Wrong, Right } key;
    int status;
    std::string out_line;  // on standard output, "" for none
    std::string err;       // all of standard error
    bool system_imported;
  };
  // Leaving out the key does not fail the import: the user files go in, the system data is passed
  // over, and this note is all that standard error holds.
  const std::string skipped =
      "Note: backup contains system data (users, groups, snapshots), but no root key provided.\n"
      "      System data will be SKIPPED. Provide --root-key <target-key> or set ZARNDB_ROOT_KEY to import.\n";
  const std::vector<Case> cases = {
      {"user, no key", user_only, Case::None, 0, "", "", false},
      {"user, any key", user_only, Case::Wrong, 0,
       "Note: root key provided but backup contains no system data — proceeding with user-data-only import.", "",
       false},
      {"system, no key", full, Case::None, 0, "", skipped, false},
      {"system, target key", full, Case::Right, 0,
       "Root key validated against target — system data will be imported.", "", true},
      {"system, source key", full, Case::Wrong, 1, "",
       "Error validating root key against target: no api key found matching the provided key\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a newly made target and removes it at the end, so a system record imported
    // by one case cannot show up in the next.
    const auto target = dir_ / "target.zarndb";
    const std::string target_key = make_target(target);
    std::vector<std::string> args{"import", "-D", target.string(), "-f", c.file.string()};
    if (c.key != Case::None) args.insert(args.end(), {"--root-key", c.key == Case::Right ? target_key : root_key_});
    ASSERT_EQ(zarndb(args), c.status) << err();
    const auto lines = split_lines(out());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "ZarnDB Import");
    EXPECT_EQ(lines[1], "Target: " + target.string());
    EXPECT_EQ(lines[2], "File: " + c.file.string());
    if (!c.out_line.empty()) {
      EXPECT_TRUE(has_line(out(), c.out_line)) << out();
    }
    EXPECT_EQ(err(), c.err);
    Contents after = contents_of(target);
    EXPECT_EQ(after.system_record, c.system_imported);
    // Checked after refused imports as well as successful ones: an import adds to the files of the
    // target and does not replace them.
    EXPECT_EQ(after.files.at("/mine.txt"), "file:target:text/plain");
    if (c.status == 0) {
      EXPECT_EQ(after.files.at("/c.txt"), "file:sea:text/plain");
    }
    std::filesystem::remove(target);
  }
}

// A revoked key is still found in the database, so it gets another message than an unknown key,
// which is answered with "no api key found". Both refusals end with status 1.
TEST_F(OfflineVersionCommandsTest, ImportRefusesARevokedRootKeyAndMissingFiles) {
  const auto full = dir_ / "full.zarndb", target = dir_ / "target.zarndb";
  ASSERT_EQ(zarndb({"export", "-D", db_.string(), "-o", full.string(), "--root-key", root_key_}), 0) << err();
  const std::string target_key = make_target(target);
  {
    auto db = tree::testing::must(database::Database::open(target));
    ASSERT_TRUE(db);
    auto keys = system::SystemStore::list_api_keys(db->tree());
    // The target got its single key from make_target, so the first record is the root key to
    // revoke. The block closes the database before the child opens it.
    ASSERT_TRUE(keys && keys->size() == 1u);
    ASSERT_TRUE(system::SystemStore::revoke_api_key(db->tree(), events::RequestContext::system(),
                                                    keys->front().key_id));
  }
  EXPECT_EQ(zarndb({"import", "-D", target.string(), "-f", full.string(), "--root-key", target_key}), 1);
  EXPECT_EQ(err(),
            "Error: backup contains system data, but provided key is not the root key for the target database.\n"
            "       Use the TARGET database's bootstrap key (shown when the target was first created).\n");
  // The refusal covers the whole import: the user files are not taken over either, unlike in a run
  // without a key.
  EXPECT_FALSE(contents_of(target).files.contains("/c.txt"));

  // A revoked key is no key for an export either.
  {
    auto db = tree::testing::must(database::Database::open(db_));
    ASSERT_TRUE(db);
    auto keys = system::SystemStore::list_api_keys(db->tree());
    ASSERT_TRUE(keys && keys->size() == 1u);
    ASSERT_TRUE(system::SystemStore::revoke_api_key(db->tree(), events::RequestContext::system(),
                                                    keys->front().key_id));
  }
  // A key that was given but is not valid stops the export; it does not fall back to a user-data
  // export as a missing key does.
  EXPECT_EQ(zarndb({"export", "-D", db_.string(), "-o", (dir_ / "x.zarndb").string(), "--root-key", root_key_}), 1);
  EXPECT_EQ(err(), "Error: provided key is not a valid root key for this database.\n");

  EXPECT_EQ(zarndb({"import", "-D", target.string(), "-f", "absent.zarndb"}), 1);
  EXPECT_EQ(err(), "Error: backup file 'absent.zarndb' not found.\n");
  // A file that exists but is no database passes the "not found" check and has to fail at the
  // inspection.
  write_text(dir_ / "junk.zarndb", std::string(8192, 'x'));
  EXPECT_EQ(zarndb({"import", "-D", target.string(), "-f", "junk.zarndb"}), 1);
  EXPECT_TRUE(err().starts_with("Error inspecting backup file: ")) << err();
}

TEST_F(OfflineVersionCommandsTest, DiffByNamesAndByHashes) {
  struct Case {
    std::string name;
    std::string from;
    std::optional<std::string> to;
  };
  // Three ways to name the same pair of versions. HEAD is still s2, so leaving out --to must give
  // the same result as naming s2.
  const std::vector<Case> cases = {{"names", "s1", "s2"}, {"hashes", s1_, s2_}, {"hash to head", s1_, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto patch = dir_ / "patch.zarndb";
    std::vector<std::string> args{"diff", "-D", db_.string(), "-o", patch.string(), "--from", c.from};
    if (c.to) args.insert(args.end(), {"--to", *c.to});
    ASSERT_EQ(zarndb(args), 0) << err();
    const auto lines = split_lines(out());
    ASSERT_GE(lines.size(), 7u);
    // The heading repeats the arguments as they were typed, with HEAD for a missing --to; the
    // resolved hashes follow further down in indented lines.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 7),
              (std::vector<std::string>{"ZarnDB Diff", "Source: " + db_.string(), "Output: " + patch.string(),
                                        "From: " + c.from, "To: " + c.to.value_or("HEAD"), "", "Patch created."}));
    EXPECT_TRUE(has_line(out(), "  From: " + s1_)) << out();
    EXPECT_TRUE(has_line(out(), "  To:   " + s2_)) << out();

    // A copy of the database at s1 with the patch applied holds s2.
    const auto copy = dir_ / "copy.zarndb";
    std::filesystem::copy_file(db_, copy);
    {
      auto db = tree::testing::must(database::Database::open(copy));
      ASSERT_TRUE(db);
      auto s1 = core::from_hex(s1_);
      // Only HEAD is moved back, so the import has to bring it forward to s2 again.
      ASSERT_TRUE(s1 && db->engine().set_head_hash(*s1));
    }
    // With --promote the import leaves HEAD at the version the patch leads to, which is s2_ in all
    // three cases.
    ASSERT_EQ(zarndb({"import", "-D", copy.string(), "-f", patch.string(), "--force", "--promote"}), 0) << err();
    Contents patched = contents_of(copy);
    EXPECT_EQ(patched.head, s2_);
    EXPECT_EQ(patched.files.at("/a.txt"), "file:two:text/plain");
    EXPECT_EQ(patched.files.at("/c.txt"), "file:sea:text/plain");
    // Both files must go before the next case: copy_file fails on an existing target, and diff
    // refuses an existing output file.
    std::filesystem::remove(copy);
    std::filesystem::remove(patch);
  }
}

TEST_F(OfflineVersionCommandsTest, DiffFailures) {
  const auto patch = dir_ / "patch.zarndb";
  struct Case {
    std::vector<std::string> args;
    std::string error;  // a prefix of standard error
  };
  // HEAD is not accepted as a word for --from and fails as hex at its first letter. The name s1 is
  // also read as hex when --to is a hash, although s1 and s2 work as a pair of names.
  const std::vector<Case> cases = {
      {{"-o", patch.string(), "--from", "HEAD"}, "Diff failed: Invalid input: Invalid 'from' hash: Invalid character 'H' at position 0"},
      {{"-o", patch.string(), "--from", "s1", "--to", s2_}, "Diff failed: Invalid input: Invalid 'from' hash: Invalid character 's'"},
      {{"-o", patch.string(), "--from", s1_, "--to", "abc"}, "Diff failed: Invalid input: Invalid 'to' hash: Odd number of digits"},
      {{"-o", (dir_ / "no-such-folder" / "p.zarndb").string(), "--from", "s1"}, "Diff failed: IO error: "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"diff", "-D", db_.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(zarndb(args), 1) << c.error;
    // A prefix is enough, since the text after "IO error: " comes from the system.
    EXPECT_TRUE(err().starts_with(c.error)) << err();
    EXPECT_FALSE(std::filesystem::exists(patch));
  }
  // Any file at the output name is enough to be refused, whatever it contains.
  write_text(patch, "x");
  EXPECT_EQ(zarndb({"diff", "-D", db_.string(), "-o", patch.string(), "--from", "s1"}), 1);
  EXPECT_EQ(err(), "Error: output file '" + patch.string() + "' already exists.\n");
}

TEST_F(OfflineVersionCommandsTest, PromoteMovesHeadOnlyToAVersion) {
  // Odd digits are refused before the (missing) database is opened.
  EXPECT_EQ(zarndb({"promote", "-D", "missing.zarndb", "--hash", "abc"}), 1);
  EXPECT_EQ(err(), "Error: invalid hash 'abc': Odd number of digits\n");
  EXPECT_EQ(split_lines(out()), (std::vector<std::string>{"ZarnDB Promote", "Database: missing.zarndb", "Hash: abc"}));

  // The hash is present, but its entry is a chunk of /c.txt. The expression leaves the number of
  // the entry type open, and the hash needs no escaping in it because it is all hex digits.
  EXPECT_EQ(zarndb({"promote", "-D", db_.string(), "--hash", chunk_hex_}), 1);
  EXPECT_TRUE(std::regex_match(err(), std::regex("Error: hash " + chunk_hex_ + " is not a version \\(entry type \\d+\\)\\.\n")))
      << err();
  // As long as a real hash and made of valid hex digits, so it gets past the parsing and fails at
  // the lookup.
  const std::string absent(s1_.size(), 'a');
  EXPECT_EQ(zarndb({"promote", "-D", db_.string(), "--hash", absent}), 1);
  EXPECT_EQ(err(), "Error: version hash " + absent + " not found in database.\n");
  // None of the refused runs may have moved HEAD.
  EXPECT_EQ(contents_of(db_).head, s2_);

  // Hex digits are accepted in either case. The output repeats them as typed, while HEAD reads
  // back in lower case and equals s1_.
  std::string upper = s1_;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_EQ(zarndb({"promote", "-D", db_.string(), "--hash", upper}), 0) << err();
  EXPECT_TRUE(has_line(out(), "HEAD promoted to " + upper)) << out();
  Contents promoted = contents_of(db_);
  EXPECT_EQ(promoted.head, s1_);
  // /c.txt was stored after s1, so it is no longer part of the live files.
  EXPECT_FALSE(promoted.files.contains("/c.txt"));
}

// Runs the dry run first and the real one on the same file, then compares their counts. The real
// run must still find garbage, which shows that the dry run did not collect it.
TEST_F(OfflineVersionCommandsTest, GcReportsADryRunAndARealRun) {
  // Old versions of /a.txt leave garbage once the snapshots are gone.
  {
    auto db = tree::testing::must(database::Database::open(db_));
    ASSERT_TRUE(db);
    versions::VersionManager vm(db->tree());
    // Snapshots keep the versions they name alive. With both gone, only HEAD holds entries, and
    // the version with /a.txt as "one" can be collected.
    for (const char* name : {"s1", "s2"}) ASSERT_TRUE(vm.delete_snapshot(events::RequestContext::system(), name));
  }
  ASSERT_EQ(zarndb({"gc", "-D", db_.string(), "--dry-run"}), 0) << err();
  const auto dry = split_lines(out());
  ASSERT_EQ(dry.size(), 4u) << out();
  EXPECT_EQ(dry[0], "ZarnDB Garbage Collection [DRY RUN]");
  EXPECT_EQ(dry[1], "Database: " + db_.string());
  EXPECT_EQ(dry[2], "");
  std::smatch m;
  // The size is printed either as whole bytes or as KB with one decimal. The matches in m point
  // into dry[3], so dry has to stay alive and unchanged until the last comparison below.
  ASSERT_TRUE(std::regex_match(dry[3], m, std::regex(R"(\[DRY RUN\] Would collect (\d+) garbage entries \((\d+ bytes|\d+\.\d KB)\))")))
      << dry[3];
  EXPECT_GT(std::stoul(m[1]), 0u);

  ASSERT_EQ(zarndb({"gc", "-D", db_.string()}), 0) << err();
  const auto real = split_lines(out());
  // Three heading lines as in the dry run, then five lines of figures from index 3 to 7.
  ASSERT_EQ(real.size(), 8u) << out();
  EXPECT_EQ(real[0], "ZarnDB Garbage Collection");
  EXPECT_TRUE(std::regex_match(real[3], std::regex(R"(Versions scanned: \d+)"))) << real[3];
  EXPECT_TRUE(std::regex_match(real[4], std::regex(R"(Live entries:     \d+)"))) << real[4];
  // The dry run also counts keys the index holds as deleted, which a real run never frees.
  std::smatch g;
  ASSERT_TRUE(std::regex_match(real[5], g, std::regex(R"(Garbage entries:  (\d+))"))) << real[5];
  EXPECT_GT(std::stoul(g[1]), 0u);
  EXPECT_LE(std::stoul(g[1]), std::stoul(m[1]));
  EXPECT_TRUE(std::regex_match(real[6], std::regex(R"(Reclaimed:        (\d+ bytes|\d+\.\d KB))"))) << real[6];
  EXPECT_TRUE(std::regex_match(real[7], std::regex(R"(Duration:         \d+\.\ds)"))) << real[7];
  // HEAD survives the deletion of its snapshot and the collection: its files must still be
  // readable with their contents.
  EXPECT_EQ(contents_of(db_).files.at("/c.txt"), "file:sea:text/plain");
}

}  // namespace
}  // namespace zarndb::process_testing
