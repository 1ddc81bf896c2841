#pragma once
// A loaded field index with its by-document layout, shared like the index
// itself, and what reads of its files learnt: the path stored under each
// file key with the location it was read from. A path key names one path
// for good, so a later query whose storage lookup finds the same location
// knows the record is the one read before, still live and durable, without
// reading it again.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "zarndb-lib/core/error.h"
#include "zarndb-lib/core/thread_annotations.h"
#include "zarndb-lib/engine/indexing/field_columns.h"
#include "zarndb-lib/engine/kv/kv_read_view.h"
#include "zarndb-lib/engine/query/index_cache.h"
#include "zarndb-lib/engine/query/query.h"
#include "zarndb-lib/engine/tree/tree_state.h"

namespace zarndb::query {

class DocumentTable {
 public:
  DocumentTable(IndexPtr index, indexing::FieldColumns columns)
      : index_(std::move(index)), columns_(std::move(columns)) {
    paths_.resize(columns_.size());
    seen_.resize(columns_.size(), Seen::Unchecked);
    memory_bytes_ = sizeof(DocumentTable) + columns_.memory_bytes() +
                    std::uint64_t(columns_.size()) * (sizeof(KnownPath) + kPathAllowance + sizeof(Seen));
  }

  // What a table of `index` holds beside it at most, the paths it learns
  // counted at an allowance each; and what this one holds.
  static std::uint64_t memory_bound(const indexing::FrozenIndex& index) {
    return sizeof(DocumentTable) + sizeof(indexing::FieldColumns) +
           std::uint64_t(index.value_count()) * (sizeof(core::ByteView) + sizeof(double)) +
           std::uint64_t(index.file_count()) *
               (sizeof(std::uint32_t) + sizeof(core::ByteView) + sizeof(KnownPath) + kPathAllowance + sizeof(Seen));
  }
  std::uint64_t memory_bytes() const { return memory_bytes_; }

  const indexing::FrozenIndex& index() const { return *index_; }
  const indexing::FieldColumns& columns() const { return columns_; }

  // For each of `docs`, whether its file is live and visible (system and
  // internal paths out, then `visible`), as reading each record's path
  // would answer; a record that cannot be read fails the call. With
  // `paths`, each kept document's path is set there too.
  [[nodiscard]] core::Result<std::vector<bool>> live_and_visible(tree::TreeHandle tree,
                                                                 std::span<const std::uint32_t> docs,
                                                                 const VisibilityTest& visible,
                                                                 std::vector<std::string>* paths = nullptr) const;

 private:
  struct KnownPath {
    bool known = false;
    bool hidden = false;  // a system or internal path: nobody's match
    std::uint8_t type_flags = 0;
    std::uint32_t total_length = 0;
    std::uint64_t offset = 0;
    std::string path;
  };

  // Whether a document's file was live in checked_view_.
  enum class Seen : std::uint8_t { Unchecked, Live, Gone };

  // A learnt path's text past the string's own bytes.
  static constexpr std::uint64_t kPathAllowance = 64;

  IndexPtr index_;
  indexing::FieldColumns columns_;
  std::uint64_t memory_bytes_ = 0;
  mutable core::SharedMutex mu_;
  mutable std::vector<KnownPath> paths_ GUARDED_BY(mu_);  // per document, filled as read
  // Storage index snapshots never change: what one answered holds while it
  // is still the current one. Not kept alive from here.
  mutable std::weak_ptr<const kv::KvReadView> checked_view_ GUARDED_BY(mu_);
  mutable std::vector<Seen> seen_ GUARDED_BY(mu_);  // per document, for checked_view_
};

using TablePtr = std::shared_ptr<const DocumentTable>;

// The by-document form of a loaded index, built once and cached beside it;
// null when the index has none (more values than u32 numbers reach).
[[nodiscard]] TablePtr document_table(const IndexPtr& index);

}  // namespace zarndb::query
