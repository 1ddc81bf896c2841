#pragma once
// The write buffer: key -> newest KvEntry of the entries not yet in their
// pages, kept so that a read view can share it instead of copying it.
//
// A WriteBufferLog is an append-only run of records with a hash index. Records
// are immutable once appended; a key's records are chained newest to oldest.
// A view remembers how many records existed when it was published and answers
// from exactly those, while the store keeps appending. When a log is full the
// store moves the newest record of each key into a bigger log; old views keep
// the old one.
//
// Thread-safety: one writer (the store, under the KV mutex) appends; any
// number of readers look up concurrently through views.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/kv/kv_entry.h"

namespace zarndb::kv {

class WriteBufferLog {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  struct Record {
    const std::uint8_t* key;
    std::uint32_t key_len;
    std::uint32_t prev;  // older record of the same key, or kNone
    KvLocation location;
    core::ByteView key_view() const { return {key, key_len}; }
  };

  explicit WriteBufferLog(std::uint32_t capacity);
  WriteBufferLog(const WriteBufferLog&) = delete;
  WriteBufferLog& operator=(const WriteBufferLog&) = delete;

  // --- readers: answers as of the first `count` records ---
  // Index of the key's newest record below count, or kNone.
  std::uint32_t find(core::ByteView key, std::uint32_t count) const;
  const Record& record(std::uint32_t index) const { return records_[index]; }
  // Whether record i is its key's newest below count.
  bool is_newest(std::uint32_t index, std::uint32_t count) const;

  // --- writer ---
  std::uint32_t size() const { return size_; }
  std::uint32_t capacity() const { return capacity_; }
  std::uint32_t distinct_keys() const { return distinct_; }
  bool full() const { return size_ == capacity_; }
  // Appends a record (there must be room); true when the key had none yet.
  bool append(core::ByteView key, const KvLocation& location);

 private:
  std::uint64_t slot_of(core::ByteView key) const;
  // Cell holding the key's newest record, or the empty cell ending its probe.
  std::uint64_t probe(core::ByteView key) const;
  const std::uint8_t* store_key(core::ByteView key);

  std::uint32_t capacity_;
  std::uint32_t size_ = 0;
  std::uint32_t distinct_ = 0;
  unsigned shift_;
  std::uint64_t mask_;
  std::unique_ptr<Record[]> records_;
  std::unique_ptr<std::atomic<std::uint32_t>[]> cells_;
  // Key bytes, in blocks that never move.
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
  std::size_t block_used_ = 0;
  std::size_t block_size_ = 0;
};

// The store's side: the current log and the record count it has published.
class WriteBuffer {
 public:
  WriteBuffer();

  std::optional<KvLocation> find(core::ByteView key) const;
  std::optional<KvEntry> get(core::ByteView key) const;
  // Puts the entry under its key; true when the key was not buffered.
  bool put(core::ByteView key, const KvLocation& location);
  bool put(const KvEntry& e) { return put(e.key, KvLocation{e.offset, e.total_length, e.type_flags}); }
  std::size_t size() const { return log_->distinct_keys(); }
  bool empty() const { return log_->size() == 0; }
  void clear();
  // The newest entry of every key, in record order.
  std::vector<KvEntry> entries() const;
  template <class F>
  void for_each(F&& f) const {
    const std::uint32_t n = log_->size();
    // No key written twice: every record is its key's newest, no probe needed.
    const bool all_newest = log_->distinct_keys() == n;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (all_newest || log_->is_newest(i, n)) f(log_->record(i));
    }
  }
  // Room for `records` records without a move into a bigger log.
  void reserve(std::uint32_t records);

  // What a view shares: the log and its current record count.
  std::shared_ptr<const WriteBufferLog> log() const { return log_; }
  std::uint32_t record_count() const { return log_->size(); }

 private:
  void grow();

  std::shared_ptr<WriteBufferLog> log_;
};

}  // namespace zarndb::kv
