// Setting the system flag on the system trees of older databases.

#include "zarndb-lib/engine/tree/system_flags.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/binary_utils.h"
#include "zarndb-lib/engine/tree/btree.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/file_record.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/engine/tree/symlink_record.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::tree {

std::uint8_t entry_flags_for(std::string_view path) { return is_system_path(path) ? storage::kFlagSystem : 0; }

std::uint8_t listing_flags_for(std::string_view path, core::ByteView listing) {
  return listing.empty() ? 0 : entry_flags_for(path);
}

namespace {

constexpr std::string_view kSystemTops[] = {"/.zarndb-system", "/.zarndb-config"};

// Gathers the keys of one system tree; entries that are missing or do not
// decode are passed over (they hold nothing a walk could reach).
class SystemTreeKeys {
 public:
  explicit SystemTreeKeys(const storage::StorageEngine& engine)
      : engine_(engine), alg_(engine.hash_algorithm()), H_(storage::hash_length(alg_)) {}

  // Everything below the directory whose dir: entry is `top` (the top's own
  // key is the caller's).
  core::Status collect(std::string_view top_path, const StoredEntry& top) {
    // An explicit stack replaces recursion, and each item owns its listing bytes, so nothing
    // refers to an entry that has since been released.
    std::vector<Pending> stack;
    ZARN_TRY(push_directory(stack, std::string(top_path), top.value, 0));
    while (!stack.empty()) {
      Pending dir = std::move(stack.back());
      stack.pop_back();
      std::vector<ChildEntry> children = ZARN_TRY(children_of(dir.listing));
      for (const ChildEntry& child : children) {
        const std::string path = child_path(dir.path, child.name);
        switch (child.entry_type) {
          case kChildFile:
            ZARN_TRY(add_file(path, child.hash));
            break;
          case kChildSymlink:
            ZARN_TRY(add_symlink(path, child.hash));
            break;
          case kChildDirectory: {
            // The top is depth 0, so a directory that would reach kMaxDirectoryDepth is left out
            // along with its key. This also bounds the walk when a damaged listing links back to
            // itself. The break leaves the switch only; the remaining children are still visited.
            if (dir.depth + 1 >= kMaxDirectoryDepth) break;
            core::Bytes key = ZARN_TRY(dir_path_key(path, alg_));
            keys_.push_back(std::move(key));
            ZARN_TRY(push_directory(stack, path, child.hash, dir.depth + 1));
            break;
          }
          default:
            break;
        }
      }
    }
    return {};
  }

  std::vector<core::Bytes> take() { return std::move(keys_); }

 private:
  struct Pending {
    std::string path;
    core::Bytes listing;
    std::size_t depth = 0;
  };

  // Includes deleted entries, so those get the flag as well.
  core::Result<std::optional<StoredEntry>> read(core::ByteView key) const {
    return engine_.get_entry_including_deleted(key);
  }

  // `ref` is a directory's dir: value or its parent's child hash: an H-byte
  // link to the listing, or the listing itself (a directory created empty).
  core::Status push_directory(std::vector<Pending>& stack, std::string path, core::ByteView ref, std::size_t depth) {
    core::Bytes listing(ref.begin(), ref.end());
    if (ref.size() == H_) {
      std::optional<StoredEntry> target = ZARN_TRY(read(ref));
      if (!target) return {};
      // The empty listing is one entry shared by all empty directories, so its key stays out, in
      // line with listing_flags_for.
      if (!target->value.empty()) keys_.emplace_back(ref.begin(), ref.end());
      listing = std::move(target->value);
    }
    // Whatever reaches the stack has at least one byte; children_of relies on that when it reads
    // listing[0].
    if (listing.empty()) return {};
    // A first byte below 2 marks a B-tree root; other values mean a flat list of children. The
    // root's key was added above if the listing was reached through a link; a listing held inline
    // has none.
    if (listing[0] < 2) ZARN_TRY(add_btree_nodes(listing));
    stack.push_back(Pending{std::move(path), std::move(listing), depth});
    return {};
  }

  core::Result<std::vector<ChildEntry>> children_of(core::ByteView listing) const {
    auto children =
        listing[0] < 2 ? btree_load_entries(listing, engine_, H_, true) : parse_child_entries(listing, H_, 0);
    // A listing that does not decode counts as having no children, so the rest of the tree is
    // still walked. Failed engine reads in this class do end the walk.
    if (!children) return std::vector<ChildEntry>{};
    return std::move(*children);
  }

  // The nodes below a B-tree root (the root's own key is added by the caller).
  core::Status add_btree_nodes(core::ByteView root) {
    std::vector<core::Bytes> pending;
    // The root arrives as bare bytes without its entry header, so it is decoded as version 0.
    // Nodes below it use the version from their own header.
    auto decoded = btree_decode_node(root, H_, 0);
    if (!decoded) return {};
    auto queue_children = [&](const BTreeNode& node) {
      if (const auto* internal = std::get_if<BTreeInternal>(&node)) {
        for (const core::Bytes& c : internal->children) pending.push_back(c);
      }
    };
    queue_children(*decoded);
    while (!pending.empty()) {
      core::Bytes key = std::move(pending.back());
      pending.pop_back();
      std::optional<StoredEntry> node = ZARN_TRY(read(key));
      if (!node) continue;
      auto child = btree_decode_node(node->value, H_, node->header.entry_version);
      // Kept even if the node did not decode; only the nodes below it are then out of reach.
      keys_.push_back(std::move(key));
      if (child) queue_children(*child);
    }
    return {};
  }

  // The child's hash is the identity key; the path key is computed from the path and the content
  // key from the stored bytes. A file with three chunks thus yields six keys. If the identity
  // entry is missing, only the first two are gathered.
  core::Status add_file(const std::string& path, core::ByteView identity) {
    keys_.emplace_back(identity.begin(), identity.end());
    core::Bytes path_key = ZARN_TRY(file_path_key(path, alg_));
    keys_.push_back(std::move(path_key));
    std::optional<StoredEntry> entry = ZARN_TRY(read(identity));
    if (!entry) return {};
    core::Bytes content_key = ZARN_TRY(file_content_key(entry->value, alg_));
    keys_.push_back(std::move(content_key));
    auto record = FileRecord::deserialize(entry->value, H_, entry->header.entry_version);
    if (!record) return {};
    for (core::Bytes& chunk : record->chunk_hashes) keys_.push_back(std::move(chunk));
    return {};
  }

  // Gathers the same three keys that write_symlink stores under.
  core::Status add_symlink(const std::string& path, core::ByteView identity) {
    keys_.emplace_back(identity.begin(), identity.end());
    core::Bytes path_key = ZARN_TRY(symlink_path_key(path, alg_));
    keys_.push_back(std::move(path_key));
    std::optional<StoredEntry> entry = ZARN_TRY(read(identity));
    if (!entry) return {};
    core::Bytes content_key = ZARN_TRY(symlink_content_key(entry->value, alg_));
    keys_.push_back(std::move(content_key));
    return {};
  }

  const storage::StorageEngine& engine_;
  // Must stay declared before H_, which is initialised from it: members are initialised in
  // declaration order.
  const std::uint16_t alg_;
  const std::size_t H_;
  // May hold a key twice, for instance a chunk shared by two files, and keys that have no entry,
  // since some are added before they are looked up.
  std::vector<core::Bytes> keys_;
};

}  // namespace

// One collector serves both trees, so their lower keys are flagged in a single call, and the tops
// follow in a second one.
core::Result<std::uint64_t> flag_system_entries(storage::StorageEngine& engine, SystemFlagWalk walk) {
  std::vector<core::Bytes> tops;
  SystemTreeKeys below(engine);
  for (std::string_view top : kSystemTops) {
    core::Bytes key = ZARN_TRY(dir_path_key(top, engine.hash_algorithm()));
    std::optional<StoredEntry> entry = ZARN_TRY(engine.get_entry_including_deleted(key));
    if (!entry) continue;
    const bool done = (entry->header.flags & storage::kFlagSystem) != 0;
    // Under UnlessDone a flagged top skips its whole tree. Always walks it regardless, because
    // entries copied in may lack the flag beneath a top that has it.
    if (done && walk == SystemFlagWalk::UnlessDone) continue;
    ZARN_TRY(below.collect(top, *entry));
    tops.push_back(std::move(key));
  }
  if (tops.empty()) return std::uint64_t{0};
  // Below first and synced, so that a flagged top always has its tree done.
  std::uint64_t flagged = ZARN_TRY(engine.add_entry_flags(below.take(), storage::kFlagSystem));
  // Reached only if the call above succeeded. On failure the tops keep the flags they had, so a
  // later UnlessDone run walks any unflagged tree again.
  const std::uint64_t top_count = ZARN_TRY(engine.add_entry_flags(tops, storage::kFlagSystem));
  flagged += top_count;
  if (flagged > 0) {
    logging::info(kTreeLogTarget, "Set the system flag on system entries written without it",
                  {logging::field("entries", flagged)});
  }
  return flagged;
}

}  // namespace zarndb::tree
