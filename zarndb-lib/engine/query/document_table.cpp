/*
 * Decides which documents of a table still exist and may be seen, remembering what it learns for
 * later calls. Two things are kept per document: the path read from its record, valid while the
 * record stays at the same location, and a verdict valid for one storage snapshot. The cached
 * state is read under a shared lock, records are read with no lock held, and the findings are
 * stored under the write lock.
 */
#include "zarndb-lib/engine/query/document_table.h"

#include "zarndb-lib/engine/query/record_reads.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/paths.h"

namespace zarndb::query {

namespace {

// Offset, length and flags together stand for the same record, so a cached path can be reused. An
// entry not yet known is refused whatever its other fields hold.
bool same_location(bool known, std::uint64_t offset, std::uint32_t total_length, std::uint8_t type_flags,
                   const kv::KvLocation& location) {
  return known && offset == location.offset && total_length == location.total_length &&
         type_flags == location.type_flags;
}

bool hidden_path(std::string_view path) { return tree::is_system_path(path) || tree::is_internal_path(path); }

// Compares ownership instead of addresses. The weak pointer keeps the old control block allocated,
// so a new snapshot cannot pass for the old one even if it reuses the same memory.
bool same_view(const std::weak_ptr<const kv::KvReadView>& a, const std::shared_ptr<const kv::KvReadView>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

core::Result<std::vector<bool>> DocumentTable::live_and_visible(tree::TreeHandle tree,
                                                                std::span<const std::uint32_t> docs,
                                                                const VisibilityTest& visible,
                                                                std::vector<std::string>* paths) const {
  std::vector<bool> keep(docs.size(), false);
  if (paths) paths->assign(docs.size(), std::string());
  auto give = [&](std::size_t i, const std::string& path) {
    // Must run after keep[i] is set: paths of rejected documents stay empty.
    if (paths && keep[i]) (*paths)[i] = path;
  };
  // One snapshot of the storage index; keys in ascending order walk its
  // buckets in order too.
  const std::shared_ptr<const kv::KvReadView> view = tree.engine().kv_view();
  if (!view) {
    for (std::size_t i = 0; i < docs.size(); ++i) {
      std::optional<std::string> path = ZARN_TRY(path_by_key(tree, columns_.key(docs[i])));
      keep[i] = path && is_visible(visible, *path);
      if (path) give(i, *path);
    }
    return keep;
  }
  struct Checked {
    std::size_t at;
    std::optional<kv::KvLocation> location;  // nullopt: not live
    bool known = false;                      // the path at that location is known
  };
  std::vector<Checked> checked;
  // The same test as is_visible, the path's own part of it made once per file.
  auto passes = [&](const KnownPath& known) { return !known.hidden && (!visible || visible(known.path)); };
  {
    core::ReadLock lock(mu_);
    const bool same = same_view(checked_view_, view);
    for (std::size_t i = 0; i < docs.size(); ++i) {
      const std::uint32_t doc = docs[i];
      const KnownPath& known = paths_[doc];
      // A verdict from this very snapshot saves the lookup. A Gone document leaves keep[i] false,
      // but visibility is tested again because the test differs between calls.
      if (same && seen_[doc] != Seen::Unchecked) {
        if (seen_[doc] == Seen::Live) keep[i] = passes(known);
        give(i, known.path);
        continue;
      }
      const std::optional<kv::KvLocation> location = view->locate(columns_.key(doc));
      const bool hit = location && same_location(known.known, known.offset, known.total_length, known.type_flags,
                                                 *location);
      if (hit) keep[i] = passes(known);
      if (hit) give(i, known.path);
      checked.push_back(Checked{i, location, hit});
    }
  }
  if (checked.empty()) return keep;
  // Files whose record at that location was not read yet are read as the
  // general road reads them (durability waits and read errors included).
  std::vector<std::pair<std::size_t, std::string>> learnt;  // index into checked, path
  for (std::size_t c = 0; c < checked.size(); ++c) {
    const Checked& u = checked[c];
    if (!u.location || u.known) continue;
    std::optional<std::string> path = ZARN_TRY(path_by_key(tree, columns_.key(docs[u.at])));
    if (!path) continue;
    keep[u.at] = is_visible(visible, *path);
    give(u.at, *path);
    learnt.emplace_back(c, *std::move(path));
  }
  core::WriteLock lock(mu_);
  // Another call may have stored verdicts for a different snapshot since the read lock was
  // released. Those do not hold for this one, so they are reset before new ones are written.
  if (!same_view(checked_view_, view)) {
    checked_view_ = view;
    std::fill(seen_.begin(), seen_.end(), Seen::Unchecked);
  }
  // Paths are stored before the verdicts, because the loop below marks a document Live by
  // comparing its stored location with the one just found.
  for (auto& [c, path] : learnt) {
    const Checked& u = checked[c];
    const bool hidden = hidden_path(path);
    paths_[docs[u.at]] = KnownPath{true, hidden, u.location->type_flags, u.location->total_length,
                                   u.location->offset, std::move(path)};
  }
  for (const Checked& u : checked) {
    const std::uint32_t doc = docs[u.at];
    const KnownPath& known = paths_[doc];
    if (!u.location) {
      seen_[doc] = Seen::Gone;
    } else if (same_location(known.known, known.offset, known.total_length, known.type_flags, *u.location)) {
      seen_[doc] = Seen::Live;
    }
  }
  return keep;
}

}  // namespace zarndb::query
