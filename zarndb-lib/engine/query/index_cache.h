#pragma once
// Parsed field index files, shared by every query of the process and keyed
// by the content of the file (its chunk hashes and size): a changed index
// file is a new key, so a hit is always the current content. Bounded by the
// total size of the cached files; the least recently used go first.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/indexing/field_index.h"
#include "zarndb-lib/engine/tree/tree_state.h"

namespace zarndb::query {

using IndexPtr = std::shared_ptr<const indexing::FieldIndex>;

inline constexpr std::uint64_t kIndexCacheBytes = 512ull << 20;

// The index file at `path`; null when there is none.
[[nodiscard]] core::Result<IndexPtr> load_index_file(tree::TreeHandle tree, std::string_view path);

// The store's lookups through the cache: one kind of a field, the field's
// index (the kind-less file first, else its first typed file), every index
// of the field in listing order, every index of the directory.
[[nodiscard]] core::Result<IndexPtr> load_index_at(tree::TreeHandle tree, std::string_view dir, std::string_view field,
                                                   std::string_view kind);
[[nodiscard]] core::Result<IndexPtr> load_index(tree::TreeHandle tree, std::string_view dir, std::string_view field);
[[nodiscard]] core::Result<std::vector<IndexPtr>> load_field_indexes(tree::TreeHandle tree, std::string_view dir,
                                                                     std::string_view field);
[[nodiscard]] core::Result<std::vector<IndexPtr>> load_directory_indexes(tree::TreeHandle tree, std::string_view dir);

}  // namespace zarndb::query
