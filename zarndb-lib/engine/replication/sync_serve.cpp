/*
 * Answers a pull from the entries of the local database. sync_diff collects the tree of the
 * caller's old root and that of HEAD, has build_changes compare them through an Inclusion filter,
 * and writes the difference as JSON with the hashes of the chunks it refers to. sync_chunks turns
 * such hashes into Base64 data; for a user, readable_chunks first runs the same filter over HEAD.
 * The function from pin_roots_in records which two roots a diff was about.
 */
#include "zarndb-lib/engine/replication/sync_serve.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_set>

#include "zarndb-lib/core/base64.h"
#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/kv/temporary_threads.h"
#include "zarndb-lib/engine/storage/engine_counters.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/system/api_key_rules.h"
#include "zarndb-lib/engine/system/system_store.h"
#include "zarndb-lib/engine/tree/batch_commit.h"
#include "zarndb-lib/engine/tree/compress.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/engine/versions/gc.h"
#include "zarndb-lib/engine/versions/version_tree.h"

namespace zarndb::replication {

namespace {

using nlohmann::ordered_json;
using versions::VersionTree;

// The closing slash makes a prefix match whole directory names: "/.zarndb-conflicts/x" matches,
// "/.zarndb-conflicts2" does not. A new entry needs it too, because is_node_local_path cuts the
// last character off to match the directory itself.
constexpr std::string_view kNodeLocalPrefixes[] = {
    "/.zarndb-system/cluster/", "/.zarndb-system/sync-peers/", "/.zarndb-system/join-audit/",
    "/.zarndb-system/sync-pins/", "/.zarndb-conflicts/"};

SyncReply error(int status, std::string message) {
  return SyncReply{status, ordered_json{{"error", std::move(message)}}.dump(-1, ' ', false,
                                                                           ordered_json::error_handler_t::replace)};
}

std::string dump(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

struct FileItem {
  std::string path;
  const versions::TreeFile* file;
};
struct LinkItem {
  std::string path;
  const versions::TreeSymlink* link;
};

// Added and modified items point into the maps of the current tree, which must therefore outlive
// them unchanged. Deleted ones are bare paths, as the current tree has no entry for them.
struct Changes {
  std::vector<FileItem> files_added, files_modified;
  std::vector<std::string> files_deleted;
  std::vector<LinkItem> symlinks_added, symlinks_modified;
  std::vector<std::string> symlinks_deleted;
};

class Inclusion {
 public:
  Inclusion(const SyncCaller& caller, const SyncDiffQuery& query, const ReadPermitted& readable)
      : caller_(caller), query_(query), readable_(readable) {}

  // Node-local paths are refused to every caller and system paths to all but peers; then the
  // query's filters apply to every kind. Peers and root are done at that point, while a user must
  // still pass the key's rules and the permission check.
  bool operator()(std::string_view path) const {
    if (is_node_local_path(path)) return false;
    const bool peer = caller_.kind == SyncCallerKind::Peer;
    if (!peer && tree::is_system_path(path)) return false;
    // No filter list lets everything through; an empty list lets nothing through, as no pattern
    // can match.
    if (query_.paths) {
      bool any = false;
      for (const std::string& p : *query_.paths) {
        if (system::key_glob_matches(p, path)) {
          any = true;
          break;
        }
      }
      if (!any) return false;
    }
    if (caller_.kind != SyncCallerKind::User) return true;
    // The first rule that matches decides alone: if it lacks 'r', a later rule granting it is not
    // looked at. A path without a matching rule is refused.
    if (!caller_.rules.empty()) {
      const system::KeyRule* rule = system::first_matching_rule(caller_.rules, path);
      if (rule == nullptr || !system::rule_permits(rule->permitted, 'r')) return false;
    }
    if (tree::is_internal_path(path)) return false;
    return readable_ && readable_(path);
  }

 private:
  const SyncCaller& caller_;
  const SyncDiffQuery& query_;
  const ReadPermitted& readable_;
};

// Looks up current's paths in base for additions and modifications, and base's paths in current
// for deletions. Deletions are filtered too, so a caller is not told of a path it may not see. A
// file replaced by a symlink appears in both files_deleted and symlinks_added.
Changes build_changes(const VersionTree& base, const VersionTree& current, const Inclusion& include) {
  Changes c;
  for (const auto& [path, file] : current.files) {
    if (!include(path)) continue;
    auto old = base.files.find(path);
    if (old == base.files.end()) {
      c.files_added.push_back({path, &file});
    } else if (old->second.record.chunk_hashes != file.record.chunk_hashes) {
      // Reached when the ordered chunk hash lists differ: [a, b] against [b, a] counts as
      // modified, while a file with an equal list is not reported.
      c.files_modified.push_back({path, &file});
    }
  }
  for (const auto& [path, file] : base.files) {
    if (!current.files.contains(path) && include(path)) c.files_deleted.push_back(path);
  }
  for (const auto& [path, link] : current.symlinks) {
    if (!include(path)) continue;
    auto old = base.symlinks.find(path);
    if (old == base.symlinks.end()) {
      c.symlinks_added.push_back({path, &link});
    } else if (old->second.record.target != link.record.target) {
      c.symlinks_modified.push_back({path, &link});
    }
  }
  for (const auto& [path, link] : base.symlinks) {
    if (!current.symlinks.contains(path) && include(path)) c.symlinks_deleted.push_back(path);
  }
  auto by_path = [](const auto& a, const auto& b) { return a.path < b.path; };
  std::sort(c.files_added.begin(), c.files_added.end(), by_path);
  std::sort(c.files_modified.begin(), c.files_modified.end(), by_path);
  std::sort(c.files_deleted.begin(), c.files_deleted.end());
  std::sort(c.symlinks_added.begin(), c.symlinks_added.end(), by_path);
  std::sort(c.symlinks_modified.begin(), c.symlinks_modified.end(), by_path);
  std::sort(c.symlinks_deleted.begin(), c.symlinks_deleted.end());
  return c;
}

ordered_json file_entry(const FileItem& f) {
  const tree::FileRecord& r = f.file->record;
  ordered_json chunks = ordered_json::array();
  for (const core::Bytes& h : r.chunk_hashes) chunks.push_back(core::to_hex(h));
  ordered_json e;
  e["path"] = f.path;
  e["hash"] = core::to_hex(f.file->hash);
  e["size"] = r.total_size;
  e["content_type"] = r.content_type ? ordered_json(*r.content_type) : ordered_json(nullptr);
  e["chunk_hashes"] = std::move(chunks);
  return e;
}

ordered_json link_entry(const LinkItem& l) {
  ordered_json e;
  e["path"] = l.path;
  e["hash"] = core::to_hex(l.link->hash);
  e["target"] = l.link->record.target;
  return e;
}

ordered_json deleted_entries(const std::vector<std::string>& paths) {
  ordered_json out = ordered_json::array();
  for (const std::string& p : paths) out.push_back(ordered_json{{"path", p}});
  return out;
}

// Both file lists feed one set, so a shared chunk is named once: [x, y] in an added file and [y]
// in a modified one give [x, y]. The set is complete only after both calls of files(), so
// chunk_hashes_needed has to be built after them.
std::string diff_reply_text(const core::Bytes& head, const Changes& c) {
  std::set<std::string> needed;
  ordered_json changes;
  auto files = [&](const std::vector<FileItem>& items) {
    ordered_json out = ordered_json::array();
    for (const FileItem& f : items) {
      for (const core::Bytes& h : f.file->record.chunk_hashes) needed.insert(core::to_hex(h));
      out.push_back(file_entry(f));
    }
    return out;
  };
  auto links = [](const std::vector<LinkItem>& items) {
    ordered_json out = ordered_json::array();
    for (const LinkItem& l : items) out.push_back(link_entry(l));
    return out;
  };
  changes["files_added"] = files(c.files_added);
  changes["files_modified"] = files(c.files_modified);
  changes["files_deleted"] = deleted_entries(c.files_deleted);
  changes["symlinks_added"] = links(c.symlinks_added);
  changes["symlinks_modified"] = links(c.symlinks_modified);
  changes["symlinks_deleted"] = deleted_entries(c.symlinks_deleted);
  ordered_json reply;
  reply["root_hash"] = core::to_hex(head);
  reply["changes"] = std::move(changes);
  reply["chunk_hashes_needed"] = ordered_json(std::vector<std::string>(needed.begin(), needed.end()));
  return dump(reply);
}

void add_peer_system_records(const storage::StorageEngine& engine, VersionTree& tree) {
  versions::collect_system_records(engine, tree);
  versions::collect_system_directory(engine, system::kApiKeysDir, tree);
}

// The chunk keys of the HEAD files a user may read.
std::unordered_set<std::string> readable_chunks(const database::Database& db, const ReadPermitted& readable) {
  // Holds raw hash bytes, not hex, to match the decoded keys sync_chunks looks up. If HEAD cannot
  // be walked, the set stays empty and the user gets no chunks.
  std::unordered_set<std::string> out;
  auto head = versions::collect_tree(db.engine(), db.engine().head_hash());
  if (!head) return out;
  SyncCaller user;
  SyncDiffQuery none;
  const Inclusion include(user, none, readable);
  for (const auto& [path, file] : head->files) {
    if (!include(path)) continue;
    for (const core::Bytes& h : file.record.chunk_hashes) out.emplace(h.begin(), h.end());
  }
  return out;
}

// Below this much chunk data a reply is encoded on the calling thread alone.
constexpr std::size_t kEncodeBytesPerThread = std::size_t(2) << 20;
constexpr std::size_t kEncodeThreads = 1;

// Subtracts before comparing because a + b itself could wrap: with b = 128, any a above max - 128
// gives max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

bool is_node_local_path(std::string_view path) {
  if (tree::is_index_data_path(path)) return true;
  for (std::string_view prefix : kNodeLocalPrefixes) {
    if (path.starts_with(prefix) || path == prefix.substr(0, prefix.size() - 1)) return true;
  }
  return false;
}

std::vector<std::string_view> peer_system_record_directories() {
  std::vector<std::string_view> out(std::begin(versions::kSystemRecordDirectories),
                                    std::end(versions::kSystemRecordDirectories));
  out.push_back(system::kApiKeysDir);
  return out;
}

RootPinFn pin_roots_in(const database::Database& db) {
  // Captures db by reference, so the database must outlive the returned function.
  return [&db](std::uint64_t node_id, std::string_view since_hex, std::string_view root_hex) {
    const std::string path = fmt::format("{}/{}", versions::kSyncPinsDir, node_id);
    const std::string text = fmt::format("{}\n{}\n", since_hex, root_hex);
    // A repeated pull with the same two roots finds its text already stored and writes nothing. A
    // failed read counts as a difference, so the record is written again.
    auto stored = system::SystemStore::read_raw(db.tree(), path);
    if (stored && *stored && std::string((*stored)->begin(), (*stored)->end()) == text) return;
    // A pin that cannot be written costs the caller a full listing later, not this reply.
    (void)system::SystemStore::write_raw(db.tree(), events::RequestContext::system(), path, core::as_bytes(text),
                                         "text/plain");
  };
}

SyncReply sync_diff(const database::Database& db, const SyncCaller& caller, const SyncDiffQuery& query,
                    const ReadPermitted& readable, const RootPinFn& pin) {
  const storage::StorageEngine& engine = db.engine();
  // Read once, so that the walk, the comparison with since and the root_hash of the reply name the
  // same version even if HEAD moves on meanwhile.
  const core::Bytes head = engine.head_hash();
  const Inclusion include(caller, query, readable);
  const bool peer = caller.kind == SyncCallerKind::Peer;

  VersionTree base;
  bool base_is_head = false;
  if (query.since_root_hash) {
    auto since = tree::decode_hex_text(*query.since_root_hash);
    if (!since) {
      return error(400, "Invalid since_root_hash: value is not valid hex. Use the root_hash from a previous sync "
                        "response");
    }
    // Looked up before the walk so that an unknown root gets its own 409, apart from the 500 of a
    // failed read.
    auto stored = engine.get_entry_including_deleted(*since);
    if (!stored) return error(500, "Failed to walk base tree: " + stored.error().message());
    if (!*stored) {
      return error(409, "Unknown since_root_hash: this node holds no version with that root. Pull again without "
                        "since_root_hash");
    }
    base_is_head = *since == head;
    if (!base_is_head) {
      auto walked = versions::collect_tree(engine, *since);
      if (!walked) return error(500, "Failed to walk base tree: " + walked.error().message());
      base = std::move(*walked);
    }
  }
  // Asked from HEAD itself (an idle pull): the user tree cannot differ, so
  // neither side is walked; only the system records, which come whole, are.
  const bool from_head = query.since_root_hash && base_is_head;
  auto current = from_head ? core::Result<VersionTree>(VersionTree{}) : versions::collect_tree(engine, head);
  if (!current) {
    return error(500, std::string(query.since_root_hash ? "Failed to walk current tree: " : "Failed to walk tree: ") +
                          current.error().message());
  }
  // In an idle pull both trees are empty up to here, so each system record that passes the filter
  // is reported under files_added.
  if (peer) add_peer_system_records(engine, *current);
  const Changes changes = build_changes(base, *current, include);
  // Runs once the diff has been computed; the error returns above leave the caller's earlier pin
  // alone. A pull without since_root_hash passes an empty since.
  if (pin && query.node_id) pin(*query.node_id, query.since_root_hash.value_or(""), core::to_hex(head));
  return SyncReply{200, diff_reply_text(head, changes)};
}

SyncReply sync_chunks(const database::Database& db, const SyncCaller& caller, const std::vector<std::string>& hashes,
                      const ReadPermitted& readable, std::uint64_t limit) {
  if (caller.kind == SyncCallerKind::User && !caller.rules.empty()) {
    return error(403, "Scoped API keys (with path rules) cannot use /sync/chunks. Use /files/{path} for "
                      "path-aware content access.");
  }
  const storage::StorageEngine& engine = db.engine();
  const bool peer = caller.kind == SyncCallerKind::Peer;
  std::optional<std::unordered_set<std::string>> allowed;
  // No value means no restriction (peer, root), whereas an empty set refuses every chunk. A
  // request without hashes is spared the walk of HEAD.
  if (caller.kind == SyncCallerKind::User && !hashes.empty()) allowed = readable_chunks(db, readable);

  // First every chunk's bytes (the 413 depends on sizes alone), then one
  // buffer of the exact reply length that the encoders fill in parallel: a
  // growing string would copy the megabytes over and over.
  struct Served {
    const std::string* hash;
    core::Bytes plain;
    std::size_t at = 0;  // where its Base64 starts in the body
  };
  std::vector<Served> served;
  std::uint64_t estimate = 0;
  // A hash that is malformed, unknown, not allowed, unreadable or fails to decompress is left out
  // without an error, so a caller has to compare the reply with its request. A hash given twice is
  // served twice.
  for (const std::string& text : hashes) {
    auto key = tree::decode_hex_text(text);
    if (!key) continue;
    if (allowed && !allowed->contains(std::string(key->begin(), key->end()))) continue;
    auto entry = engine.get_entry_including_deleted(*key);
    if (!entry || !*entry) continue;
    storage::StoredEntry& stored = **entry;
    if (!peer && (stored.header.flags & storage::kFlagSystem) != 0) continue;
    core::Bytes plain;
    if (stored.header.compression == storage::kCompressionZstd) {
      auto d = tree::zstd_decompress(stored.value);
      if (!d) continue;
      plain = std::move(*d);
    } else {
      plain = std::move(stored.value);
    }
    if (auto counters = engine.counters()) {
      counters->add(storage::Counter::Reads);
      counters->add(storage::Counter::BytesRead, plain.size());
    }
    const std::uint64_t size = plain.size();
    const std::uint64_t times4 =
        size > std::numeric_limits<std::uint64_t>::max() / 4 ? std::numeric_limits<std::uint64_t>::max() : size * 4;
    // Base64 makes 4 bytes of 3, and 64 more cover the JSON around them: 3000 bytes with a
    // 64-digit hash count as 4000 + 64 + 64 = 4128. The sums saturate so that a huge size cannot
    // wrap to a small estimate.
    estimate = saturating_add(estimate, saturating_add(times4 / 3, 64 + text.size()));
    // An estimate equal to the limit still passes. chunks_so_far counts the chunks that fitted
    // before this one.
    if (estimate > limit) {
      ordered_json over;
      over["chunks_so_far"] = served.size();
      over["error"] = fmt::format("Response would exceed {} bytes; split the request into smaller batches", limit);
      return SyncReply{413, dump(over)};
    }
    served.push_back(Served{&text, std::move(plain)});
  }

  // One pass adds up lengths, a second writes; both must take the same pieces in the same order.
  // For one chunk of 3 bytes with a 64-digit hash, the data starts at 11 + 9 = 20, its object ends
  // at 20 + 4 + 10 + 64 + 9 + 1 + 1 = 109, and the body has 111 bytes.
  constexpr std::string_view kHead = "{\"chunks\":[";
  constexpr std::string_view kData = "{\"data\":\"";
  constexpr std::string_view kHash = "\",\"hash\":\"";
  constexpr std::string_view kSize = "\",\"size\":";
  std::vector<std::string> sizes;
  sizes.reserve(served.size());
  std::size_t length = kHead.size();
  for (Served& c : served) {
    sizes.push_back(std::to_string(c.plain.size()));
    length += (&c == served.data() ? 0 : 1) + kData.size();
    c.at = length;
    length += core::base64_padded_size(c.plain.size()) + kHash.size() + c.hash->size() + kSize.size() +
              sizes.back().size() + 1;
  }
  length += 2;  // ]}
  std::string body(length, '\0');
  char* out = body.data();
  auto put = [&out](std::string_view piece) {
    std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
  };
  put(kHead);
  for (std::size_t i = 0; i < served.size(); ++i) {
    if (i > 0) put(",");
    put(kData);
    out += core::base64_padded_size(served[i].plain.size());  // encoded below
    put(kHash);
    put(*served[i].hash);  // hex digits only: nothing to escape
    put(kSize);
    put(sizes[i]);
    put("}");
  }
  put("]}");
  // Encoding is most of the reply's cost; the pieces are disjoint.
  std::uint64_t total = 0;
  for (const Served& c : served) total += c.plain.size();
  // Part t encodes chunks t, t + parts, t + 2 * parts and so on, each into the gap left for it at
  // `at`; a single part takes them all in order.
  const std::size_t parts = std::min<std::size_t>(kv::temporary_thread_count(total, kEncodeBytesPerThread), kEncodeThreads);
  kv::run_parts(parts, [&](std::size_t t) {
    for (std::size_t i = t; i < served.size(); i += parts) {
      core::base64_encode_padded_to(served[i].plain, body.data() + served[i].at);
    }
  });
  return SyncReply{200, std::move(body)};
}

}  // namespace zarndb::replication
