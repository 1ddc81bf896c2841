/*
 * Keeps bucket pages decoded for key lookups and groups them in a two-level table that is cheap to
 * copy. decode and from_entries build a page, from a stored image or from entries in memory, and
 * allocate gives them one block for the object, tags, locations and keys. PageTable points to
 * nodes of 256 page pointers, and with_pages clones just the nodes it changes. Buckets without a
 * page of their own share one empty page, so page() needs no null check.
 */
#include "zarndb-lib/engine/kv/kv_page_table.h"

#include <algorithm>
#include <new>

#include "zarndb-lib/engine/kv/kv_page.h"
#include "zarndb-lib/engine/kv/kv_stages.h"

namespace zarndb::kv {

// The tags begin right behind the object, so its size must keep them aligned. The locations follow
// the tags and may not need stricter alignment; the keys are plain bytes and come last.
static_assert(sizeof(DecodedPage) % alignof(std::uint64_t) == 0);
static_assert(alignof(KvLocation) <= alignof(std::uint64_t));

// The block was obtained from raw operator new, larger than the object, so the object is destroyed
// and the memory released in two steps.
void DecodedPage::Deleter::operator()(const DecodedPage* p) const {
  p->~DecodedPage();
  ::operator delete(const_cast<DecodedPage*>(p));
}

std::shared_ptr<const DecodedPage> DecodedPage::allocate(std::uint32_t count, std::uint32_t key_len) {
  // For 3 slots with 32-byte keys and a 16-byte KvLocation, 3 * (8 + 16) + 3 * 32 = 168 bytes
  // follow the object.
  std::size_t size = sizeof(DecodedPage) + count * (sizeof(std::uint64_t) + sizeof(KvLocation)) + count * key_len;
  void* mem = ::operator new(size);
  auto* page = new (mem) DecodedPage(count, key_len, true);
  // Only the locations are constructed here. Tags and keys stay unset, so the caller must fill
  // every slot before sharing the page.
  KvLocation* locs = page->locations();
  for (std::uint32_t i = 0; i < count; ++i) new (locs + i) KvLocation{};
  return std::shared_ptr<const DecodedPage>(page, Deleter{});
}

const std::shared_ptr<const DecodedPage>& DecodedPage::empty() {
  static const std::shared_ptr<const DecodedPage> kEmpty = allocate(0, 0);
  return kEmpty;
}

std::shared_ptr<const DecodedPage> DecodedPage::decode(core::ByteView image, std::size_t H,
                                                       std::optional<core::EngineError>* error) {
  auto count = KvPage::check(image, H);
  if (!count) {
    if (error) error->emplace(std::move(count).error());
    // Failed decodes share this one page. It has no slots, so find answers nothing, and valid()
    // tells it apart from the empty page.
    static const std::shared_ptr<const DecodedPage> kInvalid = [] {
      void* mem = ::operator new(sizeof(DecodedPage));
      return std::shared_ptr<const DecodedPage>(new (mem) DecodedPage(0, 0, false), Deleter{});
    }();
    return kInvalid;
  }
  if (*count == 0) return empty();
  auto page = allocate(static_cast<std::uint32_t>(*count), static_cast<std::uint32_t>(H));
  for (std::size_t i = 0; i < *count; ++i) {
    const std::uint8_t* slot = image.data() + kPageHeaderSize + i * slot_size(H);
    // The key is copied, so the decoded page does not depend on the image afterwards.
    std::memcpy(page->keys() + i * H, slot, H);
    page->tags()[i] = tag_of(slot);
    page->locations()[i] = KvLocation{core::load_u64le(slot + H + kSlotOffsetAt),
                                      core::load_u32le(slot + H + kSlotLengthAt), slot[H + kSlotFlagsAt]};
  }
  return page;
}

std::shared_ptr<const DecodedPage> DecodedPage::from_entries(std::span<const KvEntry> entries, std::size_t H) {
  std::size_t count = std::min(entries.size(), kPageCapacity);
  if (count == 0) return empty();
  auto page = allocate(static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(H));
  for (std::size_t i = 0; i < count; ++i) {
    const KvEntry& e = entries[i];
    std::uint8_t* key = page->keys() + i * H;
    // The memory is unset, so it is zeroed before the copy; a short key then gets the same padding
    // and tag as after a trip through a stored page.
    std::memset(key, 0, H);
    std::memcpy(key, e.key.data(), std::min(e.key.size(), H));  // as the page stores it
    page->tags()[i] = tag_of(key);
    page->locations()[i] = KvLocation{e.offset, e.total_length, e.type_flags};
  }
  return page;
}

std::optional<KvLocation> DecodedPage::find(core::ByteView key, bool include_deleted) const {
  // A tag takes eight key bytes, so shorter keys are answered as absent, as are keys of another
  // length. The empty page, with key length 0, also returns here.
  if (key.size() != key_len_ || key_len_ < sizeof(std::uint64_t)) return std::nullopt;
  const std::uint64_t tag = tag_of(key.data());
  const std::uint64_t* t = tags();
  for (std::uint32_t i = 0; i < count_; ++i) {
    // Differing tags rule a slot out without touching its key; equal tags show only that the first
    // eight bytes match, so memcmp decides.
    if (t[i] != tag || std::memcmp(keys() + i * key_len_, key.data(), key_len_) != 0) continue;
    const KvLocation& loc = locations()[i];
    // A deleted slot does not end the search. With slots [K deleted, K live], the answer is slot
    // 1, or slot 0 when deleted slots are included.
    if (include_deleted || !loc.deleted()) return loc;
  }
  return std::nullopt;
}

bool DecodedPage::is_first_live(std::size_t i) const {
  if (locations()[i].deleted()) return false;
  const std::uint64_t* t = tags();
  // Only earlier slots matter: a live one with the same key is what find would return instead of
  // slot i.
  for (std::size_t j = 0; j < i; ++j) {
    if (t[j] == t[i] && !locations()[j].deleted() &&
        std::memcmp(keys() + j * key_len_, keys() + i * key_len_, key_len_) == 0) {
      return false;
    }
  }
  return true;
}

const std::shared_ptr<const PageTable::Node>& PageTable::empty_node() {
  static const std::shared_ptr<const Node> kEmpty = [] {
    auto node = std::make_shared<Node>();
    node->pages.fill(DecodedPage::empty());
    return std::shared_ptr<const Node>(std::move(node));
  }();
  return kEmpty;
}

// The node count is rounded up: 600 buckets give (600 + 255) >> 8 = 3 nodes. All of them start as
// the same shared empty node.
PageTable::PageTable(std::uint64_t bucket_count)
    : bucket_count_(bucket_count), nodes_((bucket_count + kFanout - 1) >> kShift, empty_node()) {}

// Replacing buckets 3, 5 and 300 clones nodes 0 and 1; the other nodes stay shared with this
// table, which is not changed.
std::shared_ptr<const PageTable> PageTable::with_pages(std::vector<std::pair<std::uint64_t, PagePtr>> pages) const {
  auto table = std::make_shared<PageTable>(*this);
  // Sorting groups the pages of a node, so that node is cloned once. The sort is not stable, so a
  // bucket should be given only once.
  std::sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t i = 0;
  while (i < pages.size()) {
    std::uint64_t node_index = pages[i].first >> kShift;
    if (pages[i].first >= bucket_count_) break;
    auto node = std::make_shared<Node>(*nodes_[node_index]);
    for (; i < pages.size() && (pages[i].first >> kShift) == node_index; ++i) {
      node->pages[pages[i].first & (kFanout - 1)] = std::move(pages[i].second);
    }
    table->nodes_[node_index] = std::move(node);
  }
  return table;
}

PageTable::Builder::Builder(std::uint64_t bucket_count)
    : bucket_count_(bucket_count), nodes_((bucket_count + kFanout - 1) >> kShift) {}

// Nodes are created on first use and stay writable until finish passes them on as const.
void PageTable::Builder::set(std::uint64_t bucket, PagePtr page) {
  if (bucket >= bucket_count_) return;
  auto& node = nodes_[bucket >> kShift];
  if (!node) {
    node = std::make_shared<Node>();
    node->pages.fill(DecodedPage::empty());
  }
  node->pages[bucket & (kFanout - 1)] = std::move(page);
}

std::shared_ptr<const PageTable> PageTable::Builder::finish() {
  auto table = std::make_shared<PageTable>(bucket_count_);
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    // A node that set never touched is null and leaves the shared empty node in place.
    if (nodes_[i]) table->nodes_[i] = std::move(nodes_[i]);
  }
  // The builder is spent after this, since set would index an empty vector.
  nodes_.clear();
  return table;
}

}  // namespace zarndb::kv
