// Replication between real `zarndb` executables: two nodes sharing one
// signing key, the puller started with --peers; a puller killed in the
// middle of applying a pull; and a python3 fake peer that answers badly.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/process/server_process.h"
#include "zarndb-lib/core/base64.h"
#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/random.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/system/system_store.h"
#include "zarndb-lib/engine/tree/batch_commit.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/http/client.h"

namespace zarndb::process_testing {
namespace {

using nlohmann::json;

core::Bytes fresh_seed() {
  core::Bytes seed(32);
  for (auto& b : seed) b = static_cast<std::uint8_t>(core::random_u64());
  return seed;
}

// Bytes that differ from file to file and do not compress away.
std::string pattern_bytes(std::size_t size, std::uint64_t salt) {
  std::string out(size, '\0');
  std::uint64_t x = salt * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

// What one file of a prepared database holds: its pieces become its chunks.
struct PreparedFile {
  std::string path;
  std::vector<std::string> pieces;
  std::string content() const {
    std::string all;
    for (const auto& p : pieces) all += p;
    return all;
  }
};

// Makes the database a node starts on: the cluster's signing key and, in one
// batch, files built of the given chunks (so a test controls the chunk count).
void prepare_database(const std::filesystem::path& path, const core::Bytes& seed,
                      const std::vector<PreparedFile>& files = {}) {
  auto opened = database::Database::open_or_create(path);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  database::Database& db = **opened;
  const auto ctx = events::RequestContext::system();
  ASSERT_TRUE(system::SystemStore::write_config_value(db.tree(), ctx, system::kJwtSigningKeyName, seed));
  if (files.empty()) return;
  std::vector<tree::CommitFile> batch;
  for (const PreparedFile& f : files) {
    tree::CommitFile c{f.path, "application/octet-stream", {}};
    for (const std::string& piece : f.pieces) {
      const core::Bytes data(piece.begin(), piece.end());
      auto key = tree::chunk_key(data, db.engine().hash_algorithm());
      ASSERT_TRUE(key.has_value());
      if (!db.engine().has_entry(*key)) {
        ASSERT_TRUE(db.engine().store_entry(storage::code_of(storage::EntryType::Chunk), *key, data, 0,
                                            storage::kCompressionNone));
      }
      c.chunks.push_back(core::to_hex(*key));
    }
    batch.push_back(std::move(c));
  }
  auto committed = tree::commit_files(db.tree(), ctx, batch);
  ASSERT_TRUE(committed.has_value()) << committed.error().message();
}

http::ClientResponse call(const std::string& method, const std::string& url, const std::string& token,
                          std::string body = {}, std::optional<std::string> content_type = std::nullopt) {
  http::ClientRequest r;
  r.method = method;
  r.url = url;
  r.body = std::move(body);
  r.timeout = std::chrono::seconds(120);
  r.use_proxy = false;
  if (!token.empty()) r.headers.emplace_back("authorization", "Bearer " + token);
  if (content_type) r.headers.emplace_back("content-type", *content_type);
  auto reply = http::send(r);
  if (!reply) {
    http::ClientResponse failed;
    failed.body = reply.error();
    return failed;
  }
  return *reply;
}

// One node: a running executable on its own database, signed in as root.
class Node {
 public:
  Node(const std::filesystem::path& dir, std::string name) : dir_(dir), name_(std::move(name)) {}

  std::string database() const { return name_ + ".zarndb"; }
  std::filesystem::path database_path() const { return dir_ / database(); }

  // Starts (or restarts) the node; `peers` goes to --peers.
  void start(const std::optional<std::string>& peers = std::nullopt) {
    std::vector<std::string> args = {"start",  "--auth", "self", "--host",     "127.0.0.1",
                                     "--port", "0",      "--database", database()};
    if (peers) {
      args.push_back("--peers");
      args.push_back(*peers);
    }
    process_.emplace(dir_);
    process_->spawn(args, {}, name_ + std::to_string(++starts_));
    ASSERT_TRUE(process_->wait_until_serving()) << name_ << ": " << process_->stderr_text();
    if (root_key_.empty()) {
      const auto keys = framed_keys(process_->stdout_text());
      ASSERT_EQ(keys.size(), 1u) << process_->stdout_text();
      root_key_ = keys[0];
    }
    const auto signed_in = call("POST", url("/auth/token"), "", json{{"api_key", root_key_}}.dump(), "application/json");
    ASSERT_EQ(signed_in.status, 200) << signed_in.body;
    token_ = json::parse(signed_in.body)["token"].get<std::string>();
  }
  void stop() {
    process_->signal(SIGINT);
    EXPECT_EQ(process_->wait_exit(), 0) << name_;
  }

  ServerProcess& process() { return *process_; }
  std::string url(const std::string& path = "") const { return process_->url(path); }
  http::ClientResponse send(const std::string& method, const std::string& path, std::string body = {},
                            std::optional<std::string> content_type = std::nullopt) const {
    return call(method, url(path), token_, std::move(body), std::move(content_type));
  }

  json trigger() const {
    const auto r = send("POST", "/sync/trigger?force_activate=true");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  void put(const std::string& path, const std::string& content) const {
    const auto r = send("PUT", "/files" + path, content, "application/octet-stream");
    ASSERT_TRUE(r.status == 200 || r.status == 201) << path << ": " << r.status << " " << r.body;
  }
  void remove(const std::string& path) const {
    const auto r = send("DELETE", "/files" + path);
    ASSERT_EQ(r.status, 200) << path << ": " << r.body;
  }
  std::optional<std::string> read(const std::string& path) const {
    const auto r = send("GET", "/files" + path);
    if (r.status != 200) return std::nullopt;
    return r.body;
  }

  // Every entry of the tree below `dir` as "path type size content-type hash
  // [target]", the directory hashes left out (they carry this node's times).
  std::vector<std::string> listing(const std::string& dir = "/") const {
    const auto r = send("GET", "/files" + dir + "?depth=-1&limit=1000000");
    EXPECT_EQ(r.status, 200) << r.body;
    const json reply = json::parse(r.body, nullptr, false);
    std::vector<std::string> out;
    if (!reply.is_object() || !reply["items"].is_array()) return out;
    EXPECT_EQ(reply["items"].size(), reply["total"].get<std::size_t>());
    for (const json& item : reply["items"]) {
      const int type = item["entry_type"].get<int>();
      std::string line = item["path"].get<std::string>() + " " + std::to_string(type) + " " +
                         std::to_string(item["size"].get<std::uint64_t>()) + " " +
                         (item["content_type"].is_string() ? item["content_type"].get<std::string>() : "-");
      if (type != 3) line += " " + item["hash"].get<std::string>();
      if (item.contains("target")) line += " -> " + item["target"].get<std::string>();
      out.push_back(std::move(line));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Pulls this node's sync loop made (a trigger's are not counted).
  long loop_pulls() const { return counter_total("zarndb_sync_cycles_total", ""); }

  // Requests this node's metrics counted for one route.
  long requests_to(const std::string& route) const {
    return counter_total("zarndb_http_requests_total", "path=\"" + route + "\"");
  }

 private:
  // The sum of a counter's series whose labels hold `label`.
  long counter_total(const std::string& name, const std::string& label) const {
    const auto r = send("GET", "/system/metrics");
    EXPECT_EQ(r.status, 200);
    long total = 0;
    for (const std::string& line : split_lines(r.body)) {
      if (!line.starts_with(name + "{") || line.find(label) == std::string::npos) continue;
      total += std::stol(line.substr(line.rfind(' ') + 1));
    }
    return total;
  }

  std::filesystem::path dir_;
  std::string name_;
  std::optional<ServerProcess> process_;
  int starts_ = 0;
  std::string root_key_;
  std::string token_;
};

const json& only_result(const json& trigger) {
  static const json kNone;
  EXPECT_EQ(trigger["results"].size(), 1u) << trigger.dump();
  return trigger["results"].size() == 1 ? trigger["results"][0] : kNone;
}

// Every file of the listing reads byte-identical from both databases (the
// nodes stopped; read in this process, which is quicker than over HTTP).
void expect_same_files(const Node& a, const Node& b, const std::vector<std::string>& listing) {
  auto da = database::Database::open(a.database_path());
  auto db = database::Database::open(b.database_path());
  ASSERT_TRUE(da && db);
  const tree::DirectoryOps ra((*da)->tree());
  const tree::DirectoryOps rb((*db)->tree());
  std::size_t compared = 0;
  for (const std::string& line : listing) {
    const auto sp = line.find(' ');
    if (line.compare(sp + 1, 2, "2 ") != 0) continue;  // files only
    const std::string path = line.substr(0, sp);
    auto there = ra.read_file(path);
    auto here = rb.read_file(path);
    ASSERT_TRUE(there.has_value()) << path;
    ASSERT_TRUE(here.has_value()) << path << ": " << here.error().message();
    EXPECT_TRUE(*here == *there) << path;
    ++compared;
  }
  EXPECT_GT(compared, 0u);
}

class ReplicationProcessTest : public ::testing::Test {
 protected:
  zarndb::testing::TempDir dir_;
  core::Bytes seed_ = fresh_seed();
};

// A tree on A: `files` files in 9 directories, every tenth of `pieces`
// chunks (all of them when `pieces` is negative), one file of `big_chunks`
// full chunks, and a file both nodes will share.
struct TreeSize {
  const char* name;
  int files;
  int pieces;
  int big_chunks;
};

class TwoExecutablesTest : public ReplicationProcessTest, public ::testing::WithParamInterface<TreeSize> {};

TEST_P(TwoExecutablesTest, PullTreeThenEditsDeletionsAndNothing) {
  const TreeSize size = GetParam();
  std::vector<PreparedFile> files;
  std::size_t chunks = 0;
  for (int i = 0; i < size.files; ++i) {
    PreparedFile f{"/bulk/d" + std::to_string(i % 9) + "/f" + std::to_string(i), {}};
    const int pieces = size.pieces < 0 ? -size.pieces : i % 10 == 0 ? size.pieces : 1;
    for (int p = 0; p < pieces; ++p) f.pieces.push_back(pattern_bytes(700 + 13 * (i % 100), i * 31 + p));
    chunks += f.pieces.size();
    files.push_back(std::move(f));
  }
  files.push_back({"/big.bin", {}});
  for (int p = 0; p < size.big_chunks; ++p) files.back().pieces.push_back(pattern_bytes(262144, 900000 + p));
  chunks += size.big_chunks;
  files.push_back({"/docs/shared.txt", {"same on both nodes"}});

  Node a(dir_.path(), "a");
  Node b(dir_.path(), "b");
  prepare_database(a.database_path(), seed_, files);
  prepare_database(b.database_path(), seed_);
  ASSERT_NO_FATAL_FAILURE(a.start());
  ASSERT_EQ(a.send("PUT", "/links/docs/link", R"({"target":"/docs/shared.txt"})", "application/json").status, 201);
  ASSERT_NO_FATAL_FAILURE(b.start(a.url()));
  EXPECT_NE(b.process().stdout_text().find("Registered 1 peer(s) from --peers"), std::string::npos);

  const json first = only_result(b.trigger());
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(first["changes_applied"], true);
  const auto listed = a.listing();
  ASSERT_GT(listed.size(), std::size_t(size.files));
  EXPECT_EQ(b.listing(), listed);

  // B's loop pulls at once when it starts and then every 30 s, a grid the
  // first pull may run into. Restarted, B pulls once on its own; the changes
  // below come after that, so only the triggers pull them.
  b.stop();
  ASSERT_NO_FATAL_FAILURE(b.start(a.url()));
  for (const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       b.loop_pulls() == 0 && std::chrono::steady_clock::now() < limit;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(b.loop_pulls(), 1);

  // An edit, a deletion and a changed link on A.
  a.put("/bulk/d0/f0", "edited on A");
  a.remove("/bulk/d1/f1");
  ASSERT_EQ(a.send("PUT", "/links/docs/link", R"({"target":"/big.bin"})", "application/json").status, 201);
  const json second = only_result(b.trigger());
  ASSERT_EQ(second["ok"], true) << second.dump();
  EXPECT_EQ(second["operations_applied"], 3);
  EXPECT_EQ(b.read("/bulk/d0/f0"), std::optional<std::string>("edited on A"));
  EXPECT_FALSE(b.read("/bulk/d1/f1").has_value());
  EXPECT_EQ(b.listing(), a.listing());

  // Nothing new: nothing applied, and A is asked for no chunk. More chunks
  // than one request may name came in several.
  const long chunk_calls = a.requests_to("/sync/chunks");
  EXPECT_GE(chunk_calls, chunks > 10000 ? 3 : 2);
  const json idle = only_result(b.trigger());
  EXPECT_EQ(idle["ok"], true) << idle.dump();
  EXPECT_EQ(idle["operations_applied"], 0);
  EXPECT_EQ(idle["changes_applied"], false);
  EXPECT_EQ(a.requests_to("/sync/chunks"), chunk_calls);
  EXPECT_EQ(b.loop_pulls(), 1) << "the loop's next tick came before the triggers ended";
  const auto final_listing = a.listing();
  b.stop();
  a.stop();
  expect_same_files(a, b, final_listing);
}

INSTANTIATE_TEST_SUITE_P(Sizes, TwoExecutablesTest,
                         ::testing::Values(TreeSize{"Small", 300, 4, 12},
                                           // 3,000 files, one of 30 MiB, about 12,000 chunks.
                                           TreeSize{"Full", 2999, -4, 120}),
                         [](const auto& info) { return std::string(info.param.name); });

// B is killed while it deletes, one tree operation at a time, what A deleted;
// the file batch before the deletions is in whole. After a restart the
// resumed pull finishes the job with no conflict, and the next finds nothing.
// B is down while A changes: its loop would otherwise pull the deletions on
// its own grid whenever A's writers outlast a period.
TEST_F(ReplicationProcessTest, PullerKilledMidApplyFinishesCleanlyAfterRestart) {
  constexpr int kDoomed = 600;
  std::vector<PreparedFile> files;
  for (int i = 0; i < kDoomed; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/gone/f%05d", i);
    files.push_back({name, {pattern_bytes(64, i)}});
  }
  for (int i = 0; i < 20; ++i) files.push_back({"/kept/k" + std::to_string(i), {"original " + std::to_string(i)}});
  Node a(dir_.path(), "a");
  Node b(dir_.path(), "b");
  prepare_database(a.database_path(), seed_, files);
  prepare_database(b.database_path(), seed_);
  ASSERT_NO_FATAL_FAILURE(a.start());
  ASSERT_NO_FATAL_FAILURE(b.start(a.url()));
  ASSERT_EQ(only_result(b.trigger())["ok"], true);
  ASSERT_EQ(b.read("/gone/f00000"), std::optional<std::string>(pattern_bytes(64, 0)));
  ASSERT_EQ(b.send("HEAD", "/files/gone/f00020").status, 200);
  ASSERT_EQ(b.send("HEAD", "/files/gone/f00599").status, 200);
  b.stop();

  // On A: every kept file edited, every doomed file deleted (four writers).
  for (int i = 0; i < 20; ++i) a.put("/kept/k" + std::to_string(i), "edited " + std::to_string(i));
  {
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&, t] {
        for (int i = t; i < kDoomed; i += 4) {
          char name[32];
          std::snprintf(name, sizeof name, "/gone/f%05d", i);
          a.remove(name);
        }
      });
    }
    for (auto& w : writers) w.join();
  }
  const auto wanted = a.listing();

  // Restarted, B resumes from its cursor: the loop's first tick pulls at
  // once, or the trigger does if it takes the peer's slot first. The pull
  // deletes in path order, one durable operation after another: once f00020
  // is gone, the deletions before it were flushed. Kill B there.
  ASSERT_NO_FATAL_FAILURE(b.start(a.url()));
  auto pulling = std::async(std::launch::async, [&] { return b.send("POST", "/sync/trigger?force_activate=true"); });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool started = false;
  while (std::chrono::steady_clock::now() < limit) {
    if (b.send("HEAD", "/files/gone/f00020").status == 404) {
      started = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  b.process().signal(SIGKILL);
  EXPECT_EQ(b.process().wait_exit(), std::nullopt);
  EXPECT_EQ(b.process().term_signal(), SIGKILL);
  ASSERT_TRUE(started) << "the pull never started deleting";
  // The trigger was cut off by the kill, or refused while the loop pulled.
  const auto triggered = pulling.get();
  if (triggered.status == 200) {
    const json refused = only_result(json::parse(triggered.body, nullptr, false));
    EXPECT_TRUE(refused.value("error", std::string()).starts_with("Sync already in progress")) << triggered.body;
  }
  // And the kill came before the pull's last deletion (read from a copy, so
  // the restart below opens the file just as the kill left it).
  {
    const auto copy = dir_.path() / "b-killed.zarndb";
    std::filesystem::copy_file(b.database_path(), copy);
    auto killed = database::Database::open(copy);
    ASSERT_TRUE(killed.has_value()) << killed.error().message();
    EXPECT_TRUE(tree::DirectoryOps((*killed)->tree()).read_file("/gone/f00599").has_value());
  }

  // Restarted: each path wholly old or wholly new, the file batch whole. The
  // peer has a cursor, so the restarted node resumes the pull on its own
  // (its loop's first tick) while these reads run.
  ASSERT_NO_FATAL_FAILURE(b.start(a.url()));
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(b.read("/kept/k" + std::to_string(i)), std::optional<std::string>("edited " + std::to_string(i)));
  }
  for (int i = 0; i < 20; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/gone/f%05d", i);
    EXPECT_FALSE(b.read(name).has_value()) << name;
  }
  for (const std::string& line : b.listing("/gone")) {
    const std::string path = line.substr(0, line.find(' '));
    const int i = std::stoi(path.substr(path.rfind('f') + 1));
    // Gone by now (the resumed pull) or still its old bytes.
    if (const auto now = b.read(path)) {
      EXPECT_EQ(*now, pattern_bytes(64, i)) << path;
    }
  }

  // A trigger while the loop's pull holds the peer's slot is refused; the
  // one after the resumed pull (the loop's or this one) finds nothing left.
  const auto trigger_when_free = [&] {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    json result = only_result(b.trigger());
    while (result.value("error", std::string()).starts_with("Sync already in progress") &&
           std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      result = only_result(b.trigger());
    }
    return result;
  };
  const json resumed = trigger_when_free();
  ASSERT_EQ(resumed["ok"], true) << resumed.dump();
  EXPECT_EQ(resumed["conflicts_detected"], 0);
  EXPECT_EQ(b.listing(), wanted);
  const json idle = trigger_when_free();
  EXPECT_EQ(idle["operations_applied"], 0) << idle.dump();
  const auto conflicts = b.send("GET", "/sync/conflicts");
  EXPECT_EQ(conflicts.status, 200) << conflicts.body;
  const json listed = json::parse(conflicts.body, nullptr, false);
  EXPECT_TRUE(listed.contains("items") && listed["items"].empty()) << conflicts.body;
  b.stop();
  a.stop();
  expect_same_files(a, b, wanted);
}

// The python3 fake peer of tests/process, as a child process.
class FakePeer {
 public:
  explicit FakePeer(const std::filesystem::path& dir) : port_file_(dir / "fake-peer.port") {
    const std::string script = ZARNDB_FAKE_SYNC_PEER;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("python3", "python3", script.c_str(), port_file_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(port_file_) && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (std::filesystem::exists(port_file_)) url_ = "http://127.0.0.1:" + read_text(port_file_);
  }
  ~FakePeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  const std::string& url() const { return url_; }
  void set_mode(const std::string& mode) const {
    ASSERT_EQ(call("POST", url_ + "/control/mode", "", mode).status, 200);
  }
  json diff_requests() const { return json::parse(call("GET", url_ + "/control/requests", "").body); }
  void set_chunk(const std::string& key, const std::string& data) const {
    ASSERT_EQ(call("POST", url_ + "/control/chunk", "", json{{"key", key}, {"data", data}}.dump()).status, 200);
  }

 private:
  std::filesystem::path port_file_;
  pid_t pid_ = -1;
  std::string url_;
};

TEST_F(ReplicationProcessTest, FakePeerFailuresNameTheFaultAndKeepTheCursor) {
  FakePeer fake(dir_.path());
  ASSERT_FALSE(fake.url().empty()) << "python3 fake peer did not start";
  Node b(dir_.path(), "b");
  prepare_database(b.database_path(), seed_);
  ASSERT_NO_FATAL_FAILURE(b.start(fake.url()));

  // A pull that works sets the cursor the failures must keep.
  const json good = only_result(b.trigger());
  ASSERT_EQ(good["ok"], true) << good.dump();
  const std::uint64_t id = good["node_id"].get<std::uint64_t>();
  EXPECT_EQ(b.read("/from-fake.txt"), std::optional<std::string>(""));
  std::string cursor, chunk;  // the fake's root of a good pull, and its chunk key
  for (int i = 0; i < 32; ++i) {
    cursor += "ab";
    chunk += "5e";
  }

  const std::string peer = std::to_string(id);
  struct Case {
    const char* mode;
    std::string error_start;
  };
  const Case cases[] = {
      {"404", "Peer " + peer + " returned 404 Not Found: no sync here"},
      {"not-json", "Failed to parse diff response from peer " + peer + ": "},
      {"odd-root", "Peer " + peer + " returned unparseable root hash 'abc': "},
      {"wrong-hash-chunk", "Chunk " + chunk + " from peer " + peer + " does not match its hash (file /f)"},
      {"unpadded-base64", "Chunk " + chunk + " from peer " + peer + " is not valid Base64 (file /f)"},
      {"no-answer", "Failed to contact peer " + peer + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fake.set_mode(c.mode);
    const json r = only_result(b.trigger());
    EXPECT_EQ(r["ok"], false);
    const std::string error = r.value("error", "");
    EXPECT_TRUE(error.starts_with(c.error_start)) << error;
    EXPECT_FALSE(b.read("/f").has_value());
  }
  // Every diff after the first asked from the first pull's root.
  fake.set_mode("good");
  ASSERT_EQ(only_result(b.trigger())["ok"], true);
  const json asked = fake.diff_requests();
  ASSERT_EQ(asked.size(), 2 + std::size(cases));
  EXPECT_FALSE(asked[0].contains("since_root_hash")) << asked[0].dump();
  for (std::size_t i = 1; i < asked.size(); ++i) {
    EXPECT_EQ(asked[i].value("since_root_hash", ""), cursor) << i;
  }

  // Escaped text ("\/") is JSON too: the chunk reply is read all the same.
  const core::Bytes ones = {0xFF, 0xFF, 0xFF};  // "////" in Base64
  auto key = tree::chunk_key(ones, storage::kBlake3HashAlgorithm);
  ASSERT_TRUE(key.has_value());
  fake.set_chunk(core::to_hex(*key), core::base64_encode(ones));
  fake.set_mode("escaped");
  const json escaped = only_result(b.trigger());
  EXPECT_EQ(escaped["ok"], true) << escaped.dump();
  EXPECT_EQ(b.read("/escaped.bin"), std::optional<std::string>("\xFF\xFF\xFF"));
  b.stop();
}

}  // namespace
}  // namespace zarndb::process_testing
