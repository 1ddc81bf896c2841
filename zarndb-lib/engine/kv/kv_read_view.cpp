/*
 * Answers key lookups and scans over a view of the index made of two write buffer logs and a table
 * of decoded pages. A lookup asks log_, then frozen_, then the page of the key's bucket, and the
 * first source holding the key decides, even if its record is deleted. Scans keep the same
 * precedence, so that a key is not reported from two sources. The counts given at construction
 * limit how many records of each log are consulted.
 */
#include "zarndb-lib/engine/kv/kv_read_view.h"

#include <algorithm>

#include "zarndb-lib/engine/kv/kv_page_table.h"
#include "zarndb-lib/engine/kv/kv_stages.h"
#include "zarndb-lib/engine/kv/nvt.h"
#include "zarndb-lib/engine/kv/write_buffer.h"

namespace zarndb::kv {

// A missing log forces its count to zero, so later count tests also serve as null checks, and a
// missing page table becomes one with no buckets. The counts and the NVT fields read the members,
// not the moved-from arguments, so log_, frozen_ and nvt_ must be declared ahead of the fields
// derived from them.
KvReadView::KvReadView(std::shared_ptr<const WriteBufferLog> log, std::uint32_t log_count,
                       std::shared_ptr<const NVT> nvt, std::uint64_t bucket_count,
                       std::shared_ptr<const PageTable> pages, std::uint16_t hash_algorithm,
                       std::uint64_t entry_count, std::shared_ptr<const WriteBufferLog> frozen,
                       std::uint32_t frozen_count)
    : log_(std::move(log)),
      log_count_(log_ ? log_count : 0),
      frozen_(std::move(frozen)),
      frozen_count_(frozen_ ? frozen_count : 0),
      nvt_(std::move(nvt)),
      pages_(pages ? std::move(pages) : std::make_shared<const PageTable>(0)),
      nvt_buckets_(nvt_ ? nvt_->bucket_count() : 0),
      bucket_count_(bucket_count),
      entry_count_(entry_count),
      hash_algorithm_(hash_algorithm),
      key_length_(digest_length(hash_algorithm)),
      hash_rule_(nvt_ && nvt_->converter().tag() == ConverterTag::Hash) {}

KvReadView::~KvReadView() = default;

std::shared_ptr<const KvReadView> KvReadView::build(const std::vector<KvEntry>& write_buffer,
                                                    std::shared_ptr<const NVT> nvt, std::uint64_t bucket_count,
                                                    std::uint16_t hash_algorithm, std::uint64_t entry_count,
                                                    const std::vector<core::Bytes>& page_images) {
  WriteBuffer buffer;
  for (const KvEntry& e : write_buffer) buffer.put(e);
  // The table gets one bucket per image, which may differ from bucket_count, so lookups check both
  // bounds.
  PageTable::Builder builder(page_images.size());
  std::size_t H = digest_length(hash_algorithm);
  // decode is given no error pointer here: an image that fails its check becomes a page without
  // slots, and its keys read as absent.
  for (std::size_t b = 0; b < page_images.size(); ++b) builder.set(b, DecodedPage::decode(page_images[b], H));
  return std::make_shared<const KvReadView>(buffer.log(), buffer.record_count(), std::move(nvt), bucket_count,
                                            builder.finish(), hash_algorithm, entry_count);
}

// With the hash converter the bucket is computed directly, without calling nvt_. Callers must have
// checked nvt_ first, because the other branch dereferences it.
std::uint64_t KvReadView::bucket_of(core::ByteView key) const {
  return hash_rule_ ? hash_bucket(key, nvt_buckets_) : nvt_->bucket_for(key);
}

// Deleted records are returned too, so callers must test the flag; null means that neither log
// holds the key. A record in log_ hides one for the same key in frozen_.
const KvLocation* KvReadView::buffered(core::ByteView key) const {
  if (log_count_ != 0) {
    std::uint32_t i = log_->find(key, log_count_);
    if (i != WriteBufferLog::kNone) return &log_->record(i).location;
  }
  if (frozen_count_ != 0) {
    std::uint32_t i = frozen_->find(key, frozen_count_);
    if (i != WriteBufferLog::kNone) return &frozen_->record(i).location;
  }
  return nullptr;
}

// Visits the record that buffered would answer for a key, deleted ones included. Older records
// within a log are skipped by is_newest.
template <class F>
void KvReadView::for_each_buffered(F&& f) const {
  for (std::uint32_t i = 0; i < log_count_; ++i) {
    if (log_->is_newest(i, log_count_)) f(log_->record(i));
  }
  for (std::uint32_t i = 0; i < frozen_count_; ++i) {
    const auto& r = frozen_->record(i);
    if (!frozen_->is_newest(i, frozen_count_)) continue;
    // A key present in both logs was already visited from log_; without this test
    // write_buffer_size would count it twice.
    if (log_count_ != 0 && log_->find(r.key_view(), log_count_) != WriteBufferLog::kNone) continue;
    f(r);
  }
}

std::optional<KvLocation> KvReadView::locate_in_pages(core::ByteView key, bool include_deleted) const {
  if (!nvt_) return std::nullopt;
  std::uint64_t b = bucket_of(key);
  // The bucket comes from nvt_, while the page table is supplied separately and page() checks no
  // range, so both limits are tested here.
  if (b >= bucket_count_ || b >= pages_->bucket_count()) return std::nullopt;
  return pages_->page(b).find(key, include_deleted);
}

std::optional<KvLocation> KvReadView::locate(core::ByteView key) const {
  if (const KvLocation* loc = buffered(key)) {
    // A buffered deletion must end the lookup. Going on to the pages could return the live slot
    // that it hides.
    if (loc->deleted()) return std::nullopt;
    return *loc;
  }
  return locate_in_pages(key, false);
}

std::optional<KvLocation> KvReadView::locate_including_deleted(core::ByteView key) const {
  if (const KvLocation* loc = buffered(key)) return *loc;
  // Among page slots this gives the first one with the key, even if it is deleted and a live one
  // follows.
  return locate_in_pages(key, true);
}

// The search works on locations alone; the key is copied only once something is found.
std::optional<KvEntry> KvReadView::get(core::ByteView key) const {
  auto loc = locate(key);
  if (!loc) return std::nullopt;
  return loc->with_key(key);
}

std::optional<KvEntry> KvReadView::get_including_deleted(core::ByteView key) const {
  auto loc = locate_including_deleted(key);
  if (!loc) return std::nullopt;
  return loc->with_key(key);
}

// Skips both logs, so the result may be an entry that a buffered record has replaced or deleted.
std::optional<KvEntry> KvReadView::get_from_pages(core::ByteView key, bool include_deleted) const {
  auto loc = locate_in_pages(key, include_deleted);
  if (!loc) return std::nullopt;
  return loc->with_key(key);
}

// Counts distinct keys, deleted ones included, by walking the logs: three records for one key and
// one for another give 2.
std::size_t KvReadView::write_buffer_size() const {
  std::size_t n = 0;
  for_each_buffered([&](const WriteBufferLog::Record&) { ++n; });
  return n;
}

// Buffered entries are reported before those in pages, with no ordering by key. For a page slot
// the key passed to the visitor points into the page, so a visitor that keeps it must copy it.
void KvReadView::for_each_live(std::optional<std::uint8_t> kind, const Visitor& visit) const {
  auto wanted = [&](const KvLocation& loc) {
    return !loc.deleted() && (!kind || loc.kind() == *kind);
  };
  for_each_buffered([&](const WriteBufferLog::Record& r) {
    if (wanted(r.location)) visit(r.key_view(), r.location);
  });
  if (!nvt_) return;
  std::uint64_t pages = std::min(bucket_count_, pages_->bucket_count());
  for (std::uint64_t b = 0; b < pages; ++b) {
    const DecodedPage& page = pages_->page(b);
    for (std::size_t i = 0; i < page.count(); ++i) {
      const KvLocation& loc = page.location(i);
      // This test reads only the location, so it runs before the key comparisons and the bucket
      // computation.
      if (!wanted(loc)) continue;
      core::ByteView key = page.key(i);
      // Report exactly what a lookup answers: the first live slot of a key in
      // the key's own bucket, unless the write buffer holds the key.
      if (!page.is_first_live(i) || bucket_of(key) != b) continue;
      // Any buffered record hides the slot, whatever its kind. If a key is buffered as kind 1 and
      // paged as kind 0, a scan for kind 0 reports nothing for it.
      if (buffered(key)) continue;
      visit(key, loc);
    }
  }
}

// Differs from for_each_live in keeping deleted entries: a key is reported by its first live slot,
// or by its first deleted slot if none is live.
void KvReadView::for_each_entry(std::optional<std::uint8_t> kind, const Visitor& visit) const {
  auto wanted = [&](const KvLocation& loc) { return !kind || loc.kind() == *kind; };
  for_each_buffered([&](const WriteBufferLog::Record& r) {
    if (wanted(r.location)) visit(r.key_view(), r.location);
  });
  if (!nvt_) return;
  std::uint64_t pages = std::min(bucket_count_, pages_->bucket_count());
  for (std::uint64_t b = 0; b < pages; ++b) {
    const DecodedPage& page = pages_->page(b);
    for (std::size_t i = 0; i < page.count(); ++i) {
      core::ByteView key = page.key(i);
      const KvLocation& loc = page.location(i);
      if (loc.deleted()) {
        // Reported only when no slot of the key is live and no earlier slot
        // holds it: a deleted slot stands for its key when nothing else does.
        bool other = false;
        // With slots [K deleted, K deleted, K live], slots 0 and 1 both give way to slot 2.
        // Without slot 2, slot 0 is reported and slot 1 is dropped because slot 0 precedes it.
        for (std::size_t j = 0; j < page.count() && !other; ++j) {
          if (j == i) continue;
          core::ByteView k = page.key(j);
          if (std::equal(k.begin(), k.end(), key.begin(), key.end()) && (j < i || !page.location(j).deleted())) {
            other = true;
          }
        }
        if (other) continue;
      } else if (!page.is_first_live(i)) {
        continue;
      }
      // The kind is tested after the slot standing for the key was chosen, so a later slot of the
      // wanted kind cannot take its place. Slots outside the key's own bucket are skipped, as no
      // lookup reaches them.
      if (!wanted(loc) || bucket_of(key) != b) continue;
      if (buffered(key)) continue;
      visit(key, loc);
    }
  }
}

std::vector<KvEntry> KvReadView::entries_of_kind(std::uint8_t kind) const {
  std::vector<KvEntry> out;
  // with_key copies the key, so the returned entries stay usable after the view is gone.
  for_each_live(kind, [&](core::ByteView key, const KvLocation& loc) { out.push_back(loc.with_key(key)); });
  return out;
}

// Found by a full scan, independent of the entry_count_ value handed to the constructor.
std::uint64_t KvReadView::count_live(std::optional<std::uint8_t> kind) const {
  std::uint64_t n = 0;
  for_each_live(kind, [&](core::ByteView, const KvLocation&) { ++n; });
  return n;
}

}  // namespace zarndb::kv
