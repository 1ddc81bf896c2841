// Growing the KV block: in place when the next stage fits, or after the
// engine made the block physically larger.

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <string_view>

#include "zarndb-lib/engine/kv/disk_kv_store.h"
#include "zarndb-lib/engine/kv/kv_page.h"
#include "zarndb-lib/engine/kv/kv_page_table.h"
#include "zarndb-lib/engine/kv/kv_stages.h"
#include "zarndb-lib/engine/kv/nvt.h"
#include "zarndb-lib/engine/kv/write_buffer.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::kv {

namespace {
constexpr std::string_view kTarget = "zarndb::engine::disk_kv_store";
constexpr std::uint64_t kIoChunk = 1 << 20;
using logging::field;
}  // namespace

core::Status DiskKVStore::check_expansion() {
  ZARN_TRY(drain());
  const std::uint64_t target = std::min(stage_ + 1, kMaxKvStage);
  if (target == stage_) {
    return core::fail(core::EngineError::io("KV store at maximum stage — cannot resize further"));
  }
  const std::uint64_t needed = kv_stage_size(target, page_size_).second * page_size_;
  if (needed > kv_block_length_) {
    // Every insert into the full block asks again until the engine has run
    // the expansion: announced once per target stage.
    if (announced_expansion_ != target) {
      logging::info(kTarget, fmt::format("KV block expansion needed: stage {} requires {}B, current block is {}B",
                                         target, needed, kv_block_length_));
      announced_expansion_ = target;
    }
    pending_expansion_ = target;
    return {};
  }
  std::vector<KvEntry> entries = ZARN_TRY(collect_all_entries());
  return rebucket(target, std::move(entries));
}

core::Status DiskKVStore::rebucket(std::uint64_t target, std::vector<KvEntry> entries) {
  const std::uint64_t buckets = kv_stage_size(target, page_size_).second;
  pages_match_disk_ = false;
  ZARN_TRY(zero_pages(buckets));
  ZARN_TRY(file_->sync());
  set_geometry(target, buckets);
  entry_count_ = 0;
  pages_ = std::make_shared<const PageTable>(buckets);
  pages_match_disk_ = true;
  // Every buffered entry is among `entries`; the views keep the old buffer.
  write_buffer_->clear();
  unplaced_ = 0;
  const std::uint64_t collected = entries.size();
  ZARN_TRY(place_all(std::move(entries)));
  entry_count_ = collected;
  // The decoded pages mirror what was just written: the views get them with
  // the new NVT without reading the block back.
  shared_nvt_ = std::make_shared<const NVT>(*nvt_);
  publish(pages_);
  return {};
}

core::Status DiskKVStore::place_all(std::vector<KvEntry> entries) {
  // The block was cleared and synced, and nothing but these pages is written
  // until the sync below: syncs between the batches would order nothing.
  defer_page_sync_ = true;
  (void)bulk_insert(std::move(entries));  // failures are logged; the rest stays buffered
  defer_page_sync_ = false;
  const bool buffered = write_buffer_->size() > 0;
  ZARN_TRY(flush_to_pages());  // syncs whenever it writes
  if (!buffered) ZARN_TRY(file_->sync());
  return {};
}

core::Result<std::vector<KvEntry>> DiskKVStore::collect_all_entries() {
  ZARN_TRY(drain());
  // Pages first, then the write buffer; a key met again replaces what was
  // collected for it. Duplicates are found through an open-addressing table
  // of indexes into `out` (a key normally sits in one page only).
  std::vector<KvEntry> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(entry_count_ + write_buffer_->size(), 1u << 26)));
  std::vector<std::uint32_t> table;
  std::vector<std::uint64_t> hashes;
  std::uint64_t mask = 0;
  auto hash_of = [](core::ByteView key) { return std::hash<std::string_view>{}(core::as_chars(key)); };
  auto rehash = [&](std::size_t capacity) {
    table.assign(capacity, 0);
    mask = capacity - 1;
    for (std::uint32_t i = 0; i < out.size(); ++i) {
      std::uint64_t c = hashes[i] & mask;
      while (table[c] != 0) c = (c + 1) & mask;
      table[c] = i + 1;
    }
  };
  rehash(std::bit_ceil(std::max<std::size_t>(1024, out.capacity() * 2)));
  auto put = [&](core::ByteView key, std::uint64_t offset, std::uint32_t length, std::uint8_t flags) {
    if ((out.size() + 1) * 2 > table.size()) rehash(table.size() * 2);
    const std::uint64_t h = hash_of(key);
    std::uint64_t c = h & mask;
    for (; table[c] != 0; c = (c + 1) & mask) {
      KvEntry& e = out[table[c] - 1];
      if (hashes[table[c] - 1] == h && std::ranges::equal(e.key, key)) {
        e.offset = offset;
        e.total_length = length;
        e.type_flags = flags;
        return;
      }
    }
    table[c] = static_cast<std::uint32_t>(out.size() + 1);
    hashes.push_back(h);
    out.push_back(KvEntry{core::Bytes(key.begin(), key.end()), offset, length, flags});
  };
  const std::uint64_t per_chunk = std::max<std::uint64_t>(1, kIoChunk / page_size_);
  core::Bytes chunk;
  auto take_page = [&](core::ByteView image) {
    auto count = KvPage::check(image, key_length_);
    if (!count) return;
    for (std::size_t i = 0; i < *count; ++i) {
      const std::uint8_t* slot = image.data() + kPageHeaderSize + i * slot_size(key_length_);
      put(core::ByteView(slot, key_length_), core::load_u64le(slot + key_length_ + kSlotOffsetAt),
          core::load_u32le(slot + key_length_ + kSlotLengthAt), slot[key_length_ + kSlotFlagsAt]);
    }
  };
  for (std::uint64_t first = 0; first < bucket_count_; first += per_chunk) {
    std::uint64_t n = std::min(per_chunk, bucket_count_ - first);
    chunk.resize(n * page_size_);
    if (file_->read_exact_at(chunk, page_position(first))) {
      for (std::uint64_t i = 0; i < n; ++i) take_page(core::ByteView(chunk.data() + i * page_size_, page_size_));
      continue;
    }
    // Unreadable pages are skipped one by one.
    for (std::uint64_t i = 0; i < n; ++i) {
      core::MutableByteView one(chunk.data() + i * page_size_, page_size_);
      if (file_->read_exact_at(one, page_position(first + i))) take_page(one);
    }
  }
  write_buffer_->for_each([&](const WriteBufferLog::Record& r) {
    put(r.key_view(), r.location.offset, r.location.total_length, r.location.type_flags);
  });
  return out;
}

core::Status DiskKVStore::finalize_expansion(std::uint64_t target_stage, std::uint64_t reloc_start,
                                             std::uint64_t reloc_end, std::uint64_t delta,
                                             std::uint64_t new_hot_tail_offset) {
  ZARN_TRY(drain());
  const std::uint64_t buckets = kv_stage_size(target_stage, page_size_).second;
  const std::uint64_t needed = buckets * page_size_;

  // The live entries as the store holds them now (pages and write buffer);
  // deleted ones drop out of the index.
  std::vector<KvEntry> live;
  {
    KvReadView current(write_buffer_->log(), write_buffer_->record_count(), shared_nvt_, bucket_count_, pages_,
                       hash_algorithm_, entry_count_);
    current.for_each_live(std::nullopt,
                          [&](core::ByteView key, const KvLocation& loc) { live.push_back(loc.with_key(key)); });
  }

  pages_match_disk_ = false;
  ZARN_TRY(zero_pages(buckets));
  ZARN_TRY(file_->sync());
  kv_block_length_ = needed;
  set_geometry(target_stage, buckets);
  hot_tail_offset_ = new_hot_tail_offset;
  entry_count_ = 0;
  pages_ = std::make_shared<const PageTable>(buckets);
  pages_match_disk_ = true;

  for (KvEntry& e : live) {
    if (e.offset >= reloc_start && e.offset < reloc_end) e.offset += delta;
  }
  write_buffer_->clear();
  unplaced_ = 0;
  const std::uint64_t collected = live.size();
  ZARN_TRY(place_all(std::move(live)));
  entry_count_ = collected;

  // The hot tail the engine carried over names pre-move offsets; replace it by
  // what is still buffered (normally nothing) so a restart cannot bring them back.
  if (hot_tail_enabled_) {
    ZARN_TRY(write_hot_tail_image(HotTail{write_buffer_->entries(), voids_}, true));
    hot_log_size_ = 0;
  } else {
    ZARN_TRY(file_->sync());
  }

  shared_nvt_ = std::make_shared<const NVT>(*nvt_);
  publish(pages_);
  pending_expansion_.reset();
  logging::info(kTarget, "KV block expansion finalized",
                {field("target_stage", target_stage), field("new_bucket_count", buckets),
                 field("new_pages_size", needed)});
  return {};
}

}  // namespace zarndb::kv
