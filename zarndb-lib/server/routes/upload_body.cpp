#include "zarndb-lib/server/routes/upload_body.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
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

// zstd frames of the largest chunk the route takes, kept for reuse: a fresh
// buffer of that size would fault in new pages for every chunk. A frame
// stays with its chunk until stored, so it cannot be a per-thread buffer.
class FrameBuffers {
 public:
  using Buffer = std::unique_ptr<std::uint8_t[]>;

  FrameBuffers() { free_.reserve(kKept); }  // give() then never allocates

  static std::size_t capacity() {
    static const std::size_t bound = tree::zstd_bound(kUploadChunkSize);
    return bound;
  }
  Buffer take() {
    {
      core::MutexLock lock(mu_);
      if (!free_.empty()) {
        Buffer b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::make_unique_for_overwrite<std::uint8_t[]>(capacity());
  }
  void give(Buffer b) {
    if (!b) return;
    core::MutexLock lock(mu_);
    if (free_.size() < kKept) free_.push_back(std::move(b));
  }

 private:
  static constexpr std::size_t kKept = 64;
  core::Mutex mu_;
  std::vector<Buffer> free_ GUARDED_BY(mu_);
};

FrameBuffers& frame_buffers() {
  static auto* buffers = new FrameBuffers;  // pool threads may still store at exit
  return *buffers;
}

// Only short values take turns. The engine starts the writeback of a value
// of 128 KiB or more after its locks (a chunk that did not compress): done in
// a turn, those would queue behind each other instead of overlapping.
constexpr std::size_t kTurnValueBelow = 128 * 1024;

// One client-cut chunk on its way into the log: looked up, compressed, then
// stored. finish() runs once, on the thread that stored it, right after its
// own store; the owner may be gone once it returns.
class ChunkStore {
 public:
  explicit ChunkStore(tree::TreeHandle tree) : tree_(tree) {}
  virtual ~ChunkStore() = default;
  ChunkStore(const ChunkStore&) = delete;
  ChunkStore& operator=(const ChunkStore&) = delete;

  // kChunkExists (counted) when the chunk is stored already; else readies
  // the value to store. `data` must outlive the store.
  std::optional<std::string_view> prepare(core::ByteView key, core::ByteView data) {
    storage::StorageEngine& engine = tree_.engine();
    if (chunk_present(engine, key)) {
      engine.counters()->add(storage::Counter::DedupHits);
      return kChunkExists;
    }
    key_ = key;
    content_length_ = data.size();
    value_ = data;
    compression_ = storage::kCompressionNone;
    // A compression failure only costs space: the chunk goes in as it is.
    if (data.size() >= kChunkCompressMin) {
      if (data.size() <= kUploadChunkSize) {
        if (!frame_) frame_ = frame_buffers().take();
        auto n = tree::zstd_compress_to(data, 1, core::MutableByteView(frame_.get(), FrameBuffers::capacity()));
        if (n) {
          value_ = core::ByteView(frame_.get(), *n);
          compression_ = storage::kCompressionZstd;
        }
      } else if (tree::zstd_compress_into(data, 1, longer_frame_)) {
        // Only direct callers store longer chunks.
        value_ = core::ByteView(longer_frame_);
        compression_ = storage::kCompressionZstd;
      }
    }
    // Hashed here, where chunks are readied side by side, not in the store
    // turn they take one after another.
    auto digest = storage::compute_entry_hash(storage::code_of(storage::EntryType::Chunk), key_, value_,
                                              engine.hash_algorithm());
    if (digest) entry_digest_ = *digest;
    return std::nullopt;
  }

  // Stores what prepare() readied and runs finish(), maybe on another thread.
  void store();

  // The store itself; called by whichever thread stores.
  void write() noexcept {
    core::Result<std::uint64_t> offset = std::uint64_t{0};
    std::exception_ptr thrown;
    try {
      offset = tree_.engine().store_entry(storage::code_of(storage::EntryType::Chunk), key_, value_, 0, compression_,
                                          entry_digest_ ? &*entry_digest_ : nullptr);
    } catch (...) {
      thrown = std::current_exception();
    }
    finish(std::move(offset), thrown);
  }

 protected:
  // The outcome of a store: noted for the commit and counted once it holds.
  core::Result<std::string_view> settle(core::Result<std::uint64_t> offset) {
    if (!offset) return core::fail(std::move(offset.error()));
    tree_.state().recent_chunks.remember(key_, *offset, content_length_);
    auto counters = tree_.engine().counters();
    counters->add(storage::Counter::Chunks);
    counters->add(storage::Counter::ChunkData, content_length_);
    counters->add(storage::Counter::Writes);
    counters->add(storage::Counter::BytesWritten, content_length_);
    return kChunkCreated;
  }
  void release_frame() { frame_buffers().give(std::move(frame_)); }

 private:
  virtual void finish(core::Result<std::uint64_t> offset, std::exception_ptr thrown) noexcept = 0;

  tree::TreeHandle tree_;
  core::ByteView key_;
  core::ByteView value_;
  std::uint64_t content_length_ = 0;
  std::uint8_t compression_ = storage::kCompressionNone;
  std::optional<core::Hash> entry_digest_;
  FrameBuffers::Buffer frame_;
  core::Bytes longer_frame_;
};

// Concurrent chunk stores take turns here rather than on the engine's writer
// lock: that lock hands itself from one waiting writer to the next, so a
// queue of uploads paid a thread wake-up between every two chunks while the
// lock sat idle. Whoever finds no store running stores every chunk queued,
// one after the other, finishing each as soon as it is written, until none
// is left; the others hand their chunk over and go on with other work.
class ChunkStoreTurns {
 public:
  void submit(ChunkStore& chunk) {
    core::MutexLock lock(mu_);
    queued_.push_back(&chunk);  // the only step that may throw: nothing is queued then
    if (storing_) return;
    storing_ = true;
    std::vector<ChunkStore*> turn = std::move(spare_);
    while (!queued_.empty()) {
      turn.clear();
      turn.swap(queued_);
      lock.unlock();
      for (ChunkStore* c : turn) c->write();  // never touched again after its finish()
      lock.lock();
    }
    turn.clear();
    spare_ = std::move(turn);
    storing_ = false;
  }

 private:
  core::Mutex mu_;
  std::vector<ChunkStore*> queued_ GUARDED_BY(mu_);
  std::vector<ChunkStore*> spare_ GUARDED_BY(mu_);  // the other buffer, so a turn allocates nothing
  bool storing_ GUARDED_BY(mu_) = false;
};

ChunkStoreTurns& chunk_store_turns() {
  static auto* turns = new ChunkStoreTurns;  // pool threads may still store at exit
  return *turns;
}

void ChunkStore::store() {
  if (value_.size() < kTurnValueBelow) {
    chunk_store_turns().submit(*this);
  } else {
    write();
  }
}

// A store whose caller waits on its own thread.
class WaitedChunk final : public ChunkStore {
 public:
  using ChunkStore::ChunkStore;
  ~WaitedChunk() override { release_frame(); }

  core::Result<std::string_view> run(core::ByteView key, core::ByteView data) {
    if (auto exists = prepare(key, data)) return *exists;
    store();
    done_.acquire();
    if (thrown_) std::rethrow_exception(thrown_);
    return std::move(outcome_);
  }

 private:
  void finish(core::Result<std::uint64_t> offset, std::exception_ptr thrown) noexcept override {
    try {
      if (!thrown) outcome_ = settle(std::move(offset));
    } catch (...) {
      thrown = std::current_exception();
    }
    thrown_ = thrown;
    done_.release();
  }

  core::Result<std::string_view> outcome_ = kChunkExists;
  std::exception_ptr thrown_;
  std::binary_semaphore done_{0};
};

// A route's chunk: stored from the pool, its request resumed straight from
// the thread that stored it.
template <class Handler>
class RoutedChunk final : public ChunkStore {
 public:
  using Outcome = std::expected<core::Result<std::string_view>, std::string>;

  RoutedChunk(Handler handler, std::shared_ptr<database::Database> database, core::Hash key, core::Bytes data)
      : ChunkStore(database->tree()),
        handler_(std::move(handler)),
        work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler_))),
        database_(std::move(database)),
        key_(key),
        data_(std::move(data)) {}

  // On a pool thread.
  static void run(std::unique_ptr<RoutedChunk> self) noexcept {
    try {
      if (auto exists = self->prepare(core::ByteView(self->key_.data(), self->key_.size()), self->data_)) {
        complete(std::move(self), Outcome(*exists));
        return;
      }
    } catch (const std::exception& e) {
      complete(std::move(self), std::unexpected(std::string(e.what())));
      return;
    } catch (...) {
      complete(std::move(self), std::unexpected(std::string("unknown failure")));
      return;
    }
    RoutedChunk* chunk = self.release();  // finish() takes it back
    try {
      chunk->store();
    } catch (const std::exception& e) {
      // Only queueing throws, before anything was handed over.
      complete(std::unique_ptr<RoutedChunk>(chunk), std::unexpected(std::string(e.what())));
    } catch (...) {
      complete(std::unique_ptr<RoutedChunk>(chunk), std::unexpected(std::string("unknown failure")));
    }
  }

 private:
  void finish(core::Result<std::uint64_t> offset, std::exception_ptr thrown) noexcept override {
    std::unique_ptr<RoutedChunk> self(this);
    Outcome out;
    try {
      if (thrown) std::rethrow_exception(thrown);
      out = settle(std::move(offset));
    } catch (const std::exception& e) {
      out = std::unexpected(std::string(e.what()));
    } catch (...) {
      out = std::unexpected(std::string("unknown failure"));
    }
    complete(std::move(self), std::move(out));
  }

  // Hands the outcome to the request on its own executor. Everything the
  // chunk holds goes first: once resumed, the request may end the program.
  static void complete(std::unique_ptr<RoutedChunk> self, Outcome out) noexcept {
    {
      Handler done = std::move(self->handler_);
      auto busy = std::move(self->work_);
      self->release_frame();
      self.reset();
      auto executor = boost::asio::get_associated_executor(done);
      boost::asio::dispatch(executor, [done = std::move(done), out = std::move(out)]() mutable {
        std::move(done)(std::move(out));
      });
    }
    http::detail::job_finished();
  }

  Handler handler_;
  decltype(boost::asio::make_work_guard(boost::asio::get_associated_executor(std::declval<Handler&>()))) work_;
  std::shared_ptr<database::Database> database_;
  core::Hash key_;
  core::Bytes data_;
};

}  // namespace

bool chunk_present(const storage::StorageEngine& engine, core::ByteView key) {
  const std::optional<kv::KvEntry> entry = engine.kv_get(key);
  return entry && !entry->deleted() &&
         entry->kind() == kv::kind_for_entry_type(storage::code_of(storage::EntryType::Chunk));
}

core::Result<std::string_view> store_uploaded_chunk(core::ByteView key, core::ByteView data, tree::TreeHandle tree) {
  WaitedChunk chunk(tree);
  return chunk.run(key, data);
}

http::Task<std::expected<core::Result<std::string_view>, std::string>> upload_chunk_job(
    std::shared_ptr<database::Database> database, core::Hash key, core::Bytes data) {
  using Outcome = std::expected<core::Result<std::string_view>, std::string>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Outcome)>(
      [](auto handler, std::shared_ptr<database::Database> db, core::Hash chunk_key, core::Bytes bytes) {
        using Chunk = RoutedChunk<decltype(handler)>;
        auto chunk = std::make_unique<Chunk>(std::move(handler), std::move(db), chunk_key, std::move(bytes));
        http::detail::job_started();
        boost::asio::post(http::blocking_pool(), [chunk = std::move(chunk)]() mutable { Chunk::run(std::move(chunk)); });
      },
      boost::asio::use_awaitable, std::move(database), key, std::move(data));
}

}  // namespace zarndb::server::routes
