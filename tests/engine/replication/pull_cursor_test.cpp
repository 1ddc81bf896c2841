// The time a pull's cursor stands for, on a clock the test steps: a local
// write landing while a pull runs is newer than that pull's cursor, so the
// peer's later change to the path keeps it in a conflict record; the pull's
// own writes and deletions are no local changes for the next pull, across a
// restart too, while a deletion pulled from one peer stands against another
// peer's older copy, and a pull from one peer never takes what a pull from
// another is applying for a local write.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "tests/http/test_server.h"
#include "tests/support/stepped_clock.h"
#include "tests/support/temp_dir.h"
#include "zarndb-lib/core/base64.h"
#include "zarndb-lib/core/hash.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/replication/conflict_store.h"
#include "zarndb-lib/engine/replication/peer_registry.h"
#include "zarndb-lib/engine/replication/pulled_versions.h"
#include "zarndb-lib/engine/replication/sync_engine.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/system/system_store.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/keys.h"

namespace zarndb::replication {
namespace {

using nlohmann::json;
using std::chrono::seconds;

constexpr std::uint64_t kPeer = 5;
constexpr std::uint64_t kOtherPeer = 6;

core::Bytes bytes_of(std::string_view s) { return core::Bytes(s.begin(), s.end()); }
std::string root(char c) { return std::string(64, c); }

// A peer answering the diffs the test scripts, by the root each is asked
// from, and the chunks of the files in them.
class ScriptedPeer {
 public:
  ScriptedPeer() { server_.emplace([this](http::Request& r) { return answer(r); }); }
  std::string url() const { return server_->base_url(); }

  // A file entry of a diff, its chunk (keyed by `alg`) served from now on.
  json file(std::uint16_t alg, const std::string& path, const std::string& content) {
    const core::Bytes data = bytes_of(content);
    const std::string key = core::to_hex(tree::chunk_key(data, alg).value());
    std::lock_guard lock(mu_);
    chunks_[key] = data;
    return {{"path", path}, {"hash", key}, {"size", data.size()}, {"content_type", "text/plain"},
            {"chunk_hashes", {key}}};
  }
  // The answer to a diff asked from `since` ("" for none).
  void diff(const std::string& since, const std::string& to, json changes) {
    std::lock_guard lock(mu_);
    diffs_[since] = json{{"root_hash", to}, {"changes", std::move(changes)}}.dump();
  }

 private:
  http::Task<http::Response> answer(http::Request& r) {
    auto body = co_await r.read_body();
    if (!body) co_return http::Response::text(400, "no body");
    const json asked = json::parse(body->begin(), body->end());
    std::lock_guard lock(mu_);
    if (r.path == "/sync/diff") {
      auto it = diffs_.find(asked.value("since_root_hash", std::string()));
      if (it == diffs_.end()) co_return http::Response::text(409, "unknown root");
      co_return http::Response::json(200, it->second);
    }
    json chunks = json::array();
    for (const json& h : asked["hashes"]) {
      chunks.push_back({{"hash", h}, {"data", core::base64_encode(chunks_.at(h.get<std::string>()))}});
    }
    co_return http::Response::json(200, json{{"chunks", chunks}}.dump());
  }

  std::mutex mu_;
  std::map<std::string, std::string> diffs_;
  std::map<std::string, core::Bytes> chunks_;
  std::optional<http::testing::TestServer> server_;
};

// The pulling node: its database on the stepped clock and a sync engine
// whose pulls run `landing` once applied, before the cursor moves.
class Puller {
 public:
  Puller(const std::filesystem::path& path, const core::Clock& clock, const std::string& peer_url,
         std::function<void()>& landing, std::optional<std::string> other_url = std::nullopt) {
    database::OpenOptions open;
    open.clock = &clock;
    auto opened = database::Database::open_or_create(path, open);
    if (!opened) throw std::runtime_error(opened.error().message());
    db_ = std::move(*opened);
    peers_->add_peer({kPeer, peer_url, std::nullopt});
    peers_->activate_peer(kPeer);
    if (other_url) {
      peers_->add_peer({kOtherPeer, *other_url, std::nullopt});
      peers_->activate_peer(kOtherPeer);
    }
    SyncOptions options;
    options.on_applied = [&landing] {
      if (landing) landing();
    };
    options.on_files_committed = [this] {
      if (committed) std::exchange(committed, nullptr)();
    };
    engine_ = std::make_unique<SyncEngine>(db_, peers_, options);
  }

  // Runs once, in the next pull that commits user files, before it notes them.
  std::function<void()> committed;

  database::Database& db() { return *db_; }
  tree::DirectoryOps ops() { return tree::DirectoryOps(db_->tree()); }
  SyncOutcome pull(std::uint64_t peer = kPeer) { return engine_->sync_peer_blocking(peer); }
  void write(const std::string& path, const std::string& content) {
    ASSERT_TRUE(ops().store_file(events::RequestContext::system(), path, bytes_of(content), std::nullopt));
  }
  std::optional<std::string> read(const std::string& path) {
    auto bytes = ops().read_file(path);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }

 private:
  std::shared_ptr<database::Database> db_;
  std::shared_ptr<PeerManager> peers_ = std::make_shared<PeerManager>();
  std::unique_ptr<SyncEngine> engine_;
};

TEST(PullCursorTest, ALocalWriteLandingWhileAPullAppliesIsKeptWhenThePeerLaterChangesThePath) {
  zarndb::testing::TempDir dir;
  zarndb::testing::SteppedClock clock;
  std::function<void()> landing;
  const auto path = dir.file("node.zarndb");
  ScriptedPeer peer;
  auto node = std::make_unique<Puller>(path, clock, peer.url(), landing);
  const std::uint16_t alg = node->db().engine().hash_algorithm();
  node->write("/gone.txt", "here before the first pull");

  peer.diff("", root('0'), json::object());
  peer.diff(root('0'), root('1'), {{"files_added", {peer.file(alg, "/pulled.txt", "v1")}},
                                   {"files_deleted", {{{"path", "/gone.txt"}}}}});
  peer.diff(root('1'), root('2'),
            {{"files_modified", {peer.file(alg, "/pulled.txt", "v2"), peer.file(alg, "/p.txt", "peer")}},
             {"files_added", {peer.file(alg, "/gone.txt", "back on the peer")}}});
  peer.diff(root('2'), root('2'), json::object());

  auto notes = [&] { return system::SystemStore::read_raw(node->db().tree(), pulled_versions_path()).value(); };
  clock.step(seconds(1));
  ASSERT_TRUE(node->pull());  // the cursor stands
  EXPECT_FALSE(notes().has_value());  // nothing to keep, nothing written
  clock.step(seconds(1));
  // A path the pull does not touch, written after its writes and deletion.
  landing = [&] {
    clock.step(seconds(1));
    node->write("/p.txt", "written while the pull applied");
    clock.step(seconds(1));
  };
  auto first = node->pull();
  landing = nullptr;
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->operations_applied, 2u);
  ASSERT_EQ(node->read("/pulled.txt"), std::optional<std::string>("v1"));
  ASSERT_FALSE(node->read("/gone.txt").has_value());
  auto local = node->ops().get_file_record("/p.txt");
  ASSERT_TRUE(local && *local);
  const std::string loser =
      core::to_hex(tree::file_identity_key("/p.txt", (*local)->content_type, (*local)->chunk_hashes, alg).value());

  // What the pull wrote and deleted is noted in the database, not only in memory.
  node.reset();
  node = std::make_unique<Puller>(path, clock, peer.url(), landing);
  clock.step(seconds(1));
  auto second = node->pull();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->conflicts_detected, 1u);  // only the local write
  EXPECT_EQ(node->read("/pulled.txt"), std::optional<std::string>("v2"));
  EXPECT_EQ(node->read("/gone.txt"), std::optional<std::string>("back on the peer"));
  EXPECT_EQ(node->read("/p.txt"), std::optional<std::string>("peer"));
  auto record = get_conflict(node->db().tree(), "/p.txt");
  ASSERT_TRUE(record && *record);
  EXPECT_EQ(json::parse(**record)["loser"]["hash"], loser);
  EXPECT_FALSE(get_conflict(node->db().tree(), "/pulled.txt").value().has_value());
  auto resolved = resolve_conflict(node->db().tree(), events::RequestContext::system(), "/p.txt", "loser");
  ASSERT_TRUE(resolved && resolved->resolved);
  EXPECT_EQ(node->read("/p.txt"), std::optional<std::string>("written while the pull applied"));

  // One peer: its next cursor postdates every note, and none is kept; the
  // pulls after that write no notes.
  clock.step(seconds(1));
  auto idle = node->pull();
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_EQ(idle->operations_applied, 0u);
  EXPECT_EQ(notes(), std::optional<core::Bytes>(bytes_of("{}")));
  auto stored = node->ops().get_file_record(pulled_versions_path());
  ASSERT_TRUE(stored && *stored);
  clock.step(seconds(1));
  ASSERT_TRUE(node->pull());
  auto after = node->ops().get_file_record(pulled_versions_path());
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->updated_at, (*stored)->updated_at);
}

// A file one peer deleted reaches another peer before that peer learns of the
// deletion: its copy, older than the deletion pulled here, stays away.
TEST(PullCursorTest, ADeletionPulledFromOnePeerStandsAgainstAnotherPeersOlderCopy) {
  zarndb::testing::TempDir dir;
  zarndb::testing::SteppedClock clock;
  std::function<void()> landing;
  ScriptedPeer deleting, late;
  Puller node(dir.file("node.zarndb"), clock, deleting.url(), landing, late.url());
  const std::uint16_t alg = node.db().engine().hash_algorithm();
  deleting.diff("", root('0'), json::object());
  deleting.diff(root('0'), root('1'), {{"files_added", {deleting.file(alg, "/d.txt", "made on the first peer")}}});
  deleting.diff(root('1'), root('2'), {{"files_deleted", {{{"path", "/d.txt"}}}}});
  late.diff("", root('a'), json::object());
  late.diff(root('a'), root('b'), {{"files_added", {late.file(alg, "/d.txt", "made on the first peer")}}});

  for (std::uint64_t id : {kPeer, kOtherPeer}) ASSERT_TRUE(node.pull(id));  // both cursors stand
  for (int i = 0; i < 2; ++i) {
    clock.step(seconds(1));
    auto pulled = node.pull(kPeer);
    ASSERT_TRUE(pulled) << pulled.error();
    EXPECT_EQ(pulled->operations_applied, 1u);
  }
  ASSERT_FALSE(node.read("/d.txt").has_value());
  clock.step(seconds(1));
  auto from_late = node.pull(kOtherPeer);
  ASSERT_TRUE(from_late) << from_late.error();
  EXPECT_EQ(from_late->operations_applied, 0u);
  EXPECT_FALSE(node.read("/d.txt").has_value());
}

TEST(PullCursorTest, APullRacingAnotherPeersPullKeepsTheRecordOfTheLocalWrite) {
  zarndb::testing::TempDir dir;
  zarndb::testing::SteppedClock clock;
  std::function<void()> landing;
  ScriptedPeer first, second;
  Puller node(dir.file("node.zarndb"), clock, first.url(), landing, second.url());
  const std::uint16_t alg = node.db().engine().hash_algorithm();
  first.diff("", root('0'), json::object());
  first.diff(root('0'), root('1'), {{"files_modified", {first.file(alg, "/s.txt", "from the first peer")}}});
  second.diff("", root('a'), json::object());
  second.diff(root('a'), root('b'), {{"files_modified", {second.file(alg, "/s.txt", "from the second peer")}}});
  for (std::uint64_t id : {kPeer, kOtherPeer}) ASSERT_TRUE(node.pull(id));  // both cursors stand
  clock.step(seconds(1));
  node.write("/s.txt", "written here");
  auto local = node.ops().get_file_record("/s.txt");
  ASSERT_TRUE(local && *local);
  const std::string loser =
      core::to_hex(tree::file_identity_key("/s.txt", (*local)->content_type, (*local)->chunk_hashes, alg).value());
  clock.step(seconds(1));

  // The second peer's pull starts the moment the first one's version is
  // committed and has half a second to finish before that version is noted.
  std::future<SyncOutcome> racing;
  node.committed = [&] {
    racing = std::async(std::launch::async, [&] { return node.pull(kOtherPeer); });
    (void)racing.wait_for(std::chrono::milliseconds(500));
  };
  auto pulled = node.pull(kPeer);
  ASSERT_TRUE(pulled) << pulled.error();
  ASSERT_TRUE(racing.valid());
  const SyncOutcome raced = racing.get();
  ASSERT_TRUE(raced) << raced.error();
  EXPECT_EQ(pulled->conflicts_detected + raced->conflicts_detected, 1u);
  EXPECT_EQ(node.read("/s.txt"), std::optional<std::string>("from the second peer"));
  auto record = get_conflict(node.db().tree(), "/s.txt");
  ASSERT_TRUE(record && *record);
  EXPECT_EQ(json::parse(**record)["loser"]["hash"], loser);
  auto resolved = resolve_conflict(node.db().tree(), events::RequestContext::system(), "/s.txt", "loser");
  ASSERT_TRUE(resolved && resolved->resolved);
  EXPECT_EQ(node.read("/s.txt"), std::optional<std::string>("written here"));
}

}  // namespace
}  // namespace zarndb::replication
