// Power loss under the storage engine: entries, updates, deletions, batches
// and HEAD moves are written through a file that loses power at a random
// write (unsynced pages kept, dropped or torn). After each of twenty crashes
// the database opens; every acknowledged write reads back verified and no
// older than acknowledged; whatever else is there reads back whole as one of
// the versions written; HEAD is the acknowledged one or the one in flight, and
// the entry it names is there.
// A write is acknowledged once a synced step returned after it: a tick, or a
// HEAD move (whose header write syncs the log first). The rounds run on one
// database, so dirty starts, free-range reuse and index growth pile up.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "tests/engine/storage/engine_fixture.h"
#include "tests/support/power_loss.h"
#include "zarndb-lib/core/hash.h"
#include "zarndb-lib/engine/storage/storage_engine.h"

namespace zarndb::storage {
namespace {

using engine_testing::TempDir;
using zarndb::testing::PowerLossRound;

constexpr std::uint8_t kChunk = code_of(EntryType::Chunk);
constexpr int kRounds = 20;
constexpr int kOpsPerRound = 400;

core::Bytes key_of(std::uint32_t id) {
  std::uint8_t b[4];
  core::store_u32le(b, id);
  core::Hash h = core::blake3_prefixed("power-key:", b);
  return core::Bytes(h.begin(), h.end());
}

// Deterministic value of (id, version); sizes vary so that free ranges are reused.
core::Bytes value_of(std::uint32_t id, std::uint32_t version) {
  std::mt19937 rng(id * 7919u + version);
  core::Bytes v(16 + rng() % 3000);
  core::store_u32le(v.data(), id);
  core::store_u32le(v.data() + 4, version);
  for (std::size_t i = 8; i < v.size(); ++i) v[i] = std::uint8_t(rng());
  return v;
}

core::Bytes head_of(std::uint32_t n) {
  std::uint8_t b[4];
  core::store_u32le(b, n);
  core::Hash h = core::blake3_prefixed("power-head:", b);
  return core::Bytes(h.begin(), h.end());
}
// The entry a HEAD names.
core::Bytes head_value(std::uint32_t n) { return core::to_bytes("head " + std::to_string(n)); }

// What the rounds wrote and what the database owes them.
struct Model {
  std::map<std::uint32_t, std::uint32_t> acked;    // live id -> acknowledged version
  std::map<std::uint32_t, std::uint32_t> written;  // id -> newest version written
  std::set<std::uint32_t> deleting;  // ids a deletion was tried on: their presence is not owed
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pending;  // written since the last acknowledgement
  core::Bytes head;                  // acknowledged HEAD
  core::Bytes initial_head;          // of the new database: names nothing
  std::vector<core::Bytes> heads_in_flight;
  std::uint32_t next_id = 1;
  std::uint32_t next_head = 1;

  void acknowledge() {
    for (auto [id, version] : pending) {
      if (!deleting.contains(id)) acked[id] = std::max(acked[id], version);
    }
    pending.clear();
  }
};

class Workload {
 public:
  Workload(StorageEngine& engine, Model& model, PowerLossRound& round)
      : engine_(engine), m_(model), round_(round) {}

  void run() {
    auto& rng = round_.rng();
    for (int op = 0; op < kOpsPerRound && !round_.crashed(); ++op) {
      const unsigned pick = unsigned(rng() % 100);
      if (pick < 45 || m_.acked.empty()) {
        store(m_.next_id++);
      } else if (pick < 72) {
        store(live_id());
      } else if (pick < 76) {
        const std::uint32_t id = live_id();
        m_.deleting.insert(id);
        m_.acked.erase(id);
        (void)engine_.mark_deleted(key_of(id));
      } else if (pick < 86) {
        batch(false);
      } else if (pick < 93) {
        batch(true);
      } else if (pick < 96) {
        // HEAD names an entry written before it, as the root of a tree.
        const std::uint32_t n = m_.next_head++;
        const core::Bytes head = head_of(n);
        m_.heads_in_flight.push_back(head);
        if (engine_.store_entry(kChunk, head, head_value(n)) && engine_.set_head_hash(head)) acknowledge_with_head(head);
      } else {
        tick();
      }
      if (op % 32 == 31) tick();
    }
  }

 private:
  std::uint32_t live_id() {
    auto it = m_.acked.begin();
    std::advance(it, static_cast<long>(round_.rng()() % m_.acked.size()));
    return it->first;
  }
  std::uint32_t next_version(std::uint32_t id) { return m_.written[id] + 1; }

  void store(std::uint32_t id) {
    const std::uint32_t v = next_version(id);
    m_.written[id] = v;
    if (engine_.store_entry(kChunk, key_of(id), value_of(id, v))) m_.pending.emplace_back(id, v);
  }

  void batch(bool with_head) {
    EntryBatch b;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> in_batch;
    const int n = 1 + int(round_.rng()() % 6);
    for (int i = 0; i < n; ++i) {
      const std::uint32_t id = round_.rng()() % 2 == 0 || m_.acked.empty() ? m_.next_id++ : live_id();
      if (std::any_of(in_batch.begin(), in_batch.end(), [&](const auto& e) { return e.first == id; })) continue;
      const std::uint32_t v = next_version(id);
      m_.written[id] = v;
      b.push(kChunk, key_of(id), value_of(id, v));
      in_batch.emplace_back(id, v);
    }
    if (!with_head) {
      if (engine_.store_batch(std::move(b))) m_.pending.insert(m_.pending.end(), in_batch.begin(), in_batch.end());
      return;
    }
    const std::uint32_t head_number = m_.next_head++;
    const core::Bytes head = head_of(head_number);
    b.push(kChunk, head, head_value(head_number));
    m_.heads_in_flight.push_back(head);
    if (engine_.store_batch_with_head(std::move(b), head)) {
      m_.pending.insert(m_.pending.end(), in_batch.begin(), in_batch.end());
      acknowledge_with_head(head);
    }
  }

  // A synced header write returned: it synced the log before itself.
  void acknowledge_with_head(const core::Bytes& head) {
    if (round_.crashed()) return;
    m_.acknowledge();
    m_.head = head;
    m_.heads_in_flight.clear();
  }

  void tick() {
    engine_.timer_tick();
    // The tick reports nothing: it counts only if the machine still ran after it.
    if (!round_.crashed()) m_.acknowledge();
  }

  StorageEngine& engine_;
  Model& m_;
  PowerLossRound& round_;
};

// The database after a crash: opens, owes every acknowledged write, shows no
// torn one. Brings the model to what the database now holds.
void check_after_crash(const std::filesystem::path& db, Model& m, const std::string& trace) {
  auto opened = StorageEngine::open(db);
  ASSERT_TRUE(opened) << opened.error().message() << "\n" << trace;
  StorageEngine& engine = **opened;
  for (const auto& [id, newest] : m.written) {
    auto got = engine.get_entry_verified(key_of(id));
    ASSERT_TRUE(got) << "id " << id << ": " << got.error().message() << "\n" << trace;
    auto owed = m.acked.find(id);
    if (!*got) {
      ASSERT_TRUE(owed == m.acked.end()) << "acknowledged id " << id << " v" << owed->second << " is lost\n" << trace;
      continue;
    }
    const core::Bytes& v = (*got)->value;
    ASSERT_GE(v.size(), 8u);
    const std::uint32_t version = core::load_u32le(v.data() + 4);
    ASSERT_EQ(core::load_u32le(v.data()), id) << trace;
    ASSERT_GE(version, 1u) << trace;
    ASSERT_LE(version, newest) << "id " << id << " holds a version never written\n" << trace;
    ASSERT_EQ(v, value_of(id, version)) << "id " << id << " v" << version << "\n" << trace;
    if (owed != m.acked.end()) {
      ASSERT_GE(version, owed->second) << "id " << id << " went back in time\n" << trace;
    }
    // What the database holds now is what it owes from here on (the clean
    // close below makes it durable).
    if (!m.deleting.contains(id)) m.acked[id] = version;
  }
  const core::Bytes head = engine.head_hash();
  const bool known = head == m.head || std::find(m.heads_in_flight.begin(), m.heads_in_flight.end(), head) !=
                                           m.heads_in_flight.end();
  ASSERT_TRUE(known) << "HEAD is " << core::to_hex(head) << ", acknowledged " << core::to_hex(m.head) << "\n" << trace;
  if (head != m.initial_head) {
    auto named = engine.get_entry_verified(head);
    ASSERT_TRUE(named && *named) << "HEAD " << core::to_hex(head) << " names nothing\n" << trace;
    ASSERT_TRUE(core::as_chars((*named)->value).starts_with("head ")) << trace;
  }
  m.head = head;
  m.heads_in_flight.clear();
  m.pending.clear();
}

TEST(PowerLoss, StorageEngineKeepsEveryAcknowledgedWriteAndShowsNoTornOne) {
  TempDir dir;
  const auto db = dir.file("power.zarndb");
  {
    auto created = StorageEngine::create(db);
    ASSERT_TRUE(created) << created.error().message();
  }
  Model model;
  model.head = model.initial_head = engine_testing::header_on_disk(db).first.head_hash;
  std::uint64_t max_stage = 0;
  int crashed_inside = 0;
  for (int r = 0; r < kRounds; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    PowerLossRound round(20270101, r, 900);
    {
      auto engine = StorageEngine::open(db, round.opener());
      ASSERT_TRUE(engine) << engine.error().message();
      Workload(**engine, model, round).run();
      crashed_inside += round.crashed() ? 1 : 0;
      round.crash();
    }
    check_after_crash(db, model, round.trace());
    if (HasFatalFailure()) return;
    auto engine = StorageEngine::open(db);
    ASSERT_TRUE(engine);
    max_stage = std::max<std::uint64_t>(max_stage, (*engine)->kv_status().stage);
  }
  EXPECT_GE(crashed_inside, kRounds / 2) << "most crashes should land inside the workload";
  EXPECT_GE(max_stage, 1u) << "the index never grew past its first stage";
  EXPECT_GT(model.acked.size(), 500u) << "the rounds barely wrote";
}

}  // namespace
}  // namespace zarndb::storage
