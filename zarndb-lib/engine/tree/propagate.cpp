// Carrying a change of one child up through every ancestor listing to HEAD.

#include <fmt/format.h>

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

namespace zarndb::tree {

namespace {

constexpr std::uint8_t kDirType = storage::code_of(storage::EntryType::DirectoryIndex);

core::EngineError depth_error() {
  return core::EngineError::invalid_input(
      fmt::format("Directory depth exceeds maximum of {} levels", kMaxDirectoryDepth));
}

std::size_t segment_count(std::string_view normalised) {
  // The lone slash would otherwise count as one level; /a/b gives 2.
  if (normalised == "/") return 0;
  std::size_t n = 0;
  for (char c : normalised)
    if (c == '/') ++n;
  return n;
}

// The entry a directory of `dir_path` has in its parent's listing.
ChildEntry directory_entry(std::string_view dir_path, core::Bytes content_key, std::uint64_t value_size,
                           std::uint64_t now) {
  ChildEntry e;
  e.entry_type = kChildDirectory;
  e.hash = std::move(content_key);
  // The size of the directory's own listing or B-tree root in bytes, not the sum of the files
  // below it.
  e.total_size = value_size;
  e.created_at = now;
  e.updated_at = now;
  e.name = std::string(leaf_name(dir_path));
  e.listed_at = now;
  e.reserved = 0;
  return e;
}

// The listing of a parent directory, or nullopt when the directory does not
// exist. Unlike resolve_hard_link, a link whose target is missing is an error:
// starting the parent over would drop every sibling.
core::Result<std::optional<StoredEntry>> read_parent_listing(const DirectoryOps& ops, std::string_view dir_path,
                                                             core::ByteView key) {
  // An empty result can mean an absent directory or a link to a missing target. The raw read tells
  // them apart: no entry means absent and lets the caller start a listing, while an entry that is
  // there makes the call fail.
  auto resolved = ZARN_TRY(ops.resolve_hard_link(key));
  if (resolved) return resolved;
  auto raw = ZARN_TRY(ops.engine().get_entry(key));
  if (!raw) return std::optional<StoredEntry>{};
  return core::fail(core::EngineError::corrupt(
      0, fmt::format("Listing of directory '{}' is unreadable: hard link target {} is missing", dir_path,
                     core::to_hex(raw->value))));
}

// Pushes the flat listing of `dir_path` onto the batch; returns (content key,
// listing bytes).
core::Result<std::pair<core::Bytes, core::Bytes>> push_flat(DirectoryOps& ops, std::string_view dir_path,
                                                            const std::vector<ChildEntry>& children,
                                                            storage::EntryBatch& batch) {
  core::Bytes listing = ZARN_TRY(serialize_child_entries(children, ops.digest_length()));
  core::Bytes content = ZARN_TRY(dir_content_key(listing, ops.hash_algorithm()));
  // The cache is keyed by the hash of the listing, so the pair stays right even if the batch is
  // never written.
  ops.state().dir_cache.insert(content, listing);
  batch.push(kDirType, content, listing, listing_flags_for(dir_path, listing));
  return std::pair{std::move(content), std::move(listing)};
}

// Walks from `current` upward: `pending` goes into the parent's listing, each
// rewritten level into its own parent, and the whole batch (with whatever the
// caller already put into it) is written once at the end, with HEAD when the
// walk reached the root. Requires the tree-writer mutex.
core::Status propagate_locked(DirectoryOps& ops, std::string current, ChildEntry pending,
                              storage::EntryBatch batch) {
  storage::StorageEngine& engine = ops.engine();
  const std::size_t H = ops.digest_length();
  const std::uint16_t alg = ops.hash_algorithm();
  std::uint64_t created_dirs = 0;

  // The Directories counter rises after the store has succeeded, so a walk that fails leaves it
  // alone.
  auto finish = [&](std::optional<core::ByteView> head) -> core::Status {
    if (head) {
      ZARN_TRY(engine.store_batch_with_head(std::move(batch), *head));
    } else if (!batch.empty()) {
      // Without a new HEAD the batch may still hold levels inside a system directory. It is empty
      // when the walk began at a top system directory itself, as there is then no listing to
      // rewrite.
      ZARN_TRY(engine.store_batch(std::move(batch)));
    }
    if (created_dirs > 0) engine.counters()->add(storage::Counter::Directories, created_dirs);
    return {};
  };

  for (std::size_t level = 0;; ++level) {
    if (level >= kMaxDirectoryDepth) return core::fail(depth_error());
    std::optional<std::string> parent = parent_path(current);
    if (!parent) return finish(std::nullopt);
    // The system directories are never children of the root; HEAD stays.
    if (*parent == "/" && is_system_path(current)) return finish(std::nullopt);

    // One turn rewrites one listing. Linking /a/b/f puts f into /a/b, then /a/b into /a, then /a
    // into the root, because each new listing has a new content key that the level above must
    // name.
    core::Bytes parent_key = ZARN_TRY(dir_path_key(*parent, alg));
    std::optional<StoredEntry> listing = ZARN_TRY(read_parent_listing(ops, *parent, parent_key));
    const std::uint8_t flags = entry_flags_for(*parent);

    core::Bytes content_key;
    core::Bytes value;
    std::optional<std::vector<ChildEntry>> flat;
    if (!listing) {
      // A directory made here would replace the file's or symlink's entry in
      // its own parent and leave it unlisted.
      const core::Bytes file_key = ZARN_TRY(file_path_key(*parent, alg));
      const core::Bytes link_key = ZARN_TRY(symlink_path_key(*parent, alg));
      if (engine.has_entry(file_key) || engine.has_entry(link_key)) {
        return core::fail(core::EngineError::already_exists(*parent));
      }
      // A missing ancestor comes into being here, with the pending child as its sole entry.
      ++created_dirs;
      flat.emplace();
      flat->push_back(std::move(pending));
    } else if (listing->value.empty()) {
      flat.emplace();
      flat->push_back(std::move(pending));
    } else if (listing->value[0] < 2) {
      // A first byte below 2 is taken as a B-tree node, other non-empty values as a flat listing.
      // The insertion works on the engine and not on the batch; what joins the batch is the link
      // from the parent's path key to the new root.
      BTreeRoot root = ZARN_TRY(btree_insert(engine, listing->value, pending, H, alg, flags));
      ops.state().dir_cache.insert(root.key, root.bytes);
      content_key = std::move(root.key);
      value = std::move(root.bytes);
    } else {
      std::vector<ChildEntry> children =
          ZARN_TRY(parse_child_entries(listing->value, H, listing->header.entry_version));
      bool replaced = false;
      for (auto& c : children) {
        if (c.name == pending.name) {
          // The entry is replaced in place, so a name stays unique in its listing. The loop must
          // stop here, since `pending` has been moved from and its name can no longer be compared.
          c = std::move(pending);
          replaced = true;
          break;
        }
      }
      if (!replaced) children.push_back(std::move(pending));
      // A listing of exactly kMaxFlatChildren entries stays flat; the next new name turns it into
      // a B-tree, while replacing an existing name does not raise the count.
      if (children.size() > kMaxFlatChildren) {
        core::Bytes root_key = ZARN_TRY(btree_build(engine, std::move(children), H, alg, flags));
        // btree_build returns just the key, but the root's bytes are needed for the cache and for
        // the size recorded one level up.
        std::optional<StoredEntry> root = ZARN_TRY(engine.get_entry(root_key));
        if (!root) return core::fail(core::EngineError::not_found("B-tree root not found after conversion"));
        ops.state().dir_cache.insert(root_key, root->value);
        content_key = std::move(root_key);
        value = std::move(root->value);
      } else {
        flat = std::move(children);
      }
    }
    if (flat) {
      // The new, empty and small flat cases meet here; the B-tree cases have already set the key
      // and the bytes.
      auto [k, v] = ZARN_TRY(push_flat(ops, *parent, *flat, batch));
      content_key = std::move(k);
      value = std::move(v);
    }
    // The path key holds the content key, not the listing: this is the link that
    // read_parent_listing follows.
    batch.push(kDirType, parent_key, content_key, flags);

    // HEAD receives the content key of the root listing, in the same store call as the levels
    // below it.
    if (*parent == "/") return finish(core::ByteView(content_key));
    // The rewritten directory becomes the child to link next. This has to come before `current`
    // takes over the parent's text, which the entry's name is cut from.
    pending = directory_entry(*parent, std::move(content_key), value.size(), ops.engine().clock().now_ms());
    current = std::move(*parent);
  }
}

// Levels the walk for `normalised` will process.
std::size_t walk_levels(std::string_view normalised) {
  std::size_t n = segment_count(normalised);
  return is_system_path(normalised) && n > 0 ? n - 1 : n;
}

}  // namespace

core::Status check_directory_depth(std::string_view path) {
  if (walk_levels(normalize_path(path)) > kMaxDirectoryDepth) return core::fail(depth_error());
  return {};
}

core::Status check_write_path(const storage::StorageEngine& engine, std::string_view path) {
  std::string p = normalize_path(path);
  ZARN_TRY(check_directory_depth(p));
  const std::uint16_t alg = engine.hash_algorithm();
  // Tests the ancestors but neither the path itself nor the root: for /a/b/c it looks at /a/b and
  // /a. What occupies /a/b/c is for the caller to decide, as rename_file and create_directory do.
  for (std::optional<std::string> a = parent_path(p); a && *a != "/"; a = parent_path(*a)) {
    const core::Bytes file_key = ZARN_TRY(file_path_key(*a, alg));
    const core::Bytes link_key = ZARN_TRY(symlink_path_key(*a, alg));
    if (engine.has_entry(file_key) || engine.has_entry(link_key)) {
      return core::fail(core::EngineError::already_exists(*a));
    }
  }
  return {};
}

// Needs a canonical path, as a trailing slash would give an empty name. The result is a view into
// the argument and must not outlive it.
std::string_view leaf_name(std::string_view canonical) {
  std::size_t cut = canonical.rfind('/');
  return cut == std::string_view::npos ? canonical : canonical.substr(cut + 1);
}

core::Status DirectoryOps::update_parent_directories(std::string_view path, ChildEntry child) {
  std::string p = normalize_path(path);
  // Refused before anything (B-tree nodes, counters) is touched.
  ZARN_TRY(check_directory_depth(p));
  // While a DeferredParentLinks is active the child is just queued: a success here means neither
  // that a listing names it nor that HEAD has moved.
  if (deferred_ != nullptr) {
    // The system directories are never linked below the root.
    if (is_system_path(p)) {
      return core::fail(core::EngineError::invalid_input(
          fmt::format("Path '{}' is reserved for internal system data and cannot be linked in a batch", p)));
    }
    deferred_->pending_.push_back(LinkedChild{std::move(p), std::move(child)});
    return {};
  }
  // propagate_locked requires this mutex. rename_file and create_directory already hold it when
  // they call, so it is taken a second time by the same holder.
  TreeWriterLock lock(state_.writer_mutex);
  return propagate_locked(*this, std::move(p), std::move(child), storage::EntryBatch{});
}

// Registers itself as the queue for update_parent_directories. There is one slot for it, so a
// DirectoryOps can serve one such object at a time, and it must outlive that object.
DeferredParentLinks::DeferredParentLinks(DirectoryOps& ops) : ops_(ops) { ops_.deferred_ = this; }

// Ending without commit drops the queued children unlinked; entries the caller has already stored
// are not touched.
DeferredParentLinks::~DeferredParentLinks() { ops_.deferred_ = nullptr; }

core::Status DeferredParentLinks::commit() {
  // Cleared first, so that links made from here on go to the tree and not back into this queue.
  // Deferral is therefore over after commit, even while the object lives.
  ops_.deferred_ = nullptr;
  if (pending_.empty()) return {};
  TreeWriterLock lock(ops_.state().writer_mutex);
  // The queue is emptied before linking, so a second commit returns at the test above unless
  // something was queued in between.
  const std::vector<LinkedChild> children = std::move(pending_);
  pending_.clear();
  return link_children(ops_, children);
}

core::Status DirectoryOps::remove_from_parent(std::string_view path) {
  std::string p = normalize_path(path);
  std::optional<std::string> parent = parent_path(p);
  if (!parent) return {};
  // The parent's own listing is rewritten in this method and the walk starts from the parent, so
  // its depth is the one that counts.
  if (*parent != "/") ZARN_TRY(check_directory_depth(*parent));

  TreeWriterLock lock(state_.writer_mutex);
  const std::size_t H = digest_length();
  const std::uint16_t alg = hash_algorithm();
  core::Bytes parent_key = ZARN_TRY(dir_path_key(*parent, alg));
  std::string name(leaf_name(p));
  std::optional<StoredEntry> listing = ZARN_TRY(read_parent_listing(*this, *parent, parent_key));
  const std::uint8_t flags = entry_flags_for(*parent);

  storage::EntryBatch batch;
  core::Bytes content_key;
  core::Bytes value;
  bool write_flat = true;
  std::vector<ChildEntry> children;
  if (listing && !listing->value.empty() && listing->value[0] < 2) {
    // The removal starts from a node key, while the listing was reached through the parent's path
    // key; the root's key is therefore computed again from its decoded content.
    BTreeNode root = ZARN_TRY(btree_decode_node(listing->value, H, listing->header.entry_version));
    core::Bytes root_key = ZARN_TRY(btree_node_hash(root, H, alg));
    std::optional<core::Bytes> new_root = ZARN_TRY(btree_remove(engine_, root_key, name, H, alg, flags));
    // No new root means that the last child is gone. `write_flat` then stays true and `children`
    // empty, so the directory goes back to an empty flat listing.
    if (new_root) {
      std::optional<StoredEntry> entry = ZARN_TRY(engine_.get_entry(*new_root));
      if (!entry) return core::fail(core::EngineError::not_found("B-tree root not found after delete"));
      state_.dir_cache.insert(*new_root, entry->value);
      content_key = std::move(*new_root);
      value = std::move(entry->value);
      write_flat = false;
    }
  } else if (listing && !listing->value.empty()) {
    children = ZARN_TRY(parse_child_entries(listing->value, H, listing->header.entry_version));
    // A name that is not in the listing is no error; the same children are written again.
    std::erase_if(children, [&](const ChildEntry& c) { return c.name == name; });
  }
  if (write_flat) {
    auto [k, v] = ZARN_TRY(push_flat(*this, *parent, children, batch));
    content_key = std::move(k);
    value = std::move(v);
  }
  batch.push(kDirType, parent_key, content_key, flags);

  if (*parent == "/") {
    // The root has no level above it, so its listing, its link and HEAD are stored here without a
    // further walk.
    ZARN_TRY(engine_.store_batch_with_head(std::move(batch), content_key));
    return {};
  }
  // The parent's level and the walk above it land together, so no dir: link
  // ever runs ahead of HEAD.
  ChildEntry entry = directory_entry(*parent, std::move(content_key), value.size(), engine_.clock().now_ms());
  // For /a/b/f this method has rewritten /a/b, and the walk goes on with /a and the root, adding
  // to the same batch.
  return propagate_locked(*this, std::move(*parent), std::move(entry), std::move(batch));
}

}  // namespace zarndb::tree
