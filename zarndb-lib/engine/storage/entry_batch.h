#pragma once
// A group of entries that StorageEngine::store_batch writes under one hold of
// the writer lock, in push order.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/kv/kv_kind.h"

namespace zarndb::storage {

struct BatchEntry {
  core::Bytes key;
  core::Bytes value;
  std::uint8_t entry_type = 0;  // 1..8
  std::uint8_t kind = 0;        // KvKind code of entry_type
  std::uint8_t flags = 0;       // the entry header's flags byte
  std::uint8_t compression = 0;  // the entry header's compression byte: how `value` is stored
  // When not empty, the entry hash of this type, key and value under the
  // file's algorithm, known to the caller (a copy of an entry as stored):
  // written as it is instead of computed again.
  core::Bytes entry_hash;
};

class EntryBatch {
 public:
  void push(std::uint8_t entry_type, core::Bytes key, core::Bytes value, std::uint8_t flags = 0,
            std::uint8_t compression = 0, core::Bytes entry_hash = {}) {
    entries_.push_back(BatchEntry{std::move(key), std::move(value), entry_type,
                                  kv::kind_for_entry_type(entry_type), flags, compression, std::move(entry_hash)});
  }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<BatchEntry>& entries() const { return entries_; }
  // Hands the entries over, leaving the batch empty.
  std::vector<BatchEntry> take() { return std::move(entries_); }

 private:
  std::vector<BatchEntry> entries_;
};

}  // namespace zarndb::storage
