// A child process stores, updates and deletes entries in a loop and reports each
// write once a tick has flushed it; it is killed with SIGKILL at a random moment.
// After every kill the database must reopen with each acknowledged entry present,
// verifying, and at least as new as the last acknowledged version. Twenty rounds
// grow the index through several stages online and, after each dirty start, reuse
// the free ranges left by superseded and deleted entries.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "tests/support/ack_reader.h"
#include "zarndb-lib/core/hash.h"
#include "zarndb-lib/engine/storage/storage_engine.h"

using namespace zarndb;
namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kChunkType = 1;

core::Hash key_of(std::uint32_t id) {
  std::uint8_t b[4];
  core::store_u32le(b, id);
  return core::blake3_prefixed("crash-key:", b);
}

// Deterministic value of (id, version): its size varies so that freed ranges get reused.
core::Bytes value_of(std::uint32_t id, std::uint32_t version) {
  std::mt19937 rng(id * 7919u + version);
  std::size_t size = 16 + rng() % 3000;
  core::Bytes v(size);
  core::store_u32le(v.data(), id);
  core::store_u32le(v.data() + 4, version);
  for (std::size_t i = 8; i < size; ++i) v[i] = std::uint8_t(rng());
  return v;
}

struct Ack {
  std::uint32_t id;
  std::uint32_t version;  // 0 = deleted
};

// The child: never returns.
[[noreturn]] void run_writer(const fs::path& db, int ack_fd, std::uint32_t first_id,
                             std::map<std::uint32_t, std::uint32_t> live, std::uint64_t seed) {
  auto engine = storage::StorageEngine::open(db);
  if (!engine) _exit(3);
  std::mt19937_64 rng(seed);
  std::uint32_t next_id = first_id;
  std::vector<Ack> pending;
  std::vector<std::uint32_t> ids;
  for (auto& [id, v] : live) ids.push_back(id);
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      unsigned pick = unsigned(rng() % 100);
      if (pick < 60 || ids.empty()) {
        std::uint32_t id = next_id++;
        if (!(*engine)->store_entry(kChunkType, key_of(id), value_of(id, 1))) _exit(4);
        live[id] = 1;
        ids.push_back(id);
        pending.push_back({id, 1});
      } else {
        std::size_t at = std::size_t(rng() % ids.size());
        std::uint32_t id = ids[at];
        if (pick < 92) {
          std::uint32_t v = ++live[id];
          if (!(*engine)->store_entry(kChunkType, key_of(id), value_of(id, v))) _exit(5);
          pending.push_back({id, v});
        } else {
          // Announced before it happens: once deleted, the id is never checked again.
          Ack intent{id, 0};
          if (::write(ack_fd, &intent, sizeof intent) != ssize_t(sizeof intent)) _exit(7);
          if (!(*engine)->mark_deleted(key_of(id))) _exit(6);
          live.erase(id);
          ids[at] = ids.back();
          ids.pop_back();
        }
      }
    }
    (*engine)->timer_tick();
    const auto* p = reinterpret_cast<const char*>(pending.data());
    std::size_t n = pending.size() * sizeof(Ack);
    while (n > 0) {
      ssize_t w = ::write(ack_fd, p, n);
      if (w <= 0) _exit(7);
      p += w;
      n -= std::size_t(w);
    }
    pending.clear();
  }
}

}  // namespace

TEST(CrashRecovery, KilledWriterLosesNoAcknowledgedEntry) {
  fs::path dir = fs::temp_directory_path() / ("zarndb-crash-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::path db = dir / "crash.zarndb";
  {
    auto engine = storage::StorageEngine::create(db);
    ASSERT_TRUE(engine) << engine.error().message();
  }

  std::map<std::uint32_t, std::uint32_t> acked;  // id -> last acknowledged version (deleted ids removed)
  std::set<std::uint32_t> ever_deleted;
  std::uint32_t next_id = 1;
  std::mt19937_64 rng(20261221);
  std::uint64_t total_acks = 0;
  std::uint64_t max_stage = 0;

  for (int round = 0; round < 20; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      run_writer(db, fds[1], next_id, acked, rng());
    }
    ::close(fds[1]);
    // Acknowledgements are read while the child runs; it is killed once it did some work.
    std::vector<Ack> acks;
    {
      zarndb::testing::AckReader<Ack> reader(fds[0]);
      acks = reader.kill_after(pid, 60, std::chrono::milliseconds(400), rng);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited on its own with status " << WEXITSTATUS(status);

    for (const Ack& a : acks) {
      if (a.version == 0) {
        acked.erase(a.id);
        ever_deleted.insert(a.id);
      } else if (!ever_deleted.count(a.id)) {
        acked[a.id] = a.version;
      }
      next_id = std::max(next_id, a.id + 1);
    }
    total_acks += acks.size();
    // Ids the child may have used without acknowledging them are never reused.
    next_id += 100000;

    auto engine = storage::StorageEngine::open(db);
    ASSERT_TRUE(engine) << "round " << round << ": " << engine.error().message();
    for (const auto& [id, version] : acked) {
      auto e = (*engine)->get_entry_verified(key_of(id));
      ASSERT_TRUE(e) << "round " << round << " id " << id << ": " << e.error().message();
      ASSERT_TRUE(e->has_value()) << "round " << round << ": acknowledged id " << id << " is missing";
      const core::Bytes& v = (*e)->value;
      ASSERT_GE(v.size(), 8u);
      std::uint32_t found_version = core::load_u32le(v.data() + 4);
      ASSERT_EQ(core::load_u32le(v.data()), id);
      ASSERT_GE(found_version, version) << "round " << round << ": id " << id << " went back in time";
      ASSERT_EQ(v, value_of(id, found_version)) << "round " << round << ": id " << id;
      // Whatever the child wrote last may be newer than its last acknowledgement.
      acked[id] = found_version;
    }
    max_stage = std::max<std::uint64_t>(max_stage, (*engine)->kv_status().stage);
  }
  EXPECT_GT(total_acks, 1000u) << "the writer barely ran; the test proves little";
  EXPECT_GE(max_stage, 1u) << "the index never grew past its first stage";
  fs::remove_all(dir);
}
