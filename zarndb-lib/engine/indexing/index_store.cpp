/*
 * Reads and writes field index files through DirectoryOps and works out which file belongs to
 * which field and kind. Loads go from a directory listing through kind_of_stem to a path, and
 * load_path turns the bytes found there into a FieldIndex. Saves take the file name from the index
 * itself unless a path is given. A missing file or folder is answered as empty, while other read
 * errors are passed on. No lock is taken here, so a caller that loads, changes and saves must hold
 * the directory's lock throughout.
 */
#include "zarndb-lib/engine/indexing/index_store.h"

#include <set>

#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/engine/tree/recursive_listing.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::indexing {

namespace {

constexpr std::string_view kLogTarget = "zarndb::engine::index_store";
constexpr std::string_view kIdx = ".idx";

bool is_not_found(const core::EngineError& e) { return e.kind() == core::EngineError::Kind::NotFound; }

}  // namespace

std::optional<std::string_view> kind_of_stem(std::string_view stem, std::string_view field) {
  static constexpr std::string_view kKinds[] = {"hash",   "u8",        "u16",     "u32",        "u64",
                                                "i64",    "f64",       "string",  "timestamp",  "trigram",
                                                "soundex", "dmetaphone", "dmetaphone_alt"};
  // The stem must be longer than the field plus its dot: "title.string" has 12 bytes against 6 for
  // "title.", while "title" and "title." stop here. The size test also keeps the index into stem
  // within bounds.
  if (stem.size() <= field.size() + 1 || !stem.starts_with(field) || stem[field.size()] != '.') return std::nullopt;
  const std::string_view rest = stem.substr(field.size() + 1);
  for (std::string_view kind : kKinds) {
    // The answer is a view into the caller's stem, so it must not outlive that string.
    if (rest == kind) return rest;
  }
  return std::nullopt;
}

std::string index_folder_path(std::string_view dir) {
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  out += kIndexFolderName;
  return out;
}

std::string index_file_path(std::string_view dir, std::string_view field, std::string_view kind) {
  return index_folder_path(dir) + "/" + std::string(field) + "." + std::string(kind) + std::string(kIdx);
}

std::string legacy_index_file_path(std::string_view dir, std::string_view field) {
  return index_folder_path(dir) + "/" + std::string(field) + std::string(kIdx);
}

std::size_t IndexStore::digest_length() const { return tree::DirectoryOps(tree_).digest_length(); }

core::Result<std::vector<std::string>> IndexStore::list_index_files(std::string_view dir) const {
  auto children = tree::DirectoryOps(tree_).list_directory(index_folder_path(dir));
  if (!children) {
    // A directory that was never indexed has no folder, which counts as an empty list and not as
    // an error.
    if (is_not_found(children.error())) return std::vector<std::string>{};
    return core::fail(children.error());
  }
  std::vector<std::string> stems;
  for (const tree::ChildEntry& child : *children) {
    std::string_view name = child.name;
    if (name.size() <= 3 || !name.ends_with(kIdx)) continue;
    while (name.ends_with(kIdx)) name.remove_suffix(kIdx.size());
    stems.emplace_back(name);
  }
  return stems;
}

core::Result<std::optional<FieldIndex>> IndexStore::load_path(std::string_view path) const {
  auto bytes = tree::DirectoryOps(tree_).read_file(path);
  if (!bytes) {
    // Only a missing file means "no index"; callers that start a fresh index on nullopt would
    // otherwise overwrite one that merely failed to load.
    if (is_not_found(bytes.error())) return std::optional<FieldIndex>();
    return core::fail(bytes.error());
  }
  FieldIndex index = ZARN_TRY(FieldIndex::from_bytes(*bytes, digest_length()));
  return std::optional<FieldIndex>(std::move(index));
}

core::Result<std::optional<FieldIndex>> IndexStore::load_index_at(std::string_view dir, std::string_view field,
                                                                  std::string_view kind) const {
  return load_path(index_file_path(dir, field, kind));
}

core::Result<std::optional<FieldIndex>> IndexStore::load_index(std::string_view dir, std::string_view field) const {
  // An existing kind-less file wins over typed ones, and the listing is then not read at all.
  std::optional<FieldIndex> legacy = ZARN_TRY(load_path(legacy_index_file_path(dir, field)));
  if (legacy) return legacy;
  const std::vector<std::string> stems = ZARN_TRY(list_index_files(dir));
  for (const std::string& stem : stems) {
    if (auto kind = kind_of_stem(stem, field)) return load_index_at(dir, field, *kind);
  }
  return std::optional<FieldIndex>();
}

core::Result<std::vector<FieldIndex>> IndexStore::load_field_indexes(std::string_view dir,
                                                                     std::string_view field) const {
  const std::vector<std::string> stems = ZARN_TRY(list_index_files(dir));
  std::vector<FieldIndex> out;
  for (const std::string& stem : stems) {
    std::string kind;
    // A stem equal to the field name has no kind, so it is looked up as a string index.
    if (stem == field) {
      kind = "string";
    } else if (auto typed = kind_of_stem(stem, field)) {
      kind = *typed;
    } else {
      continue;
    }
    std::optional<FieldIndex> index = ZARN_TRY(load_index_at(dir, field, kind));
    // No typed string file exists at this point, so load_index gets its turn and tries the
    // kind-less file first.
    if (!index && kind == "string") index = ZARN_TRY(load_index(dir, field));
    if (index) out.push_back(*std::move(index));
  }
  return out;
}

core::Status IndexStore::save_index_to(std::string_view path, const FieldIndex& index) const {
  const core::Bytes bytes = ZARN_TRY(index.to_bytes(digest_length()));
  ZARN_TRY(tree::DirectoryOps(tree_).store_file(events::RequestContext::system(), path, bytes,
                                                std::string("application/octet-stream")));
  return {};
}

core::Status IndexStore::save_index(std::string_view dir, const FieldIndex& index) const {
  // The kind in the name comes from the converter's strategy name, the same text the pipeline uses
  // as IndexKey::kind, so a saved index is found again by load_index_at.
  return save_index_to(index_file_path(dir, index.field_name(), index.converter().strategy_name()), index);
}

core::Result<FieldIndex> IndexStore::create_index(std::string_view dir, std::string_view field,
                                                  const kv::ValueConverter& converter) const {
  FieldIndex index{std::string(field), converter};
  // The empty index is saved at once, so the field shows up in listings before any value is
  // inserted.
  ZARN_TRY(save_index(dir, index));
  return index;
}

core::Result<std::vector<std::string>> IndexStore::discover_indexed_directories(std::string_view base,
                                                                               bool* complete) const {
  if (complete) *complete = true;
  // A failure to list the base's own index folder fails the call, unlike the scan further down,
  // which only shortens the answer.
  const std::vector<std::string> stems = ZARN_TRY(list_index_files(base));
  std::set<std::string> found;
  if (!stems.empty()) found.insert(tree::normalize_path(base));
  const tree::DirectoryOps ops(tree_);
  auto items = tree::list_directory_recursive(ops, base, -1, std::nullopt, std::nullopt);
  if (!items) {
    if (complete) *complete = false;
    logging::warn(kLogTarget, "discover_indexed_directories: recursive scan failed (" + items.error().message() +
                                  "). Returning base-path results only.",
                  {logging::field("base_path", base)});
  } else {
    constexpr std::string_view kMarker = "/.zarndb-indexes/";
    for (const tree::ListingItem& item : *items) {
      // "/a/.zarndb-indexes/title.string.idx" has the marker at 2 and yields "/a"; a marker at 0
      // means the root, whose prefix would be empty. The set folds the many files of one folder
      // into one entry and keeps the result sorted.
      const std::size_t at = item.path.find(kMarker);
      if (at == std::string::npos) continue;
      found.insert(at == 0 ? std::string("/") : item.path.substr(0, at));
    }
  }
  return std::vector<std::string>(found.begin(), found.end());
}

}  // namespace zarndb::indexing
