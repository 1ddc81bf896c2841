#pragma once
// Parsed field index files, shared by every query of the process and keyed
// by the content of the file (its chunk hashes and size): a changed index
// file is a new key, so a hit is always the current content. Bounded by the
// memory of every parsed index alive, cached or held by a query, and of the
// file bytes being parsed: past the bound the least recently used cached
// ones go first.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/indexing/field_index.h"
#include "zarndb-lib/engine/tree/tree_state.h"

namespace zarndb::query {

using IndexPtr = std::shared_ptr<const indexing::FrozenIndex>;

inline constexpr std::uint64_t kIndexCacheBytes = 512ull << 20;

struct IndexCacheUse {
  std::uint64_t bound = 0;
  std::uint64_t cached = 0;     // parsed indexes the cache keeps
  std::uint64_t alive = 0;      // every parsed index alive, and file bytes being parsed
  std::uint64_t peak_alive = 0; // the most `alive` was since the last reset
};
IndexCacheUse index_cache_use();
// Empties the cache, sets its bound and restarts the peak (tests and benches).
void reset_index_cache(std::uint64_t bound = kIndexCacheBytes);

// The index stems of a directory (IndexStore::list_index_files), answered
// again without a listing while the tree is unchanged.
[[nodiscard]] core::Result<std::vector<std::string>> list_index_stems(tree::TreeHandle tree, std::string_view dir);

// Which values a parse holds: every one, or only those up to
// kHeldValueBytes long (the rest are read from their chunks when a re-test
// needs them: read_value). A short form whose values are all held is the
// whole one and is shared with it.
enum class ValueForm { Every, Short };
inline constexpr std::uint64_t kHeldValueBytes = 64u << 10;

// The index file at `path`; null when there is none.
[[nodiscard]] core::Result<IndexPtr> load_index_file(tree::TreeHandle tree, std::string_view path,
                                                     ValueForm form = ValueForm::Every);

// The bytes of the index's value number `slot`, read from the index file's
// chunks in `tree` when the form left it out.
[[nodiscard]] core::Result<core::Bytes> read_value(tree::TreeHandle tree, const indexing::FrozenIndex& index,
                                                   std::size_t slot);

// What is derived from a loaded index (beside its document table) and kept
// with it while the cache keeps it, counted in the bound with it: null when
// none is kept yet. A derived form holds no pointer to its index.
std::shared_ptr<const void> derived_of(const IndexPtr& index);
void keep_derived(const IndexPtr& index, std::shared_ptr<const void> derived, std::uint64_t size);
// Counts `bytes` alive in the bound (cached indexes make room first) until
// released: a derived form from before it is built until it goes.
void reserve_alive(std::uint64_t bytes);
void release_alive(std::uint64_t bytes);

// The store's lookups through the cache: one kind of a field, the field's
// index (the kind-less file first, else its first typed file), every index
// of the field in listing order, every index of the directory.
[[nodiscard]] core::Result<IndexPtr> load_index_at(tree::TreeHandle tree, std::string_view dir, std::string_view field,
                                                   std::string_view kind, ValueForm form = ValueForm::Every);
[[nodiscard]] core::Result<IndexPtr> load_index(tree::TreeHandle tree, std::string_view dir, std::string_view field);
[[nodiscard]] core::Result<std::vector<IndexPtr>> load_field_indexes(tree::TreeHandle tree, std::string_view dir,
                                                                     std::string_view field);
[[nodiscard]] core::Result<std::vector<IndexPtr>> load_directory_indexes(tree::TreeHandle tree, std::string_view dir);

}  // namespace zarndb::query
