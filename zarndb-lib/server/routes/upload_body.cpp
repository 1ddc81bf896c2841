#include "zarndb-lib/server/routes/upload_body.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zarndb-lib/core/thread_annotations.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/kv/kv_kind.h"
#include "zarndb-lib/engine/storage/engine_counters.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/compress.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/http/blocking.h"

namespace zarndb::server::routes {

namespace {

static_assert(kUploadChunkSize == tree::kChunkSize, "uploads cut files as the tree does");

// What one chunk job hands back; default-constructible for the channel.
struct ChunkOutcome {
  std::optional<core::Bytes> key;
  std::optional<core::EngineError> error;
  std::string failure;  // an exception's text
};

using OutcomeChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ChunkOutcome)>;

// One chunk on its way through the blocking pool. The job holds the slot too,
// so a request that gives up early leaves nothing dangling behind.
struct ChunkSlot {
  explicit ChunkSlot(const boost::asio::any_io_executor& ex) : done(ex, 1) {}
  OutcomeChannel done;
  bool final_partial = false;
};

std::shared_ptr<ChunkSlot> start_chunk_job(const boost::asio::any_io_executor& ex,
                                           std::shared_ptr<database::Database> database, core::Bytes data,
                                           bool final_partial) {
  auto slot = std::make_shared<ChunkSlot>(ex);
  slot->final_partial = final_partial;
  boost::asio::post(http::blocking_pool(), [slot, database = std::move(database), data = std::move(data)]() mutable {
    ChunkOutcome outcome;
    try {
      auto key = tree::DirectoryOps(database->tree()).store_chunk(data);
      if (key) {
        outcome.key = std::move(*key);
      } else {
        outcome.error = std::move(key.error());
      }
    } catch (const std::exception& e) {
      outcome.failure = e.what();
    } catch (...) {
      outcome.failure = "unknown failure";
    }
    // Capacity 1 and one sender: never refused.
    (void)slot->done.try_send(boost::system::error_code{}, std::move(outcome));
    slot.reset();  // see wait_for_release
  });
  return slot;
}

// The job drops its slot right after sending. Waiting for that (a matter of
// instructions) leaves the request the last owner, so the channel is
// destroyed on the request's side while its executor still exists, never on
// a pool thread after the request and its executor are gone.
void wait_for_release(const std::shared_ptr<ChunkSlot>& slot) {
  while (slot.use_count() > 1) std::this_thread::yield();
  std::atomic_thread_fence(std::memory_order_acquire);
}

StreamedBodyError chunk_error(const ChunkSlot& slot, ChunkOutcome outcome) {
  StreamedBodyError e{slot.final_partial ? StreamedBodyError::Kind::FinalChunkFailed
                                         : StreamedBodyError::Kind::ChunkFailed,
                      std::move(outcome.error), std::move(outcome.failure)};
  if (!e.engine_error && e.detail.empty()) e.detail = "chunk job ended without a result";
  return e;
}

// The chunks of one body on their way through the blocking pool, collected
// in body order.
class ChunkPipeline {
 public:
  ChunkPipeline(boost::asio::any_io_executor ex, std::shared_ptr<database::Database> database)
      : ex_(std::move(ex)), database_(std::move(database)) {}

  // Hands `chunk` to the pool, first waiting for the oldest job when the
  // pipeline is full.
  http::Task<std::optional<StreamedBodyError>> push(core::Bytes chunk, bool final_partial, StreamedBody& out) {
    if (in_flight_.size() >= kUploadChunksInFlight) {
      if (auto failed = co_await collect_oldest(out)) co_return failed;
    }
    out.total_size += chunk.size();
    in_flight_.push_back(start_chunk_job(ex_, database_, std::move(chunk), final_partial));
    co_return std::nullopt;
  }

  // Waits for every job still running, their results dropped: a job finishing
  // later would post to a channel of an executor that may be gone by then.
  http::Task<void> abandon() {
    while (!in_flight_.empty()) {
      std::shared_ptr<ChunkSlot> slot = std::move(in_flight_.front());
      in_flight_.pop_front();
      (void)co_await slot->done.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      wait_for_release(slot);
    }
  }

  http::Task<std::optional<StreamedBodyError>> drain(StreamedBody& out) {
    while (!in_flight_.empty()) {
      if (auto failed = co_await collect_oldest(out)) co_return failed;
    }
    co_return std::nullopt;
  }

 private:
  http::Task<std::optional<StreamedBodyError>> collect_oldest(StreamedBody& out) {
    std::shared_ptr<ChunkSlot> slot = std::move(in_flight_.front());
    in_flight_.pop_front();
    auto [ec, outcome] =
        co_await slot->done.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    wait_for_release(slot);
    if (ec) {
      ChunkOutcome failed;
      failed.failure = ec.message();
      co_return chunk_error(*slot, std::move(failed));
    }
    if (!outcome.key) co_return chunk_error(*slot, std::move(outcome));
    out.chunk_hashes.push_back(std::move(*outcome.key));
    co_return std::nullopt;
  }

  boost::asio::any_io_executor ex_;
  std::shared_ptr<database::Database> database_;
  std::deque<std::shared_ptr<ChunkSlot>> in_flight_;
};

}  // namespace

http::Task<std::expected<StreamedBody, StreamedBodyError>> store_streamed_body(
    std::shared_ptr<database::Database> database, http::BodyReader& body, std::uint64_t limit,
    bool keep_lone_chunk) {
  using Kind = StreamedBodyError::Kind;
  if (auto declared = body.declared_length(); declared && *declared > limit) {
    co_return std::unexpected(StreamedBodyError{Kind::TooLarge, std::nullopt, {}});
  }

  StreamedBody out;
  ChunkPipeline pipeline(co_await boost::asio::this_coro::executor, std::move(database));
  core::Bytes buffer;
  buffer.reserve(kUploadChunkSize);
  std::uint64_t received = 0;

  for (;;) {
    auto piece = co_await body.next();
    if (!piece) {
      co_await pipeline.abandon();
      co_return std::unexpected(StreamedBodyError{
          piece.error() == http::BodyError::TooLarge ? Kind::TooLarge : Kind::BodyUnreadable, std::nullopt, {}});
    }
    if (!*piece) break;
    const core::Bytes& data = **piece;
    received += data.size();
    if (received > limit) {
      co_await pipeline.abandon();
      co_return std::unexpected(StreamedBodyError{Kind::TooLarge, std::nullopt, {}});
    }

    if (out.sniff.size() < kSniffPrefixSize) {
      const std::size_t n = std::min(data.size(), kSniffPrefixSize - out.sniff.size());
      out.sniff.insert(out.sniff.end(), data.begin(), data.begin() + std::ptrdiff_t(n));
    }
    for (std::size_t at = 0; at < data.size();) {
      const std::size_t n = std::min(data.size() - at, kUploadChunkSize - buffer.size());
      buffer.insert(buffer.end(), data.begin() + std::ptrdiff_t(at), data.begin() + std::ptrdiff_t(at + n));
      at += n;
      if (buffer.size() == kUploadChunkSize) {
        core::Bytes full = std::exchange(buffer, core::Bytes{});
        buffer.reserve(kUploadChunkSize);
        if (auto failed = co_await pipeline.push(std::move(full), false, out)) {
          co_await pipeline.abandon();
          co_return std::unexpected(std::move(*failed));
        }
      }
    }
  }
  if (!buffer.empty() && keep_lone_chunk && out.total_size == 0) {
    out.total_size = buffer.size();
    out.lone_chunk = std::move(buffer);
  } else if (!buffer.empty()) {
    if (auto failed = co_await pipeline.push(std::move(buffer), true, out)) {
      co_await pipeline.abandon();
      co_return std::unexpected(std::move(*failed));
    }
  }
  if (auto failed = co_await pipeline.drain(out)) {
    co_await pipeline.abandon();
    co_return std::unexpected(std::move(*failed));
  }
  co_return out;
}

namespace {

// The chunk's zstd frame, in a buffer the pool thread keeps, sized once for
// the largest chunk the route takes: no allocation and no clearing per chunk.
// Nullopt when compression fails.
std::optional<core::ByteView> compress_chunk(core::ByteView data) {
  static const std::size_t capacity = tree::zstd_bound(kUploadChunkSize);
  thread_local const std::unique_ptr<std::uint8_t[]> frame = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  if (data.size() > kUploadChunkSize) {
    // Only direct callers store longer chunks.
    thread_local core::Bytes longer;
    if (!tree::zstd_compress_into(data, 1, longer)) return std::nullopt;
    return core::ByteView(longer);
  }
  auto n = tree::zstd_compress_to(data, 1, core::MutableByteView(frame.get(), capacity));
  if (!n) return std::nullopt;
  return core::ByteView(frame.get(), *n);
}

// Concurrent chunk stores take turns here rather than on the engine's writer
// lock: that lock hands itself from one waiting writer to the next, so a
// queue of uploads paid a thread wake-up between every two chunks while the
// lock sat idle. Whoever finds no store running stores every chunk queued
// for its engine, one after the other, and wakes their owners once done;
// chunks queued meanwhile go with the next turn.
//
// Only short values take turns. The engine starts the writeback of a value
// of 128 KiB or more after its locks (a chunk that did not compress): done in
// a turn, those would queue behind each other instead of overlapping.
constexpr std::size_t kTurnValueBelow = 128 * 1024;

class ChunkStoreTurns {
 public:
  struct Chunk {
    storage::StorageEngine* engine = nullptr;
    core::ByteView key;
    core::ByteView value;  // owned by the waiting caller
    std::uint8_t compression = storage::kCompressionNone;
    core::Result<std::uint64_t> offset = std::uint64_t{0};
    std::exception_ptr thrown;
    bool done = false;
  };

  core::Result<std::uint64_t> store(Chunk& chunk) {
    core::MutexLock lock(mu_);
    queued_.push_back(&chunk);
    while (!chunk.done) {
      if (storing_) {
        stored_.wait(lock);
        continue;
      }
      std::vector<Chunk*> turn;
      try {
        turn.reserve(queued_.size());
      } catch (...) {
        std::erase(queued_, &chunk);  // nothing may point at it once it is gone
        throw;
      }
      storing_ = true;
      auto others = std::stable_partition(queued_.begin(), queued_.end(),
                                          [&](const Chunk* c) { return c->engine != chunk.engine; });
      turn.assign(others, queued_.end());
      queued_.erase(others, queued_.end());
      lock.unlock();
      for (Chunk* c : turn) {
        try {
          c->offset = c->engine->store_entry(storage::code_of(storage::EntryType::Chunk), c->key, c->value, 0,
                                             c->compression);
        } catch (...) {
          c->thrown = std::current_exception();
        }
      }
      lock.lock();
      for (Chunk* c : turn) c->done = true;
      storing_ = false;
      stored_.notify_all();
    }
    if (chunk.thrown) std::rethrow_exception(chunk.thrown);
    return std::move(chunk.offset);
  }

 private:
  core::Mutex mu_;
  std::condition_variable_any stored_;
  std::vector<Chunk*> queued_ GUARDED_BY(mu_);
  bool storing_ GUARDED_BY(mu_) = false;
};

ChunkStoreTurns& chunk_store_turns() {
  static auto* turns = new ChunkStoreTurns;  // pool threads may still store at exit
  return *turns;
}

}  // namespace

bool chunk_present(const storage::StorageEngine& engine, core::ByteView key) {
  const std::optional<kv::KvEntry> entry = engine.kv_get(key);
  return entry && !entry->deleted() &&
         entry->kind() == kv::kind_for_entry_type(storage::code_of(storage::EntryType::Chunk));
}

core::Result<std::string_view> store_uploaded_chunk(core::ByteView key, core::ByteView data, tree::TreeHandle tree) {
  using storage::Counter;
  storage::StorageEngine& engine = tree.engine();
  auto counters = engine.counters();
  if (chunk_present(engine, key)) {
    counters->add(Counter::DedupHits);
    return kChunkExists;
  }
  std::optional<core::ByteView> frame;
  // A compression failure only costs space: the chunk goes in as it is.
  if (data.size() >= kChunkCompressMin) frame = compress_chunk(data);
  const bool compressed = frame.has_value();
  const core::ByteView value = compressed ? *frame : data;
  const std::uint8_t compression = compressed ? storage::kCompressionZstd : storage::kCompressionNone;
  const std::uint8_t chunk_type = storage::code_of(storage::EntryType::Chunk);
  std::uint64_t offset = 0;
  if (value.size() < kTurnValueBelow) {
    ChunkStoreTurns::Chunk chunk;
    chunk.engine = &engine;
    chunk.key = key;
    chunk.value = value;
    chunk.compression = compression;
    offset = ZARN_TRY(chunk_store_turns().store(chunk));
  } else {
    offset = ZARN_TRY(engine.store_entry(chunk_type, key, value, 0, compression));
  }
  tree.state().recent_chunks.remember(key, offset, data.size());
  counters->add(Counter::Chunks);
  counters->add(Counter::ChunkData, data.size());
  counters->add(Counter::Writes);
  counters->add(Counter::BytesWritten, data.size());
  return kChunkCreated;
}

}  // namespace zarndb::server::routes
