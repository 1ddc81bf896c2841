/*
 * Hands out a file's content from an ordered list of chunk hashes, reading nothing until asked.
 * next_chunk moves an index along the list; read_to_end loops over it, so it starts wherever
 * earlier calls stopped. That index is unsynchronised, so calls on one stream must not overlap.
 */
#include "zarndb-lib/engine/tree/file_stream.h"

#include <utility>

#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/directory_ops.h"

namespace zarndb::tree {

FileStream::FileStream(const storage::StorageEngine& engine, std::vector<core::Bytes> chunk_hashes,
                       bool include_deleted)
    : engine_(&engine), chunk_hashes_(std::move(chunk_hashes)), include_deleted_(include_deleted) {}

// engine_ is read from keep_alive_, which must therefore stay declared before it in the class:
// members initialise in declaration order.
FileStream::FileStream(std::shared_ptr<const storage::StorageEngine> engine, std::vector<core::Bytes> chunk_hashes,
                       bool include_deleted)
    : keep_alive_(std::move(engine)),
      engine_(keep_alive_.get()),
      chunk_hashes_(std::move(chunk_hashes)),
      include_deleted_(include_deleted) {}

core::Result<std::optional<core::Bytes>> FileStream::next_chunk() {
  if (next_ >= chunk_hashes_.size()) return std::optional<core::Bytes>{};
  // Advance first: a chunk that fails is skipped by the next call.
  const core::Bytes& hash = chunk_hashes_[next_++];
  std::optional<core::Bytes> content = ZARN_TRY(read_chunk_content(*engine_, hash, include_deleted_));
  // An absent chunk becomes an error here, since nullopt would tell the caller the file had ended.
  if (!content) return core::fail(core::EngineError::not_found("Chunk not found: " + core::to_hex(hash)));
  return content;
}

core::Result<core::Bytes> FileStream::read_to_end() {
  core::Bytes out;
  while (true) {
    std::optional<core::Bytes> chunk = ZARN_TRY(next_chunk());
    if (!chunk) return out;
    // The first chunk is moved in, so a one-chunk file is not copied.
    if (out.empty()) {
      out = std::move(*chunk);
    } else {
      out.insert(out.end(), chunk->begin(), chunk->end());
    }
  }
}

}  // namespace zarndb::tree
