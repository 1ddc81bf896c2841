// What a start reports and what it writes into the database: the banner and
// the auth mode it resolved, the default index configuration of a new
// database (and an operator's file left alone), and the start-up peers.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "tests/process/server_process.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/system/system_store.h"
#include "zarndb-lib/engine/tree/directory_ops.h"

namespace zarndb::process_testing {
namespace {

// Starts real server processes against a temporary directory and checks what they print and what
// remains in the database afterwards. Tests about stored data alternate between two owners of the
// same file: a server run that ends gracefully, then the engine opened inside the test process,
// whose handle is let go before the next server starts. Tests about the banner instead pass a host
// name that fails the address check, so the run ends with status 1 once the banner is out. The
// last test keeps a server running and watches its output file while it works.
constexpr std::string_view kIndexConfigPath = "/.zarndb-config/indexes.json";

// The default index configuration, byte for byte.
const std::string kDefaultIndexConfig = R"({
  "glob": "**/*",
  "indexes": [
    {
      "name": "@filename",
      "type": [
        "string",
        "trigram",
        "phonetic"
      ]
    },
    {
      "name": "@hash",
      "type": "trigram"
    },
    {
      "name": "@created_at",
      "type": "timestamp"
    },
    {
      "name": "@updated_at",
      "type": "timestamp"
    },
    {
      "name": "@size",
      "type": "u64"
    },
    {
      "name": "@content_type",
      "type": "string"
    },
    {
      "name": "text",
      "type": "trigram"
    },
    {
      "name": "title",
      "type": [
        "string",
        "trigram"
      ]
    },
    {
      "name": "metadata.format",
      "source": [
        "metadata",
        "format"
      ],
      "type": "string"
    },
    {
      "max": 86400,
      "min": 0,
      "name": "metadata.duration",
      "source": [
        "metadata",
        "duration_seconds"
      ],
      "type": "f64"
    }
  ]
})";

// Compares complete lines, blanks at the end included. The banner tests rely on this: "CORS: "
// matches only a line with nothing after the blank.
bool has_line(const std::string& text, const std::string& line) {
  for (const auto& l : split_lines(text))
    if (l == line) return true;
  return false;
}

// Makes a view, not a copy, so the characters must outlive the call that receives it.
core::ByteView bytes_of(std::string_view s) {
  return core::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

class StartupTest : public ::testing::Test {
 protected:
  // Auth is disabled on a loopback address, which needs no override and lets the tests send
  // requests without credentials. Extra options go to the end.
  std::vector<std::string> args(std::vector<std::string> extra = {}) {
    std::vector<std::string> a{"start", "--auth", "disabled", "--host", "127.0.0.1", "--port", "0", "--database",
                               "db.zarndb"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // One start and a graceful stop; its standard output.
  std::string start_and_stop(std::vector<std::string> extra = {}, const std::string& tag = "run") {
    // The process object lives only for this call, and the call waits for the exit, so the test
    // can open the database itself as soon as it returns. The checks are EXPECT because the ASSERT
    // macros cannot be used in a function that returns a value.
    ServerProcess zarndb(dir_.path());
    zarndb.spawn(args(std::move(extra)), {}, tag);
    EXPECT_TRUE(zarndb.wait_until_serving());
    zarndb.signal(SIGINT);
    EXPECT_EQ(zarndb.wait_exit(), 0);
    // Kept in the fixture because the process object is gone when the caller wants to look at it.
    last_stderr_ = zarndb.stderr_text();
    return zarndb.stdout_text();
  }
  std::shared_ptr<database::Database> open_db() {
    // A failure is recorded and reaches the caller as a null pointer, so callers assert on the
    // result before they use the tree.
    auto db = database::Database::open(dir_ / "db.zarndb");
    EXPECT_TRUE(db.has_value()) << db.error().message();
    return db ? *db : nullptr;
  }
  std::shared_ptr<database::Database> create_db() {
    auto db = database::Database::create(dir_ / "db.zarndb");
    EXPECT_TRUE(db.has_value()) << db.error().message();
    return db ? *db : nullptr;
  }

  zarndb::testing::TempDir dir_;
  std::string last_stderr_;
};

TEST_F(StartupTest, NewDatabaseGetsTheDefaultIndexConfigurationOnce) {
  const std::string first = start_and_stop({}, "first");
  EXPECT_NE(first.find("Created default global index config"), std::string::npos);
  std::optional<std::uint64_t> written_at;
  {
    // The inner scope ends the engine's life before the second start, so the test no longer holds
    // the database when the server opens it.
    auto engine = open_db();
    ASSERT_TRUE(engine);
    tree::DirectoryOps ops(engine->tree());
    auto content = ops.read_file(kIndexConfigPath);
    ASSERT_TRUE(content.has_value());
    // 944 is the length of the text above in bytes, with no newline after the closing brace.
    EXPECT_EQ(content->size(), 944u);
    EXPECT_EQ(std::string(content->begin(), content->end()), kDefaultIndexConfig);
    auto record = ops.get_file_record(kIndexConfigPath);
    // There are two levels to check: the outer one says that the lookup worked, the inner one that
    // a record was found.
    ASSERT_TRUE(record.has_value() && record->has_value());
    EXPECT_EQ((*record)->content_type, "application/json");
    // Equal content would not reveal a rewrite with the same bytes, so the update time is
    // remembered and compared after the second start.
    written_at = (*record)->updated_at;
  }
  const std::string second = start_and_stop({}, "second");
  EXPECT_EQ(second.find("Created default global index config"), std::string::npos);
  auto engine = open_db();
  ASSERT_TRUE(engine);
  auto record = tree::DirectoryOps(engine->tree()).get_file_record(kIndexConfigPath);
  ASSERT_TRUE(record.has_value() && record->has_value());
  EXPECT_EQ((*record)->updated_at, written_at) << "not written again";
}

TEST_F(StartupTest, OperatorsIndexConfigurationIsLeftAsItIs) {
  {
    auto engine = create_db();
    // The content is deliberately not valid JSON. It must survive the start byte for byte, which
    // shows that the existence of the file decides, not whether it can be parsed.
    ASSERT_TRUE(tree::DirectoryOps(engine->tree())
                    .store_file(events::RequestContext::system(), kIndexConfigPath, bytes_of("{ not json"),
                                std::string("application/json"))
                    .has_value());
  }
  const std::string out = start_and_stop();
  EXPECT_EQ(out.find("Created default global index config"), std::string::npos);
  auto engine = open_db();
  ASSERT_TRUE(engine);
  auto content = tree::DirectoryOps(engine->tree()).read_file(kIndexConfigPath);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(std::string(content->begin(), content->end()), "{ not json");
}

TEST_F(StartupTest, DeletedIndexConfigurationIsWrittenAgain) {
  start_and_stop({}, "first");
  {
    auto engine = open_db();
    ASSERT_TRUE(engine);
    // Deletes through the directory layer while no server runs. The next start must notice the
    // gap, so the default is tied to the missing file and not to the creation of the database.
    ASSERT_TRUE(tree::DirectoryOps(engine->tree()).delete_file(events::RequestContext::system(), kIndexConfigPath));
  }
  const std::string out = start_and_stop({}, "second");
  EXPECT_NE(out.find("Created default global index config"), std::string::npos);
  auto engine = open_db();
  ASSERT_TRUE(engine);
  auto content = tree::DirectoryOps(engine->tree()).read_file(kIndexConfigPath);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->size(), 944u);
}

// A new database is its owner's alone under the usual umask; one that group
// or others may read is reported at every start.
TEST_F(StartupTest, ADatabaseOthersMayReadIsReported) {
  constexpr std::string_view kWarning = "Database file is readable by group or others";
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so a plain
  // private file compares equal to 0600.
  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  // The child inherits the umask of the test process. Under 022 a file requested with 0666 would
  // end up as 0644, so the 0600 expected below must come from the server's own choice. The old
  // value is put back straight after the run because the umask applies to the whole test process.
  const mode_t before = ::umask(022);
  const std::string first = start_and_stop({}, "first");
  ::umask(before);
  EXPECT_EQ(mode_of(dir_ / "db.zarndb"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "db.zarndb.lock"), 0600u);
  EXPECT_EQ(first.find(kWarning), std::string::npos) << first;

  // Adds read permission for the group alone, which is enough for the warning. The second start
  // must report the mode as four octal digits and still serve normally.
  ASSERT_EQ(::chmod((dir_ / "db.zarndb").c_str(), 0640), 0);
  const std::string second = start_and_stop({}, "second");
  EXPECT_NE(second.find(kWarning), std::string::npos) << second;
  EXPECT_NE(second.find("mode=\"0640\""), std::string::npos) << second;
}

// Stored peers: addresses and node ids of the stored list.
std::map<std::string, std::uint64_t> stored_peers(tree::TreeHandle tree) {
  std::map<std::string, std::uint64_t> peers;
  // A list that fails to load is recorded as a failure and gives an empty map. An entry without an
  // address or a node id makes at() throw, which fails the calling test.
  auto list = system::SystemStore::load_peers(tree);
  EXPECT_TRUE(list.has_value());
  if (!list) return peers;
  for (const auto& peer : *list) {
    const auto json = nlohmann::json::parse(peer.json);
    peers[json.at("address").get<std::string>()] = json.at("node_id").get<std::uint64_t>();
  }
  return peers;
}

TEST_F(StartupTest, StartupPeersAreStoredOnceEach) {
  // Splitting at the commas gives a, b, an empty item, a again and a last empty item. Empty items
  // are dropped and the repeated one still counts, hence 3 registered but 2 addresses stored. The
  // leading blank must be trimmed, as the lookups below use the bare address.
  const std::string peers = " http://a.example:6830, http://b.example:6830,,http://a.example:6830,";
  const std::string first = start_and_stop({"--peers", peers}, "first");
  EXPECT_TRUE(has_line(first, "Registered 3 peer(s) from --peers")) << first;
  std::map<std::string, std::uint64_t> after_first;
  {
    auto engine = open_db();
    ASSERT_TRUE(engine);
    after_first = stored_peers(engine->tree());
  }
  ASSERT_EQ(after_first.size(), 2u);
  EXPECT_TRUE(after_first.contains("http://a.example:6830"));
  EXPECT_TRUE(after_first.contains("http://b.example:6830"));

  // Adds one more non-empty item to the same list: a, b, a and a with a slash make 4 registered.
  // Addresses are compared as text, so the slash form becomes a third stored peer.
  const std::string second = start_and_stop({"--peers", peers + ",http://a.example:6830/"}, "second");
  EXPECT_TRUE(has_line(second, "Registered 4 peer(s) from --peers")) << second;
  auto engine = open_db();
  ASSERT_TRUE(engine);
  auto after_second = stored_peers(engine->tree());
  EXPECT_EQ(after_second.size(), 3u) << "the trailing slash makes another address";
  // Registering a known address again must keep its node id. The size is checked first because
  // operator[] would add a missing key with the value 0.
  EXPECT_EQ(after_second["http://a.example:6830"], after_first["http://a.example:6830"]);
  EXPECT_EQ(after_second["http://b.example:6830"], after_first["http://b.example:6830"]);
}

TEST_F(StartupTest, UnreadablePeerListIsReportedAndKept) {
  const std::string damaged = "this is no peer list";
  {
    auto engine = create_db();
    // Puts text that is not a peer list where the server looks for its peers, so that registration
    // fails while reading the existing list.
    ASSERT_TRUE(system::SystemStore::write_raw(engine->tree(), events::RequestContext::system(), system::kPeersPath,
                                               bytes_of(damaged), "application/json")
                    .has_value());
  }
  // The helper also expects the server to serve and to exit with 0, so a damaged list costs a
  // warning and not the start.
  const std::string out = start_and_stop({"--peers", "http://a.example:6830"});
  EXPECT_EQ(out.find("Registered"), std::string::npos);
  EXPECT_TRUE(last_stderr_.starts_with("Warning: failed to register some --peers: ")) << last_stderr_;
  auto engine = open_db();
  ASSERT_TRUE(engine);
  auto raw = system::SystemStore::read_raw(engine->tree(), system::kPeersPath);
  ASSERT_TRUE(raw.has_value() && raw->has_value());
  // The damaged bytes must still be there, not replaced by a fresh list holding only the new peer.
  EXPECT_EQ(std::string((*raw)->begin(), (*raw)->end()), damaged);
}

// The banner and the auth mode, read from runs that end at the host check
// (a name instead of an address), so nothing is opened.
TEST_F(StartupTest, BannerShowsTheResolvedAuthMode) {
  const std::string home = dir_.path().string();
  // Prepares two home directories, one where the identity path is a file and one where it is a
  // directory. The table expects both to be picked up, so it is enough that the path exists.
  std::filesystem::create_directories(dir_ / "with-identity/.zarndb-config/zarndb");
  write_text(dir_ / "with-identity/.zarndb-config/zarndb/identity", "");
  std::filesystem::create_directories(dir_ / "with-dir/.zarndb-config/zarndb/identity");
  const std::string with_identity = (dir_ / "with-identity").string();
  const std::string with_dir = (dir_ / "with-dir").string();
  // An auth without a value means that the option is not passed at all, which differs from passing
  // it with an empty value.
  struct Case {
    std::optional<std::string> auth;
    EnvChanges env;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"Disabled", {}, "Auth: disabled (dev mode)"},
      {"NULL", {}, "Auth: disabled (dev mode)"},
      {"No", {}, "Auth: disabled (dev mode)"},
      {"0", {}, "Auth: disabled (dev mode)"},
      {"false", {}, "Auth: disabled (dev mode)"},
      {"SELF", {}, "Auth: self-contained"},
      {"./", {}, "Auth: self-contained"},
      {"file://", {}, "Auth: self-contained"},
      {"FILE:///var/id", {}, "Auth: self-contained"},
      {" self", {}, "Auth: self-contained"},
      {"", {{"ZARNDB_AUTH", "no"}}, "Auth: self-contained"},
      {"file:///var/id", {}, "Auth: file:///var/id"},
      {"file://rel/id", {}, "Auth: file://rel/id"},
      {"file://~/id", {{"HOME", "/home/u"}}, "Auth: file:///home/u/id"},
      {"file://~/id", {{"HOME", std::nullopt}}, "Auth: file://~/id"},
      {"file://~x/id", {{"HOME", "/home/u"}}, "Auth: file://~x/id"},
      {std::nullopt, {{"ZARNDB_AUTH", "no"}}, "Auth: disabled (dev mode)"},
      {std::nullopt, {{"ZARNDB_AUTH", "bogus"}, {"HOME", with_identity}}, "Auth: self-contained"},
      {std::nullopt, {{"ZARNDB_AUTH", ""}, {"HOME", with_identity}},
       "Auth: file://" + with_identity + "/.zarndb-config/zarndb/identity"},
      {std::nullopt, {{"HOME", with_dir}}, "Auth: file://" + with_dir + "/.zarndb-config/zarndb/identity"},
      {std::nullopt, {}, "Auth: self-contained"},
  };
  int n = 0;
  for (const Case& c : cases) {
    ServerProcess zarndb(dir_.path());
    // "localhost" satisfies the loopback guard even when auth resolves to disabled, yet it is no
    // address literal. So the whole banner is printed in each case, and the run then ends with 1.
    std::vector<std::string> a{"start", "--host", "localhost", "--port", "6830", "--database", "db.zarndb"};
    if (c.auth) {
      a.push_back("--auth");
      a.push_back(*c.auth);
    }
    const std::string tag = "auth" + std::to_string(n++);
    EXPECT_EQ(zarndb.run(a, c.env, tag), 1) << tag;
    EXPECT_TRUE(has_line(zarndb.stdout_text(), c.line)) << tag << " (" << c.auth.value_or("none") << "): wanted "
                                                         << c.line << "\n"
                                                         << zarndb.stdout_text();
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "db.zarndb"));
}

TEST_F(StartupTest, BannerHotDirAndCorsLines) {
  struct Case {
    std::vector<std::string> extra;
    std::vector<std::string> lines;
  };
  // The hot directory shown is the parent of the database path, so a bare file name leaves it
  // empty. A lone "*" is reported as allowing all origins, but within a list it is printed as
  // given. An empty origin list shows an empty value, while leaving the option out shows
  // "disabled".
  const std::vector<Case> cases = {
      {{"--database", "data.zarndb"}, {"Database: data.zarndb", "Hot dir: ", "CORS: disabled"}},
      {{"--database", "db/data.zarndb", "--cors-origins", "*"}, {"Hot dir: db", "CORS: allow all origins"}},
      {{"--database", "/srv/z/data.zarndb", "--cors-origins", "*,https://a.example"},
       {"Hot dir: /srv/z", "CORS: *,https://a.example"}},
      {{"--database", "d.zarndb", "--cors-origins", ""}, {"CORS: "}},
  };
  int n = 0;
  for (const Case& c : cases) {
    ServerProcess zarndb(dir_.path());
    std::vector<std::string> a{"start", "--auth", "self", "--host", "localhost", "--port", "6830"};
    a.insert(a.end(), c.extra.begin(), c.extra.end());
    const std::string tag = "banner" + std::to_string(n++);
    EXPECT_EQ(zarndb.run(a, {}, tag), 1);
    const std::string out = zarndb.stdout_text();
    for (const auto& line : c.lines) EXPECT_TRUE(has_line(out, line)) << tag << ": " << line << "\n" << out;
    // The banner ends with an empty line, after the start event.
    const auto event = out.find("ZarnDB starting");
    const auto banner = out.find("ZarnDB v0.9.5");
    EXPECT_NE(event, std::string::npos);
    EXPECT_LT(event, banner) << out;
  }
}

TEST_F(StartupTest, MagicLinkLoggingWarningFollowsTheBanner) {
  ServerProcess zarndb(dir_.path());
  const std::vector<std::string> a{"start", "--auth", "self", "--host", "localhost", "--port", "6830"};
  EXPECT_EQ(zarndb.run(a, {{"ZARNDB_LOG_MAGIC_LINKS", "1"}}, "links"), 1);
  const std::string out = zarndb.stdout_text();
  const auto banner_end = out.find("CORS: ");
  const auto warning = out.find("ZARNDB_LOG_MAGIC_LINKS is set: magic-link sign-in URLs are written to the log");
  // Both positions must be found before they are compared, because npos is the largest value and
  // would make the order check meaningless.
  ASSERT_NE(banner_end, std::string::npos) << out;
  ASSERT_NE(warning, std::string::npos) << out;
  EXPECT_LT(banner_end, warning) << out;
  // The same notice is expected on standard error too, with its own prefix, so it is seen even
  // where the log is not read.
  EXPECT_NE(zarndb.stderr_text().find("WARNING: ZARNDB_LOG_MAGIC_LINKS is set"), std::string::npos)
      << zarndb.stderr_text();
}

// Standard output is a file here: an info line of the running server must
// reach it within a bounded time, not only when the process ends, and one
// invocation leaves one line whichever way it ran.
TEST_F(StartupTest, InfoLinesOfTheRunningServerReachStandardOutputPromptly) {
  ServerProcess zarndb(dir_.path());
  zarndb.spawn(args());
  ASSERT_TRUE(zarndb.wait_until_serving());
  // The plugin call below reads this file, so it has to be stored first; 201 confirms that it was
  // newly created.
  ASSERT_EQ(request("PUT", zarndb.url("/files/t.json"), R"({"a":[1,2]})").status, 201);
  // The expression unpacks the array, so one invocation yields two outputs, 1 and 2. The log must
  // still hold a single line for it.
  const auto invoked = request("POST", zarndb.url("/plugins/jq/invoke"), R"({"file":"/t.json","expr":".a[]"})");
  ASSERT_EQ(invoked.status, 200) << invoked.body;
  EXPECT_EQ(invoked.body, R"({"outputs":[1,2]})");
  const std::string line = "Plugin invoked with context";
  bool seen = false;
  // Polls the output file every 10 milliseconds and gives up after 5 seconds, so a prompt line
  // ends the loop early and a missing one cannot hang the test.
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       !seen && std::chrono::steady_clock::now() < deadline;) {
    seen = zarndb.stdout_text().find(line) != std::string::npos;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen) << zarndb.stdout_text();
  // The signal must come after the check above. A server that flushed its output only on exit
  // would otherwise pass.
  zarndb.signal(SIGINT);
  ASSERT_EQ(zarndb.wait_exit(), 0);
  // Counted after the exit, when the output is complete, so that a second copy written late or
  // during shutdown is caught as well.
  std::size_t lines = 0;
  for (const auto& l : split_lines(zarndb.stdout_text())) lines += l.find(line) != std::string::npos ? 1 : 0;
  EXPECT_EQ(lines, 1u);
}

}  // namespace
}  // namespace zarndb::process_testing
