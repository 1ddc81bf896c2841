// DiskKVStore::load_pages: the whole block written from a list of entries, as
// the index rebuild, a growth and the end of a bulk load into a new file need it. Pages are laid out in memory a few thousand at a
// time and written in one positioned write per run, with a single sync at the
// end, instead of a read-modify-write per page.

#include <fmt/format.h>

#include <algorithm>

#include "zarndb-lib/core/hash.h"
#include "zarndb-lib/engine/kv/disk_kv_store.h"
#include "zarndb-lib/engine/kv/kv_page.h"
#include "zarndb-lib/engine/kv/kv_page_table.h"
#include "zarndb-lib/engine/kv/kv_stages.h"
#include "zarndb-lib/engine/kv/temporary_threads.h"
#include "zarndb-lib/engine/kv/write_buffer.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::kv {
namespace {

constexpr std::string_view kTarget = "zarndb::engine::disk_kv_store";
// Bytes of pages laid out before they are written.
constexpr std::uint64_t kRunBytes = 32u << 20;
// Pages per thread below which a run is laid out on the calling thread.
constexpr std::uint64_t kPagesPerThread = 1024;

// CRC-32 of a page image with its CRC field taken as zero.
std::uint32_t image_crc(core::ByteView image) {
  static constexpr std::uint8_t kZero[4] = {};
  std::uint32_t crc = core::crc32_update(0, image.first(kPageCrcOffset));
  crc = core::crc32_update(crc, core::ByteView(kZero, 4));
  return core::crc32_update(crc, image.subspan(kPageCrcOffset + 4));
}

// Lays out one page image (the same bytes KvPage::serialize gives).
void lay_out_page(std::uint8_t* page, std::size_t page_size, std::size_t H, std::span<const KvEntryRef> entries,
                  std::span<const std::uint32_t> members) {
  std::memset(page, 0, page_size);
  if (members.empty()) return;  // all zero: a valid empty page
  core::store_u32le(page + kPageMagicOffset, kKvPageMagic);
  core::store_u16le(page + kPageCountOffset, static_cast<std::uint16_t>(members.size()));
  for (std::size_t i = 0; i < members.size(); ++i) {
    const KvEntryRef& e = entries[members[i]];
    std::uint8_t* slot = page + kPageHeaderSize + i * slot_size(H);
    std::memcpy(slot, e.key.data(), std::min(e.key.size(), H));  // shorter keys stay zero-padded
    slot[H + kSlotFlagsAt] = e.type_flags;
    core::store_u64le(slot + H + kSlotOffsetAt, e.offset);
    core::store_u32le(slot + H + kSlotLengthAt, e.total_length);
  }
  core::store_u32le(page + kPageCrcOffset, image_crc(core::ByteView(page, page_size)));
}

}  // namespace

core::Status DiskKVStore::load_pages(std::span<const KvEntryRef> entries) {
  ZARN_TRY(drain());
  if (!write_buffer_->empty() || hot_log_size_ != 0) {
    // Not a fresh store: the ordinary merge keeps what the pages hold.
    for (const KvEntryRef& e : entries) {
      if (write_buffer_->put(KvEntry{core::Bytes(e.key.begin(), e.key.end()), e.offset, e.total_length, e.type_flags}))
        ++entry_count_;
    }
    return flush_to_pages();
  }
  return lay_out_block(entries);
}

bool DiskKVStore::pages_hold_nothing() const {
  if (!pages_match_disk_) return false;
  for (std::uint64_t b = 0; b < pages_->bucket_count(); ++b) {
    if (pages_->page(b).count() != 0) return false;
  }
  return true;
}

core::Status DiskKVStore::flush_after_bulk_load() {
  ZARN_TRY(drain());
  if (write_buffer_->empty() || !pages_hold_nothing()) return flush();
  const auto start = std::chrono::steady_clock::now();
  // Every entry is buffered: the block is laid out from the buffer alone,
  // straight from its records (the log kept alive below holds their keys).
  const std::shared_ptr<const WriteBufferLog> log = write_buffer_->log();
  std::vector<KvEntryRef> refs;
  refs.reserve(write_buffer_->size());
  write_buffer_->for_each([&](const WriteBufferLog::Record& r) {
    refs.push_back(KvEntryRef{r.key_view(), r.location.offset, r.location.total_length, r.location.type_flags});
  });
  const std::uint64_t count = entry_count_;
  write_buffer_->clear();
  entry_count_ = 0;
  core::Status laid = lay_out_block(refs);
  entry_count_ = count;
  ZARN_TRY(laid);
  // Entries whose page was full go round the ordinary flush, which grows the block.
  if (!write_buffer_->empty()) return flush();
  return finish_flush(start);
}

core::Status DiskKVStore::lay_out_block(std::span<const KvEntryRef> entries) {
  const std::uint64_t buckets = bucket_count_;
  // Entries grouped by bucket (counting sort); the first kPageCapacity of a
  // bucket get its page, the rest wait in the write buffer.
  std::vector<std::uint32_t> bucket_of(entries.size());
  {
    const std::size_t n = entries.size();
    const std::size_t threads = temporary_thread_count(n, kPagesPerThread * 16);
    run_parts(threads, [&](std::size_t t) {
      for (std::size_t i = n * t / threads; i < n * (t + 1) / threads; ++i)
        bucket_of[i] = static_cast<std::uint32_t>(bucket_for(entries[i].key));
    });
  }
  std::vector<std::uint32_t> start(buckets + 1, 0);
  for (std::size_t i = 0; i < entries.size(); ++i) ++start[bucket_of[i] + 1];
  for (std::uint64_t b = 0; b < buckets; ++b) start[b + 1] += start[b];
  std::vector<std::uint32_t> grouped(entries.size());
  {
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < entries.size(); ++i) grouped[fill[bucket_of[i]]++] = static_cast<std::uint32_t>(i);
  }
  auto members_of = [&](std::uint64_t b) {
    std::span<const std::uint32_t> all(grouped.data() + start[b], start[b + 1] - start[b]);
    return all.first(std::min(all.size(), kPageCapacity));
  };

  std::vector<PageTable::PagePtr> decoded(buckets);
  const std::uint64_t per_run = std::max<std::uint64_t>(1, kRunBytes / page_size_);
  core::Bytes run(static_cast<std::size_t>(std::min(per_run, std::max<std::uint64_t>(buckets, 1)) * page_size_));
  auto status = [&]() -> core::Status {
    for (std::uint64_t first = 0; first < buckets; first += per_run) {
      const std::uint64_t n = std::min(per_run, buckets - first);
      // Laid out (and decoded for the views) on temporary threads when the
      // run is large; only this thread writes to the file.
      auto lay_out = [&](std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t b = from; b < to; ++b) {
          std::uint8_t* image = run.data() + (b - first) * page_size_;
          auto members = members_of(b);
          lay_out_page(image, page_size_, key_length_, entries, members);
          if (!members.empty()) decoded[b] = DecodedPage::decode(core::ByteView(image, page_size_), key_length_);
        }
      };
      const std::size_t threads = temporary_thread_count(static_cast<std::size_t>(n), kPagesPerThread);
      run_parts(threads, [&](std::size_t t) { lay_out(first + n * t / threads, first + n * (t + 1) / threads); });
      ZARN_TRY(file_->write_all_at(core::ByteView(run.data(), n * page_size_), page_position(first)));
    }
    return file_->sync();
  }();

  if (!status) {
    // The block is partly old, partly new: keep everything in memory and make
    // every later hot-tail image a rebuild marker.
    logging::warn(kTarget, fmt::format("Writing the KV block failed: {}", status.error().message()));
    needs_rebuild_ = true;
    pages_match_disk_ = false;
    for (const KvEntryRef& e : entries) {
      if (write_buffer_->put(KvEntry{core::Bytes(e.key.begin(), e.key.end()), e.offset, e.total_length, e.type_flags}))
        ++entry_count_;
    }
    publish_view();
    return status;
  }

  PageTable::Builder builder(buckets);
  std::size_t full = 0;
  for (std::uint64_t b = 0; b < buckets; ++b) {
    if (decoded[b] && decoded[b]->count() != 0) builder.set(b, std::move(decoded[b]));
    for (std::uint32_t g = start[b] + static_cast<std::uint32_t>(kPageCapacity); g < start[b + 1]; ++g) {
      const KvEntryRef& e = entries[grouped[g]];
      write_buffer_->put(KvEntry{core::Bytes(e.key.begin(), e.key.end()), e.offset, e.total_length, e.type_flags});
      ++full;
    }
  }
  entry_count_ += entries.size();
  unplaced_ = full;
  pages_match_disk_ = true;  // every page of the block was just written
  publish(builder.finish());
  return {};
}

}  // namespace zarndb::kv
