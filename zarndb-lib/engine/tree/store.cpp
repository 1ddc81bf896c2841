// Storing whole files, single chunks, and finalising chunked uploads.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/content_type.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/event_payload.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/metrics/metrics.h"

namespace zarndb::tree {

namespace {

using storage::Counter;

constexpr std::uint8_t kChunkType = storage::code_of(storage::EntryType::Chunk);
constexpr std::uint8_t kFileRecordType = storage::code_of(storage::EntryType::FileRecord);
constexpr std::string_view kStoreHistogram = "zarndb_file_store_duration_seconds";
constexpr std::string_view kOctetStream = "application/octet-stream";

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

core::EngineError root_refusal() { return core::EngineError::invalid_input("Cannot store at root path"); }

// A supplied type that the content-type rule would keep must be well formed.
core::Status check_supplied_type(const std::optional<std::string>& supplied) {
  if (!supplied || supplied->empty() || *supplied == kOctetStream) return {};
  if (!is_valid_content_type(*supplied))
    return core::fail(core::EngineError::invalid_input(fmt::format("Invalid content type: {}", *supplied)));
  return {};
}

// A version's record, as written under its three keys.
struct WrittenRecord {
  FileRecord record;
  core::Bytes identity_key;
  std::optional<std::uint64_t> previous_size;  // the size of the version it replaced
};

// Writes the record of a new version under its three keys. Requires the
// tree-writer mutex from reading the previous version on, so concurrent
// stores of one path count one new file and carry created_at over in a fixed
// order.
core::Result<WrittenRecord> write_record(DirectoryOps& ops, const std::string& p, std::string ct,
                                         std::uint64_t total_size, std::vector<core::Bytes> chunk_hashes, bool sys) {
  storage::StorageEngine& engine = ops.engine();
  const std::size_t H = ops.digest_length();
  const std::uint16_t alg = ops.hash_algorithm();
  const std::uint8_t flags = sys ? storage::kFlagSystem : 0;

  core::Bytes path_key = ZARN_TRY(file_path_key(p, alg));
  std::optional<FileRecord> previous;
  const std::optional<StoredEntry> prev = ZARN_TRY(engine.get_entry(path_key));
  if (prev) previous = ZARN_TRY(FileRecord::deserialize(prev->value, H, prev->header.entry_version));

  FileRecord record = FileRecord::make_new(p, std::move(ct), total_size, std::move(chunk_hashes), engine.clock().now_ms());
  if (previous) record.created_at = previous->created_at;
  core::Bytes bytes = ZARN_TRY(record.serialize(H));
  core::Bytes content_key = ZARN_TRY(file_content_key(bytes, alg));
  core::Bytes identity_key = ZARN_TRY(file_identity_key(p, record.content_type, record.chunk_hashes, alg));
  // One append of the three, under one writer lock.
  storage::EntryBatch batch;
  batch.push(kFileRecordType, std::move(content_key), bytes, flags);
  batch.push(kFileRecordType, identity_key, bytes, flags);
  batch.push(kFileRecordType, std::move(path_key), std::move(bytes), flags);
  ZARN_TRY(engine.store_batch(std::move(batch)));
  WrittenRecord written{std::move(record), std::move(identity_key), std::nullopt};
  if (previous) written.previous_size = previous->total_size;
  return written;
}

// Counts a linked version and announces it.
void count_and_announce(storage::StorageEngine& engine, const RequestContext& ctx, const std::string& p,
                        const WrittenRecord& w) {
  auto counters = engine.counters();
  counters->add(Counter::Writes);
  counters->add(Counter::BytesWritten, w.record.total_size);
  if (!w.previous_size) {
    counters->add(Counter::Files);
    counters->add(Counter::LogicalData, w.record.total_size);
  } else {
    counters->shift(Counter::LogicalData, *w.previous_size, w.record.total_size);
  }

  EntryEvent event;
  event.path = p;
  event.entry_type = "file";
  event.content_type = w.record.content_type;
  event.size = w.record.total_size;
  event.hash = w.record.chunk_hashes.empty() ? std::string() : core::to_hex(w.record.chunk_hashes.front());
  event.created_at = static_cast<std::int64_t>(w.record.created_at);
  event.updated_at = static_cast<std::int64_t>(w.record.updated_at);
  ctx.emit("entries_created", entries_payload({event}));
}

// Writes a new version and links it into its parent, alone.
core::Result<FileRecord> write_file_version(DirectoryOps& ops, const RequestContext& ctx, const std::string& p,
                                            std::string ct, std::uint64_t total_size,
                                            std::vector<core::Bytes> chunk_hashes, bool sys) {
  storage::StorageEngine& engine = ops.engine();
  TreeWriterLock lock(ops.state().writer_mutex);
  WrittenRecord w = ZARN_TRY(write_record(ops, p, std::move(ct), total_size, std::move(chunk_hashes), sys));
  ZARN_TRY(ops.update_parent_directories(p, file_child_entry(w.record, w.identity_key, engine.clock().now_ms())));
  count_and_announce(engine, ctx, p, w);
  return std::move(w.record);
}

}  // namespace

// A version waiting in the tree's queue. The run's writer sets `result`,
// then `done` under the queue mutex and wakes the version's writer, which
// reads `result` only after seeing `done`; until then the version is the
// queue's. The writer waits on `wake` for that, or for its turn to write.
// Counting and announcing a linked version is left to its writer, outside
// the tree-writer mutex.
struct PendingVersion {
  const RequestContext* ctx;
  std::string path;
  std::string content_type;
  std::uint64_t total_size = 0;
  std::vector<core::Bytes> chunk_hashes;
  storage::GroupCommit* scope;  // the writer's: its changes and tickets go there
  std::optional<core::Result<FileRecord>> result;  // a refusal, or
  std::optional<WrittenRecord> written;            // the linked version, announced by its writer
  bool done = false;  // under the queue mutex
  std::condition_variable_any wake;  // notified under the queue mutex
};

namespace {

// One run of queued versions is at most this many, and its records about
// this many bytes, so that a large write cannot hold back small ones long.
constexpr std::size_t kMaxRunVersions = 64;
constexpr std::size_t kMaxRunRecordBytes = 1 << 20;

// Takes the next run off the queue: the versions in queue order up to the
// first one whose path is a directory of another in the run, or below a file
// of the run (those wait for the next run, so each run links like the same
// writes made one by one). Requires the tree-writer mutex.
std::vector<PendingVersion*> take_run(TreeState& state, std::size_t H) {
  std::vector<PendingVersion*> run;
  std::unordered_set<std::string> files;
  std::unordered_set<std::string> dirs;
  std::size_t bytes = 0;
  core::MutexLock lock(state.version_queue_mu);
  while (!state.version_queue.empty() && run.size() < kMaxRunVersions) {
    PendingVersion* v = state.version_queue.front();
    const std::size_t size = v->path.size() + v->content_type.size() + v->chunk_hashes.size() * H;
    if (!run.empty() && bytes + size > kMaxRunRecordBytes) break;
    bool clash = dirs.contains(v->path);
    std::vector<std::string> ancestors;
    for (auto a = parent_path(v->path); a && !clash; a = parent_path(*a)) {
      clash = files.contains(*a);
      ancestors.push_back(*a);
    }
    if (clash && !run.empty()) break;
    files.insert(v->path);
    dirs.insert(ancestors.begin(), ancestors.end());
    bytes += size;
    run.push_back(v);
    state.version_queue.pop_front();
  }
  return run;
}

// check_write_path within a run: the directories found clear of files and
// symlinks stay clear for the rest of it (the tree-writer mutex is held, and
// no version of a run lies below a file of it), so siblings look them up once.
core::Status check_run_path(const storage::StorageEngine& engine, const std::string& p,
                            std::unordered_set<std::string>& clear) {
  ZARN_TRY(check_directory_depth(p));
  const std::uint16_t alg = engine.hash_algorithm();
  std::vector<std::string> checked;
  for (std::optional<std::string> a = parent_path(p); a && *a != "/" && !clear.contains(*a); a = parent_path(*a)) {
    const core::Bytes file_key = ZARN_TRY(file_path_key(*a, alg));
    const core::Bytes link_key = ZARN_TRY(symlink_path_key(*a, alg));
    if (engine.has_entry(file_key) || engine.has_entry(link_key)) {
      return core::fail(core::EngineError::already_exists(*a));
    }
    checked.push_back(*a);
  }
  // Only a walk that found every ancestor clear vouches for them.
  clear.insert(checked.begin(), checked.end());
  return {};
}

// Writes a run: each version's record in queue order (on behalf of its
// writer, whose GroupCommit records the changes), then every parent link at
// once. When the links fail together, each is made alone, so that every
// version gets its own answer. Requires the tree-writer mutex.
void write_run(DirectoryOps& ops, const std::vector<PendingVersion*>& run) {
  storage::StorageEngine& engine = ops.engine();
  std::vector<LinkedChild> links;
  std::vector<std::pair<PendingVersion*, WrittenRecord>> written;
  std::unordered_set<std::string> clear_dirs;
  for (PendingVersion* v : run) {
    storage::GroupCommit::Acting acting(v->scope);
    auto w = [&]() -> core::Result<WrittenRecord> {
      // Checked again now that the tree cannot change under it.
      ZARN_TRY(check_run_path(engine, v->path, clear_dirs));
      return write_record(ops, v->path, std::move(v->content_type), v->total_size, std::move(v->chunk_hashes),
                          false);
    }();
    if (!w) {
      v->result = core::fail(w.error());
      continue;
    }
    links.push_back(LinkedChild{v->path, file_child_entry(w->record, w->identity_key, engine.clock().now_ms())});
    written.emplace_back(v, std::move(*w));
  }
  if (written.empty()) return;

  core::Status linked = [&] {
    // Recorded as the last written version's: should its flush fail, every
    // version of the run fails with it.
    storage::GroupCommit::Acting acting(written.back().first->scope);
    return link_children(ops, links);
  }();
  std::vector<bool> ok(written.size(), true);
  if (!linked) {
    for (std::size_t i = 0; i < written.size(); ++i) {
      storage::GroupCommit::Acting acting(written[i].first->scope);
      if (auto s = ops.update_parent_directories(links[i].path, links[i].child); !s) {
        written[i].first->result = core::fail(s.error());
        ok[i] = false;
      }
    }
  }
  // Each version's operation ends with its link: the HEAD that carries them
  // settles now, and each writer waits for the header write naming it.
  const std::uint64_t ticket = storage::GroupCommit::settle_heads(engine);
  for (std::size_t i = 0; i < written.size(); ++i) {
    auto& [v, w] = written[i];
    if (!ok[i]) continue;
    if (ticket != 0 && v->scope != nullptr) v->scope->join(ticket);
    v->written = std::move(w);
  }
}

// Queues the version. When no run is being written its writer writes the
// next one (its own among them); otherwise it sleeps until a run has written
// its version, or until it is first in the queue once a run ends. Only one
// thread at a time takes the tree-writer mutex for runs, and a writer whose
// version went into another's run is woken once, with its answer.
core::Result<FileRecord> write_file_version_queued(DirectoryOps& ops, const RequestContext& ctx, const std::string& p,
                                                   std::string ct, std::uint64_t total_size,
                                                   std::vector<core::Bytes> chunk_hashes) {
  TreeState& state = ops.state();
  PendingVersion mine{&ctx, p, std::move(ct), total_size, std::move(chunk_hashes),
                      storage::GroupCommit::current(ops.engine()), std::nullopt, std::nullopt, false, {}};
  core::MutexLock queue_lock(state.version_queue_mu);
  state.version_queue.push_back(&mine);
  for (;;) {
    while (!mine.done && state.run_writing) mine.wake.wait(queue_lock);
    if (mine.done) {
      if (!mine.written) return std::move(*mine.result);
      queue_lock.unlock();
      count_and_announce(ops.engine(), ctx, p, *mine.written);
      return std::move(mine.written->record);
    }
    state.run_writing = true;
    queue_lock.unlock();
    std::vector<PendingVersion*> run;
    {
      // Whatever happens here, the run's writers get an answer and the next
      // writer its turn.
      struct Publish {
        TreeState& state;
        std::vector<PendingVersion*>& run;
        ~Publish() {
          core::MutexLock lock(state.version_queue_mu);
          state.run_writing = false;
          for (PendingVersion* v : run) {
            if (!v->result && !v->written) {
              v->result = core::fail(core::EngineError::io("The file version was not written"));
            }
            v->done = true;
            v->wake.notify_one();
          }
          if (!state.version_queue.empty()) state.version_queue.front()->wake.notify_one();
        }
      } publish{state, run};
      TreeWriterLock lock(state.writer_mutex);
      run = take_run(state, ops.digest_length());
      write_run(ops, run);
    }
    queue_lock.lock();
  }
}

// The version is the whole of its operation and links like a batch: it may
// share its directories' rewrite with other writers'.
bool may_queue(const DirectoryOps& ops, bool whole_operation, bool sys) {
  return whole_operation && !sys && !ops.deferring();
}

}  // namespace

core::Result<FileRecord> DirectoryOps::store_file(const RequestContext& ctx, std::string_view path,
                                                  core::ByteView data,
                                                  const std::optional<std::string>& content_type) {
  const auto start = std::chrono::steady_clock::now();
  const std::string p = normalize_path(path);
  const bool whole_operation = !storage::GroupCommit::in_operation();
  auto result = with_group_commit(engine_, [&]() -> core::Result<FileRecord> {
    TransactionGuard tx(engine_);
    if (p == "/") return core::fail(root_refusal());
    ZARN_TRY(check_supplied_type(content_type));
    ZARN_TRY(check_write_path(engine_, p));

    const bool sys = is_system_path(p);
    const std::uint8_t flags = sys ? storage::kFlagSystem : 0;
    const std::uint16_t alg = hash_algorithm();
    std::string ct = resolve_content_type(data, content_type);

    auto counters = engine_.counters();
    std::vector<core::Bytes> chunks;
    chunks.reserve((data.size() + kChunkSize - 1) / kChunkSize);
    for (std::size_t at = 0; at < data.size(); at += kChunkSize) {
      core::ByteView chunk = data.subspan(at, std::min(kChunkSize, data.size() - at));
      core::Bytes key = ZARN_TRY(chunk_key(chunk, alg));
      if (engine_.has_entry(key)) {
        counters->add(Counter::DedupHits);
      } else {
        ZARN_TRY(engine_.store_entry(kChunkType, key, chunk, flags, storage::kCompressionNone));
        counters->add(Counter::Chunks);
        counters->add(Counter::ChunkData, chunk.size());
      }
      chunks.push_back(std::move(key));
    }
    if (may_queue(*this, whole_operation, sys))
      return write_file_version_queued(*this, ctx, p, std::move(ct), data.size(), std::move(chunks));
    return write_file_version(*this, ctx, p, std::move(ct), data.size(), std::move(chunks), sys);
  });
  metrics::histogram(kStoreHistogram).record(seconds_since(start));
  return result;
}

core::Result<core::Bytes> DirectoryOps::store_chunk(core::ByteView data) {
  core::Bytes key = ZARN_TRY(chunk_key(data, hash_algorithm()));
  auto counters = engine_.counters();
  if (engine_.has_entry(key)) {
    counters->add(Counter::DedupHits);
    return key;
  }
  ZARN_TRY(engine_.store_entry(kChunkType, key, data, 0, storage::kCompressionNone));
  counters->add(Counter::Chunks);
  counters->add(Counter::ChunkData, data.size());
  return key;
}

core::Result<FileRecord> DirectoryOps::finalize_file(const RequestContext& ctx, std::string_view path,
                                                     std::vector<core::Bytes> chunk_hashes, std::uint64_t total_size,
                                                     const std::optional<std::string>& content_type,
                                                     core::ByteView sniff) {
  const auto start = std::chrono::steady_clock::now();
  const std::string p = normalize_path(path);
  const bool whole_operation = !storage::GroupCommit::in_operation();
  return with_group_commit(engine_, [&]() -> core::Result<FileRecord> {
    TransactionGuard tx(engine_);
    if (p == "/") return core::fail(root_refusal());
    ZARN_TRY(check_supplied_type(content_type));
    ZARN_TRY(check_write_path(engine_, p));

    // Only stored chunks may be named: any other entry under a listed key would
    // otherwise become readable as this file's content. An index lookup each,
    // no chunk data is read.
    const std::size_t H = digest_length();
    std::vector<std::string> missing;
    for (const auto& h : chunk_hashes) {
      if (h.size() != H) {
        return core::fail(core::EngineError::invalid_input(
            fmt::format("Invalid chunk hash length: {} bytes (expected {})", h.size(), H)));
      }
      auto kv = engine_.kv_get(h);
      if (!kv || kv->deleted() || kv->kind() != static_cast<std::uint8_t>(kv::KvKind::Chunk))
        missing.push_back(core::to_hex(h));
    }
    if (!missing.empty()) {
      return core::fail(core::EngineError::invalid_input(
          fmt::format("Missing {} chunk(s): {}", missing.size(), fmt::join(missing, ", "))));
    }

    std::string ct = resolve_content_type(sniff, content_type);
    const bool sys = is_system_path(p);
    // The chunks were stored before their path was known.
    if (sys) ZARN_TRY(engine_.add_entry_flags(chunk_hashes, storage::kFlagSystem));
    core::Result<FileRecord> record =
        may_queue(*this, whole_operation, sys)
            ? write_file_version_queued(*this, ctx, p, std::move(ct), total_size, std::move(chunk_hashes))
            : write_file_version(*this, ctx, p, std::move(ct), total_size, std::move(chunk_hashes), sys);
    if (record) metrics::histogram(kStoreHistogram).record(seconds_since(start));
    return record;
  });
}

}  // namespace zarndb::tree
