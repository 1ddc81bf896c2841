// Listing a directory: following hard links, serving HEAD's listing when a
// path key has drifted from it, and dropping children that are no longer live.

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/btree.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/engine/tree/system_flags.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::tree {

namespace {

constexpr std::uint8_t kDirType = storage::code_of(storage::EntryType::DirectoryIndex);

// Also true for an empty range, as all_of is.
bool all_zero(core::ByteView b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

bool same_bytes(core::ByteView a, core::ByteView b) { return std::ranges::equal(a, b); }

// Empty segments are dropped: "/a//b/" gives "a" and "b", and "/" gives nothing, so a walk over
// the root's segments takes no step.
std::vector<std::string> segments_of(std::string_view normalised) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < normalised.size()) {
    std::size_t next = normalised.find('/', pos);
    if (next == std::string_view::npos) next = normalised.size();
    if (next > pos) out.emplace_back(normalised.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

// Shows at most 16 bytes, 32 hex digits, to keep the log line short.
std::string first_bytes_hex(core::ByteView content) {
  if (content.empty()) return "empty";
  return core::to_hex(content.first(std::min<std::size_t>(content.size(), 16)));
}

}  // namespace

// The first byte selects the format: 0 or 1 is a B-tree node, anything higher a flat listing that
// starts with an entry type. The entry version is handed to the flat parser, while a B-tree is
// accepted at version 0 only. include_deleted matters for the B-tree branch alone.
core::Result<std::vector<ChildEntry>> DirectoryOps::decode_listing(core::ByteView value, std::uint8_t version,
                                                                   bool include_deleted) const {
  if (value.empty()) return std::vector<ChildEntry>{};
  if (value[0] > 1) return parse_child_entries(value, digest_length(), version);
  if (version != 0) return core::fail(core::EngineError::invalid_entry_version(version));
  return btree_load_entries(value, engine_, digest_length(), include_deleted, &state_.dir_cache);
}

// Listings are read verified (a flipped name byte would hide a child, or a
// whole subtree); the directory cache holds only verified or self-written
// listings, so a hit costs no hash.
core::Result<std::optional<StoredEntry>> DirectoryOps::resolve_hard_link(core::ByteView key) const {
  std::optional<StoredEntry> entry = ZARN_TRY(engine_.get_entry_verified(key));
  // A value exactly one digest long is a hard link naming the listing's content key. A value of
  // another length is the listing itself and is returned as read.
  if (!entry || entry->value.size() != digest_length()) return entry;

  core::Bytes target = entry->value;
  // The lookup uses the content key, not the path key, so paths that link to the same listing
  // share one cached copy.
  if (auto cached = state_.dir_cache.lookup(target)) {
    entry->value = std::move(*cached);
    return entry;
  }
  std::optional<StoredEntry> listing = ZARN_TRY(engine_.get_entry_verified(target));
  if (!listing) {
    logging::warn(kTreeLogTarget, "Hard link target not found for directory entry",
                  {logging::field("key", core::to_hex(key)), logging::field("target", core::to_hex(target))});
    // A dangling link is reported as absent, not as an error; list_directory turns that into
    // not_found.
    return std::optional<StoredEntry>{};
  }
  // The insert has to come before the move on the next line, which leaves listing->value without
  // its bytes.
  state_.dir_cache.insert(target, listing->value);
  entry->value = std::move(listing->value);
  return entry;
}

// Keeps the children whose own path key is live, in their original order. A bad child is logged
// and skipped, so it does not cost the caller the rest of the listing; only a failure to build a
// key ends the whole call.
core::Result<std::vector<ChildEntry>> DirectoryOps::filter_live_children(std::string_view parent,
                                                                         std::vector<ChildEntry> children) const {
  const std::uint16_t alg = hash_algorithm();
  std::vector<ChildEntry> kept;
  kept.reserve(children.size());
  for (auto& child : children) {
    std::string path = child_path(parent, child.name);
    if (!storage::is_valid_entry_type(child.entry_type)) {
      logging::warn(kTreeLogTarget, "Skipping directory child with invalid entry type",
                    {logging::field("parent", parent), logging::field("child", child.name),
                     logging::field("entry_type", child.entry_type),
                     logging::field("error", core::EngineError::invalid_entry_type(child.entry_type).message())});
      continue;
    }
    // Stays unset for valid types other than file, directory and symlink. Those children have no
    // path key to look up here and are kept unchecked.
    std::optional<core::Bytes> key;
    switch (child.entry_type) {
      case kChildFile: key = ZARN_TRY(file_path_key(path, alg)); break;
      case kChildDirectory: key = ZARN_TRY(dir_path_key(path, alg)); break;
      case kChildSymlink: key = ZARN_TRY(symlink_path_key(path, alg)); break;
      default: break;
    }
    if (key && !engine_.has_entry(*key)) {
      logging::warn(kTreeLogTarget, "Skipping stale directory child whose path key is not live",
                    {logging::field("parent", parent), logging::field("child_path", path),
                     logging::field("entry_type", child.entry_type)});
      continue;
    }
    kept.push_back(std::move(child));
  }
  return kept;
}

namespace {

// Rewrites the path keys of the listed directory and its ancestors that hold
// a hard link other than the one HEAD's tree gives. Runs under the tree-writer
// mutex and re-derives every pair there, so a propagation that finished in the
// meantime is never overwritten with an older key.
core::Status heal_path_keys(const DirectoryOps& ops, std::string_view path) {
  storage::StorageEngine& engine = ops.engine();
  TreeWriterLock lock(ops.state().writer_mutex);
  core::Bytes head = engine.head_hash();
  // Without a HEAD there is no tree to take the right links from, so the path keys are left as
  // they are.
  if (head.empty() || all_zero(head)) return {};

  // Pairs of a directory path and the listing hash that HEAD's tree gives it, from the root down.
  // For "/a/b" a complete walk collects "/", "/a" and "/a/b".
  std::vector<std::pair<std::string, core::Bytes>> pairs;
  pairs.emplace_back("/", head);
  std::string prefix;
  for (const std::string& segment : segments_of(path)) {
    // The last pair holds the hash of the directory just reached, so each round reads that listing
    // and looks up the next segment in it.
    std::optional<StoredEntry> entry = ZARN_TRY(engine.get_entry(pairs.back().second));
    if (!entry || entry->value.empty()) break;
    std::vector<ChildEntry> children =
        ZARN_TRY(ops.decode_listing(entry->value, entry->header.entry_version, false));
    auto it = std::find_if(children.begin(), children.end(), [&](const ChildEntry& c) { return c.name == segment; });
    // A segment that is missing or not a directory ends the walk without an error. The pairs found
    // so far are still checked below, so the ancestors are healed even when the last directory is
    // not in HEAD.
    if (it == children.end() || it->entry_type != kChildDirectory) break;
    prefix += "/";
    prefix += segment;
    pairs.emplace_back(prefix, it->hash);
  }

  const std::size_t H = ops.digest_length();
  for (const auto& [dir, canonical] : pairs) {
    core::Bytes key = ZARN_TRY(dir_path_key(dir, ops.hash_algorithm()));
    std::optional<StoredEntry> stored = ZARN_TRY(engine.get_entry(key));
    // Only an existing hard link with a different target is rewritten. An absent key is not
    // created, and a key holding a listing directly is not replaced.
    if (!stored || stored->value.size() != H || same_bytes(stored->value, canonical)) continue;
    ZARN_TRY(engine.store_entry(kDirType, key, canonical, entry_flags_for(dir), storage::kCompressionNone));
    logging::info(kTreeLogTarget, "Auto-repaired stale dir_key during list_directory",
                  {logging::field("path", dir), logging::field("stale_target", core::to_hex(stored->value)),
                   logging::field("canonical_target", core::to_hex(canonical))});
  }
  return {};
}

}  // namespace

// Takes HEAD's listing if read_canonical_directory supplies one and otherwise follows the path
// key's hard link. Either way the bytes are then decoded and filtered against the live path keys.
// A directory that cannot be found gives not_found, while an empty one gives an empty vector.
core::Result<std::vector<ChildEntry>> DirectoryOps::list_directory(std::string_view path) const {
  const std::string p = normalize_path(path);
  const bool is_root = p == "/";
  core::Bytes key = ZARN_TRY(dir_path_key(p, hash_algorithm()));

  if (is_root) {
    if (auto kv = engine_.kv_get(key)) {
      logging::debug(kTreeLogTarget, "list_directory: root KV entry",
                     {logging::field("kv_offset", kv->offset), logging::field("kv_type", kv->type_flags)});
    }
  }

  core::Bytes content;
  std::uint8_t version = 0;
  std::optional<StoredEntry> canonical = ZARN_TRY(read_canonical_directory(p, key));
  if (canonical) {
    // The listing to serve is already in hand, so a failed heal is logged and does not fail the
    // read.
    if (auto healed = heal_path_keys(*this, p); !healed) {
      logging::warn(kTreeLogTarget, "Ancestor dir_key heal failed; continuing with served canonical content",
                    {logging::field("path", p), logging::field("error", healed.error().message())});
    }
    content = std::move(canonical->value);
    version = canonical->header.entry_version;
  } else {
    auto resolved = resolve_hard_link(key);
    if (!resolved) {
      logging::warn(kTreeLogTarget, fmt::format("Error reading directory '{}': {}", p, resolved.error().message()));
      return core::fail(std::move(resolved).error());
    }
    // The read succeeded but found nothing: the path key or the target of its link is absent.
    if (!resolved->has_value()) return core::fail(core::EngineError::not_found(p));
    content = std::move((*resolved)->value);
    version = (*resolved)->header.entry_version;
  }

  // Serves the log messages only; decode_listing examines the first byte again for itself.
  const bool is_btree = !content.empty() && content[0] < 2;
  if (is_root) {
    logging::debug(kTreeLogTarget, "list_directory: root entry",
                   {logging::field("value_len", content.size()), logging::field("is_btree", is_btree),
                    logging::field("first_bytes", first_bytes_hex(content))});
  }
  if (content.empty()) return std::vector<ChildEntry>{};

  auto children = decode_listing(content, version, false);
  if (!children && storage::is_hash_failure(children.error())) {
    // A damaged node is not an empty directory: listing it empty would hide
    // every child below it.
    logging::warn(kTreeLogTarget, fmt::format("Error reading directory '{}': {}", p, children.error().message()));
    return core::fail(std::move(children).error());
  }
  // Decode errors other than hash failures, such as an unsupported B-tree version, end as a
  // successful empty result. The warning is what distinguishes this from a directory that is
  // really empty.
  if (!children) {
    std::string what = is_btree ? "B-tree directory index" : "directory index";
    logging::warn(kTreeLogTarget, fmt::format("Corrupt {} at '{}': {}. Returning empty listing.", what, p,
                                              children.error().message()));
    return std::vector<ChildEntry>{};
  }
  return filter_live_children(p, std::move(*children));
}

// Rewrites the key of this one directory and leaves its ancestors alone, unlike heal_path_keys.
// Returns true only when a new link was stored; false covers an absent key, a value that is not a
// link, a path without a canonical hash and a link that already matches.
core::Result<bool> DirectoryOps::repair_stale_dir_key(std::string_view path) {
  const std::string p = normalize_path(path);
  // Taken before the first read, so that the comparison and the store below see the same tree with
  // respect to other holders of this mutex.
  TreeWriterLock lock(state_.writer_mutex);
  core::Bytes key = ZARN_TRY(dir_path_key(p, hash_algorithm()));
  std::optional<StoredEntry> stored = ZARN_TRY(engine_.get_entry(key));
  if (!stored || stored->value.size() != digest_length()) return false;
  std::optional<core::Bytes> canonical = ZARN_TRY(canonical_dir_hash(p));
  if (!canonical || same_bytes(*canonical, stored->value)) return false;
  ZARN_TRY(engine_.store_entry(kDirType, key, *canonical, entry_flags_for(p), storage::kCompressionNone));
  logging::info(kTreeLogTarget, "Repaired stale dir_key hard-link",
                {logging::field("path", p), logging::field("stale_target", core::to_hex(stored->value)),
                 logging::field("canonical_target", core::to_hex(*canonical))});
  return true;
}

}  // namespace zarndb::tree
