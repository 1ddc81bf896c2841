/*
 * Checks how system records are stored in the tree and found again, from file paths, UUID and time
 * text up to plugins, peers, sync states and authentication records. The TEST cases work on plain
 * values, apart from one that forks a child process. The TEST_F cases share the fixture's tree and
 * ctx_: they write through SystemStore and compare the raw bytes, or plant raw bytes with put and
 * read them through SystemStore. Expected JSON and error texts are compared literally, so a change
 * in key order, null handling or wording fails here. Results expected to succeed go through must,
 * and expected failures through error_text.
 */
#include "zarndb-lib/engine/system/system_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/system/records_fixture.h"
#include "zarndb-lib/engine/system/auth_records.h"
#include "zarndb-lib/engine/system/schema_version.h"
#include "zarndb-lib/engine/system/utc_time.h"
#include "zarndb-lib/engine/system/uuid.h"

namespace zarndb::system {
namespace {

// A pool job still ending when the program exits may drop the last handle
// on an account listener after the exit handlers ran: unregistering it then
// must not touch freed memory (the sanitized build makes that a failed exit).
TEST(AccountChangeListeners, OneUnregisteredWhileTheProgramExitsTouchesNothingFreed) {
  // The exit has to happen for real, handlers included, so it runs in a child process and leaves
  // the test runner alive to judge the exit status.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Static storage lets the exit handler reach these two without captures: std::atexit takes a
    // plain function pointer, and only a captureless lambda converts to one.
    static std::atomic<bool> go{false};
    // Held through a pointer because a static std::thread object would be destroyed at exit, and
    // destroying a thread that is still joinable calls std::terminate.
    static std::thread* late = nullptr;
    // Registered before the registry exists, so it runs after the registry's
    // own exit-time teardown would.
    std::atexit([] {
      // Opens the gate only once exit handling is under way, then joins, so the removal is
      // finished before this handler returns.
      go = true;
      late->join();
    });
    const std::uint64_t id = add_account_change_listener([](const storage::StorageEngine&) {});
    // Started before the exit but held in the loop until go is set, so the removal cannot run
    // early and miss the situation under test.
    late = new std::thread([id] {
      while (!go) std::this_thread::yield();
      remove_account_change_listener(id);
    });
    // std::exit runs the handlers, which _exit would skip. It also never returns, so the child
    // does not go on to run the remaining tests.
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS means something only after a normal exit, hence the WIFEXITED check first; a child
  // ended by a signal fails on that half.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

using testing::bytes_of;
using testing::error_text;
using testing::must;
using testing::RecordsTest;
using testing::text_of;
using testing::view_of;

// The root may be given as "/" or as an empty string, and a trailing slash on a directory is
// dropped, so "/docs/" and "/docs" name the same file and no path gets a double slash.
TEST(SystemStorePaths, PerDirectoryFiles) {
  struct Case {
    std::string dir, permissions, index_config;
  };
  const std::vector<Case> cases = {
      {"/", "/.zarndb-permissions", "/.zarndb-config/indexes.json"},
      {"", "/.zarndb-permissions", "/.zarndb-config/indexes.json"},
      {"/docs", "/docs/.zarndb-permissions", "/docs/.zarndb-config/indexes.json"},
      {"/docs/", "/docs/.zarndb-permissions", "/docs/.zarndb-config/indexes.json"},
      {"/a/b", "/a/b/.zarndb-permissions", "/a/b/.zarndb-config/indexes.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(permissions_file_path(c.dir), c.permissions);
    EXPECT_EQ(index_config_file_path(c.dir), c.index_config);
  }
  EXPECT_EQ(record_path(kUsersDir, "k"), "/.zarndb-system/users/k");
  // A plugin path is flattened into a single file name by turning "/" into "::", so nested plugin
  // paths become direct entries of one directory. The next check runs the mapping backwards.
  EXPECT_EQ(plugin_file_name("/org/example/plugins/x"), "::org::example::plugins::x");
  EXPECT_EQ(plugin_path_from_file_name("::org::x"), "/org/x");
}

TEST(Uuids, TextForms) {
  const std::string hyphenated = "6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  const Uuid id = *Uuid::parse(hyphenated);
  EXPECT_EQ(id.to_string(), hyphenated);
  EXPECT_EQ(id.simple(), "6f1c2a8e3b4d4e5f8a9b0c1d2e3f4a5b");
  // Upper case, no hyphens, braces and the urn:uuid: prefix in either case are all just spellings:
  // each parses to a value equal to id, so none of them survives into to_string.
  for (const std::string text : {"6F1C2A8E-3B4D-4E5F-8A9B-0C1D2E3F4A5B", "6f1c2a8e3b4d4e5f8a9b0c1d2e3f4a5b",
                                 "{6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b}",
                                 "urn:uuid:6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b",
                                 "URN:UUID:6F1C2A8E-3B4D-4E5F-8A9B-0C1D2E3F4A5B"}) {
    EXPECT_EQ(Uuid::parse(text), id) << text;
  }
  // Refused in turn: empty text, one digit too few, an underscore in place of a hyphen, a non-hex
  // letter with a space, a leading space and an unclosed brace. Nothing is trimmed or repaired.
  for (const std::string text : {"", "6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5", "6f1c2a8e-3b4d-4e5f-8a9b_0c1d2e3f4a5b",
                                 "g f1c2a8e3b4d4e5f8a9b0c1d2e3f4a5b", " 6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b",
                                 "{6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b"}) {
    EXPECT_FALSE(Uuid::parse(text).has_value()) << text;
  }
  EXPECT_TRUE(Uuid::nil().is_nil());
  EXPECT_EQ(Uuid::nil().to_string(), "00000000-0000-0000-0000-000000000000");
  // A version 4 id carries a fixed version digit of 4, so even an unlucky random draw cannot come
  // out as nil.
  EXPECT_FALSE(Uuid::new_v4().is_nil());
}

TEST(UtcTimes, Rfc3339) {
  using std::chrono::nanoseconds;
  const UtcTime base = *parse_rfc3339("2025-01-15T10:20:30Z");
  struct Case {
    std::int64_t frac_ns;
    std::string text;
  };
  // The fraction is printed with 0, 3, 6 or 9 digits, the shortest of these that loses nothing.
  // 123456700 ns needs seven digits, so it is padded to nine: ".123456700".
  const std::vector<Case> cases = {
      {0, "2025-01-15T10:20:30Z"},
      {123000000, "2025-01-15T10:20:30.123Z"},
      {123456000, "2025-01-15T10:20:30.123456Z"},
      {123456700, "2025-01-15T10:20:30.123456700Z"},
      {1, "2025-01-15T10:20:30.000000001Z"},
  };
  for (const Case& c : cases) {
    // Each row is checked in both directions, so formatting and parsing must agree to the
    // nanosecond.
    const UtcTime t = base + nanoseconds(c.frac_ns);
    EXPECT_EQ(format_rfc3339(t), c.text);
    EXPECT_EQ(parse_rfc3339(c.text), t) << c.text;
  }
  // Offsets are converted to UTC.
  EXPECT_EQ(parse_rfc3339("2025-01-15T12:20:30+02:00"), base);
  // A negative offset is added to reach UTC: 05:50:30 plus 4:30 gives 10:20:30.
  EXPECT_EQ(parse_rfc3339("2025-01-15T05:50:30-04:30"), base);
  // Lower-case separators are accepted, and a fraction is read by position, so ".5" is 500000000
  // ns and not 5.
  EXPECT_EQ(parse_rfc3339("2025-01-15t10:20:30.5z"), base + nanoseconds(500000000));
  // One millisecond before the Unix epoch. The seconds must be rounded down, not towards zero, for
  // this to print as 59.999 of the previous day.
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("1969-12-31T23:59:59.999Z")), "1969-12-31T23:59:59.999Z");
  // Besides incomplete texts, this refuses 30 February, hour 24, a dot without digits, a trailing
  // space and an offset without its colon. The year 9999 is refused although well formed; a signed
  // 64-bit count of nanoseconds from 1970 ends in 2262.
  for (const std::string bad : {"", "2025-01-15", "2025-01-15T10:20:30", "2025-02-30T00:00:00Z",
                                "2025-01-15T24:00:00Z", "2025-01-15T10:20:30.Z", "2025-01-15T10:20:30Z ",
                                "2025-01-15T10:20:30+0200", "9999-01-01T00:00:00Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  }
}

class SystemStoreTest : public RecordsTest {};

// Absence comes back as a successful result holding an empty optional, an empty list or false.
// Callers can therefore tell "not there" from a failed read.
TEST_F(SystemStoreTest, AbsenceIsNotAnError) {
  EXPECT_FALSE(must(SystemStore::read_raw(tree(), "/.zarndb-system/users/none")).has_value());
  EXPECT_TRUE(must(SystemStore::list_names(tree(), kUsersDir)).empty());
  EXPECT_TRUE(must(SystemStore::list_raw(tree(), kUsersDir)).empty());
  // Runs before the ls check at the end, so a delete that finds nothing must also leave no
  // directory behind.
  EXPECT_FALSE(must(SystemStore::delete_record(tree(), ctx_, kUsersDir, "none")));
  EXPECT_FALSE(must(SystemStore::load_refresh_token(tree(), "abc")).has_value());
  EXPECT_TRUE(ls("/").empty());  // nothing made in advance
}

TEST_F(SystemStoreTest, ConfigValues) {
  EXPECT_FALSE(must(SystemStore::read_config_value(tree(), kJwtSigningKeyName)).has_value());
  core::Bytes seed(32);
  // Yields 0, 7, 14 and so on up to 217, all different and within a byte, so shifted or reordered
  // bytes would show. The leading zero byte also catches handling that stops at a NUL.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7);
  must(SystemStore::write_config_value(tree(), ctx_, kJwtSigningKeyName, seed));
  EXPECT_EQ(must(SystemStore::read_config_value(tree(), kJwtSigningKeyName)), seed);
  EXPECT_EQ(content_type_of("/.zarndb-system/config/jwt_signing_key"), "application/octet-stream");
}

// The node id is stored as exactly eight bytes, lowest byte first, not as text.
TEST_F(SystemStoreTest, NodeId) {
  EXPECT_FALSE(must(SystemStore::read_node_id(tree())).has_value());
  must(SystemStore::write_node_id(tree(), ctx_, 1));
  // The length is passed explicitly because the literal contains NUL bytes; without it the string
  // would end after the first byte.
  EXPECT_EQ(get(std::string(kNodeIdPath)), std::string("\x01\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(must(SystemStore::read_node_id(tree())), 1u);
  // Eight different bytes make the order visible: the lowest, 08, has to come first in the file.
  must(SystemStore::write_node_id(tree(), ctx_, 0x0102030405060708ull));
  EXPECT_EQ(get(std::string(kNodeIdPath)), "\x08\x07\x06\x05\x04\x03\x02\x01");
  EXPECT_EQ(must(SystemStore::read_node_id(tree())), 0x0102030405060708ull);
  // A file of 7, 9 or 0 bytes reads as no node id at all rather than as an error, so a caller sees
  // the same result as for a missing file.
  for (const std::string& content : {std::string(7, '\x01'), std::string(9, '\x01'), std::string()}) {
    put(std::string(kNodeIdPath), content);
    EXPECT_FALSE(must(SystemStore::read_node_id(tree())).has_value()) << content.size();
  }
}

TEST_F(SystemStoreTest, Plugins) {
  must(SystemStore::store_plugin_entry(tree(), ctx_, "/org/example/plugins/x", bytes_of("wasm-x")));
  // Binary, as plugin modules are: the tree keeps application/octet-stream only
  // for content it does not recognise as text.
  const std::string wasm_y("\x01\x02\x03plugin", 9);
  must(SystemStore::store_plugin_entry(tree(), ctx_, "/org/y", bytes_of(wasm_y)));
  EXPECT_EQ(get("/.zarndb-system/plugins/::org::example::plugins::x"), "wasm-x");
  EXPECT_EQ(content_type_of("/.zarndb-system/plugins/::org::y"), "application/octet-stream");
  EXPECT_EQ(must(SystemStore::read_plugin_entry(tree(), "/org/y")), bytes_of(wasm_y));

  auto listed = must(SystemStore::list_plugins(tree()));
  std::vector<std::string> paths;
  for (const auto& [path, bytes] : listed) paths.push_back(path + "=" + text_of(bytes));
  // Sorted before comparing, so the test does not depend on the order in which plugins are listed.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/org/example/plugins/x=wasm-x", "/org/y=" + wasm_y}));

  EXPECT_TRUE(must(SystemStore::delete_plugin_entry(tree(), ctx_, "/org/y")));
  // Deleting again is no error; the false only says that there was nothing left to delete.
  EXPECT_FALSE(must(SystemStore::delete_plugin_entry(tree(), ctx_, "/org/y")));
  EXPECT_FALSE(must(SystemStore::read_plugin_entry(tree(), "/org/y")).has_value());
}

// Despite its name, load_peer_configs returns a mode word: "cluster" when the stored list reads
// and holds a peer, and "standalone" for the missing, empty and unreadable lists tried here.
TEST_F(SystemStoreTest, PeersAndNodeMode) {
  EXPECT_EQ(SystemStore::load_peer_configs(tree()), "standalone");  // no file
  EXPECT_TRUE(must(SystemStore::load_peers(tree())).empty());
  const std::vector<PeerConfig> fallback = {PeerConfig{R"({"x":1})"}};
  // With no file at the path the given fallback is returned unchanged.
  EXPECT_EQ(must(SystemStore::read_peer_config_list(tree(), kPeersPath, fallback)), fallback);

  // Saving an empty list still writes a file, so the next check covers an empty list and not a
  // missing one.
  must(SystemStore::save_peers(tree(), ctx_, {}));
  EXPECT_EQ(get(std::string(kPeersPath)), R"({"$v":0,"peers":[]})");
  EXPECT_EQ(SystemStore::load_peer_configs(tree()), "standalone");  // empty list

  // The peer text goes in with spaces and node_id first, and is stored compact with sorted keys.
  // Loading returns that normalised text, so it need not match what the caller saved.
  must(SystemStore::save_peers(tree(), ctx_, {PeerConfig{R"({"node_id": 7, "address": "10.0.0.1:7000"})"}}));
  EXPECT_EQ(get(std::string(kPeersPath)), R"({"$v":0,"peers":[{"address":"10.0.0.1:7000","node_id":7}]})");
  EXPECT_EQ(content_type_of(std::string(kPeersPath)), "application/json");
  EXPECT_EQ(must(SystemStore::load_peers(tree())),
            (std::vector<PeerConfig>{PeerConfig{R"({"address":"10.0.0.1:7000","node_id":7})"}}));
  EXPECT_EQ(SystemStore::load_peer_configs(tree()), "cluster");

  put(std::string(kPeersPath), "garbage");
  EXPECT_EQ(SystemStore::load_peer_configs(tree()), "standalone");  // does not parse
  // `peers` is required: leaving it out is an error from load_peers, not an empty list. This is
  // stricter than load_peer_configs, which answered "standalone" for garbage.
  put(std::string(kPeersPath), R"({"$v":0})");
  EXPECT_EQ(error_text(SystemStore::load_peers(tree())),
            "JSON parse error: Failed to deserialize PeerConfigList: missing field `peers`");
  // A peer that is not JSON cannot be written.
  EXPECT_TRUE(error_text(SystemStore::save_peers(tree(), ctx_, {PeerConfig{"{oops"}}))
                  .starts_with("JSON parse error: PeerConfigList serialization failed: "));
}

// The file is named by the peer number in decimal. `$v` is added to the caller's object on writing
// and taken out again on reading, so the loaded state does not contain it.
TEST_F(SystemStoreTest, SyncStates) {
  EXPECT_FALSE(must(SystemStore::load_sync_state(tree(), 42)).has_value());
  must(SystemStore::save_sync_state(tree(), ctx_, 42, PeerSyncState{R"({"last_seq": 9, "hash": "ab"})"}));
  EXPECT_EQ(get("/.zarndb-system/sync-peers/42"), R"({"$v":0,"hash":"ab","last_seq":9})");
  EXPECT_EQ(must(SystemStore::load_sync_state(tree(), 42)), PeerSyncState{R"({"hash":"ab","last_seq":9})"});
  put("/.zarndb-system/sync-peers/43", R"({"$v":3})");
  EXPECT_EQ(error_text(SystemStore::load_sync_state(tree(), 43)), "Invalid entry version: 3");
  // Valid JSON, but an array where an object is needed, so it fails as a deserialize error and not
  // as a version error.
  put("/.zarndb-system/sync-peers/44", R"([1])");
  EXPECT_TRUE(error_text(SystemStore::load_sync_state(tree(), 44))
                  .starts_with("JSON parse error: Failed to deserialize PeerSyncState: "));
}

TEST_F(SystemStoreTest, IndexConfigForDirectory) {
  put("/docs/.zarndb-config/indexes.json", R"({"$v":0,"fields":["title"]})");
  put("/.zarndb-config/indexes.json", R"({"$v":0,"root":true})");
  // The caller supplies the parser and the store hands back its result. This one checks the
  // version and returns the text, copied into a string because a view does not own its bytes.
  auto parse = [](core::ByteView bytes) -> core::Result<std::string> {
    if (auto v = check_schema_version(bytes); !v) return core::fail(v.error());
    return std::string(core::as_chars(bytes));
  };
  EXPECT_EQ(must(SystemStore::load_index_config_for_dir<std::string>(tree(), "/", parse)),
            R"({"$v":0,"root":true})");
  for (const std::string dir : {"/docs", "/docs/"}) {
    EXPECT_EQ(must(SystemStore::load_index_config_for_dir<std::string>(tree(), dir, parse)),
              R"({"$v":0,"fields":["title"]})");
  }
  // The root has a config at this point, yet "/other" gets nothing: a directory does not inherit
  // the config of its parent.
  EXPECT_FALSE(must(SystemStore::load_index_config_for_dir<std::string>(tree(), "/other", parse)).has_value());
  put("/bad/.zarndb-config/indexes.json", R"({"$v":2})");
  // A failure inside the parser reaches the caller with its message intact, and is not turned into
  // an absent config.
  EXPECT_EQ(error_text(SystemStore::load_index_config_for_dir<std::string>(tree(), "/bad", parse)),
            "Invalid entry version: 2");
}

// --- authentication records ---

const UtcTime kCreated = *parse_rfc3339("2025-01-15T10:20:30.123456700Z");

// Shared by the golden bytes, the array form and the lookup tests, so changing a field here means
// changing those texts too. The nil user id is a present value, written as zeros, unlike a missing
// one, which is written as null. The first 16 hex digits of key_id form the prefix searched for
// later.
ApiKeyRecord sample_key() {
  ApiKeyRecord r;
  r.key_id = *Uuid::parse("0123abcd-4567-489a-bcde-f0123456789a");
  r.key_hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA";
  r.user_id = Uuid::nil();
  r.created_at = kCreated;
  r.is_revoked = false;
  r.expires_at = 1800000000000;
  r.label = "root-bootstrap";
  r.rules = {KeyRule{"/docs/**", "-r--l---"}};
  return r;
}

TEST(AuthRecords, ApiKeyGoldenBytesAndForms) {
  const std::string bytes = text_of(must(sample_key().to_json_bytes()));
  // Keys are written in sorted order, with `$v` first because "$" sorts before letters. expires_at
  // is a bare number here, while created_at is RFC 3339 text.
  EXPECT_EQ(bytes, R"({"$v":0,"created_at":"2025-01-15T10:20:30.123456700Z","expires_at":1800000000000,)"
                   R"("is_revoked":false,"key_hash":"$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA",)"
                   R"("key_id":"0123abcd-4567-489a-bcde-f0123456789a","label":"root-bootstrap",)"
                   R"("rules":[{"glob":"/docs/**","permitted":"-r--l---"}],)"
                   R"("user_id":"00000000-0000-0000-0000-000000000000"})");
  EXPECT_EQ(must(SystemStore::parse_api_key_record(view_of(bytes))), sample_key());

  // Optional members missing; the key id in another text form; an offset time.
  ApiKeyRecord minimal = must(SystemStore::parse_api_key_record(view_of(
      R"({"key_id":"0123ABCD4567489ABCDEF0123456789A","key_hash":"h","created_at":"2025-01-15T12:20:30.1234567+02:00",)"
      R"("is_revoked":true,"expires_at":5,"extra":1})")));
  EXPECT_EQ(minimal.key_id, sample_key().key_id);
  EXPECT_FALSE(minimal.user_id.has_value());
  EXPECT_FALSE(minimal.label.has_value());
  EXPECT_TRUE(minimal.rules.empty());
  // 12:20:30 at +02:00 is 10:20:30 UTC, and .1234567 s is 123456700 ns, which gives exactly
  // kCreated.
  EXPECT_EQ(minimal.created_at, kCreated);
  // Members missing on input are written back explicitly, as null or an empty list. The unknown
  // `extra` member did not stop the record from being read.
  EXPECT_NE(text_of(must(minimal.to_json_bytes())).find(R"("label":null,"rules":[],"user_id":null)"),
            std::string::npos);

  // The array form, in declaration order.
  ApiKeyRecord from_array = must(SystemStore::parse_api_key_record(view_of(
      R"(["0123abcd-4567-489a-bcde-f0123456789a","$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA",)"
      R"("00000000-0000-0000-0000-000000000000","2025-01-15T10:20:30.123456700Z",false,1800000000000,)"
      R"("root-bootstrap",[{"glob":"/docs/**","permitted":"-r--l---"}]])")));
  // The array has neither names nor `$v`, so position alone decides the meaning: key_id, key_hash,
  // user_id, created_at, is_revoked, expires_at, label, rules. Reordering them would break reading
  // of this form.
  EXPECT_EQ(from_array, sample_key());
}

TEST(AuthRecords, ReaderErrors) {
  struct Case {
    std::string payload, error;
  };
  const std::string key = "JSON parse error: Failed to deserialize ApiKeyRecord: ";
  const std::string refresh = "JSON parse error: Failed to deserialize RefreshTokenRecord: ";
  const std::string link = "JSON parse error: Failed to deserialize MagicLinkRecord: ";
  // Most payloads carry a single defect, so the message must name that one. The last also lacks
  // the required members, yet reports only its version: that check comes first and its message has
  // no record prefix.
  const std::vector<Case> key_cases = {
      {R"({"key_hash":"h","created_at":"2025-01-15T10:20:30Z","is_revoked":true,"expires_at":5})",
       key + "missing field `key_id`"},
      {R"({"key_id":"0123abcd-4567-489a-bcde-f0123456789a","created_at":"2025-01-15T10:20:30Z","is_revoked":true,"expires_at":5})",
       key + "missing field `key_hash`"},
      {R"({"key_id":"0123abcd-4567-489a-bcde-f0123456789a","key_hash":"h","created_at":"yesterday","is_revoked":true,"expires_at":5})",
       key + "invalid value: `yesterday` is not an RFC 3339 date-time for `created_at`"},
      {R"({"key_id":"0123abcd-4567-489a-bcde-f0123456789a","key_hash":"h","created_at":"2025-01-15T10:20:30Z","is_revoked":true,"expires_at":5,"rules":[{"glob":"/x"}]})",
       key + "missing field `permitted`"},
      {R"({"key_id":"0123abcd-4567-489a-bcde-f0123456789a","key_hash":"h","created_at":"2025-01-15T10:20:30Z","is_revoked":true,"expires_at":5,"rules":[{"glob":"/x","glob":"/y","permitted":"--------"}]})",
       key + "duplicate field `glob`"},
      {R"({"$v":1})", "Invalid entry version: 1"},
  };
  for (const Case& c : key_cases) EXPECT_EQ(error_text(SystemStore::parse_api_key_record(view_of(c.payload))), c.error);
  EXPECT_EQ(error_text(SystemStore::parse_refresh_token_record(view_of(
                R"({"token_hash":"t","created_at":"2025-01-15T10:20:30Z","expires_at":"2025-01-15T10:20:30Z","is_revoked":false})"))),
            refresh + "missing field `user_subject`");
  EXPECT_EQ(error_text(SystemStore::parse_magic_link_record(view_of(
                R"({"code_hash":"c","email":"e","created_at":"2025-01-15T10:20:30Z","expires_at":"2025-01-15T10:20:30Z"})"))),
            link + "missing field `is_used`");
  // The length is judged before the dates: "x" and "y" are no date-times, yet the error reported
  // is about six elements instead of five.
  EXPECT_EQ(error_text(SystemStore::parse_magic_link_record(view_of(R"(["c","e","x","y",false,1])"))),
            link + "invalid length 6, expected struct MagicLinkRecord with 5 elements");
}

TEST(AuthRecords, TokenAndLinkBytes) {
  // Thirty days of 24 hours after 15 January is 14 February at the same time of day. The empty key
  // id at the end has to appear as null in the bytes.
  const RefreshTokenRecord token{"ab12", "share:0123abcd-4567-489a-bcde-f0123456789a", kCreated,
                                 kCreated + std::chrono::hours(24 * 30), false, std::nullopt};
  const std::string token_bytes = text_of(must(token.to_json_bytes()));
  EXPECT_EQ(token_bytes, R"({"$v":0,"created_at":"2025-01-15T10:20:30.123456700Z",)"
                         R"("expires_at":"2025-02-14T10:20:30.123456700Z","is_revoked":false,"key_id":null,)"
                         R"("token_hash":"ab12","user_subject":"share:0123abcd-4567-489a-bcde-f0123456789a"})");
  EXPECT_EQ(must(SystemStore::parse_refresh_token_record(view_of(token_bytes))), token);

  // 600 seconds move the expiry from 10:20:30 to 10:30:30, with the fraction carried over
  // unchanged.
  const MagicLinkRecord link{"cd34", "a@b.c", kCreated, kCreated + std::chrono::seconds(600), false};
  const std::string link_bytes = text_of(must(link.to_json_bytes()));
  EXPECT_EQ(link_bytes, R"({"$v":0,"code_hash":"cd34","created_at":"2025-01-15T10:20:30.123456700Z",)"
                        R"("email":"a@b.c","expires_at":"2025-01-15T10:30:30.123456700Z","is_used":false})");
  EXPECT_EQ(must(SystemStore::parse_magic_link_record(view_of(link_bytes))), link);
}

TEST_F(SystemStoreTest, ApiKeyOperations) {
  ApiKeyRecord k = sample_key();
  // Revoking an unknown key answers false and must not create a record, which the check of the
  // directory confirms.
  EXPECT_FALSE(must(SystemStore::revoke_api_key(tree(), ctx_, k.key_id)));
  EXPECT_FALSE(exists(std::string(kApiKeysDir)));  // nothing written
  must(SystemStore::store_api_key(tree(), ctx_, k));
  EXPECT_EQ(content_type_of("/.zarndb-system/api-keys/0123abcd-4567-489a-bcde-f0123456789a"), "application/json");
  EXPECT_EQ(must(SystemStore::get_api_key(tree(), k.key_id)), k);

  // The prefix is the first 16 digits of the key id in lower case, with the hyphens removed.
  EXPECT_EQ(must(SystemStore::find_api_key_by_prefix(tree(), "0123abcd4567489a")), k);
  // The match is exact: 15 digits, 17 correct digits, upper case and an empty prefix all find
  // nothing, and none of them is an error.
  for (const std::string prefix : {"0123abcd4567489", "0123abcd4567489ab", "0123ABCD4567489A", ""}) {
    EXPECT_FALSE(must(SystemStore::find_api_key_by_prefix(tree(), prefix)).has_value()) << prefix;
  }
  // This lookup takes a full id and parses it as a UUID, so upper case works here, unlike in the
  // prefix lookup. Text that is no UUID counts as not found.
  EXPECT_EQ(must(SystemStore::load_api_key_for_cache(tree(), "0123ABCD-4567-489A-BCDE-F0123456789A")), k);
  EXPECT_FALSE(must(SystemStore::load_api_key_for_cache(tree(), "not-a-uuid")).has_value());

  EXPECT_TRUE(must(SystemStore::revoke_api_key(tree(), ctx_, k.key_id)));
  EXPECT_TRUE(must(SystemStore::get_api_key(tree(), k.key_id))->is_revoked);
  EXPECT_TRUE(must(SystemStore::revoke_api_key(tree(), ctx_, k.key_id)));  // already revoked: written again
  // Revoking twice rewrote the record under its own name, so there is still one key.
  EXPECT_EQ(must(SystemStore::list_api_keys(tree())).size(), 1u);
}

// Lookups read only the record whose name is the key id; a record under any
// other name (or a stored key that does not read) changes nothing of what is found.
TEST_F(SystemStoreTest, ApiKeyLookupsFindRecordsWhateverTheirName) {
  ApiKeyRecord k = sample_key();
  ApiKeyRecord other = sample_key();
  other.key_id = *Uuid::parse("fedcba98-7654-4321-8765-43210fedcba9");
  must(SystemStore::store_api_key(tree(), ctx_, other));
  // The name starts with the same 16 digits as k's id, so a lookup for k by name meets a record
  // that cannot be read. It must treat that as no match and carry on, not fail.
  must(SystemStore::write_raw(tree(), ctx_, "/.zarndb-system/api-keys/0123abcd-4567-489a-bcde-000000000000",
                              core::to_bytes("not a record"), "application/json"));
  EXPECT_FALSE(must(SystemStore::find_api_key_by_prefix(tree(), "0123abcd4567489a")).has_value());
  EXPECT_EQ(must(SystemStore::find_api_key_by_prefix(tree(), "fedcba9876544321")), other);

  // Stored under a name of its own: found all the same.
  must(SystemStore::store_api_key_record(tree(), ctx_, "legacy", k));
  // The name "legacy" says nothing about the id, so this match can only come from the key_id
  // inside the record. A lookup that stops at file names would miss it.
  EXPECT_EQ(must(SystemStore::find_api_key_by_prefix(tree(), "0123abcd4567489a")), k);
  EXPECT_EQ(must(SystemStore::load_api_key_for_cache(tree(), k.key_id.to_string())), k);
  EXPECT_EQ(must(SystemStore::find_api_key_by_prefix(tree(), "fedcba9876544321")), other);
  // With an unreadable record still in the directory, an id that matches nothing gives an empty
  // result rather than an error.
  EXPECT_FALSE(must(SystemStore::load_api_key_for_cache(tree(), Uuid::new_v4().to_string())).has_value());
}

TEST_F(SystemStoreTest, RefreshTokenAndMagicLinkOperations) {
  // Expiry equals creation, and the record still loads below: load_refresh_token returns what is
  // stored without filtering on expiry. This token also has a key id, so the non-null form makes
  // the round trip.
  const RefreshTokenRecord token{"hash1", "u", kCreated, kCreated, false, std::string("k")};
  must(SystemStore::store_refresh_token(tree(), ctx_, "hash1", token));
  EXPECT_EQ(must(SystemStore::load_refresh_token(tree(), "hash1")), token);
  EXPECT_TRUE(must(SystemStore::revoke_refresh_token(tree(), ctx_, "hash1")));
  EXPECT_TRUE(must(SystemStore::load_refresh_token(tree(), "hash1"))->is_revoked);
  // A missing token gives false here, whereas marking a missing magic link further down is a
  // NotFound error. Callers have to handle the two differently.
  EXPECT_FALSE(must(SystemStore::revoke_refresh_token(tree(), ctx_, "other")));

  const MagicLinkRecord link{"code1", "a@b.c", kCreated, kCreated, false};
  must(SystemStore::store_magic_link(tree(), ctx_, "code1", link));
  must(SystemStore::mark_magic_link_used(tree(), ctx_, "code1"));
  EXPECT_TRUE(must(SystemStore::load_magic_link(tree(), "code1"))->is_used);
  auto missing = SystemStore::mark_magic_link_used(tree(), ctx_, "nope");
  // Stops the test here if the call succeeded, since the lines below read error(), which exists
  // only on a failure.
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(core::EngineError::Kind::NotFound));
  EXPECT_EQ(missing.error().message(), "Not found: magic link not found: nope");
}

TEST_F(SystemStoreTest, ListingKeepsOrderAndSkipsWhatDoesNotRead) {
  const std::string dir(kRefreshTokensDir);
  for (const std::string name : {"t1", "t2", "t3"}) {
    must(SystemStore::store_refresh_token(tree(), ctx_, name,
                                          RefreshTokenRecord{name, "u", kCreated, kCreated, false, std::nullopt}));
  }
  // Adds a record that does not parse and, next, a subdirectory. list_names reports both, giving
  // five names with t1 to t3, but list_records must leave both out.
  put(dir + "/bad", "{");
  must(ops().create_directory(ctx_, dir + "/sub"));
  const std::vector<std::string> names = must(SystemStore::list_names(tree(), dir));
  EXPECT_EQ(names.size(), 5u);
  auto records = must(SystemStore::list_records<RefreshTokenRecord>(tree(), dir,
                                                                    SystemStore::parse_refresh_token_record));
  std::vector<std::string> listed;
  for (const auto& r : records) listed.push_back(r.token_hash);
  std::vector<std::string> expected;
  // The expected order is taken from list_names instead of being assumed sorted. Filtering on "t"
  // drops "bad" and "sub", so the records must follow the order of the names.
  for (const std::string& n : names) {
    if (n.starts_with("t")) expected.push_back(n);
  }
  EXPECT_EQ(listed, expected);
}

}  // namespace
}  // namespace zarndb::system
