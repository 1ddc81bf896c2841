#pragma once
// A lazy reader of one stored file version: one hash-verified chunk at a time,
// decompressed when it was stored compressed. Holds no lock between chunks.

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"

namespace zarndb::storage {
class StorageEngine;
}

namespace zarndb::tree {

class FileStream {
 public:
  // Borrows the engine (it must outlive the stream).
  FileStream(const storage::StorageEngine& engine, std::vector<core::Bytes> chunk_hashes, bool include_deleted);
  // Keeps the engine alive as long as the stream lives.
  FileStream(std::shared_ptr<const storage::StorageEngine> engine, std::vector<core::Bytes> chunk_hashes,
             bool include_deleted);

  // nullopt at the end (and ever after); a chunk that fails is skipped by the
  // next call. A missing chunk is NotFound "Chunk not found: {hex}"; a corrupt
  // compressed chunk IoError. Only entries of type Chunk are read as chunks.
  [[nodiscard]] core::Result<std::optional<core::Bytes>> next_chunk();
  // Every remaining chunk, concatenated; the first error instead.
  [[nodiscard]] core::Result<core::Bytes> read_to_end();

  std::size_t chunk_count() const { return chunk_hashes_.size(); }
  const std::vector<core::Bytes>& chunk_hashes() const { return chunk_hashes_; }
  std::size_t next_index() const { return next_; }

 private:
  std::shared_ptr<const storage::StorageEngine> keep_alive_;
  const storage::StorageEngine* engine_;
  std::vector<core::Bytes> chunk_hashes_;
  std::size_t next_ = 0;
  bool include_deleted_ = false;
};

}  // namespace zarndb::tree
