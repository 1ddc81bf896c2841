#pragma once
// Field index files of a directory, kept as ordinary files in its
// .zarndb-indexes folder and named <field>.<kind>.idx (older databases: a
// kind-less <field>.idx, read as a string index). The store caches nothing:
// every load reads the file and returns a private FieldIndex.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/indexing/field_index.h"
#include "zarndb-lib/engine/tree/tree_state.h"

namespace zarndb::indexing {

inline constexpr std::string_view kIndexFolderName = ".zarndb-indexes";

std::string index_folder_path(std::string_view dir);
std::string index_file_path(std::string_view dir, std::string_view field, std::string_view kind);
std::string legacy_index_file_path(std::string_view dir, std::string_view field);

// The kind of an index file stem of `field` ("title.string" -> "string");
// none when the rest is no converter kind, so that "metadata" never takes the
// files of "metadata.format".
std::optional<std::string_view> kind_of_stem(std::string_view stem, std::string_view field);

class IndexStore {
 public:
  explicit IndexStore(tree::TreeHandle tree) : tree_(tree) {}

  // Stems (file names without ".idx") of the directory's index files, in
  // listing order; empty when it has no index folder.
  [[nodiscard]] core::Result<std::vector<std::string>> list_index_files(std::string_view dir) const;
  [[nodiscard]] core::Result<std::optional<FieldIndex>> load_index_at(std::string_view dir, std::string_view field,
                                                                      std::string_view kind) const;
  // The legacy file, else the first typed file of the field in listing order.
  [[nodiscard]] core::Result<std::optional<FieldIndex>> load_index(std::string_view dir, std::string_view field) const;
  // Every index of the field (a legacy file counts as kind "string").
  [[nodiscard]] core::Result<std::vector<FieldIndex>> load_field_indexes(std::string_view dir,
                                                                         std::string_view field) const;
  // Written as user "system" without events, under the index's own name.
  [[nodiscard]] core::Status save_index(std::string_view dir, const FieldIndex& index) const;
  // Saved to `path` as given (the cleanup writes an index back to the file it read).
  [[nodiscard]] core::Status save_index_to(std::string_view path, const FieldIndex& index) const;
  [[nodiscard]] core::Result<FieldIndex> create_index(std::string_view dir, std::string_view field,
                                                      const kv::ValueConverter& converter) const;
  // Every directory at or below `base` holding index files, ascending. When
  // the scan below `base` fails, only `base` is answered and `*complete`
  // (when given) is set false.
  [[nodiscard]] core::Result<std::vector<std::string>> discover_indexed_directories(std::string_view base,
                                                                                  bool* complete = nullptr) const;

  std::size_t digest_length() const;
  [[nodiscard]] core::Result<std::optional<FieldIndex>> load_path(std::string_view path) const;

 private:
  tree::TreeHandle tree_;
};

}  // namespace zarndb::indexing
