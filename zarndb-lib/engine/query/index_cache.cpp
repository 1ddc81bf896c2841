#include "zarndb-lib/engine/query/index_cache.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <list>
#include <unordered_map>

#include "zarndb-lib/core/hash.h"
#include "zarndb-lib/core/thread_annotations.h"
#include "zarndb-lib/engine/indexing/index_store.h"
#include "zarndb-lib/engine/query/document_table.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/file_stream.h"

namespace zarndb::query {

namespace {

bool is_not_found(const core::EngineError& e) { return e.kind() == core::EngineError::Kind::NotFound; }

// The content key of a stored file: its size, chunk count and a digest of
// its chunk hashes. A large index file has hundreds of chunks, and the key
// is copied and hashed at every load: it stays short.
std::string content_key(const tree::FileRecord& record) {
  core::Blake3Hasher chunks;
  for (const core::Bytes& h : record.chunk_hashes) chunks.update(h);
  const core::Hash digest = chunks.finalize();
  std::string key = std::to_string(record.total_size) + ":" + std::to_string(record.chunk_hashes.size()) + ":";
  key.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return key;
}

// What a parse may hold beside the index it makes: the table of buckets and the object.
constexpr std::uint64_t kParseSlack = 64u << 10;

class Cache {
 public:
  IndexPtr find(const std::string& key) {
    core::MutexLock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second.position);
    return it->second.index;
  }
  // Room for `bytes` more alive: the least recently used cached indexes go
  // until it fits (or none is left), then the bytes count as alive.
  void reserve(std::uint64_t bytes) {
    std::vector<Item> gone;
    {
      core::MutexLock lock(mu_);
      evict(bytes, gone);
    }
    gone.clear();
    add_alive(bytes);
  }
  void insert(const std::string& key, IndexPtr index, std::uint64_t size) {
    std::vector<Item> gone;  // freed after the lock is let go
    core::MutexLock lock(mu_);
    if (size > bound_ || map_.contains(key)) return;
    evict(0, gone);
    order_.push_front(key);
    by_index_.emplace(index.get(), key);
    map_.emplace(key, Item{std::move(index), nullptr, nullptr, size, order_.begin()});
    cached_ += size;
  }
  // The document table kept beside a cached index; null when none is kept yet.
  TablePtr table_of(const indexing::FrozenIndex* index) { return beside(index, &Item::table); }
  // Keeps `table` (counted alive already) beside its index while the index
  // is cached; the cached item then counts both.
  void keep_table(const indexing::FrozenIndex* index, TablePtr table, std::uint64_t size) {
    keep_beside(index, &Item::table, std::move(table), size);
  }
  std::shared_ptr<const void> derived_of(const indexing::FrozenIndex* index) { return beside(index, &Item::derived); }
  void keep_derived(const indexing::FrozenIndex* index, std::shared_ptr<const void> derived, std::uint64_t size) {
    keep_beside(index, &Item::derived, std::move(derived), size);
  }
  void add_alive(std::uint64_t bytes) {
    const std::uint64_t now = alive_.fetch_add(bytes) + bytes;
    std::uint64_t peak = peak_.load();
    while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
    }
  }
  void drop_alive(std::uint64_t bytes) { alive_.fetch_sub(bytes); }
  IndexCacheUse use() {
    core::MutexLock lock(mu_);
    return IndexCacheUse{bound_, cached_, alive_.load(), peak_.load()};
  }
  void reset(std::uint64_t bound) {
    std::vector<Item> gone;
    {
      core::MutexLock lock(mu_);
      for (auto& [key, item] : map_) gone.push_back(std::move(item));
      map_.clear();
      by_index_.clear();
      order_.clear();
      cached_ = 0;
      bound_ = bound;
    }
    gone.clear();
    peak_ = alive_.load();
  }

 private:
  struct Item {
    IndexPtr index;
    TablePtr table;  // the index's document form, once built; it holds the index too
    std::shared_ptr<const void> derived;  // another form, once built; it does not hold the index
    std::uint64_t size = 0;
    std::list<std::string>::iterator position;
  };
  // A form kept beside a cached index: read, or kept once (counted in the
  // item's size) while the index is cached.
  template <class Form>
  Form beside(const indexing::FrozenIndex* index, Form Item::*slot) {
    core::MutexLock lock(mu_);
    auto it = by_index_.find(index);
    return it == by_index_.end() ? nullptr : map_.at(it->second).*slot;
  }
  template <class Form>
  void keep_beside(const indexing::FrozenIndex* index, Form Item::*slot, Form form, std::uint64_t size) {
    core::MutexLock lock(mu_);
    auto it = by_index_.find(index);
    if (it == by_index_.end()) return;
    Item& item = map_.at(it->second);
    if (item.*slot) return;
    item.*slot = std::move(form);
    item.size += size;
    cached_ += size;
  }
  // Whether dropping the cache's copies frees the item: nobody else holds
  // the table, and nobody but the cache and its table holds the index.
  static bool held_by_cache_alone(const Item& item) {
    if (item.table && item.table.use_count() != 1) return false;
    if (item.derived && item.derived.use_count() != 1) return false;
    return item.index.use_count() == (item.table ? 2 : 1);
  }
  // Evicts until `more` bytes fit beside what is alive. An index a query
  // still holds stays alive when evicted, so only the cache's sole copies
  // count as freed. The victim is drawn from the older half of the order,
  // not always the oldest: a search that walks more indexes than fit, in
  // the same order each time, would otherwise evict each one just before
  // its next use and never hit; drawn this way a share stays and hits.
  void evict(std::uint64_t more, std::vector<Item>& gone) REQUIRES(mu_) {
    std::uint64_t freed = 0;
    while (!order_.empty() && alive_.load() + more > bound_ + freed) {
      auto victim = pick_victim();
      auto it = map_.find(*victim);
      if (held_by_cache_alone(it->second)) freed += it->second.size;
      cached_ -= it->second.size;
      by_index_.erase(it->second.index.get());
      gone.push_back(std::move(it->second));
      map_.erase(it);
      order_.erase(victim);
    }
  }
  // A drawn place in the older half, then the first entry from there on
  // towards the oldest (wrapping once) that only the cache holds: evicting
  // one a query holds frees nothing and makes the next load parse it twice.
  // The oldest when every entry is held.
  std::list<std::string>::iterator pick_victim() REQUIRES(mu_) {
    const std::size_t n = order_.size();
    const std::size_t start = std::size_t(draw() % (n / 2 + 1));  // steps back from the oldest
    auto at = std::prev(order_.end(), std::ptrdiff_t(start) + 1);
    for (std::size_t seen = 0; seen < n; ++seen) {
      if (held_by_cache_alone(map_.at(*at))) return at;
      at = std::next(at) == order_.end() ? order_.begin() : std::next(at);
    }
    return std::prev(order_.end());
  }
  // A fixed sequence (xorshift), so runs repeat.
  std::uint64_t draw() REQUIRES(mu_) {
    seed_ ^= seed_ << 13;
    seed_ ^= seed_ >> 7;
    seed_ ^= seed_ << 17;
    return seed_;
  }
  core::Mutex mu_;
  std::list<std::string> order_ GUARDED_BY(mu_);  // most recent first
  std::unordered_map<std::string, Item> map_ GUARDED_BY(mu_);
  std::unordered_map<const indexing::FrozenIndex*, std::string> by_index_ GUARDED_BY(mu_);
  std::uint64_t cached_ GUARDED_BY(mu_) = 0;
  std::uint64_t bound_ GUARDED_BY(mu_) = kIndexCacheBytes;
  std::uint64_t seed_ GUARDED_BY(mu_) = 0x9e3779b97f4a7c15ull;
  std::atomic<std::uint64_t> alive_{0};
  std::atomic<std::uint64_t> peak_{0};
};

Cache& cache() {
  static Cache* instance = new Cache();  // lives for the whole process
  return *instance;
}

// A parsed index counted alive until its last holder lets it go (its
// bytes are handed over from the parse's reservation).
struct Counted {
  Counted(indexing::FrozenIndex i, std::uint64_t b) : index(std::move(i)), bytes(b) {}
  ~Counted() { cache().drop_alive(bytes); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  indexing::FrozenIndex index;
  std::uint64_t bytes;
};

// Bytes counted alive for the span of a parse.
class Reserved {
 public:
  explicit Reserved(std::uint64_t bytes) : bytes_(bytes) { cache().reserve(bytes); }
  ~Reserved() { cache().drop_alive(bytes_); }
  // `bytes` of the reservation stay alive past it.
  void hand_over(std::uint64_t bytes) {
    if (bytes > bytes_) cache().add_alive(bytes - bytes_);
    bytes_ -= std::min(bytes, bytes_);
  }
  Reserved(const Reserved&) = delete;
  Reserved& operator=(const Reserved&) = delete;

 private:
  std::uint64_t bytes_;
};

// What an unchanged tree answers again: the index stems of a directory and
// the content key of an index file (empty when there is none). Keyed by the
// database and HEAD, which names the whole tree, so any write makes the next
// question look afresh; an answer is kept only when HEAD was the same before
// and after it was found.
class TreeMemo {
 public:
  std::optional<std::vector<std::string>> stems(const std::string& key) {
    core::MutexLock lock(mu_);
    auto it = stems_.find(key);
    if (it == stems_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> content(const std::string& key) {
    core::MutexLock lock(mu_);
    auto it = contents_.find(key);
    if (it == contents_.end()) return std::nullopt;
    return it->second;
  }
  void keep_stems(std::string key, std::vector<std::string> stems) {
    core::MutexLock lock(mu_);
    if (stems_.size() >= kEntries) stems_.clear();
    stems_.emplace(std::move(key), std::move(stems));
  }
  void keep_content(std::string key, std::string content) {
    core::MutexLock lock(mu_);
    if (contents_.size() >= kEntries) contents_.clear();
    contents_.emplace(std::move(key), std::move(content));
  }

 private:
  static constexpr std::size_t kEntries = 4096;
  core::Mutex mu_;
  std::unordered_map<std::string, std::vector<std::string>> stems_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::string> contents_ GUARDED_BY(mu_);
};

TreeMemo& memo() {
  static TreeMemo* instance = new TreeMemo();  // lives for the whole process
  return *instance;
}

// The memo's key of `path` in the tree as HEAD names it; empty while the
// tree has no HEAD yet (nothing is kept then).
std::string memo_key(tree::TreeHandle tree, const core::Bytes& head, std::string_view path) {
  if (std::ranges::none_of(head, [](std::uint8_t b) { return b != 0; })) return {};
  std::string key = std::to_string(reinterpret_cast<std::uintptr_t>(&tree.engine())) + ":";
  key.append(core::as_chars(head)).push_back(':');
  key.append(path);
  return key;
}

}  // namespace

core::Result<std::vector<std::string>> list_index_stems(tree::TreeHandle tree, std::string_view dir) {
  const core::Bytes head = tree.engine().head_hash();
  std::string key = memo_key(tree, head, dir);
  if (!key.empty()) {
    if (auto known = memo().stems(key)) return *std::move(known);
  }
  std::vector<std::string> stems = ZARN_TRY(indexing::IndexStore(tree).list_index_files(dir));
  if (!key.empty() && tree.engine().head_hash() == head) memo().keep_stems(std::move(key), stems);
  return stems;
}

IndexCacheUse index_cache_use() { return cache().use(); }

void reset_index_cache(std::uint64_t bound) { cache().reset(bound); }

core::Result<IndexPtr> load_index_file(tree::TreeHandle tree, std::string_view path, ValueForm form) {
  // A short form is kept under its own key; the whole form serves for it too.
  const auto short_key = [](const std::string& key) { return key + "#short"; };
  const auto find = [&](const std::string& key) {
    IndexPtr hit = cache().find(key);
    if (!hit && form == ValueForm::Short) hit = cache().find(short_key(key));
    return hit;
  };
  const core::Bytes head = tree.engine().head_hash();
  std::string at = memo_key(tree, head, path);
  if (!at.empty()) {
    if (std::optional<std::string> known = memo().content(at)) {
      if (known->empty()) return IndexPtr();
      if (IndexPtr hit = find(*known)) return hit;
    }
  }
  const tree::DirectoryOps ops(tree);
  std::optional<tree::FileRecord> record = ZARN_TRY(ops.get_file_record(path));
  const bool same_tree = !at.empty() && tree.engine().head_hash() == head;
  if (!record) {
    if (same_tree) memo().keep_content(std::move(at), std::string());
    return IndexPtr();
  }
  // Same content, same parse: the digest length is part of the chunk hashes' width.
  const std::string key = content_key(*record);
  if (same_tree) memo().keep_content(std::move(at), key);
  if (IndexPtr hit = find(key)) return hit;
  std::shared_ptr<Counted> counted;
  {
    // The file's bytes and its parsed form, which is never larger than the file.
    Reserved parsing(2 * record->total_size + kParseSlack);
    // Read chunk by chunk, so a value left out can later be read from its chunks alone.
    indexing::FrozenIndex::Chunks chunks;
    core::Bytes bytes;
    {
      auto opened = ops.open_file_stream(path);
      if (!opened) {
        if (is_not_found(opened.error())) return IndexPtr();
        return core::fail(opened.error());
      }
      tree::FileStream& stream = *opened;
      chunks.hashes = stream.chunk_hashes();
      bytes.reserve(record->total_size);
      for (;;) {
        auto chunk = stream.next_chunk();
        if (!chunk) {
          if (is_not_found(chunk.error())) return IndexPtr();
          return core::fail(chunk.error());
        }
        if (!*chunk) break;
        bytes.insert(bytes.end(), (*chunk)->begin(), (*chunk)->end());
        chunks.ends.push_back(bytes.size());
      }
    }
    indexing::FrozenIndex parsed = ZARN_TRY(indexing::FrozenIndex::from_bytes(
        bytes, ops.digest_length(), form == ValueForm::Short ? kHeldValueBytes : UINT64_MAX));
    core::Bytes().swap(bytes);
    parsed.set_content_name(key);
    if (!parsed.holds_every_value()) parsed.set_chunks(std::move(chunks));
    const std::uint64_t size = parsed.memory_bytes();
    counted = std::make_shared<Counted>(std::move(parsed), size);
    parsing.hand_over(size);
  }
  IndexPtr index(counted, &counted->index);
  // Only a read that saw the record's own content may be kept under its key.
  auto again = ops.get_file_record(path);
  if (again && *again && content_key(**again) == key) {
    cache().insert(index->holds_every_value() ? key : short_key(key), index, counted->bytes);
  }
  return index;
}

core::Result<core::Bytes> read_value(tree::TreeHandle tree, const indexing::FrozenIndex& index, std::size_t slot) {
  const indexing::FrozenIndex::Values all(&index, slot, slot + 1);
  if (all.held(0)) {
    const core::ByteView v = all[0];
    return core::Bytes(v.begin(), v.end());
  }
  const std::uint64_t from = index.value_offset(slot), to = from + index.value_length(slot);
  const auto& chunks = index.chunks();
  // The chunks from the one holding `from` to the one holding the last byte.
  const auto first = std::size_t(std::upper_bound(chunks.ends.begin(), chunks.ends.end(), from) - chunks.ends.begin());
  std::size_t last = first;
  while (last < chunks.ends.size() && chunks.ends[last] < to) ++last;
  if (last >= chunks.ends.size() || chunks.hashes.size() != chunks.ends.size()) {
    return core::fail(core::EngineError::corrupt(0, "index value lies outside its file"));
  }
  const std::uint64_t start = first == 0 ? 0 : chunks.ends[first - 1];
  tree::FileStream stream(tree.engine(),
                          std::vector<core::Bytes>(chunks.hashes.begin() + std::ptrdiff_t(first),
                                                   chunks.hashes.begin() + std::ptrdiff_t(last) + 1),
                          false);
  core::Bytes bytes = ZARN_TRY(stream.read_to_end());
  if (bytes.size() < to - start) return core::fail(core::EngineError::corrupt(0, "index value lies outside its file"));
  return core::Bytes(bytes.begin() + std::ptrdiff_t(from - start), bytes.begin() + std::ptrdiff_t(to - start));
}

TablePtr document_table(const IndexPtr& index) {
  if (!index) return nullptr;
  if (TablePtr kept = cache().table_of(index.get())) return kept;
  // Room for the table before it is built, as for a parse; it counts alive
  // until its last holder lets it go.
  Reserved building(DocumentTable::memory_bound(*index));
  std::optional<indexing::FieldColumns> columns = indexing::FieldColumns::build(*index);
  if (!columns) return nullptr;
  auto* built = new DocumentTable(index, *std::move(columns));
  const std::uint64_t size = built->memory_bytes();
  TablePtr table(built, [size](const DocumentTable* t) {
    delete t;
    cache().drop_alive(size);
  });
  building.hand_over(size);
  cache().keep_table(index.get(), table, size);
  return table;
}

std::shared_ptr<const void> derived_of(const IndexPtr& index) { return index ? cache().derived_of(index.get()) : nullptr; }

void keep_derived(const IndexPtr& index, std::shared_ptr<const void> derived, std::uint64_t size) {
  if (index) cache().keep_derived(index.get(), std::move(derived), size);
}

void reserve_alive(std::uint64_t bytes) { cache().reserve(bytes); }
void release_alive(std::uint64_t bytes) { cache().drop_alive(bytes); }

core::Result<IndexPtr> load_index_at(tree::TreeHandle tree, std::string_view dir, std::string_view field,
                                     std::string_view kind, ValueForm form) {
  return load_index_file(tree, indexing::index_file_path(dir, field, kind), form);
}

core::Result<IndexPtr> load_index(tree::TreeHandle tree, std::string_view dir, std::string_view field) {
  // One listing answers both questions: is there a kind-less file, else which typed file comes first.
  const std::vector<std::string> stems = ZARN_TRY(list_index_stems(tree, dir));
  if (std::find(stems.begin(), stems.end(), field) != stems.end()) {
    IndexPtr legacy = ZARN_TRY(load_index_file(tree, indexing::legacy_index_file_path(dir, field)));
    if (legacy) return legacy;
  }
  for (const std::string& stem : stems) {
    if (auto kind = indexing::kind_of_stem(stem, field)) return load_index_at(tree, dir, field, *kind);
  }
  return IndexPtr();
}

core::Result<std::vector<IndexPtr>> load_field_indexes(tree::TreeHandle tree, std::string_view dir,
                                                       std::string_view field) {
  const std::vector<std::string> stems = ZARN_TRY(list_index_stems(tree, dir));
  std::vector<IndexPtr> out;
  for (const std::string& stem : stems) {
    IndexPtr index;
    if (stem == field) {
      index = ZARN_TRY(load_index_file(tree, indexing::legacy_index_file_path(dir, field)));
    } else if (auto kind = indexing::kind_of_stem(stem, field)) {
      index = ZARN_TRY(load_index_at(tree, dir, field, *kind));
    }
    if (index) out.push_back(std::move(index));
  }
  return out;
}

core::Result<std::vector<IndexPtr>> load_directory_indexes(tree::TreeHandle tree, std::string_view dir) {
  const std::vector<std::string> stems = ZARN_TRY(list_index_stems(tree, dir));
  std::vector<IndexPtr> out;
  for (const std::string& stem : stems) {
    IndexPtr index = ZARN_TRY(load_index_file(tree, indexing::index_folder_path(dir) + "/" + stem + ".idx"));
    if (index) out.push_back(std::move(index));
  }
  return out;
}

}  // namespace zarndb::query
