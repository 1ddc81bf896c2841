#include "zarndb-lib/engine/replication/pulled_versions.h"

#include <nlohmann/json.hpp>

#include <string>

#include "zarndb-lib/core/hash.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/system/system_store.h"

namespace zarndb::replication {

namespace {

using nlohmann::json;

core::Hash digest_of(const std::vector<core::Bytes>& chunk_hashes) {
  core::Bytes all;
  for (const core::Bytes& h : chunk_hashes) all.insert(all.end(), h.begin(), h.end());
  return core::blake3(all);
}

}  // namespace

std::string pulled_versions_path() { return std::string(system::kSyncPeersDir) + "/pulled-versions"; }

core::Status PulledVersions::load_locked(tree::TreeHandle tree) {
  if (loaded_) return {};
  std::optional<core::Bytes> stored = ZARN_TRY(system::SystemStore::read_raw(tree, pulled_versions_path()));
  if (stored) {
    // An unreadable note set only costs spurious conflict records: start afresh.
    const json doc = json::parse(stored->begin(), stored->end(), nullptr, false);
    if (doc.is_object()) {
      for (const auto& [path, v] : doc.items()) {
        if (!v.is_array() || v.size() != 2 || !v[0].is_string() || !v[1].is_number_unsigned()) continue;
        auto chunks = core::hash_from_hex(v[0].get<std::string>());
        if (!chunks) continue;
        Noted n;
        n.chunks = *chunks;
        n.at_ms = v[1].get<std::uint64_t>();
        notes_.insert_or_assign(path, n);
      }
    }
    stored_any_ = true;
  }
  loaded_ = true;
  return {};
}

core::Result<bool> PulledVersions::wrote(tree::TreeHandle tree, const std::string& path,
                                         const std::vector<core::Bytes>& chunk_hashes) {
  std::lock_guard lock(mu_);
  ZARN_TRY(load_locked(tree));
  auto it = notes_.find(path);
  return it != notes_.end() && it->second.chunks == digest_of(chunk_hashes);
}

core::Status PulledVersions::note(tree::TreeHandle tree, const std::string& path,
                                  const std::vector<core::Bytes>& chunk_hashes, std::uint64_t at_ms) {
  std::lock_guard lock(mu_);
  ZARN_TRY(load_locked(tree));
  notes_.insert_or_assign(path, Noted{digest_of(chunk_hashes), at_ms});
  changed_ = true;
  return {};
}

core::Status PulledVersions::settle(tree::TreeHandle tree, std::uint64_t oldest_cursor_ms) {
  std::lock_guard lock(mu_);
  ZARN_TRY(load_locked(tree));
  for (auto it = notes_.begin(); it != notes_.end();) {
    if (it->second.at_ms <= oldest_cursor_ms) {
      it = notes_.erase(it);
      changed_ = true;
    } else {
      ++it;
    }
  }
  if (!changed_ || (notes_.empty() && !stored_any_)) {
    changed_ = false;
    return {};
  }
  json doc = json::object();
  for (const auto& [path, n] : notes_) doc[path] = json::array({core::to_hex(n.chunks), n.at_ms});
  const std::string text = doc.dump(-1, ' ', false, json::error_handler_t::replace);
  ZARN_TRY(system::SystemStore::write_raw(tree, events::RequestContext::system(), pulled_versions_path(),
                                          core::as_bytes(text), "application/json"));
  changed_ = false;
  stored_any_ = !notes_.empty();
  return {};
}

}  // namespace zarndb::replication
