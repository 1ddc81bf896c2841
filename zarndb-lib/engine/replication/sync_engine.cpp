#include "zarndb-lib/engine/replication/sync_engine.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "zarndb-lib/auth/jwt.h"
#include "zarndb-lib/core/base64.h"
#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/database/node_identity.h"
#include "zarndb-lib/engine/replication/conflict_store.h"
#include "zarndb-lib/engine/replication/peer_list.h"
#include "zarndb-lib/engine/replication/peer_records.h"
#include "zarndb-lib/engine/replication/pulled_versions.h"
#include "zarndb-lib/engine/replication/sync_serve.h"
#include "zarndb-lib/engine/kv/kv_kind.h"
#include "zarndb-lib/engine/kv/temporary_threads.h"
#include "zarndb-lib/engine/storage/deletion_record.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/system/system_store.h"
#include "zarndb-lib/engine/tree/batch_commit.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/http/blocking.h"
#include "zarndb-lib/http/client.h"
#include "zarndb-lib/http/reason_phrase.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::replication {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::uint8_t kChunkType = storage::code_of(storage::EntryType::Chunk);
constexpr std::size_t kMaxResponseBytes = std::size_t(1) << 30;
constexpr std::int64_t kTokenLifetimeSecs = 300;
// Chunk requests sent at once, and how many replies may wait beyond the one
// being stored.
constexpr std::size_t kRequestsInFlight = 2;
constexpr std::size_t kBatchesAhead = 3;
// Threads that decode, check and store one reply's chunks, and the data each
// takes at least.
constexpr std::size_t kStoreThreads = 2;
constexpr std::size_t kStoreBytesPerThread = std::size_t(2) << 20;

// The parts of a diff reply the pull reads.
struct FileChange {
  std::string path;
  std::optional<std::string> content_type;
  std::vector<std::string> chunks;  // hex as sent
  std::vector<core::Bytes> keys;    // decoded
  std::uint64_t size = 0;
};
struct LinkChange {
  std::string path;
  std::string target;
};

bool non_empty_text(const json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

const json* list_of(const json& changes, const char* name) {
  if (!changes.is_object()) return nullptr;
  auto it = changes.find(name);
  return it != changes.end() && it->is_array() ? &*it : nullptr;
}

std::string status_text(int status) {
  std::string_view reason = http::reason_phrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// nullopt when the address may be used; else why not.
std::optional<std::string> address_refusal(std::string_view address, const SyncOptions& options) {
  if (address.starts_with("https://")) return std::nullopt;
  if (!address.starts_with("http://")) return std::string("peer address must start with http:// or https://");
  return plain_http_refusal(address, options.allow_plain_http);
}

// A snapshot record names a root by "root_hash"; one whose root is not
// stored here would point at nothing.
bool snapshot_root_stored(const storage::StorageEngine& engine, core::ByteView content) {
  json record = json::parse(content.begin(), content.end(), nullptr, false);
  if (!record.is_object() || !record.contains("root_hash") || !record["root_hash"].is_string()) return true;
  auto root = tree::decode_hex_text(record["root_hash"].get<std::string>());
  return root && engine.has_entry(*root);
}

// One member of a chunks reply: its hash and data texts, as sent.
struct ChunkText {
  std::string_view hash;
  std::string_view data;
};

// The chunks of a reply in the shape peers write it: {"chunks":[{...},...]}
// whose objects hold plain ASCII strings (no escapes) and unsigned integers
// (the data texts are left to the decoder, see raw_string).
// nullopt for anything else, which the JSON parser then reads: the scan only
// spares it the megabytes of Base64 it would lex byte by byte.
class ChunksScan {
 public:
  explicit ChunksScan(std::string_view text) : t_(text) {}

  std::optional<std::vector<ChunkText>> run() {
    std::vector<ChunkText> out;
    std::string_view key;
    if (!punct('{') || !string(key) || key != "chunks" || !punct(':') || !punct('[')) return std::nullopt;
    if (!peek(']')) {
      do {
        auto member = object();
        if (!member) return std::nullopt;
        if (!member->hash.data() || !member->data.data()) continue;  // not both texts: skipped, as parsed
        out.push_back(*member);
      } while (punct(','));
    }
    if (!punct(']') || !punct('}')) return std::nullopt;
    skip_space();
    if (i_ != t_.size()) return std::nullopt;
    return out;
  }

 private:
  void skip_space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  bool peek(char c) {
    skip_space();
    return i_ < t_.size() && t_[i_] == c;
  }
  bool punct(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  // A string of printable ASCII without escapes.
  bool string(std::string_view& out) {
    if (!punct('"')) return false;
    const std::size_t start = i_;
    while (i_ < t_.size()) {
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') break;
      if (c < 0x20 || c >= 0x7F || c == '\\') return false;
      ++i_;
    }
    if (i_ == t_.size()) return false;
    out = t_.substr(start, i_ - start);
    ++i_;
    return true;
  }
  // Up to the next quote, unchecked: the Base64 decoder refuses every byte
  // outside its alphabet, and a reply whose data fails it for holding an
  // escape or a non-ASCII byte is read again by the JSON parser.
  bool raw_string(std::string_view& out) {
    if (!punct('"')) return false;
    const void* end = std::memchr(t_.data() + i_, '"', t_.size() - i_);
    if (end == nullptr) return false;
    const std::size_t close = static_cast<std::size_t>(static_cast<const char*>(end) - t_.data());
    out = t_.substr(i_, close - i_);
    i_ = close + 1;
    return true;
  }
  bool number() {
    skip_space();
    const std::size_t start = i_;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    const std::size_t n = i_ - start;
    return n > 0 && n <= 19 && (n == 1 || t_[start] != '0');
  }
  // One member object; a key given twice is left to the parser.
  std::optional<ChunkText> object() {
    ChunkText found;
    std::vector<std::string_view> keys;
    if (!punct('{')) return std::nullopt;
    if (punct('}')) return found;
    do {
      std::string_view key;
      if (!string(key) || !punct(':')) return std::nullopt;
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) return std::nullopt;
      keys.push_back(key);
      if (peek('"')) {
        std::string_view value;
        if (!(key == "data" ? raw_string(value) : string(value))) return std::nullopt;
        if (key == "hash") found.hash = value;
        if (key == "data") found.data = value;
      } else if (!number()) {
        return std::nullopt;
      }
    } while (punct(','));
    if (!punct('}')) return std::nullopt;
    return found;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

class Pull {
 public:
  Pull(const SyncOptions& options, database::Database& db, const PeerConnection& peer, std::optional<std::string> token,
       std::stop_token stop, PulledVersions& pulled, std::optional<std::uint64_t> other_cursors_at)
      : options_(options), tree_(db.tree()), engine_(db.engine()), peer_(peer), token_(std::move(token)),
        stop_(std::move(stop)), pulled_(pulled), other_cursors_at_(other_cursors_at) {}

  SyncOutcome run();

 private:
  std::expected<http::ClientResponse, std::string> post(std::string_view route, std::string body,
                                                        const std::atomic<bool>* halted = nullptr) const {
    http::ClientRequest r;
    r.method = "POST";
    r.url = peer_request_url(peer_.address, route);
    r.headers.emplace_back("content-type", "application/json");
    if (token_) r.headers.emplace_back("authorization", "Bearer " + *token_);
    r.body = std::move(body);
    r.timeout = options_.exchange_timeout;
    r.connect_timeout = options_.connect_timeout;
    r.ca_file = options_.ca_file;
    r.max_response_bytes = kMaxResponseBytes;
    r.use_proxy = false;
    if (stop_.stop_possible() || halted != nullptr) {
      r.abort = [stop = stop_, halted] { return stop.stop_requested() || (halted != nullptr && halted->load()); };
    }
    return http::send(r);
  }

  std::expected<json, std::string> fetch_diff(const std::optional<std::string>& since);
  std::expected<void, std::string> read_changes(const json& changes);
  std::expected<void, std::string> fetch_chunks();
  std::expected<void, std::string> store_reply(const std::string& body);
  std::expected<void, std::string> store_chunks(const std::vector<ChunkText>& chunks, bool& escaped);
  std::expected<void, std::string> check_chunks_present() const;
  std::expected<void, std::string> apply_user_files();
  std::expected<void, std::string> apply_system_files();
  std::expected<void, std::string> apply_deletions_and_links();
  std::expected<core::Bytes, std::string> assemble(const FileChange& f) const;
  std::expected<bool, std::string> deleted_here_since_cursor(const std::string& path);
  std::expected<bool, std::string> record_conflict_if_newer(const std::string& path, const tree::FileRecord& local,
                                                            const std::optional<std::string>& winner_hash);

  const SyncOptions& options_;
  tree::TreeHandle tree_;
  storage::StorageEngine& engine_;
  const PeerConnection& peer_;
  std::optional<std::string> token_;
  std::stop_token stop_;  // an abandoned pull applies nothing more and keeps the cursor
  PulledVersions& pulled_;
  std::optional<std::uint64_t> other_cursors_at_;  // the oldest cursor time of the other peers
  std::optional<std::uint64_t> own_node_id_;
  PeerSyncCursor cursor_;
  bool have_cursor_ = false;

  std::vector<FileChange> user_files_, system_files_;
  std::unordered_map<std::string, std::string> peer_hashes_;  // path -> the peer's record key hex
  std::vector<std::string> deleted_files_, deleted_links_;
  std::vector<LinkChange> links_;
  std::map<std::string, std::string> system_sent_;  // this reply's system records
  // Chunks to fetch, in first-use order, with the first file naming each.
  std::vector<std::string> wanted_;
  std::unordered_map<std::string, std::string> wanted_path_;
  std::unordered_map<std::string, std::uint64_t> wanted_estimate_;
  std::unordered_map<std::string, bool> wanted_system_;

  SyncResult result_;
  PeerSyncCursor next_;  // the cursor a successful pull leaves
  AppliedChanges applied_;
  // The latest deletion stamp of each path deleted since the cursor; read once, when first needed.
  std::optional<std::unordered_map<std::string, std::uint64_t>> deleted_since_cursor_;

 public:
  AppliedChanges take_applied() { return std::move(applied_); }
  const PeerSyncCursor& next_cursor() const { return next_; }
};

std::expected<json, std::string> Pull::fetch_diff(const std::optional<std::string>& since) {
  ordered_json request;
  request["current_root_hash"] = core::to_hex(engine_.head_hash());
  if (own_node_id_) request["node_id"] = *own_node_id_;
  if (auto paths = peer_sync_paths(tree_, peer_.node_id)) request["paths"] = *paths;
  if (since) request["since_root_hash"] = *since;
  auto sent = post("/sync/diff", request.dump());
  if (!sent) return std::unexpected(fmt::format("Failed to contact peer {}: {}", peer_.node_id, sent.error()));
  if (sent->status == 409 && since) {
    // The peer no longer holds our cursor's root: start over from its whole tree.
    logging::warn(kSyncEngineLogTarget, "Peer does not know the cursor's root; pulling its whole tree",
                  {logging::field("node_id", std::to_string(peer_.node_id))});
    return fetch_diff(std::nullopt);
  }
  if (sent->status < 200 || sent->status > 299) {
    return std::unexpected(
        fmt::format("Peer {} returned {}: {}", peer_.node_id, status_text(sent->status), sent->body));
  }
  json reply = json::parse(sent->body, nullptr, false);
  if (reply.is_discarded()) {
    return std::unexpected(
        fmt::format("Failed to parse diff response from peer {}: body is not JSON", peer_.node_id));
  }
  return reply;
}

std::expected<void, std::string> Pull::read_changes(const json& changes) {
  auto read_files = [&](const char* name) -> std::expected<void, std::string> {
    const json* list = list_of(changes, name);
    if (list == nullptr) return {};
    for (const json& e : *list) {
      if (!e.is_object() || !e.contains("path") || !non_empty_text(e["path"])) continue;
      FileChange f;
      f.path = e["path"].get<std::string>();
      if (is_node_local_path(f.path)) continue;
      if (auto ct = e.find("content_type"); ct != e.end() && ct->is_string()) f.content_type = ct->get<std::string>();
      if (auto s = e.find("size"); s != e.end() && s->is_number_unsigned()) f.size = s->get<std::uint64_t>();
      if (auto h = e.find("hash"); h != e.end() && h->is_string()) peer_hashes_[f.path] = h->get<std::string>();
      if (auto c = e.find("chunk_hashes"); c != e.end() && c->is_array()) {
        for (const json& h : *c) {
          if (!h.is_string()) {
            return std::unexpected(fmt::format("Invalid chunk hash for file {} from peer {}", f.path, peer_.node_id));
          }
          auto key = tree::decode_hex_text(h.get_ref<const std::string&>());
          if (!key) {
            return std::unexpected(fmt::format("Invalid chunk hash '{}' for file {} from peer {}: {}",
                                               h.get<std::string>(), f.path, peer_.node_id, key.error()));
          }
          f.chunks.push_back(core::to_hex(*key));
          f.keys.push_back(std::move(*key));
        }
      }
      const bool system = tree::is_system_path(f.path);
      (system ? system_files_ : user_files_).push_back(std::move(f));
    }
    return {};
  };
  if (auto r = read_files("files_added"); !r) return r;
  if (auto r = read_files("files_modified"); !r) return r;
  auto read_paths = [&](const char* name, std::vector<std::string>& out) {
    const json* list = list_of(changes, name);
    if (list == nullptr) return;
    for (const json& e : *list) {
      if (!e.is_object() || !e.contains("path") || !non_empty_text(e["path"])) continue;
      std::string p = e["path"].get<std::string>();
      if (!is_node_local_path(p)) out.push_back(std::move(p));
    }
  };
  read_paths("files_deleted", deleted_files_);
  read_paths("symlinks_deleted", deleted_links_);
  for (const char* name : {"symlinks_added", "symlinks_modified"}) {
    const json* list = list_of(changes, name);
    if (list == nullptr) continue;
    for (const json& e : *list) {
      if (!e.is_object() || !e.contains("path") || !e.contains("target")) continue;
      if (!non_empty_text(e["path"]) || !non_empty_text(e["target"])) continue;
      std::string p = e["path"].get<std::string>();
      if (is_node_local_path(p)) continue;
      links_.push_back(LinkChange{std::move(p), e["target"].get<std::string>()});
    }
  }
  // System records come whole: what the peer sent last time and sends
  // unchanged is not applied again (a local edit stands).
  for (const FileChange& f : system_files_) system_sent_[f.path] = fmt::format("{}", fmt::join(f.chunks, ","));
  if (cursor_.system_records_digest && *cursor_.system_records_digest == system_records_digest(system_sent_)) {
    system_files_.clear();  // the same set as last time: nothing to apply, nothing vanished
  } else {
    if (cursor_.system_records.empty()) {
      auto last = load_system_records(tree_, peer_.node_id);
      if (!last) return std::unexpected("Failed to load peer sync state: " + last.error().message());
      cursor_.system_records = std::move(*last);
    }
    std::vector<FileChange> changed_system;
    for (FileChange& f : system_files_) {
      auto last = cursor_.system_records.find(f.path);
      if (last != cursor_.system_records.end() && last->second == system_sent_[f.path]) continue;
      changed_system.push_back(std::move(f));
    }
    system_files_ = std::move(changed_system);
  }

  auto want = [&](const FileChange& f, bool system) {
    for (std::size_t i = 0; i < f.keys.size(); ++i) {
      if (engine_.has_entry(f.keys[i])) continue;
      const std::string& hex = f.chunks[i];
      if (wanted_path_.emplace(hex, f.path).second) {
        wanted_.push_back(hex);
        wanted_estimate_[hex] = std::min<std::uint64_t>(f.size, tree::kChunkSize);
      }
      if (system) wanted_system_[hex] = true;
    }
  };
  for (const FileChange& f : user_files_) want(f, false);
  for (const FileChange& f : system_files_) want(f, true);
  return {};
}

// Decodes, checks and stores the asked-for chunks of one reply on a few
// threads (decoding and hashing are most of a pull's work); the failure is
// that of the first failing member, as one thread would find it. `escaped`
// is set when that failure is a data text the scan could not read right.
std::expected<void, std::string> Pull::store_chunks(const std::vector<ChunkText>& chunks, bool& escaped) {
  struct Item {
    const ChunkText* text;
    std::string hex;
    core::Bytes key;
    const std::string* path;  // the first file naming it
    bool store;               // its first member in this reply
  };
  std::vector<Item> items;
  items.reserve(chunks.size());
  std::unordered_set<std::string> seen;
  std::size_t total = 0;
  for (const ChunkText& c : chunks) {
    auto key = tree::decode_hex_text(c.hash);
    if (!key) continue;
    std::string hex = core::to_hex(*key);
    auto wanted = wanted_path_.find(hex);
    if (wanted == wanted_path_.end()) continue;  // not asked for: nothing to check it against
    const bool first = seen.insert(hex).second;
    total += c.data.size();
    items.push_back(Item{&c, std::move(hex), std::move(*key), &wanted->second, first});
  }

  struct Failure {
    std::size_t at;
    std::string message;
    bool escaped = false;
  };
  const std::uint16_t alg = engine_.hash_algorithm();
  const std::size_t parts = std::min<std::size_t>(kv::temporary_thread_count(total, kStoreBytesPerThread), kStoreThreads);
  std::vector<std::optional<Failure>> failures(parts);
  auto store_one = [&](std::size_t t, std::size_t i) {
    const Item& item = items[i];
    auto data = core::base64_decode_padded(item.text->data);
    if (!data) {
      const bool odd = std::any_of(item.text->data.begin(), item.text->data.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\\' || c < 0x20 || c >= 0x7F;
      });
      failures[t] = Failure{i, fmt::format("Chunk {} from peer {} is not valid Base64 (file {})", item.hex,
                                           peer_.node_id, *item.path), odd};
      return;
    }
    auto actual = tree::chunk_key(*data, alg);
    if (!actual || *actual != item.key) {
      failures[t] = Failure{i, fmt::format("Chunk {} from peer {} does not match its hash (file {})", item.hex,
                                           peer_.node_id, *item.path)};
      return;
    }
    if (!item.store || engine_.has_entry(item.key)) return;
    const std::uint8_t flags = wanted_system_.contains(item.hex) ? storage::kFlagSystem : 0;
    auto stored = engine_.store_entry(kChunkType, item.key, *data, flags, storage::kCompressionNone);
    if (!stored) {
      failures[t] = Failure{i, fmt::format("Failed to store chunk {} for file {} from peer {}: {}", item.hex,
                                           *item.path, peer_.node_id, stored.error().message())};
    }
  };
  kv::run_parts(parts, [&](std::size_t t) {
    for (std::size_t i = t; i < items.size() && !failures[t]; i += parts) {
      try {
        store_one(t, i);
      } catch (const std::exception& e) {  // a part must not throw
        failures[t] = Failure{i, fmt::format("Failed to store chunk {} for file {} from peer {}: {}", items[i].hex,
                                             *items[i].path, peer_.node_id, e.what())};
      }
    }
  });
  const Failure* first = nullptr;
  for (const auto& f : failures) {
    if (f && (first == nullptr || f->at < first->at)) first = &*f;
  }
  if (first == nullptr) return {};
  escaped = first->escaped;
  return std::unexpected(first->message);
}

std::expected<void, std::string> Pull::store_reply(const std::string& body) {
  auto parsed = [&]() -> std::expected<void, std::string> {
    json reply = json::parse(body, nullptr, false);
    if (reply.is_discarded()) {
      return std::unexpected(
          fmt::format("Failed to parse chunks response from peer {}: body is not JSON", peer_.node_id));
    }
    std::vector<ChunkText> chunks;
    const auto list = reply.is_object() ? reply.find("chunks") : reply.end();
    if (reply.is_object() && list != reply.end() && list->is_array()) {
      for (const json& c : *list) {
        if (!c.is_object()) continue;
        const auto h = c.find("hash");
        const auto d = c.find("data");
        if (h == c.end() || !h->is_string() || d == c.end() || !d->is_string()) continue;
        chunks.push_back({h->get_ref<const std::string&>(), d->get_ref<const std::string&>()});
      }
    }
    bool escaped = false;
    return store_chunks(chunks, escaped);
  };
  auto scanned = ChunksScan(body).run();
  if (!scanned) return parsed();
  bool escaped = false;
  auto stored = store_chunks(*scanned, escaped);
  if (!stored && escaped) return parsed();  // what the parser unescapes may decode
  return stored;
}

std::expected<void, std::string> Pull::fetch_chunks() {
  // Requests of at most N hashes and the byte budget, by estimate.
  std::vector<std::vector<std::string>> batches;
  std::vector<std::string> batch;
  std::uint64_t bytes = 0;
  for (const std::string& hex : wanted_) {
    const std::uint64_t est = wanted_estimate_[hex] * 4 / 3 + 64 + hex.size();
    if (!batch.empty() && (batch.size() >= options_.max_hashes_per_request || bytes + est > options_.max_request_bytes)) {
      batches.push_back(std::move(batch));
      batch.clear();
      bytes = 0;
    }
    batch.push_back(hex);
    bytes += est;
  }
  if (!batch.empty()) batches.push_back(std::move(batch));
  if (batches.empty()) return {};

  // The replies of one batch (a 413 splits it into several exchanges), or
  // the failure that ended it after those.
  struct Fetched {
    std::vector<std::string> bodies;
    std::optional<std::string> error;
    bool done = false;
  };
  std::atomic<bool> halted{false};  // the pull failed: exchanges in flight end
  auto exchange = [&](const std::vector<std::string>& first) {
    Fetched out;
    std::deque<std::vector<std::string>> todo{first};
    while (!todo.empty()) {
      std::vector<std::string> asked = std::move(todo.front());
      todo.pop_front();
      ordered_json request;
      request["hashes"] = asked;
      auto sent = post("/sync/chunks", request.dump(), &halted);
      if (!sent) {
        out.error = fmt::format("Failed to fetch chunks from peer {}: {}", peer_.node_id, sent.error());
        return out;
      }
      if (sent->status == 413) {
        // Too much for one reply: ask for what fitted, then for the rest.
        json over = json::parse(sent->body, nullptr, false);
        std::uint64_t fitted = 0;
        if (over.is_object() && over.contains("chunks_so_far") && over["chunks_so_far"].is_number_unsigned()) {
          fitted = over["chunks_so_far"].get<std::uint64_t>();
        }
        if (fitted > 0 && fitted < asked.size()) {
          todo.emplace_front(asked.begin() + static_cast<std::ptrdiff_t>(fitted), asked.end());
          todo.emplace_front(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(fitted));
          continue;
        }
      }
      if (sent->status < 200 || sent->status > 299) {
        out.error = fmt::format("Peer {} chunks endpoint returned {}: {}", peer_.node_id, status_text(sent->status),
                                sent->body);
        return out;
      }
      out.bodies.push_back(std::move(sent->body));
    }
    return out;
  };

  // A few requests are in flight while the replies before them are stored,
  // at most kBatchesAhead past the one being stored (each reply is held
  // whole). Replies are stored in request order, so the first failure in
  // that order is the pull's, as if the requests went one by one.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Fetched> slots(batches.size());
  std::size_t next = 0;      // the next batch a fetcher takes
  std::size_t consumed = 0;  // batches taken by the storing side
  bool cancelled = false;
  auto fetcher = [&] {
    for (;;) {
      std::size_t k = 0;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return cancelled || next >= slots.size() || next < consumed + kBatchesAhead; });
        if (cancelled || next >= slots.size()) return;
        k = next++;
      }
      Fetched got;
      try {
        got = exchange(batches[k]);
      } catch (const std::exception& e) {
        got.error = fmt::format("Failed to fetch chunks from peer {}: {}", peer_.node_id, e.what());
      }
      {
        std::lock_guard lock(mu);
        slots[k] = std::move(got);
        slots[k].done = true;
      }
      cv.notify_all();
    }
  };
  std::vector<std::jthread> fetchers;
  // However this returns, the fetchers end before what they use goes.
  struct Join {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& cancelled;
    std::atomic<bool>& halted;
    std::vector<std::jthread>& threads;
    ~Join() {
      {
        std::lock_guard lock(mu);
        cancelled = true;
      }
      halted = true;
      cv.notify_all();
      for (std::jthread& t : threads) t.join();
    }
  } join{mu, cv, cancelled, halted, fetchers};
  const std::size_t in_flight = std::min(kRequestsInFlight, batches.size());
  for (std::size_t i = 0; i < in_flight; ++i) fetchers.emplace_back(fetcher);

  for (std::size_t k = 0; k < slots.size(); ++k) {
    Fetched got;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return slots[k].done; });
      got = std::move(slots[k]);
      consumed = k + 1;
    }
    cv.notify_all();
    for (std::string& body : got.bodies) {
      if (auto stored = store_reply(body); !stored) return stored;
      std::string().swap(body);
    }
    if (got.error) return std::unexpected(*got.error);
  }
  return {};
}

std::expected<void, std::string> Pull::check_chunks_present() const {
  for (const auto* files : {&user_files_, &system_files_}) {
    for (const FileChange& f : *files) {
      for (std::size_t i = 0; i < f.keys.size(); ++i) {
        if (!engine_.has_entry(f.keys[i])) {
          return std::unexpected(fmt::format("Missing chunk {} for file {} during sync with peer {}", f.chunks[i],
                                             f.path, peer_.node_id));
        }
      }
    }
  }
  return {};
}

std::expected<core::Bytes, std::string> Pull::assemble(const FileChange& f) const {
  core::Bytes out;
  for (std::size_t i = 0; i < f.keys.size(); ++i) {
    auto content = tree::read_chunk_content(engine_, f.keys[i], false);
    if (!content || !*content) {
      return std::unexpected(fmt::format("Missing chunk {} for file {} during sync with peer {}", f.chunks[i], f.path,
                                         peer_.node_id));
    }
    out.insert(out.end(), (*content)->begin(), (*content)->end());
  }
  return out;
}

// A local version changed after the last pull from this peer is kept as the
// loser of a conflict record before the peer's version replaces it.
std::expected<bool, std::string> Pull::record_conflict_if_newer(const std::string& path,
                                                                const tree::FileRecord& local,
                                                                const std::optional<std::string>& winner_hash) {
  if (have_cursor_ && cursor_.last_sync_at && local.updated_at <= *cursor_.last_sync_at) return false;
  // Written here by a pull from another peer: not a local write.
  auto pulled = pulled_.wrote(tree_, path, local);
  if (!pulled) return std::unexpected(fmt::format("Failed to record conflict for {}: {}", path, pulled.error().message()));
  if (*pulled) return false;
  auto loser = tree::file_identity_key(path, local.content_type, local.chunk_hashes, engine_.hash_algorithm());
  if (!loser) return std::unexpected(fmt::format("Failed to record conflict for {}: {}", path, loser.error().message()));
  ConflictSide winner_side{winner_hash, peer_.node_id};
  ConflictSide loser_side{core::to_hex(*loser), own_node_id_.value_or(0)};
  auto written = write_conflict_record(tree_, path, winner_side, loser_side, engine_.clock().now_ms());
  if (!written) return std::unexpected(fmt::format("Failed to record conflict for {}: {}", path, written.error().message()));
  ++result_.conflicts_detected;
  return true;
}

// A file this node deleted after the last pull from this peer is not brought
// back by that peer's copy: the copy is what this node had before (or a
// concurrent write), and the deletion is the newer change here.
std::expected<bool, std::string> Pull::deleted_here_since_cursor(const std::string& path) {
  if (!have_cursor_ || !cursor_.last_sync_at) return false;
  if (!deleted_since_cursor_) {
    auto records = engine_.entries_by_type(static_cast<std::uint8_t>(kv::KvKind::DeletionRecord));
    if (!records) return std::unexpected("Failed to read deletion records: " + records.error().message());
    deleted_since_cursor_.emplace();
    for (const auto& [key, value] : *records) {
      auto record = storage::DeletionRecord::deserialize(value, 0);
      if (!record || record->deleted_at <= static_cast<std::int64_t>(*cursor_.last_sync_at)) continue;
      std::uint64_t& latest = (*deleted_since_cursor_)[record->path];
      latest = std::max(latest, static_cast<std::uint64_t>(record->deleted_at));
    }
  }
  auto it = deleted_since_cursor_->find(path);
  if (it == deleted_since_cursor_->end()) return false;
  // A deletion a pull from this peer made is the peer's change, which the
  // peer may undo; one from another peer stands as this node's own.
  auto pulled = pulled_.deleted(tree_, path, it->second, peer_.node_id);
  if (!pulled) return std::unexpected(fmt::format("Failed to read the versions pulls wrote: {}", pulled.error().message()));
  return !*pulled;
}

std::expected<void, std::string> Pull::apply_user_files() {
  tree::DirectoryOps ops(tree_);
  std::vector<tree::CommitFile> batch;
  std::vector<std::optional<tree::FileRecord>> read_before;
  std::vector<const FileChange*> batch_changes;
  for (const FileChange& f : user_files_) {
    auto local = ops.get_file_record(f.path);
    if (!local) return std::unexpected(fmt::format("Failed to read local file {}: {}", f.path, local.error().message()));
    // A local write landing after this read must not be replaced unrecorded:
    // the commit then fails and the next pull decides again.
    std::optional<tree::FileRecord> read_here = *local;
    if (*local) {
      if ((*local)->chunk_hashes == f.keys && (*local)->content_type == f.content_type) continue;  // equal
      std::optional<std::string> winner;
      if (auto h = peer_hashes_.find(f.path); h != peer_hashes_.end()) winner = h->second;
      if (auto c = record_conflict_if_newer(f.path, **local, winner); !c) return std::unexpected(c.error());
    } else {
      auto deleted = deleted_here_since_cursor(f.path);
      if (!deleted) return std::unexpected(deleted.error());
      if (*deleted) continue;
    }
    batch.push_back(tree::CommitFile{f.path, f.content_type, f.chunks});
    read_before.push_back(std::move(read_here));
    batch_changes.push_back(&f);
  }
  if (batch.empty()) return {};
  const std::uint64_t written_from = engine_.clock().now_ms();
  auto committed = tree::commit_files_over(tree_, events::RequestContext::system(), batch, read_before);
  if (!committed) {
    return std::unexpected(
        fmt::format("Failed to apply files from peer {}: {}", peer_.node_id, committed.error().message()));
  }
  result_.operations_applied += committed->committed;
  const std::uint64_t written_by = engine_.clock().now_ms();
  if (options_.on_files_committed) options_.on_files_committed();
  for (const FileChange* f : batch_changes) {
    if (auto noted = pulled_.note_written(tree_, f->path, f->keys, written_from, written_by); !noted) {
      return std::unexpected(
          fmt::format("Failed to apply files from peer {}: {}", peer_.node_id, noted.error().message()));
    }
  }
  for (tree::CommitFile& f : batch) applied_.written.push_back(std::move(f.path));
  return {};
}

std::expected<void, std::string> Pull::apply_system_files() {
  const bool deletions = std::any_of(cursor_.system_records.begin(), cursor_.system_records.end(),
                                     [&](const auto& r) { return !system_sent_.contains(r.first); });
  if (system_files_.empty() && !deletions) return {};
  tree::DirectoryOps ops(tree_);
  const auto ctx = events::RequestContext::system();
  std::string failure;  // the pull's message when the batch fails
  auto failed = [&](std::string message, const core::EngineError& error) {
    failure = std::move(message);
    return core::fail(error);
  };
  // One batch: the records share one flush (a thousand new users are one
  // durable write, not a thousand), and a failure leaves none of them.
  auto applied = tree::with_group_commit(engine_, [&]() -> core::Status {
    for (const FileChange& f : system_files_) {
      const std::string content_type = f.content_type.value_or(std::string(system::kJsonContentType));
      auto local = ops.get_file_record(f.path);
      if (!local) {
        return failed(fmt::format("Failed to read local file {}: {}", f.path, local.error().message()), local.error());
      }
      // Equal bytes here already (a first pull meets the same key, cron and
      // index configuration): a rewrite would only add a version.
      if (*local && (*local)->chunk_hashes == f.keys && (*local)->content_type == content_type) continue;
      auto content = assemble(f);
      if (!content) return failed(content.error(), core::EngineError::not_found(content.error()));
      if (f.path.starts_with(std::string(system::kSystemRootDir) + "/snapshots/") &&
          !snapshot_root_stored(engine_, *content)) {
        continue;  // a snapshot whose version never came here would name nothing
      }
      auto written = system::SystemStore::write_raw(tree_, ctx, f.path, *content, content_type);
      if (!written) {
        return failed(
            fmt::format("Failed to write {} from peer {}: {}", f.path, peer_.node_id, written.error().message()),
            written.error());
      }
      ++result_.operations_applied;
      applied_.system_records = true;
    }
    // A record the peer sent last time and no longer sends was deleted there.
    for (const auto& [path, chunks] : cursor_.system_records) {
      if (system_sent_.contains(path)) continue;
      auto removed = system::SystemStore::delete_raw(tree_, ctx, path);
      if (!removed) {
        return failed(
            fmt::format("Failed to delete {} for peer {}: {}", path, peer_.node_id, removed.error().message()),
            removed.error());
      }
      if (*removed) {
        ++result_.operations_applied;
        applied_.system_records = true;
      }
    }
    return {};
  });
  if (!applied) {
    if (failure.empty()) {
      failure =
          fmt::format("Failed to apply system records from peer {}: {}", peer_.node_id, applied.error().message());
    }
    return std::unexpected(failure);  // nothing of the batch stands
  }
  return {};
}

std::expected<void, std::string> Pull::apply_deletions_and_links() {
  tree::DirectoryOps ops(tree_);
  const auto ctx = events::RequestContext::system();
  for (const std::string& path : deleted_files_) {
    if (tree::is_system_path(path)) continue;  // system records travel whole, above
    auto local = ops.get_file_record(path);
    if (!local) return std::unexpected(fmt::format("Failed to read local file {}: {}", path, local.error().message()));
    if (!*local) continue;
    if (auto c = record_conflict_if_newer(path, **local, std::nullopt); !c) return std::unexpected(c.error());
    const std::uint64_t deleted_from = engine_.clock().now_ms();
    auto d = ops.delete_file_if(ctx, path, **local);
    if (!d && d.error().kind() != core::EngineError::Kind::NotFound) {
      return std::unexpected(fmt::format("Failed to delete {} for peer {}: {}", path, peer_.node_id, d.error().message()));
    }
    if (d) {
      if (auto noted = pulled_.note_deleted(tree_, path, peer_.node_id, deleted_from, engine_.clock().now_ms()); !noted) {
        return std::unexpected(
            fmt::format("Failed to delete {} for peer {}: {}", path, peer_.node_id, noted.error().message()));
      }
    }
    ++result_.operations_applied;
    applied_.deleted.push_back(path);
  }
  for (const LinkChange& l : links_) {
    auto local = ops.get_symlink(l.path);
    if (local && *local && (*local)->target == l.target) continue;
    if (auto made = ops.create_symlink(ctx, l.path, l.target); !made) {
      return std::unexpected(
          fmt::format("Failed to link {} for peer {}: {}", l.path, peer_.node_id, made.error().message()));
    }
    ++result_.operations_applied;
  }
  for (const std::string& path : deleted_links_) {
    auto local = ops.get_symlink(path);
    if (!local || !*local) continue;
    if (auto d = ops.delete_symlink(ctx, path); !d && d.error().kind() != core::EngineError::Kind::NotFound) {
      return std::unexpected(fmt::format("Failed to unlink {} for peer {}: {}", path, peer_.node_id, d.error().message()));
    }
    ++result_.operations_applied;
  }
  return {};
}

SyncOutcome Pull::run() {
  // The system records only when the peer's set turns out to differ.
  auto loaded = load_sync_cursor(tree_, peer_.node_id, false);
  if (!loaded) return std::unexpected("Failed to load peer sync state: " + loaded.error().message());
  if (*loaded) {
    cursor_ = std::move(**loaded);
    have_cursor_ = cursor_.last_synced_root_hash.has_value();
  }
  // Records kept inside the cursor (an older build) are not stored beside it yet.
  const std::optional<std::string> stored_digest =
      cursor_.system_records.empty() ? cursor_.system_records_digest : std::nullopt;
  if (auto id = database::read_node_id(tree_); id && *id) own_node_id_ = **id;
  if (auto refused = address_refusal(peer_.address, options_)) {
    return std::unexpected(fmt::format("Failed to contact peer {}: {}", peer_.node_id, *refused));
  }

  // The cursor's time: a local write landing from here on, while the pull
  // runs, is newer than it; the pull's own writes and deletions are noted so
  // that they are not taken for local ones.
  const std::uint64_t started_at = engine_.clock().now_ms();
  auto reply = fetch_diff(have_cursor_ ? cursor_.last_synced_root_hash : std::nullopt);
  if (!reply) return std::unexpected(reply.error());
  std::string root;
  if (reply->is_object() && reply->contains("root_hash") && (*reply)["root_hash"].is_string()) {
    root = (*reply)["root_hash"].get<std::string>();
  }
  if (auto decoded = tree::decode_hex_text(root); !decoded) {
    return std::unexpected(
        fmt::format("Peer {} returned unparseable root hash '{}': {}", peer_.node_id, root, decoded.error()));
  }
  static const json kNoChanges = json::object();
  const json& changes = reply->is_object() && reply->contains("changes") ? (*reply)["changes"] : kNoChanges;
  if (auto r = read_changes(changes); !r) return std::unexpected(r.error());
  reply->clear();

  if (auto r = fetch_chunks(); !r) return std::unexpected(r.error());
  if (auto r = check_chunks_present(); !r) return std::unexpected(r.error());
  if (stop_.stop_requested()) return std::unexpected(fmt::format("Sync with peer {} abandoned", peer_.node_id));
  {
    const auto alone = pulled_.apply_alone();
    if (auto r = apply_user_files(); !r) return std::unexpected(r.error());
    if (auto r = apply_system_files(); !r) return std::unexpected(r.error());
    if (auto r = apply_deletions_and_links(); !r) return std::unexpected(r.error());
  }
  if (options_.on_applied) options_.on_applied();

  // Only now, with everything applied, does the cursor move, and with it
  // (one batch, one flush) the notes its time makes needed.
  next_.last_synced_root_hash = root;
  next_.last_sync_at = started_at;
  next_.system_records = std::move(system_sent_);
  const std::uint64_t oldest = std::min(other_cursors_at_.value_or(started_at), started_at);
  std::string failure;
  auto moved = tree::with_group_commit(engine_, [&]() -> core::Status {
    if (auto settled = pulled_.settle(tree_, oldest); !settled) {
      failure = fmt::format("Failed to store the versions pulled from peer {}: {}", peer_.node_id,
                            settled.error().message());
      return settled;
    }
    return save_sync_cursor(tree_, peer_.node_id, next_, stored_digest);
  });
  if (!moved) {
    pulled_.unstored();
    if (failure.empty()) {
      failure = fmt::format("Failed to save the sync cursor of peer {}: {}", peer_.node_id, moved.error().message());
    }
    return std::unexpected(failure);
  }
  result_.changes_applied = result_.operations_applied > 0;
  return result_;
}

}  // namespace

class SyncEngine::Slot {
 public:
  Slot(SyncEngine& engine, std::uint64_t id) : engine_(engine), id_(id) {}
  ~Slot() {
    std::lock_guard lock(engine_.locks_mu_);
    engine_.sync_locks_.erase(id_);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  SyncEngine& engine_;
  std::uint64_t id_;
};

SyncEngine::SyncEngine(std::shared_ptr<database::Database> database, std::shared_ptr<PeerManager> peers,
                       SyncOptions options)
    : database_(std::move(database)), peers_(std::move(peers)), options_(std::move(options)),
      pulled_(std::make_unique<PulledVersions>()) {}

SyncEngine::~SyncEngine() = default;

std::optional<std::string> SyncEngine::mint_sync_token() const {
  if (!jwt_) return std::nullopt;
  auth::TokenClaims claims;
  claims.sub = std::string(auth::kRootUserId);
  claims.iss = "zarndb";
  claims.iat = static_cast<std::int64_t>(database_->engine().clock().now_ms() / 1000);
  claims.exp = claims.iat + kTokenLifetimeSecs;
  claims.scope = std::string(auth::kSyncScope);
  auto token = jwt_->create_token(claims);
  if (!token) return std::nullopt;
  return *token;
}

SyncOutcome SyncEngine::sync_with_peer(const PeerConnection& peer, std::stop_token stop) {
  // Read before the pull: a cursor moving meanwhile only keeps notes longer.
  // A peer not pulled since a start has its time in its stored cursor only.
  std::optional<std::uint64_t> others;
  for (const PeerConnection& p : peers_->all_peers()) {
    if (p.node_id == peer.node_id) continue;
    std::optional<std::uint64_t> at = p.last_sync_at;
    if (!at) {
      auto stored = load_sync_cursor(database_->tree(), p.node_id, false);
      if (!stored) at = 0;  // unknown: keep every note
      else if (*stored) at = (*stored)->last_sync_at;
    }
    if (at) others = std::min(others.value_or(*at), *at);
  }
  Pull pull(options_, *database_, peer, mint_sync_token(), std::move(stop), *pulled_, others);
  SyncOutcome outcome = pull.run();
  if (!outcome) return outcome;
  const PeerSyncCursor& cursor = pull.next_cursor();
  peers_->update_sync_state(peer.node_id, cursor.last_synced_root_hash.value_or(""), cursor.last_sync_at.value_or(0));
  if (after_apply_) after_apply_(pull.take_applied());
  return outcome;
}

SyncOutcome SyncEngine::sync_peer_blocking(std::uint64_t node_id, std::stop_token stop) {
  std::optional<PeerConnection> peer = peers_->get_peer(node_id);
  if (!peer) return std::unexpected(fmt::format("Peer {} not found", node_id));
  if (!is_active(peer->state)) {
    return std::unexpected(fmt::format("Peer {} is not Active (state: {})", node_id, peer_state_debug(peer->state)));
  }
  {
    std::lock_guard lock(locks_mu_);
    if (!sync_locks_.insert(node_id).second) {
      return std::unexpected(slot_taken_message(node_id));
    }
  }
  Slot slot(*this, node_id);
  try {
    return sync_with_peer(*peer, std::move(stop));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Sync with peer {} failed: {}", node_id, e.what()));
  }
}

PeerOutcomes SyncEngine::sync_all_peers_blocking() {
  std::vector<std::uint64_t> ids;
  for (const PeerConnection& p : peers_->all_peers()) {
    if (is_active(p.state)) ids.push_back(p.node_id);
  }
  PeerOutcomes out(ids.size(), {0, SyncOutcome(std::unexpected(std::string()))});
  std::vector<std::thread> threads;
  threads.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    out[i].first = ids[i];
    threads.emplace_back([this, &out, i] { out[i].second = sync_peer_blocking(out[i].first); });
  }
  for (std::thread& t : threads) t.join();
  return out;
}

http::Task<SyncOutcome> SyncEngine::sync_peer(std::uint64_t node_id) {
  auto job = [this, node_id] { return sync_peer_blocking(node_id); };
  auto task = http::run_job(std::move(job), http::waiting_pool());
  auto done = co_await std::move(task);
  if (!done) co_return std::unexpected(done.error());
  co_return std::move(*done);
}

http::Task<PeerOutcomes> SyncEngine::sync_all_peers() {
  auto job = [this] { return sync_all_peers_blocking(); };
  auto task = http::run_job(std::move(job), http::waiting_pool());
  auto done = co_await std::move(task);
  if (!done) co_return PeerOutcomes{};
  co_return std::move(*done);
}

std::string slot_taken_message(std::uint64_t node_id) {
  return fmt::format("Sync already in progress with peer {}", node_id);
}

std::string sync_result_to_json(const PeerOutcomes& outcomes) {
  json out = json::array();
  for (const auto& [id, outcome] : outcomes) {
    json e = json::object();
    e["node_id"] = id;
    if (outcome) {
      e["ok"] = true;
      e["changes_applied"] = outcome->changes_applied;
      e["operations_applied"] = outcome->operations_applied;
      e["conflicts_detected"] = outcome->conflicts_detected;
    } else {
      e["ok"] = false;
      e["error"] = outcome.error();
    }
    out.push_back(std::move(e));
  }
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace zarndb::replication
