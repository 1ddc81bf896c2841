#pragma once
// Decoded bucket pages shared by the read views. A table is immutable; a flush
// makes a new table that shares every page (and every node of 256 pages) it
// did not change, so publishing after a flush costs the changed pages, not the
// whole block.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/kv/kv_entry.h"

namespace zarndb::kv {

// One page as lookups need it: per slot an 8-byte key tag, the location and the
// key, all in one allocation.
class alignas(8) DecodedPage {
 public:
  // A page that fails its check decodes to an invalid page holding nothing;
  // `error`, when given, then receives why.
  static std::shared_ptr<const DecodedPage> decode(core::ByteView image, std::size_t H,
                                                   std::optional<core::EngineError>* error = nullptr);
  static std::shared_ptr<const DecodedPage> from_entries(std::span<const KvEntry> entries, std::size_t H);
  // The shared empty (all-zero) page.
  static const std::shared_ptr<const DecodedPage>& empty();

  std::size_t count() const { return count_; }
  bool valid() const { return valid_; }
  core::ByteView key(std::size_t i) const { return {keys() + i * key_len_, key_len_}; }
  const KvLocation& location(std::size_t i) const { return locations()[i]; }
  // First slot holding the key (skipping deleted slots unless asked for them).
  std::optional<KvLocation> find(core::ByteView key, bool include_deleted) const;
  // Whether slot i is the one find(key(i), false) answers.
  bool is_first_live(std::size_t i) const;

  struct Deleter {
    void operator()(const DecodedPage* p) const;
  };

 private:
  DecodedPage(std::uint32_t count, std::uint32_t key_len, bool valid)
      : count_(count), key_len_(key_len), valid_(valid) {}
  static std::shared_ptr<const DecodedPage> allocate(std::uint32_t count, std::uint32_t key_len);
  std::uint64_t* tags() const { return reinterpret_cast<std::uint64_t*>(const_cast<DecodedPage*>(this) + 1); }
  KvLocation* locations() const { return reinterpret_cast<KvLocation*>(tags() + count_); }
  std::uint8_t* keys() const { return reinterpret_cast<std::uint8_t*>(locations() + count_); }
  static std::uint64_t tag_of(const std::uint8_t* key) {
    std::uint64_t t;
    std::memcpy(&t, key, sizeof t);
    return t;
  }

  std::uint32_t count_;
  std::uint32_t key_len_;
  bool valid_;
};

class PageTable {
 public:
  static constexpr unsigned kShift = 8;
  static constexpr std::size_t kFanout = std::size_t{1} << kShift;
  using PagePtr = std::shared_ptr<const DecodedPage>;

 private:
  struct Node {
    std::array<PagePtr, kFanout> pages;
  };

 public:

  // bucket_count empty pages.
  explicit PageTable(std::uint64_t bucket_count);

  std::uint64_t bucket_count() const { return bucket_count_; }
  const DecodedPage& page(std::uint64_t bucket) const {
    return *nodes_[bucket >> kShift]->pages[bucket & (kFanout - 1)];
  }
  const PagePtr& page_ptr(std::uint64_t bucket) const {
    return nodes_[bucket >> kShift]->pages[bucket & (kFanout - 1)];
  }
  // A copy with the given pages replaced (buckets at or past the end are ignored).
  std::shared_ptr<const PageTable> with_pages(std::vector<std::pair<std::uint64_t, PagePtr>> pages) const;

  // Builds a table page by page (reloads read every page anyway).
  class Builder {
   public:
    explicit Builder(std::uint64_t bucket_count);
    void set(std::uint64_t bucket, PagePtr page);
    std::shared_ptr<const PageTable> finish();

   private:
    std::uint64_t bucket_count_;
    std::vector<std::shared_ptr<Node>> nodes_;
  };

 private:
  static const std::shared_ptr<const Node>& empty_node();

  std::uint64_t bucket_count_;
  std::vector<std::shared_ptr<const Node>> nodes_;
};

}  // namespace zarndb::kv
