// The tree as HEAD gives it, and the start-up check of the root directory.

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/btree.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::tree {

namespace {

// Resolves directories from HEAD rather than from their path keys, and brings HEAD and the root
// path key into agreement at start-up. canonical_walk goes down from the HEAD listing, one child
// hash per segment; canonical_dir_hash returns the key it reaches, and read_canonical_directory
// fetches that key's entry when the path key points elsewhere. check_root_directory keeps HEAD
// when it is set and otherwise derives it from the root path key. Throughout, a path key's value
// of exactly digest_length() bytes is read as a link to a content key, and other sizes as the
// listing itself.
constexpr std::uint8_t kDirType = storage::code_of(storage::EntryType::DirectoryIndex);

// True for an empty view too, since all_of holds over no bytes. A HEAD made up of zero bytes
// counts as unset.
bool empty_or_zero(core::ByteView b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

// The content key of the directory `path` in the tree under `head`, following
// directory children segment by segment; nullopt when one is missing.
core::Result<std::optional<core::Bytes>> canonical_walk(const DirectoryOps& ops, core::Bytes head,
                                                        std::string_view path) {
  core::Bytes current = std::move(head);
  const std::string p = normalize_path(path);
  // Position 1 skips the leading slash. For "/a/b" the segments are [1,2) and [3,4), then pos is 5
  // and the loop ends; for "/" it does not run and HEAD itself is returned.
  std::size_t pos = 1;
  while (pos < p.size()) {
    std::size_t next = p.find('/', pos);
    if (next == std::string::npos) next = p.size();
    std::string_view segment = std::string_view(p).substr(pos, next - pos);
    pos = next + 1;

    // Verified, and kept in the directory cache as every verified listing is.
    core::Bytes listing;
    std::uint8_t version = 0;
    // A hit brings no version with it, so the listing is decoded as version 0. That is why only
    // version 0 entries are inserted below.
    if (auto cached = ops.state().dir_cache.lookup(current)) {
      listing = std::move(*cached);
    } else {
      std::optional<StoredEntry> entry = ZARN_TRY(ops.engine().get_entry_verified(current));
      if (!entry) return std::optional<core::Bytes>{};
      if (entry->header.entry_version == 0) ops.state().dir_cache.insert(current, entry->value);
      listing = std::move(entry->value);
      version = entry->header.entry_version;
    }
    if (listing.empty()) return std::optional<core::Bytes>{};
    std::vector<ChildEntry> children = ZARN_TRY(ops.decode_listing(listing, version, false));
    auto it = std::find_if(children.begin(), children.end(), [&](const ChildEntry& c) { return c.name == segment; });
    // A child that is not a directory gives the same nullopt as a missing name.
    if (it == children.end() || it->entry_type != kChildDirectory) return std::optional<core::Bytes>{};
    // Only the key is carried on. The last directory's own entry is not read here, so callers must
    // still handle a key with no entry.
    current = std::move(it->hash);
  }
  return std::optional<core::Bytes>(std::move(current));
}

}  // namespace

// Nullopt covers an unset HEAD as well as a missing segment; failures to read or decode a listing
// come back as errors.
core::Result<std::optional<core::Bytes>> DirectoryOps::canonical_dir_hash(std::string_view path) const {
  core::Bytes head = engine_.head_hash();
  if (head.empty() || empty_or_zero(head)) return std::optional<core::Bytes>{};
  if (normalize_path(path) == "/") return std::optional<core::Bytes>(std::move(head));
  return canonical_walk(*this, std::move(head), path);
}

// Returns an entry only when dir_key holds a link that differs from the key HEAD leads to. Nullopt
// means there is nothing to substitute: no link under dir_key, HEAD unset, the path missing under
// HEAD, both keys equal, or no entry at the canonical key.
core::Result<std::optional<StoredEntry>> DirectoryOps::read_canonical_directory(std::string_view path,
                                                                                core::ByteView dir_key) const {
  std::optional<StoredEntry> stored = ZARN_TRY(engine_.get_entry(dir_key));
  if (!stored || stored->value.size() != digest_length()) return std::optional<StoredEntry>{};
  core::Bytes head = engine_.head_hash();
  if (head.empty() || empty_or_zero(head)) return std::optional<StoredEntry>{};
  std::optional<core::Bytes> canonical = ZARN_TRY(canonical_walk(*this, std::move(head), path));
  if (!canonical || std::ranges::equal(*canonical, stored->value)) return std::optional<StoredEntry>{};

  std::optional<StoredEntry> entry = ZARN_TRY(engine_.get_entry_verified(*canonical));
  if (!entry) return entry;
  // Nothing is written on this path, so the stale link stays under dir_key.
  logging::warn(kTreeLogTarget,
                "Directory path-key diverged from HEAD; serving canonical content. Run `zarndb verify --repair` to "
                "permanently fix the stale dir_key.",
                {logging::field("path", normalize_path(path)), logging::field("stale_target", core::to_hex(stored->value)),
                 logging::field("canonical_target", core::to_hex(*canonical))});
  return entry;
}

core::Status DirectoryOps::check_root_directory(const RequestContext& /*ctx*/) {
  // Held until return, because the choice of branch rests on HEAD and the root key staying as they
  // were read.
  TreeWriterLock lock(state_.writer_mutex);
  const std::uint16_t alg = hash_algorithm();
  core::Bytes root_key = ZARN_TRY(dir_path_key("/", alg));
  core::Bytes head = engine_.head_hash();
  const bool head_unset = head.empty() || empty_or_zero(head);

  if (!head_unset) {
    // A non-zero HEAD names the tree; it is never replaced by an empty root.
    auto at_head = engine_.get_entry(head);
    std::optional<core::EngineError> unreadable;
    if (!at_head) {
      unreadable = at_head.error();
    } else if (!at_head->has_value()) {
      unreadable = core::EngineError::not_found(core::to_hex(head));
    } else if (auto decoded = decode_listing((*at_head)->value, (*at_head)->header.entry_version, false);
               !decoded) {
      unreadable = decoded.error();
    }
    if (unreadable) {
      return core::fail(core::EngineError::invalid_input(
          fmt::format("Root directory at HEAD {} is unreadable: {}. Run 'zarndb verify --repair' to recover.",
                      core::to_hex(head), unreadable->message())));
    }

    std::optional<StoredEntry> stored = ZARN_TRY(engine_.get_entry(root_key));
    bool linked = false;
    if (stored) {
      // With 32-byte digests, a 32-byte value is compared with HEAD directly, while a 500-byte
      // value is a listing whose content key must be computed first.
      if (stored->value.size() == digest_length()) {
        linked = std::ranges::equal(stored->value, head);
      } else {
        core::Bytes content = ZARN_TRY(listing_key(stored->value, alg));
        linked = std::ranges::equal(content, head);
      }
    }
    if (!linked) {
      // Also reached when the root key is absent. The value written is HEAD itself, which turns
      // the root key into a link.
      ZARN_TRY(engine_.store_entry(kDirType, root_key, head, 0, storage::kCompressionNone));
      logging::warn(kTreeLogTarget, "Root directory path key re-linked to HEAD",
                    {logging::field("stale_target", stored ? core::to_hex(stored->value) : std::string("absent")),
                     logging::field("head", core::to_hex(head))});
    }
  } else if (engine_.has_entry(root_key)) {
    // An unset HEAD over an existing root: keep the listing and let HEAD name it.
    std::optional<StoredEntry> stored = ZARN_TRY(resolve_hard_link(root_key));
    if (stored) {
      // Read again without following the link, because the raw value shows whether the root key
      // holds a link or the listing itself.
      std::optional<StoredEntry> raw = ZARN_TRY(engine_.get_entry(root_key));
      core::Bytes content;
      if (raw && raw->value.size() == digest_length()) {
        content = raw->value;
      } else {
        content = ZARN_TRY(listing_key(stored->value, alg));
        // The listing must exist under its content key before HEAD names it, or the next start
        // would find HEAD unreadable.
        if (!engine_.has_entry(content)) ZARN_TRY(engine_.store_entry(kDirType, content, stored->value));
      }
      ZARN_TRY(engine_.set_head_hash(content));
    }
  } else {
    // A new database gets the empty listing under both the root path key and its content key. HEAD
    // is set last, so a failure in between leaves it unset and the next run can finish through the
    // branch above.
    ZARN_TRY(engine_.store_entry(kDirType, root_key, core::ByteView{}, 0, storage::kCompressionNone));
    core::Bytes empty = ZARN_TRY(dir_content_key(core::ByteView{}, alg));
    ZARN_TRY(engine_.store_entry(kDirType, empty, core::ByteView{}, 0, storage::kCompressionNone));
    ZARN_TRY(engine_.set_head_hash(empty));
    // Returns early because a new root is empty by design and would set off the warning below.
    return {};
  }

  // A last look through the normal read path. Its outcome is only logged, so the check succeeds
  // either way.
  auto listed = list_directory("/");
  if (!listed) {
    logging::warn(kTreeLogTarget, fmt::format("Root directory exists but is unreadable ({}). Run 'zarndb verify "
                                              "--repair' to recover.",
                                              listed.error().message()));
  } else if (listed->empty()) {
    logging::warn(kTreeLogTarget,
                  "Root directory exists but appears empty. Run 'zarndb verify --repair' if data is missing.");
  }
  return {};
}

}  // namespace zarndb::tree
