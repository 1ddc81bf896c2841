// Storage engine figures, each as a ratio against an anchor measured in the same run:
//  1. storing 256 KiB values vs. a loop of write() + BLAKE3 of the same bytes to a plain file;
//  2. storing 1,000,000 entries of 100 bytes vs. LevelDB puts of the same keys (sync=false, one
//     synced put per 512, as often as the engine syncs its index), and point lookups in that
//     database vs. LMDB reading the same keys;
//  3. open after a clean stop vs. the dirty-start rebuild, and the rebuild's MB/s vs. reading
//     the file from the page cache.
// Sizes can be lowered for a quick look: ZARNDB_BENCH_KEYS, ZARNDB_BENCH_VALUES.
#include <fcntl.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <lmdb.h>
#include <unistd.h>

#include <memory>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "bench/bench_util.h"
#include "zarndb-lib/engine/storage/file_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"

using namespace zarndb;
using bench::seconds_since;
using Clock = std::chrono::steady_clock;

namespace {

std::uint64_t env_u64(const char* name, std::uint64_t dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : dflt;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench failed: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(core::Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}
void must(core::Status r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message());
}

void report(const char* name, double ours, double anchor, const char* unit, const char* target) {
  std::printf("%-34s zarndb %12.1f %-9s anchor %12.1f %-9s ratio %6.3f  (target %s)\n", name, ours, unit,
              anchor, unit, ours / anchor, target);
}

// --- 1. storing 256 KiB values ---
void bench_store_large_values() {
  const std::uint64_t count = env_u64("ZARNDB_BENCH_VALUES", 1024);
  const std::size_t size = 256 * 1024;
  std::vector<core::Bytes> values;
  for (std::uint64_t i = 0; i < 16; ++i) values.push_back(bench::random_bytes(size, i));
  auto dir = bench::temp_dir("store");
  const double mb = double(count) * size / 1e6;

  // The plain anchor never flushes; the engine makes its log durable each time the index
  // flushes (every 512 entries), so a second anchor flushes at the same points.
  auto plain_loop = [&](bool flush_every_512) {
    auto plain = dir / "plain.bin";
    int fd = ::open(plain.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0) die("open plain file");
    auto t0 = Clock::now();
    volatile std::uint8_t sink = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      const auto& v = values[i % values.size()];
      core::Hash h = core::blake3(v);
      sink = sink ^ h[0];
      if (::write(fd, v.data(), v.size()) != ssize_t(v.size())) die("write");
      if (flush_every_512 && (i + 1) % 512 == 0) ::fdatasync(fd);
    }
    double s = seconds_since(t0);
    ::close(fd);
    std::filesystem::remove(plain);
    return s;
  };
  double best_anchor = 1e30, best_synced_anchor = 1e30, best_ours = 1e30;
  for (int rep = 0; rep < 3; ++rep) {
    best_anchor = std::min(best_anchor, plain_loop(false));
    best_synced_anchor = std::min(best_synced_anchor, plain_loop(true));

    auto db = dir / "store.zarndb";
    std::filesystem::remove(db);
    auto engine = must(storage::StorageEngine::create(db), "create");
    auto t1 = Clock::now();
    for (std::uint64_t i = 0; i < count; ++i) {
      auto key = bench::key_for(i);
      must(engine->store_entry(1, key, values[i % values.size()]), "store_entry");
    }
    best_ours = std::min(best_ours, seconds_since(t1));
    engine.reset();
    std::filesystem::remove(db);
  }
  report("store 256 KiB values", mb / best_ours, mb / best_anchor, "MB/s", ">= 0.8");
  report("  anchor flushing every 512", mb / best_ours, mb / best_synced_anchor, "MB/s", "-");
}

// --- 2 and 3: a database of many small entries ---
struct Lookups {
  double ours_per_s = 0, lmdb_per_s = 0;
};

Lookups bench_lookups(const std::filesystem::path& db, const std::filesystem::path& lmdb_dir, std::uint64_t keys,
                      const core::Bytes& value) {
  // LMDB with the same keys and values.
  MDB_env* env = nullptr;
  MDB_dbi dbi;
  if (mdb_env_create(&env) || mdb_env_set_mapsize(env, std::size_t(8) << 30) ||
      mdb_env_open(env, lmdb_dir.c_str(), MDB_NOSYNC | MDB_NOMETASYNC, 0644))
    die("lmdb open");
  {
    MDB_txn* txn;
    mdb_txn_begin(env, nullptr, 0, &txn);
    mdb_dbi_open(txn, nullptr, 0, &dbi);
    for (std::uint64_t i = 0; i < keys; ++i) {
      auto k = bench::key_for(i);
      MDB_val mk{k.size(), k.data()}, mv{value.size(), const_cast<std::uint8_t*>(value.data())};
      if (mdb_put(txn, dbi, &mk, &mv, 0)) die("mdb_put");
    }
    if (mdb_txn_commit(txn)) die("mdb commit");
  }

  std::vector<std::uint64_t> order(keys);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937_64(42));
  std::vector<core::Hash> probe;
  probe.reserve(keys);
  for (auto i : order) probe.push_back(bench::key_for(i));

  Lookups out;
  auto engine = must(storage::StorageEngine::open(db), "open for lookups");
  for (int rep = 0; rep < 3; ++rep) {
    std::size_t bytes = 0;
    auto t0 = Clock::now();
    for (const auto& k : probe) {
      auto e = must(engine->get_entry(k), "get_entry");
      if (!e) die("key missing");
      bytes += e->value.size();
    }
    out.ours_per_s = std::max(out.ours_per_s, double(keys) / seconds_since(t0));
    if (bytes != keys * value.size()) die("value sizes");

    MDB_txn* txn;
    mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
    bytes = 0;
    auto t1 = Clock::now();
    for (const auto& k : probe) {
      MDB_val mk{k.size(), const_cast<std::uint8_t*>(k.data())}, mv;
      if (mdb_get(txn, dbi, &mk, &mv)) die("mdb_get");
      // Copy out, as the engine hands out owned bytes.
      core::Bytes copy(static_cast<std::uint8_t*>(mv.mv_data), static_cast<std::uint8_t*>(mv.mv_data) + mv.mv_size);
      bytes += copy.size();
    }
    out.lmdb_per_s = std::max(out.lmdb_per_s, double(keys) / seconds_since(t1));
    mdb_txn_abort(txn);
    if (bytes != keys * value.size()) die("lmdb value sizes");
  }
  mdb_env_close(env);
  return out;
}

double read_file_seconds(const std::filesystem::path& p) {
  std::vector<char> buf(1 << 20);
  int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) die("open for read");
  auto t0 = Clock::now();
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  double s = seconds_since(t0);
  ::close(fd);
  return s;
}

void bench_small_entry_database() {
  const std::uint64_t keys = env_u64("ZARNDB_BENCH_KEYS", 1'000'000);
  const core::Bytes value = bench::random_bytes(100, 7);
  auto dir = bench::temp_dir("small");
  auto db = dir / "small.zarndb";
  auto lmdb_dir = dir / "lmdb";
  std::filesystem::create_directories(lmdb_dir);

  double fill_s = 0;
  {
    auto engine = must(storage::StorageEngine::create(db), "create");
    auto t0 = Clock::now();
    for (std::uint64_t i = 0; i < keys; ++i) must(engine->store_entry(1, bench::key_for(i), value), "store");
    fill_s = seconds_since(t0);
    std::printf("(filled %llu entries in %.2f s)\n", (unsigned long long)keys, fill_s);
    must(engine->shutdown(), "shutdown");
  }
  {
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* raw = nullptr;
    if (!leveldb::DB::Open(options, (dir / "leveldb").string(), &raw).ok()) die("leveldb open");
    std::unique_ptr<leveldb::DB> ldb(raw);
    leveldb::WriteOptions quiet, synced;
    synced.sync = true;
    const leveldb::Slice v(reinterpret_cast<const char*>(value.data()), value.size());
    auto t0 = Clock::now();
    for (std::uint64_t i = 0; i < keys; ++i) {
      const core::Hash k = bench::key_for(i);
      const leveldb::Slice ks(reinterpret_cast<const char*>(k.data()), k.size());
      if (!ldb->Put((i + 1) % 512 == 0 ? synced : quiet, ks, v).ok()) die("leveldb put");
    }
    const double level_s = seconds_since(t0);
    report("store 1M x 100 B entries", double(keys) / fill_s, double(keys) / level_s, "puts/s", ">= 0.5");
  }

  auto lookups = bench_lookups(db, lmdb_dir, keys, value);
  report("point lookups, 1M keys", lookups.ours_per_s, lookups.lmdb_per_s, "lookups/s", ">= 1.0");

  // Clean open: best of three.
  double clean = 1e30;
  for (int rep = 0; rep < 3; ++rep) {
    auto t0 = Clock::now();
    auto engine = must(storage::StorageEngine::open(db), "clean open");
    clean = std::min(clean, seconds_since(t0));
    if (engine->kv_status().needs_rebuild) die("clean open rebuilt");
  }

  // Dirty start: zero the hot tail the header names, so the open rebuilds from the log.
  double dirty = 1e30;
  for (int rep = 0; rep < 3; ++rep) {
    {
      auto f = must(core::open_file(db, core::OpenMode::ReadWrite), "open file");
      auto [header, slot] = must(storage::FileHeader::read_from(*f), "read header");
      (void)slot;
      core::Bytes zeros(18, 0);
      must(f->write_all_at(zeros, header.hot_tail_offset), "zero hot tail");
    }
    auto t0 = Clock::now();
    auto engine = must(storage::StorageEngine::open(db), "dirty open");
    dirty = std::min(dirty, seconds_since(t0));
    if (!engine->has_entry(bench::key_for(keys / 2))) die("rebuild lost a key");
  }
  report("open: clean vs dirty rebuild", clean * 1e3, dirty * 1e3, "ms", "<= 0.05");

  // The rebuild reads the entry log (not the index block); cat reads the whole file.
  double log_mb = 0;
  {
    auto f = must(core::open_file(db, core::OpenMode::ReadOnly), "open file");
    auto [header, slot] = must(storage::FileHeader::read_from(*f), "read header");
    (void)slot;
    log_mb = double(header.hot_tail_offset - (header.kv_block_offset + header.kv_block_length)) / 1e6;
  }
  const double file_mb = double(std::filesystem::file_size(db)) / 1e6;
  double cat = 1e30;
  for (int rep = 0; rep < 3; ++rep) cat = std::min(cat, read_file_seconds(db));
  report("rebuild vs cat from page cache", log_mb / dirty, file_mb / cat, "MB/s", ">= 0.3");
}

}  // namespace

int main() {
  bench_store_large_values();
  bench_small_entry_database();
  bench::remove_temp_dirs();
  return 0;
}
