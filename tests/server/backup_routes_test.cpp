// File history and file restore, garbage collection under concurrent
// writers, version promote, and the export / diff / import round trip
// between two real servers.

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/server/version_fixture.h"
#include "zarndb-lib/engine/tasks/task_worker.h"
#include "zarndb-lib/engine/versions/version_access.h"
#include "zarndb-lib/engine/versions/version_manager.h"

namespace zarndb::server::testing {
namespace {

using nlohmann::json;

// Returns bare file names in no particular order. With the error_code overload a directory that
// cannot be opened yields an empty list instead of an exception, so an empty result does not prove
// that the directory exists.
std::vector<std::string> files_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  return names;
}

// The hash of the directory `name` in the root listing of `root`: a listing
// the engine holds that is no version.
std::string listing_of(ServedDatabase& db, const std::string& root, std::string_view name) {
  // An empty string stands for both a failed listing and an absent name, which is why callers
  // assert that the result is not empty. A root that is not valid hex throws from value().
  auto listed = versions::list_directory_at_version(db.state().database->versions(), core::from_hex(root).value(), "/");
  if (!listed) return {};
  for (const auto& child : *listed) {
    if (child.name == name) return core::to_hex(child.hash);
  }
  return {};
}

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Five snapshots give four history entries: s2 is left out because /doc.txt did not change between
// s1 and s2. A file that returns after a deletion counts as "added" again, not as "modified".
TEST_F(VersionRoutesTest, HistoryReportsAddedDeletedModifiedAddedNewestFirst) {
  db().store("/doc.txt", "v1");
  snapshot("s1");
  db().store("/other.txt", "x");  // the file itself unchanged
  snapshot("s2");
  db().store("/doc.txt", "v2");
  snapshot("s3");
  ASSERT_TRUE(db().ops().delete_file(events::RequestContext{"test", nullptr}, "/doc.txt").has_value());
  snapshot("s4");
  db().store("/doc.txt", "v3");
  snapshot("s5");

  auto r = db().call("GET", "/versions/history/doc.txt");
  ASSERT_EQ(r.status, 200) << r.body;
  const json body = json_of(r);
  EXPECT_EQ(body["path"], "doc.txt");
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& c : body["history"]) seen.emplace_back(c["change_type"], c["snapshot"]);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"added", "s5"}, {"deleted", "s4"}, {"modified", "s3"}, {"added", "s1"}};
  EXPECT_EQ(seen, expected);
  // Entry 1 is the deletion in s4, which has no record to take a size from. Entry 0 is "v3" from
  // s5, two bytes long.
  EXPECT_FALSE(body["history"][1].contains("size"));
  EXPECT_EQ(body["history"][0]["size"], 2);
  EXPECT_EQ(body["history"][0]["content_type"], "text/plain");

  // A limit of 0 means no entries, not "unlimited", and a limit that is no number is refused.
  EXPECT_EQ(json_of(db().call("GET", "/versions/history/doc.txt?limit=0"))["history"], json::array());
  EXPECT_EQ(db().call("GET", "/versions/history/doc.txt?limit=x").status, 400);
  struct Case {
    const char* path;
    const char* sub;
    int status;
    const char* error;
  };
  // A caller who may not see the file gets the same 404 as for a missing one, so the answer does
  // not reveal that it exists. Only an identity that cannot be read at all gets 403. The system
  // path is hidden even with the empty sub, which passes the root-only routes elsewhere in these
  // tests.
  for (const Case& c : {Case{".zarndb-system/users", "", 404, "Not found: .zarndb-system/users"},
                        Case{"doc.txt", kShare, 404, "Not found: /doc.txt"},
                        Case{"doc.txt", kUser, 404, "Not found: /doc.txt"},
                        Case{"doc.txt", "bad", 403, "Invalid user identity"}}) {
    SCOPED_TRACE(std::string(c.path) + " as " + c.sub);
    auto refused = db().call("GET", std::string("/versions/history/") + c.path, c.sub);
    EXPECT_EQ(refused.status, c.status);
    EXPECT_EQ(error_of(refused), c.error);
  }
}

TEST_F(VersionRoutesTest, FileRestoreWritesTheEarlierRecordAfterASafetySnapshot) {
  db().store("/notes/a.txt", "first");
  const std::string root = snapshot("s1");
  db().store("/notes/a.txt", "second");
  db().store("/notes/b.txt", "untouched");

  // "zz" is not valid hex, yet the restore succeeds: when both fields are given the snapshot
  // decides, and the version is only echoed back as from_version.
  auto restored = db().call("POST", "/versions/restore/notes/a.txt", "", R"({"snapshot":"s1","version":"zz"})");
  ASSERT_EQ(restored.status, 200) << restored.body;
  const json body = json_of(restored);
  // The default "" makes a missing field fail the match instead of throwing. The stamp in the name
  // runs down to milliseconds.
  EXPECT_TRUE(std::regex_match(body.value("auto_snapshot", ""),
                               std::regex("^auto-pre-restore \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}$")))
      << restored.body;
  EXPECT_EQ(body["from_snapshot"], "s1");
  EXPECT_EQ(body["from_version"], "zz");
  EXPECT_EQ(body["size"], 5);
  EXPECT_EQ(db().content_of("/notes/a.txt"), "first");
  // b.txt was created after s1 and must survive, since a file restore writes one path and does not
  // roll back the whole tree.
  EXPECT_EQ(db().content_of("/notes/b.txt"), "untouched");
  // "second" stays reachable under the safety snapshot.
  bool kept = false;
  const json listing = json_of(db().call("GET", "/versions/snapshots"));
  for (const auto& item : listing["items"]) {
    if (item["name"] == body["auto_snapshot"]) {
      // The metadata is compared as a whole object, so an extra key fails as well as a missing
      // one. If no snapshot has the reported name, kept stays false.
      kept = item["metadata"] == json{{"reason", "auto-snapshot before file restore"},
                                      {"restored_path", "notes/a.txt"},
                                      {"type", "auto"}};
    }
  }
  EXPECT_TRUE(kept);

  struct Case {
    const char* target;
    const char* sub;
    std::string body;
    int status;
    std::string error;
  };
  // /notes read as a root would offer its a.txt as /a.txt.
  const std::string notes = listing_of(db(), root, "notes");
  ASSERT_FALSE(notes.empty());
  // The rows show the order of the checks too: kUser gets 404 for a system path but 403 for an
  // ordinary one, so the system path is refused before root is demanded. The last row names a
  // directory, which is not a file that can be restored, even though the version itself is found
  // through its root hash.
  const Case cases[] = {
      {"/versions/restore/a.txt", "", json{{"version", notes}}.dump(), 404,
       "Directory not found at version for path 'a.txt'"},
      {"/versions/restore/.zarndb-system/x", kUser, "{}", 404, "Not found: .zarndb-system/x"},
      {"/versions/restore/notes/a.txt", kShare, "{}", 403, "Invalid user ID: token 'sub' claim is not a valid UUID"},
      {"/versions/restore/notes/a.txt", kUser, "{}", 403,
       "root access required. File restore requires root permissions (snapshot + write access)"},
      {"/versions/restore/notes/a.txt", "", R"({"version":"abc"})", 400,
       "Invalid version hash: value is not valid hex. Use the root_hash from a snapshot or version response"},
      {"/versions/restore/notes/a.txt", "", R"({"id":"nope"})", 404, "Snapshot not found: 'nope'"},
      {"/versions/restore/notes/a.txt", "", R"({"snapshot":"nope"})", 404,
       "Snapshot 'nope' not found. Use GET /versions/snapshots to list available snapshots"},
      {"/versions/restore/notes", "", json{{"id", root}}.dump(), 404, "File 'notes' not found at version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.body);
    auto r = db().call("POST", c.target, c.sub, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error_of(r), c.error);
  }
}

TEST_F(VersionRoutesTest, GcAnswersItsCountsAndRefusesOthers) {
  auto dry = db().call("POST", "/system/gc?dry_run=true");
  ASSERT_EQ(dry.status, 200) << dry.body;
  // The counts and the duration vary between runs, so only their form is checked, while the
  // anchors and the literal keys fix the full set of fields and their order. One version is
  // scanned because no snapshot exists yet and only HEAD counts.
  const std::regex keys(
      R"(^\{"dry_run":true,"duration_ms":\d+,"garbage_entries":\d+,"live_entries":\d+,"reclaimed_bytes":\d+,)"
      R"("versions_scanned":1\}$)");
  EXPECT_TRUE(std::regex_match(dry.body, keys)) << dry.body;
  // A dry run must leave no safety snapshot behind.
  EXPECT_EQ(json_of(db().call("GET", "/versions/snapshots"))["items"], json::array());
  // These calls come from kUser and still get 400 rather than 403, so the query is parsed before
  // the root check. Giving dry_run twice is refused instead of letting one value win, which
  // matters where the wrong choice would delete data.
  for (const char* q : {"?dry_run=yes", "?dry_run=", "?dry_run=true&dry_run=false"}) {
    EXPECT_EQ(db().call("POST", std::string("/system/gc") + q, kUser).status, 400) << q;
  }
  auto refused = db().call("POST", "/system/gc", kUser);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(error_of(refused), "root access required. This endpoint is restricted to the root user");
  // An unknown parameter is ignored, and without dry_run the collection is a real one.
  auto real = db().call("POST", "/system/gc?other=1");
  EXPECT_EQ(json_of(real).value("versions_scanned", 0), 2);  // its own safety snapshot counts
}

// Eight writers store files while collections run over HTTP and as tasks of
// the queue; every file a writer was told is stored reads back afterwards with
// its content. Collections never overlap: one that meets another is refused
// (409 for the route, a failed task for the worker) and changes nothing.
TEST_F(VersionRoutesTest, EveryAcknowledgedWriteSurvivesCollectionsRunningBesideIt) {
  // These files exist before the race starts, so the collections also have older live data that
  // they must keep.
  for (int i = 0; i < 20; ++i) db().store("/seed/" + std::to_string(i), "seed");
  constexpr int kWriters = 8;
  constexpr int kFilesEach = 40;
  constexpr int kRuns = 3;
  std::vector<std::string> task_ids;
  // The tasks are queued before the threads start because the worker stops at the first empty
  // queue and would not wait for later ones.
  for (int run = 0; run < kRuns; ++run) {
    auto queued = db().call("POST", "/system/tasks/gc", "", std::string("{}"));
    ASSERT_EQ(queued.status, 200) << queued.body;
    task_ids.push_back(json_of(queued)["id"]);
  }
  // Start gate: the threads spin on it until all of them exist, so that writes, queued tasks and
  // HTTP collections overlap as much as possible.
  std::atomic<bool> go{false};
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> acknowledged;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop variable changes while the threads run; the shared
    // state is captured by reference.
    writers.emplace_back([&, w] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kFilesEach; ++i) {
        const std::string path = "/w" + std::to_string(w) + "/f" + std::to_string(i);
        // The path is part of the content, so data that ends up under the wrong file shows in the
        // final comparison. Writer 3 stores "/w3/f5 content 15" as its file 5.
        const std::string content = path + " content " + std::to_string(i * w);
        auto stored = db().ops().store_file(events::RequestContext{"test", nullptr}, path,
                                            core::ByteView(reinterpret_cast<const std::uint8_t*>(content.data()),
                                                           content.size()),
                                            std::string("text/plain"));
        if (stored) {
          // The vector is shared by the eight writers, so each append takes the lock. Only stores
          // that reported success are recorded, since only those are promised to survive.
          std::lock_guard lock(mu);
          acknowledged.emplace_back(path, content);
        }
      }
    });
  }
  std::thread worker([&] {
    while (!go.load()) std::this_thread::yield();
    tasks::TaskWorker w(db().state().task_queue, db().state().task_kinds, nullptr);
    while (true) {
      auto ran = w.run_next_task({});
      // Ends on an error as well as when no task was left to run.
      if (!ran || !*ran) break;
    }
  });
  go.store(true);
  int collections = 0;
  for (int run = 0; run < kRuns; ++run) {
    auto r = db().call("POST", "/system/gc");
    // A refusal is a legal outcome when the worker is collecting at that moment, so it is neither
    // counted nor treated as a failure.
    if (r.status == 409) {
      EXPECT_EQ(error_of(r), "Garbage collection is already running");
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    ++collections;
  }
  for (auto& t : writers) t.join();
  worker.join();
  // The worker has been joined, so the queued tasks have had their run and their status can be
  // read. A task that was refused must carry exactly the message of an overlap; another error
  // fails the test.
  for (const std::string& id : task_ids) {
    const auto task = json_of(db().call("GET", "/system/tasks/" + id));
    if (task["status"] == "completed") {
      ++collections;
    } else {
      EXPECT_EQ(task["status"], "failed");
      EXPECT_EQ(task["error"], "gc failed: Invalid input: Garbage collection is already running");
    }
  }
  // Three HTTP runs and three tasks were started. If all six had been refused, the test would
  // prove nothing about collecting beside writers.
  EXPECT_GE(collections, 1);
  // And one of each after the writers: both keep everything.
  auto last = db().call("POST", "/system/gc");
  ASSERT_EQ(last.status, 200) << last.body;
  const std::string final_task = json_of(db().call("POST", "/system/tasks/gc", "", std::string("{}")))["id"];
  // This assertion covers only the worker's call; whether the collection itself succeeded is read
  // from the task status below.
  ASSERT_TRUE(tasks::TaskWorker(db().state().task_queue, db().state().task_kinds, nullptr).run_next_task({}));
  EXPECT_EQ(json_of(db().call("GET", "/system/tasks/" + final_task))["status"], "completed");

  // 8 writers with 40 files each make 320. A smaller number means that a store was refused, which
  // a collection beside it must not cause.
  EXPECT_EQ(acknowledged.size(), static_cast<std::size_t>(kWriters * kFilesEach));
  for (const auto& [path, content] : acknowledged) EXPECT_EQ(db().content_of(path), content) << path;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(db().content_of("/seed/" + std::to_string(i)), "seed");
}

// Promote moves HEAD to an earlier root, first taking a safety snapshot of the present one. The
// refusals after it must leave HEAD where the successful call put it.
TEST_F(VersionRoutesTest, PromoteTakesOnlyADirectoryListingRoot) {
  db().store("/a.txt", "one");
  const std::string root = snapshot("s1");
  db().store("/a.txt", "two");

  std::string upper = root;
  // The hash is accepted in upper case and answered in lower case. The cast to unsigned char is
  // needed because std::toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto promoted = db().call("POST", "/versions/promote?hash=" + upper);
  ASSERT_EQ(promoted.status, 200) << promoted.body;
  EXPECT_EQ(json_of(promoted)["head"], root);
  EXPECT_EQ(json_of(promoted)["status"], "success");
  EXPECT_TRUE(json_of(promoted).value("auto_snapshot", "").starts_with("auto-pre-promote "));
  EXPECT_EQ(db().head(), root);
  EXPECT_EQ(db().content_of("/a.txt"), "one");

  auto record = db().ops().get_file_record("/a.txt");
  ASSERT_TRUE(record && *record);
  // A chunk hash is one the engine does hold, but it names file content and no listing. That makes
  // it a different case from a hash that is not stored at all: 400 for the chunk, 404 for the
  // unknown one.
  const std::string chunk = core::to_hex((*record)->chunk_hashes.at(0));
  const std::string unknown(64, 'a');
  struct Case {
    std::string query;
    const char* sub;
    int status;
    std::string error;
  };
  // "abc" fails on its odd length, while "zz" has an even length and so gets as far as the check
  // of its characters. The unknown hash is 64 valid digits, so it passes parsing and fails only in
  // the lookup.
  const Case cases[] = {
      {"?hash=abc", "", 400, "Invalid hash: Odd number of digits"},
      {"?hash=zz", "", 400, "Invalid hash: Invalid character 'z' at position 0"},
      {"?hash=" + unknown, "", 404,
       "Version hash '" + unknown + "' not found. Use GET /versions/snapshots to find valid version hashes"},
      {"?hash=" + chunk, "", 400, "Version hash '" + chunk + "' names no directory listing, so it is no version root"},
      {"?hash=" + root, kUser, 403, "root access required. This endpoint is restricted to the root user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = db().call("POST", "/versions/promote" + c.query, c.sub);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error_of(r), c.error);
  }
  EXPECT_EQ(db().call("POST", "/versions/promote").status, 400);  // no hash
  EXPECT_EQ(db().head(), root);
}

// Carries backups between servers as files in the test's directory: download() saves the body of
// an answer, upload() sends such a file to the import route of a chosen server.
class RoundTripTest : public VersionRoutesTest {
 protected:
  // The body is saved whatever the status was, so after a refusal the file holds the error text;
  // callers check answer->status before they use it. The temporary stream closes at the end of its
  // statement, so the file is complete when the path is returned.
  std::filesystem::path download(const std::string& target, const std::string& name, CurlResult* answer) {
    const std::filesystem::path out = dir_.file(name);
    *answer = db().call("POST", target);
    std::ofstream(out, std::ios::binary) << answer->body;
    return out;
  }
  CurlResult upload(ServedDatabase& to, const std::string& query, const std::filesystem::path& file,
                    const std::string& sub = "") {
    // The body argument stays empty because curl takes the body from the file. --data-binary sends
    // the bytes unchanged, whereas curl's plain --data would strip line breaks from a file.
    return to.call("POST", "/versions/import" + query, sub, std::nullopt,
                   "-H 'content-type: application/octet-stream' --data-binary @'" + file.string() + "'");
  }
};

TEST_F(RoundTripTest, ExportImportAndPatchBetweenTwoServers) {
  std::map<std::string, std::string> files;
  // Thirty files spread over four directories, from 1000 bytes for f0 to 2073 for f29 (1000 + 29 *
  // 37).
  for (int i = 0; i < 30; ++i) {
    const std::string path = "/data/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".bin";
    std::string content(1000 + i * 37, '\0');
    // 131 is odd, so the pattern runs through all 256 byte values before it repeats, zero bytes
    // included. The index i shifts it: f1 starts with 1, 132, 7. Text handling anywhere on the way
    // would damage the content.
    for (std::size_t k = 0; k < content.size(); ++k) content[k] = static_cast<char>((k * 131 + i) & 0xFF);
    files[path] = content;
    db().store(path, content);
  }
  // Stored on purpose so that its absence from the target below shows that the export leaves
  // system data out.
  db().store("/.zarndb-system/secret", "never leaves");
  const std::string base = snapshot("base");

  // The export: a download of HEAD with its size and name.
  CurlResult exported;
  const auto file = download("/versions/export", "export.zarndb", &exported);
  ASSERT_EQ(exported.status, 200) << exported.stderr_text;
  EXPECT_EQ(exported.header("content-type").value_or(""), "application/octet-stream");
  // The name carries the first eight hex digits of the exported root.
  EXPECT_EQ(exported.header("content-disposition").value_or(""),
            "attachment; filename=\"export-" + base.substr(0, 8) + ".zarndb\"");
  EXPECT_EQ(exported.header("content-length").value_or(""), std::to_string(std::filesystem::file_size(file)));
  // It waits in the private directory for its removal; a start clears it.
  struct stat st{};
  ASSERT_EQ(::stat(db().backup_dir().c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits. 0700 gives
  // access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(files_in(db().backup_dir()).size(), 1u);

  // Into an empty server, promoted: every file byte for byte, no system data.
  ServedDatabase target(dir_.file("target.zarndb"));
  auto imported = upload(target, "?promote=true", file);
  ASSERT_EQ(imported.status, 200) << imported.body;
  const json reply = json_of(imported);
  std::vector<std::string> keys;
  // The JSON object iterates its keys in sorted order, so the expected list is alphabetical and a
  // new or missing field fails the comparison.
  for (const auto& [k, v] : reply.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"backup_type", "chunks_imported", "deletions_applied",
                                            "directories_imported", "entries_imported", "files_imported",
                                            "head_promoted", "status", "version_hash"}));
  EXPECT_EQ(reply["backup_type"], "export");
  EXPECT_EQ(reply["head_promoted"], true);
  // The imported version has the same root hash as on the source server, so the whole tree arrived
  // unchanged. The patch further down relies on this, because it applies only where HEAD equals
  // its base.
  EXPECT_EQ(reply["version_hash"], base);
  EXPECT_EQ(target.head(), base);
  for (const auto& [path, content] : files) EXPECT_EQ(target.content_of(path), content) << path;
  EXPECT_EQ(target.content_of("/.zarndb-system/secret"), std::nullopt);
  // The import leaves no file of its own behind, neither here nor after the patch uploads below.
  EXPECT_TRUE(files_in(target.backup_dir()).empty());

  // A patch from the base applies where HEAD is the base ...
  db().store("/data/d0/f0.bin", "changed");
  // With one file changed and one deleted, the patch has to carry both kinds of difference.
  ASSERT_TRUE(db().ops().delete_file(events::RequestContext{"test", nullptr}, "/data/d1/f1.bin").has_value());
  CurlResult diffed;
  // Only "from" is given, so the patch runs up to the current HEAD, whose hash then appears in the
  // file name.
  const auto patch = download("/versions/diff?from=base", "patch.zarndb", &diffed);
  ASSERT_EQ(diffed.status, 200) << read_all(patch);
  EXPECT_EQ(diffed.header("content-disposition").value_or(""),
            "attachment; filename=\"patch-" + db().head().substr(0, 8) + ".zarndb\"");
  EXPECT_EQ(files_in(db().backup_dir()).size(), 1u);  // only the export's

  // ... and is refused at any other HEAD, with both hashes named.
  ServedDatabase elsewhere(dir_.file("elsewhere.zarndb"));
  elsewhere.store("/own.txt", "own");
  const std::string elsewhere_head = elsewhere.head();
  auto refused = upload(elsewhere, "", patch);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(error_of(refused), "Import failed: Not found: Target database HEAD (" + elsewhere_head +
                                   ") does not match patch base version (" + base +
                                   ").\nUse --force to apply anyway.");

  auto applied = upload(target, "?promote=true", patch);
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(json_of(applied)["backup_type"], "patch");
  // Equal heads mean that base plus patch gives exactly the source's tree. The file checks after
  // it cover one changed, one deleted and one untouched path.
  EXPECT_EQ(target.head(), db().head());
  EXPECT_EQ(target.content_of("/data/d0/f0.bin"), "changed");
  EXPECT_EQ(target.content_of("/data/d1/f1.bin"), std::nullopt);
  EXPECT_EQ(target.content_of("/data/d2/f2.bin"), files["/data/d2/f2.bin"]);
  EXPECT_TRUE(files_in(target.backup_dir()).empty());
  EXPECT_TRUE(files_in(elsewhere.backup_dir()).empty());

  // The export's file was still waiting in the directory, so this shows that the start clears
  // leftovers.
  db().restart();
  EXPECT_TRUE(files_in(db().backup_dir()).empty());
}

TEST_F(RoundTripTest, RefusalsOfTheBackupRoutes) {
  db().store("/a.txt", "a");
  // The subdirectory is there to give s1 an inner listing, a hash the engine holds that is not the
  // root of a version.
  db().store("/d/c.txt", "c");
  const std::string s1 = snapshot("s1");
  db().store("/b.txt", "b");
  snapshot("s2");
  const std::string inner = listing_of(db(), s1, "d");
  ASSERT_FALSE(inner.empty());
  const std::string unknown(64, 'a');
  auto version_missing = [](const std::string& hash) {
    return "Version hash '" + hash + "' not found. Use GET /versions/snapshots to find valid version hashes";
  };

  struct Case {
    std::string target;
    const char* sub;
    int status;
    std::string error;
  };
  // "nope" matches no snapshot, so diff goes on to read it as a hash and fails at its first
  // letter. The inner listing is answered exactly like the unknown hash, so an export cannot be
  // made from a mere subdirectory. kShare fails because its sub is no UUID, kUser because it is
  // not root.
  const Case cases[] = {
      // One tree under both names: nothing to diff, said as such.
      {"/versions/diff?from=s2&to=s2", "", 409, "No changes between the two versions"},
      {"/versions/diff?from=nope", "", 500, "Diff failed: Not found: Invalid 'from': Invalid character 'n' at position 0"},
      {"/versions/diff?from=s1", kUser, 403, "root access required. This endpoint is restricted to the root user"},
      {"/versions/export?snapshot=nope", "", 500, "Export failed: Not found: Snapshot 'nope' not found"},
      {"/versions/export?hash=abc", "", 400, "Invalid hash: Odd number of digits"},
      {"/versions/export?hash=" + inner, "", 404, version_missing(inner)},
      {"/versions/export?hash=" + unknown, "", 404, version_missing(unknown)},
      {"/versions/export", kShare, 403, "Invalid user identity: token 'sub' claim is not a valid UUID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    CurlResult r = db().call("POST", c.target, c.sub);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error_of(r), c.error);
  }
  EXPECT_EQ(db().call("POST", "/versions/diff").status, 400);  // no from
  CurlResult by_hash;
  // The returned path is not needed, but the call matters beyond its headers: it leaves the first
  // of the two files counted at the end of the test.
  download("/versions/export?hash=" + s1, "s1-by-hash.zarndb", &by_hash);
  EXPECT_EQ(by_hash.status, 200) << by_hash.stderr_text;
  EXPECT_EQ(by_hash.header("content-disposition").value_or(""),
            "attachment; filename=\"export-" + s1.substr(0, 8) + ".zarndb\"");

  const auto junk = dir_.file("junk.bin");
  std::ofstream(junk, std::ios::binary) << "this is no database file";
  // Mode names are case-sensitive. The junk file serves for all these refusals, and the error
  // names the mode rather than the content, so the mode is checked before the file is judged.
  auto mode = upload(db(), "?mode=Merge", junk);
  EXPECT_EQ(mode.status, 400);
  EXPECT_EQ(error_of(mode), "Invalid input: import mode must be 'restore' or 'merge', got 'Merge'");
  EXPECT_EQ(upload(db(), "?force=yes", junk).status, 400);
  auto not_root = upload(db(), "", junk, kUser);
  EXPECT_EQ(not_root.status, 403);
  // With a valid query and the default caller the import gets as far as the content, and that is
  // what it refuses. Only the start of the message is fixed here.
  auto not_backup = upload(db(), "", junk);
  EXPECT_EQ(not_backup.status, 400);
  EXPECT_TRUE(error_of(not_backup).starts_with("Import failed: ")) << not_backup.body;

  // Restore mode into a database with user data needs force.
  CurlResult exported;
  // This is the second export that succeeds, so its file joins the one from the export by hash.
  const auto file = download("/versions/export?snapshot=s1", "s1.zarndb", &exported);
  ASSERT_EQ(exported.status, 200);
  auto restore = upload(db(), "?mode=restore", file);
  EXPECT_EQ(restore.status, 400);
  EXPECT_EQ(error_of(restore),
            "Import failed: Invalid input: target database is not empty; refusing restore.\nUse mode=merge to union, "
            "or pass force=true to overwrite anyway.");
  // The same file and mode as in the refused call, so force alone makes the difference.
  EXPECT_EQ(upload(db(), "?mode=restore&force=true", file).status, 200);
  // Only the two exports' files wait in the directory.
  EXPECT_EQ(files_in(db().backup_dir()).size(), 2u) << ::testing::PrintToString(files_in(db().backup_dir()));
}

}  // namespace
}  // namespace zarndb::server::testing
