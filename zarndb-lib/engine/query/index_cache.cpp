#include "zarndb-lib/engine/query/index_cache.h"

#include <algorithm>
#include <list>
#include <unordered_map>

#include "zarndb-lib/core/thread_annotations.h"
#include "zarndb-lib/engine/indexing/index_store.h"
#include "zarndb-lib/engine/query/document_table.h"
#include "zarndb-lib/engine/tree/directory_ops.h"

namespace zarndb::query {

namespace {

bool is_not_found(const core::EngineError& e) { return e.kind() == core::EngineError::Kind::NotFound; }

// The content key of a stored file: its size and chunk hashes.
std::string content_key(const tree::FileRecord& record) {
  std::string key = std::to_string(record.total_size) + ":";
  for (const core::Bytes& h : record.chunk_hashes) key.append(core::as_chars(h));
  return key;
}

class Cache {
 public:
  IndexPtr find(const std::string& key) {
    core::MutexLock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second.position);
    return it->second.index;
  }
  void insert(const std::string& key, IndexPtr index, std::uint64_t size) {
    core::MutexLock lock(mu_);
    if (size > kIndexCacheBytes || map_.contains(key)) return;
    order_.push_front(key);
    by_index_.emplace(index.get(), key);
    map_.emplace(key, Item{std::move(index), nullptr, size, order_.begin()});
    bytes_ += size;
    evict();
  }
  // The document table kept beside a cached index; null when none is kept yet.
  TablePtr table_of(const indexing::FieldIndex* index) {
    core::MutexLock lock(mu_);
    auto it = by_index_.find(index);
    return it == by_index_.end() ? nullptr : map_.at(it->second).table;
  }
  // Keeps `table` beside its index while the index is cached; its size counts
  // toward the bound.
  void keep_table(const indexing::FieldIndex* index, TablePtr table, std::uint64_t size) {
    core::MutexLock lock(mu_);
    auto it = by_index_.find(index);
    if (it == by_index_.end()) return;
    Item& item = map_.at(it->second);
    if (item.table) return;
    item.table = std::move(table);
    item.size += size;
    bytes_ += size;
    evict();
  }

 private:
  void evict() REQUIRES(mu_) {
    while (bytes_ > kIndexCacheBytes && !order_.empty()) {
      auto last = map_.find(order_.back());
      bytes_ -= last->second.size;
      by_index_.erase(last->second.index.get());
      map_.erase(last);
      order_.pop_back();
    }
  }
  struct Item {
    IndexPtr index;
    TablePtr table;
    std::uint64_t size = 0;
    std::list<std::string>::iterator position;
  };
  core::Mutex mu_;
  std::list<std::string> order_ GUARDED_BY(mu_);  // most recent first
  std::unordered_map<std::string, Item> map_ GUARDED_BY(mu_);
  std::unordered_map<const indexing::FieldIndex*, std::string> by_index_ GUARDED_BY(mu_);
  std::uint64_t bytes_ GUARDED_BY(mu_) = 0;
};

Cache& cache() {
  static Cache* instance = new Cache();  // lives for the whole process
  return *instance;
}

}  // namespace

core::Result<IndexPtr> load_index_file(tree::TreeHandle tree, std::string_view path) {
  const tree::DirectoryOps ops(tree);
  std::optional<tree::FileRecord> record = ZARN_TRY(ops.get_file_record(path));
  if (!record) return IndexPtr();
  // Same content, same parse: the digest length is part of the chunk hashes' width.
  const std::string key = content_key(*record);
  if (IndexPtr hit = cache().find(key)) return hit;
  auto bytes = ops.read_file(path);
  if (!bytes) {
    if (is_not_found(bytes.error())) return IndexPtr();
    return core::fail(bytes.error());
  }
  indexing::FieldIndex parsed = ZARN_TRY(indexing::FieldIndex::from_bytes(*bytes, ops.digest_length()));
  auto index = std::make_shared<const indexing::FieldIndex>(std::move(parsed));
  // Only a read that saw the record's own content may be kept under its key.
  auto again = ops.get_file_record(path);
  if (again && *again && content_key(**again) == key) cache().insert(key, index, record->total_size);
  return IndexPtr(index);
}

TablePtr document_table(const IndexPtr& index) {
  if (!index || !index->fresh()) return nullptr;
  if (TablePtr kept = cache().table_of(index.get())) return kept;
  std::optional<indexing::FieldColumns> columns = indexing::FieldColumns::build(*index);
  if (!columns) return nullptr;
  // Keys, entry documents, value views, and the paths learnt later.
  const std::uint64_t size = std::uint64_t(columns->size()) * (columns->key_length() + 64) +
                             index->entries().size() * 4 + index->raw_values().size() * 24;
  auto table = std::make_shared<const DocumentTable>(index, *std::move(columns));
  cache().keep_table(index.get(), table, size);
  return table;
}

core::Result<IndexPtr> load_index_at(tree::TreeHandle tree, std::string_view dir, std::string_view field,
                                     std::string_view kind) {
  return load_index_file(tree, indexing::index_file_path(dir, field, kind));
}

core::Result<IndexPtr> load_index(tree::TreeHandle tree, std::string_view dir, std::string_view field) {
  // One listing answers both questions: is there a kind-less file, else which typed file comes first.
  const std::vector<std::string> stems = ZARN_TRY(indexing::IndexStore(tree).list_index_files(dir));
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
  const std::vector<std::string> stems = ZARN_TRY(indexing::IndexStore(tree).list_index_files(dir));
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
  const std::vector<std::string> stems = ZARN_TRY(indexing::IndexStore(tree).list_index_files(dir));
  std::vector<IndexPtr> out;
  for (const std::string& stem : stems) {
    IndexPtr index = ZARN_TRY(load_index_file(tree, indexing::index_folder_path(dir) + "/" + stem + ".idx"));
    if (index) out.push_back(std::move(index));
  }
  return out;
}

}  // namespace zarndb::query
