/*
 * Remembers for each path the latest version or deletion a pull made, as a time window with a
 * chunk digest or a peer id, and tells whether a given local state matches it. The public calls
 * take `mu_`, and those that read or change notes load the stored JSON first. Notes change in
 * memory only until `settle` drops the outdated ones and writes the rest, so a note made after the
 * last `settle` is not yet stored.
 */
#include "zarndb-lib/engine/replication/pulled_versions.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

#include "zarndb-lib/core/hash.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/system/system_store.h"

namespace zarndb::replication {

namespace {

using nlohmann::json;

// Order counts: the same chunks in another order give another digest. An empty list still gives a
// digest, so an empty file's note stays distinct from a deletion's, which has none.
core::Hash digest_of(const std::vector<core::Bytes>& chunk_hashes) {
  core::Bytes all;
  for (const core::Bytes& h : chunk_hashes) all.insert(all.end(), h.begin(), h.end());
  return core::blake3(all);
}

}  // namespace

std::string pulled_versions_path() { return std::string(system::kSyncPeersDir) + "/pulled-versions"; }

// Stored as path -> [chunks digest, from, to] or, for a deletion, [null,
// from, to, peer]; a note of an older build, [digest, to], covers every
// stamp up to `to`.
core::Status PulledVersions::load_locked(tree::TreeHandle tree) {
  if (loaded_) return {};
  std::optional<core::Bytes> stored = ZARN_TRY(system::SystemStore::read_raw(tree, pulled_versions_path()));
  if (stored) {
    // An unreadable note set only costs spurious conflict records: start afresh.
    const json doc = json::parse(stored->begin(), stored->end(), nullptr, false);
    if (doc.is_object()) {
      for (const auto& [path, v] : doc.items()) {
        if (!v.is_array() || v.size() < 2 || v.size() > 4) continue;
        if (!std::all_of(v.begin() + 1, v.end(), [](const json& t) { return t.is_number_unsigned(); })) continue;
        Noted n;
        // A digest goes with two or three elements, null with exactly four. An entry of another
        // shape is skipped alone and the rest still load.
        if (v[0].is_string() && v.size() <= 3) {
          auto chunks = core::hash_from_hex(v[0].get<std::string>());
          if (!chunks) continue;
          n.chunks = *chunks;
        } else if (!v[0].is_null() || v.size() != 4) {
          continue;
        }
        n.from_ms = v.size() == 2 ? 0 : v[1].get<std::uint64_t>();
        n.to_ms = v[v.size() == 2 ? 1 : 2].get<std::uint64_t>();
        if (v.size() == 4) n.peer = v[3].get<std::uint64_t>();
        notes_.insert_or_assign(path, n);
      }
    }
    stored_any_ = true;
  }
  // Reached only when the read succeeded, so after a failed one the next call tries again.
  loaded_ = true;
  return {};
}

core::Result<bool> PulledVersions::wrote(tree::TreeHandle tree, const std::string& path,
                                         const tree::FileRecord& local) {
  std::lock_guard lock(mu_);
  ZARN_TRY(load_locked(tree));
  auto it = notes_.find(path);
  // A path without a note, or whose note is a deletion, holds no pulled version.
  if (it == notes_.end() || !it->second.chunks) return false;
  const Noted& n = it->second;
  // A later local write of the same bytes has a later stamp, and is the node's own.
  return *n.chunks == digest_of(local.chunk_hashes) && local.updated_at >= n.from_ms && local.updated_at <= n.to_ms;
}

core::Result<bool> PulledVersions::deleted(tree::TreeHandle tree, const std::string& path, std::uint64_t deleted_at,
                                           std::uint64_t peer) {
  std::lock_guard lock(mu_);
  ZARN_TRY(load_locked(tree));
  auto it = notes_.find(path);
  if (it == notes_.end() || it->second.chunks || it->second.peer != peer) return false;
  return deleted_at >= it->second.from_ms && deleted_at <= it->second.to_ms;
}

void PulledVersions::note_locked(const std::string& path, Noted n) {
  auto [it, added] = notes_.try_emplace(path, n);
  Noted& held = it->second;
  // Two pulls brought the same version at once: the path may hold either's stamp.
  if (!added && held.chunks && held.chunks == n.chunks && held.to_ms >= n.from_ms) {
    // With equal digests, a held 100..120 and a new 110..130 become 100..130. A new 130..140
    // starts after 120 and replaces the held window, as does a note with other chunks or a
    // deletion.
    held.from_ms = std::min(held.from_ms, n.from_ms);
    held.to_ms = std::max(held.to_ms, n.to_ms);
  } else if (!added) {
    held = n;
  }
  changed_ = true;
}

core::Status PulledVersions::note_written(tree::TreeHandle tree, const std::string& path,
                                          const std::vector<core::Bytes>& chunk_hashes, std::uint64_t from_ms,
                                          std::uint64_t to_ms) {
  std::lock_guard lock(mu_);
  ZARN_TRY(load_locked(tree));
  note_locked(path, Noted{digest_of(chunk_hashes), from_ms, to_ms, 0});
  return {};
}

core::Status PulledVersions::note_deleted(tree::TreeHandle tree, const std::string& path, std::uint64_t peer,
                                          std::uint64_t from_ms, std::uint64_t to_ms) {
  std::lock_guard lock(mu_);
  ZARN_TRY(load_locked(tree));
  note_locked(path, Noted{std::nullopt, from_ms, to_ms, peer});
  return {};
}

core::Status PulledVersions::settle(tree::TreeHandle tree, std::uint64_t oldest_cursor_ms) {
  std::lock_guard lock(mu_);
  ZARN_TRY(load_locked(tree));
  for (auto it = notes_.begin(); it != notes_.end();) {
    // The bound is inclusive: with an oldest cursor of 500, a note ending at 500 goes and one
    // ending at 501 stays.
    if (it->second.to_ms <= oldest_cursor_ms) {
      it = notes_.erase(it);
      changed_ = true;
    } else {
      ++it;
    }
  }
  // A note made and dropped before anything was stored needs no write. If a record is stored, an
  // emptied set is still written, as an empty object, or a restart would load the dropped notes
  // again.
  if (!changed_ || (notes_.empty() && !stored_any_)) {
    changed_ = false;
    return {};
  }
  json doc = json::object();
  for (const auto& [path, n] : notes_) {
    doc[path] = n.chunks ? json::array({core::to_hex(*n.chunks), n.from_ms, n.to_ms})
                         : json::array({nullptr, n.from_ms, n.to_ms, n.peer});
  }
  // With `replace`, a path that is not valid UTF-8 does not make `dump` throw.
  const std::string text = doc.dump(-1, ' ', false, json::error_handler_t::replace);
  ZARN_TRY(system::SystemStore::write_raw(tree, events::RequestContext::system(), pulled_versions_path(),
                                          core::as_bytes(text), "application/json"));
  // Cleared only after the write succeeded, so a failed one is repeated by the next `settle`.
  changed_ = false;
  stored_any_ = !notes_.empty();
  return {};
}

// `settle` clears its flags before the surrounding batch has ended. Setting both again makes the
// next `settle` write even when no notes are left.
void PulledVersions::unstored() {
  std::lock_guard lock(mu_);
  changed_ = true;
  stored_any_ = true;  // whatever the record holds now, it is written over
}

}  // namespace zarndb::replication
