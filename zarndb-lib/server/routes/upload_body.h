#pragma once
// Streamed upload bodies: a request body cut into fixed 262,144-byte chunks as
// it arrives, each chunk stored (and deduplicated) on the blocking pool while
// the next one is read, and the blocking step that stores one chunk sent by a
// client that cuts its files itself.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/http/message.h"

namespace zarndb::database {
class Database;
}
namespace zarndb::storage {
class StorageEngine;
}
namespace zarndb::tree {
class TreeHandle;
}

namespace zarndb::server::routes {

// Fixed for uploads: the configured storage chunk size is not read here, so a
// body is always cut the same way and its chunks deduplicate across uploads.
inline constexpr std::size_t kUploadChunkSize = 262144;
inline constexpr std::size_t kSniffPrefixSize = 8192;
// Chunks handed to the blocking pool and not yet finished. Bounds the memory of
// one upload to (1 + this) chunk buffers whatever the body size.
inline constexpr std::size_t kUploadChunksInFlight = 4;

struct StreamedBody {
  std::vector<core::Bytes> chunk_hashes;  // in body order
  std::uint64_t total_size = 0;
  core::Bytes sniff;  // the first kSniffPrefixSize bytes (all of a shorter body)
  // A body of one partial chunk, left unstored when the caller asked for it
  // (counted in total_size, not in chunk_hashes).
  std::optional<core::Bytes> lone_chunk;
};

struct StreamedBodyError {
  enum class Kind {
    BodyUnreadable,    // the stream failed or broke off
    TooLarge,          // beyond `limit`
    ChunkFailed,       // storing a full chunk failed
    FinalChunkFailed,  // storing the last, partial chunk failed
  };
  Kind kind;
  std::optional<core::EngineError> engine_error;  // for the two chunk kinds
  std::string detail;                             // text of a failure that is no engine error
};

// Reads `body` to its end and stores it chunk by chunk. Every chunk holds
// exactly kUploadChunkSize bytes but the last (1 to kUploadChunkSize bytes);
// an empty body has no chunk. The database stays alive until the returned
// task ends (jobs still running after a failure hold their own reference).
// Stops reading at the first failure it sees; chunks stored before it stay.
// With `keep_lone_chunk` a body shorter than one chunk is only read, into
// `lone_chunk`, so that the caller stores it in the job that writes the file.
[[nodiscard]] http::Task<std::expected<StreamedBody, StreamedBodyError>> store_streamed_body(
    std::shared_ptr<database::Database> database, http::BodyReader& body, std::uint64_t limit,
    bool keep_lone_chunk = false);

inline constexpr std::string_view kChunkCreated = "created";
inline constexpr std::string_view kChunkExists = "exists";
inline constexpr std::size_t kChunkCompressMin = 500;

// A live entry of type Chunk under `key`: only those count, so the answer
// tells nothing of which other keys (paths, records) exist, and a deleted
// chunk is stored anew.
bool chunk_present(const storage::StorageEngine& engine, core::ByteView key);

// Stores one client-cut chunk under `key` (its verified chunk key) unless
// chunk_present: "created" or "exists". Chunks of kChunkCompressMin bytes or
// more are stored zstd-compressed. A stored chunk's place and length are noted
// for the commit (tree::RecentChunks). Synchronous; run it on the blocking pool.
[[nodiscard]] core::Result<std::string_view> store_uploaded_chunk(core::ByteView key, core::ByteView data,
                                                                  tree::TreeHandle tree);

inline constexpr std::string_view kUploadChunkPrefix = "chunk:";

// Stores one client-cut chunk under `key` (its verified chunk key) as
// store_uploaded_chunk does, on the blocking pool. The request resumes as
// soon as its own chunk is written: a chunk handed to a store already running
// is written by that thread, which resumes the request itself, and the pool
// thread goes on with other work. The error is the text of an exception that
// ended the work.
[[nodiscard]] http::Task<std::expected<core::Result<std::string_view>, std::string>> upload_chunk_job(
    std::shared_ptr<database::Database> database, core::Hash key, core::Bytes data);

}  // namespace zarndb::server::routes
